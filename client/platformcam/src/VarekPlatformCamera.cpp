// The enhanced mode's platform camera.

#include "platformcam/VarekPlatformCamera.h"

#include <cstring>

namespace {

// Compares raw bytes, so the reserved fields count too and a frame rate must have the identical
// bit pattern, not just a close value.
bool SameProfile(const KZTCapture::Device::StreamProfile& a, const KZTCapture::Device::StreamProfile& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The zeroed start matters: fields not set here stay zero, and SameProfile() compares them with
// the caller's.
KZTCapture::Device::StreamProfile YuyProfile(int32_t width, int32_t height) {
    KZTCapture::Device::StreamProfile profile{};
    profile.width = width;
    profile.height = height;
    profile.format = int32_t(KZTImage::PIXEL_FORMAT_YUY2);
    profile.frameRateMin = 30.0f;
    profile.frameRateMax = 30.0f;
    profile.options = 0x10000;
    return profile;
}

}  // namespace

VarekPlatformCamera::VarekPlatformCamera(KZTSession* session, KZTPlatformCamera* platformCamera,
                                         std::shared_ptr<BaseWinEventsNotifier> notifier)
    : VarekPlatformCamera(ProcessVarekDetector(), session, platformCamera, std::move(notifier)) {}

VarekPlatformCamera::VarekPlatformCamera(std::shared_ptr<CameraDetector> detector, KZTSession* session,
                                         KZTPlatformCamera* platformCamera,
                                         std::shared_ptr<BaseWinEventsNotifier> notifier)
    : MediaFoundationCameraBase(std::move(detector), session, platformCamera, std::move(notifier)) {
    BuildProfiles();
    // Comes after BuildProfiles(), so the profile lists and m_focus are in place when PowerReady()
    // runs.
    PowerReady();
}

VarekPlatformCamera::~VarekPlatformCamera() {
    // Runs before ReleaseDevice() and while this class's overrides are still in force; once this
    // body ends, virtual calls reach the base's versions.
    PowerClosed();
    ReleaseDevice();
}

void VarekPlatformCamera::BuildProfiles() {
    // Any other count leaves both lists empty and m_focus unread; SetStreamProfile() then finds
    // nothing to select.
    if (m_platformCamera->QueryResolutionCount(0) != 3) return;
    bool havePreview = false, haveRecord = false, havePhoto = false;
    int32_t photoWidth = 0, photoHeight = 0;
    for (int32_t i = 0; i < 3; ++i) {
        KZTPlatformCamera::Resolution resolution{};
        // Each entry sets at most one of the three flags, so a single failed query means that no
        // profiles are built.
        if (m_platformCamera->QueryResolution(0, i, &resolution) != KZT_STATUS_NO_ERROR) continue;
        const int32_t width = resolution.width, height = resolution.height;
        if (!havePreview && width == 1280 && height == 720) {
            havePreview = true;
        } else if (!haveRecord && width == 640 && height == 480) {
            haveRecord = true;
        } else {
            // Takes whatever is left, repeats included. With 1280x720, 1280x720 and 1920x1080 the
            // second entry lands here, the third overwrites its size, and haveRecord stays false,
            // so the check after the loop gives up.
            havePhoto = true;
            photoWidth = width;
            photoHeight = height;
        }
    }
    if (!havePreview || !haveRecord || !havePhoto) return;
    m_streamProfiles.push_back({YuyProfile(1280, 720), 0});
    m_streamProfiles.push_back({YuyProfile(640, 480), 1});
    if (m_initialized) {
        // Walks the types of stream 2 until ReadProfile() fails, which ends the list. Only the
        // size is compared; the first match is stored whole, with the device's own format and
        // rates, and TakePhoto() accepts exactly that profile. Without a match the photo list
        // stays empty while the two stream entries remain.
        for (uint32_t i = 0;; ++i) {
            StreamProfile profile{};
            if (ReadProfile(2, i, &profile) != KZT_STATUS_NO_ERROR) break;
            if (profile.width == photoWidth && profile.height == photoHeight) {
                m_photoProfiles.push_back({profile, 2});
                break;
            }
        }
    }
    m_focus = m_platformCamera->QuerySupportedFocus();
}

kztStatus VarekPlatformCamera::QueryProfileNum(int32_t counts[2]) {
    if (!counts) return KZT_STATUS_HANDLE_INVALID;
    counts[0] = int32_t(m_streamProfiles.size());
    counts[1] = int32_t(m_photoProfiles.size());
    return KZT_STATUS_NO_ERROR;
}

// Goes on through the entries after a match, because StartStreaming() starts both streams and each
// needs the index of its device type. A profile that matches no entry leaves the earlier selection
// as it was.
kztStatus VarekPlatformCamera::SetStreamProfile(const StreamProfile& profile) {
    bool found = false;
    for (size_t i = 0; i < m_streamProfiles.size(); ++i) {
        const ProfileEntry& entry = m_streamProfiles[i];
        if (SameProfile(entry.profile, profile)) {
            m_selectedProfile = int32_t(i);
            found = true;
        }
        if (!m_initialized || (entry.stream != 0 && entry.stream != 1)) return KZT_STATUS_ITEM_UNAVAILABLE;
        for (uint32_t index = 0;; ++index) {
            StreamProfile offered{};
            const kztStatus status = ReadProfile(entry.stream, index, &offered);
            // The end of the device's types also arrives here as an error, so an entry the device
            // does not offer ends the call with ReadProfile()'s status.
            if (status != KZT_STATUS_NO_ERROR) return status;
            if (SameProfile(offered, entry.profile)) {
                (entry.stream == 0 ? m_previewTypeIndex : m_recordTypeIndex) = int32_t(index);
                break;
            }
        }
    }
    return found ? KZT_STATUS_NO_ERROR : KZT_STATUS_ITEM_UNAVAILABLE;
}

kztStatus VarekPlatformCamera::QueryStreamProfile(int32_t index, StreamProfile* profile) {
    if (index < 0 || size_t(index) >= m_streamProfiles.size()) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!profile) return KZT_STATUS_HANDLE_INVALID;
    *profile = m_streamProfiles[size_t(index)].profile;
    return KZT_STATUS_NO_ERROR;
}

kztStatus VarekPlatformCamera::QueryPhotoProfile(int32_t index, StreamProfile* profile) {
    if (index < 0 || size_t(index) >= m_photoProfiles.size()) return KZT_STATUS_ITEM_UNAVAILABLE;
    if (!profile) return KZT_STATUS_HANDLE_INVALID;
    *profile = m_photoProfiles[size_t(index)].profile;
    return KZT_STATUS_NO_ERROR;
}

kztStatus VarekPlatformCamera::StartStreaming(Handler* handler) {
    if (m_selectedProfile < 0) return KZT_STATUS_ITEM_UNAVAILABLE;
    StopStreaming();
    SetFocus(m_focus);
    if (m_streamProfiles.empty()) return KZT_STATUS_ITEM_UNAVAILABLE;
    for (const ProfileEntry& entry : m_streamProfiles) {
        // Both streams get the same handler; OnPreviewSample() and OnRecordSample() pass on
        // samples of the selected stream only.
        const kztStatus status = StartCaptureStream(entry.stream, handler);
        if (status != KZT_STATUS_NO_ERROR) return status;
    }
    // The report's result does not stop the streams; a lost service device still throws.
    ReportResolution(m_streamProfiles[size_t(m_selectedProfile)].stream);
    return KZT_STATUS_NO_ERROR;
}

kztStatus VarekPlatformCamera::StopStreaming() {
    // StartStreaming() refuses to run without a selection, so there is nothing to stop.
    if (m_selectedProfile < 0) return KZT_STATUS_NO_ERROR;
    kztStatus result = KZT_STATUS_NO_ERROR;
    for (const ProfileEntry& entry : m_streamProfiles) {
        const kztStatus status = StopCaptureStream(entry.stream);
        // A failure does not end the loop, so the other stream is stopped as well; if both fail,
        // the later status is returned.
        if (status != KZT_STATUS_NO_ERROR) result = status;
    }
    return result;
}

kztStatus VarekPlatformCamera::TakePhoto(const StreamProfile& profile, Handler* handler) {
    bool offered = false;
    for (const ProfileEntry& entry : m_photoProfiles) offered = offered || SameProfile(entry.profile, profile);
    if (!offered) return KZT_STATUS_ITEM_UNAVAILABLE;
    return MediaFoundationCameraBase::TakePhoto(profile, handler);
}

void VarekPlatformCamera::OnPreviewSample(IMFSample* sample) {
    if (m_selectedProfile >= 0 && m_streamProfiles[size_t(m_selectedProfile)].stream == 0)
        MediaFoundationCameraBase::OnPreviewSample(sample);
}

void VarekPlatformCamera::OnRecordSample(IMFSample* sample) {
    if (m_selectedProfile >= 0 && m_streamProfiles[size_t(m_selectedProfile)].stream == 1)
        MediaFoundationCameraBase::OnRecordSample(sample);
}

void VarekPlatformCamera::RestoreDeviceSettings() { SetFocus(m_focus); }
