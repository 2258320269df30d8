// The stream profiles of the M710 from the library's modes, their filters and the profile-set check.
#include <algorithm>
#include <optional>

#include "LibraryFailure.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/ScopeLog.h"

namespace hx7 {

namespace {

constexpr KZTImage::PixelFormat kYuy2 = 0x10000;
constexpr KZTImage::PixelFormat kBgra32 = 0x10002;
constexpr KZTImage::PixelFormat kRgb24 = 0x10003;
constexpr KZTImage::PixelFormat kGray8 = 0x10004;
constexpr KZTImage::PixelFormat kDepth = 0x20000;
constexpr KZTImage::PixelFormat kGray16 = 0x40000;
// Goes into the options field of a profile. It is the same number as kYuy2 but never stands for a
// format.
constexpr int32_t kUnrectified = 0x10000;
constexpr kiv::ClientType kAnyClient{1};

// The profile format of a library format on a stream type; nothing where the stream has no mapping.
std::optional<KZTImage::PixelFormat> ProfileFormat(HXPixelFormat format, uint32_t streamType) {
    const bool color = streamType == KZTCapture::STREAM_TYPE_COLOR;
    const bool depth = streamType == KZTCapture::STREAM_TYPE_DEPTH;
    switch (format) {
        // 8-bit luminance has no meaning as depth, so such a mode yields profiles for the left and
        // right streams only.
        case HX_LUMINANCE8:
            if (depth) return std::nullopt;
            return kGray8;
        // One 16-bit mode becomes kDepth on the depth stream and kGray16 on left and right, and is
        // dropped for colour.
        case HX_LUMINANCE16:
            if (color) return std::nullopt;
            return depth ? kDepth : kGray16;
        case HX_RGB8: return kRgb24;
        case HX_BGRA8: return kBgra32;
        case HX_NATIVE_YUY2: return kYuy2;
        default: return std::nullopt;
    }
}

// Copies out the colour profiles, smallest first: 640x360, then 640x480, then 1280x720. The sort
// is stable, so profiles of equal size, such as two rates, keep the order they had in the input.
std::vector<kiv::ProfileInfo> SortedColor(const std::vector<kiv::ProfileInfo>& profiles, bool yuy2Only) {
    std::vector<kiv::ProfileInfo> out;
    std::copy_if(profiles.begin(), profiles.end(), std::back_inserter(out), [&](const kiv::ProfileInfo& p) {
        return p.streamType == KZTCapture::STREAM_TYPE_COLOR && (!yuy2Only || p.format == kYuy2);
    });
    // Width, then height: a strict weak ordering that agrees with "smaller in size".
    std::stable_sort(out.begin(), out.end(), [](const kiv::ProfileInfo& a, const kiv::ProfileInfo& b) {
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    return out;
}

}  // namespace

// Opens the device, reads its modes into the profile lists, records firmware and base information,
// and closes the device again. The two lists are emptied first, so after a failed open they stay
// empty and the base information is left as it was.
void CameraWrapper::CollectAllProfiles(std::shared_ptr<kiv::IHardwareWrapper> hardware) {
    kiv::ScopeLog log("void hx7::CameraWrapper::CollectAllProfiles(std::shared_ptr<kiv::IHardwareWrapper>)");
    {
        std::lock_guard lock(m_profilesMutex);
        m_profiles.clear();
        m_streamTypes.clear();
    }
    // Has to come before the lock below, because opening takes m_cameraMutex itself.
    if (ResumeDevice(true) != KZT_STATUS_NO_ERROR) return;
    {
        std::lock_guard lock(m_cameraMutex);
        std::vector<kiv::ProfileInfo> profiles;
        // Without the third-camera interface the count is 0, so CollectColorProfiles never reaches
        // its unchecked use of m_third. The LRZ count guards m_camera in the same way.
        const int unrectified = m_third ? m_third->getThirdResolutionModeCount(false) : 0;
        TQ_LOG(tqsdk::LOG_DEBUG, "Populating device with supported streams. Found %x NON Rectified COLOR streams.",
               unrectified);
        // YUY2 is collected from the unrectified modes only, BGRA from both lists.
        CollectColorProfiles(profiles, kYuy2, unrectified, false);
        CollectColorProfiles(profiles, kBgra32, unrectified, false);
        const int rectified = m_third ? m_third->getThirdResolutionModeCount(true) : 0;
        TQ_LOG(tqsdk::LOG_DEBUG, "Populating device with supported streams. Found %x Rectified COLOR streams.",
               rectified);
        CollectColorProfiles(profiles, kBgra32, rectified, true);
        const int lrz = m_camera ? m_camera->getLRZResolutionModeCount(true) : 0;
        TQ_LOG(tqsdk::LOG_DEBUG, "Populating device with supported streams. Found %x DEPTH streams.", lrz);
        // The same LRZ modes are read three times, once per stream type; ProfileFormat decides
        // what each becomes.
        CollectLRZProfiles(profiles, KZTCapture::STREAM_TYPE_DEPTH, lrz);
        CollectLRZProfiles(profiles, KZTCapture::STREAM_TYPE_LEFT, lrz);
        CollectLRZProfiles(profiles, KZTCapture::STREAM_TYPE_RIGHT, lrz);
        // Reverses the order of the passes as well as the modes within each: the list starts with
        // the last right-stream mode and ends with the first unrectified YUY2 mode. Choices that
        // take the first profile depend on this order.
        std::reverse(profiles.begin(), profiles.end());
        {
            // The list was built locally and is moved in under the lock, so a reader sees either
            // an empty list or a complete one. m_profilesMutex is taken inside m_cameraMutex here;
            // taking them the other way round elsewhere could deadlock.
            std::lock_guard lists(m_profilesMutex);
            m_profiles = std::move(profiles);
            m_streamTypes = {KZTCapture::STREAM_TYPE_COLOR, KZTCapture::STREAM_TYPE_DEPTH,
                             KZTCapture::STREAM_TYPE_LEFT, KZTCapture::STREAM_TYPE_RIGHT};
        }
        m_reinitializationRequired = false;
        const std::array<uint32_t, 4> firmware = m_camera ? ReadFirmwareNumbers() : std::array<uint32_t, 4>{};
        std::lock_guard info(m_infoMutex);
        m_firmware = firmware;
    }
    // Runs after the camera lock is released, since InitBaseInfo and SuspendDevice each take it
    // themselves. InitBaseInfo reads the serial number from the device, so it must come before the
    // suspend.
    InitBaseInfo(std::move(hardware));
    SuspendDevice();
}

// Appends the modes of one list that map to the wanted format. The caller holds m_cameraMutex.
void CameraWrapper::CollectColorProfiles(std::vector<kiv::ProfileInfo>& out, KZTImage::PixelFormat wanted, int count,
                                         bool rectified) {
    kiv::ScopeLog log("void hx7::CameraWrapper::CollectColorProfiles(KZTImage::PixelFormat, int, bool)");
    for (int i = 0; i < count; ++i) {
        int width = 0, height = 0, rate = 0;
        HXPixelFormat format = HX_LUMINANCE8;
        // One unreadable mode is logged and skipped; the rest are still collected.
        if (!m_third->getThirdResolutionMode(rectified, i, width, height, rate, format)) {
            WriteLibraryFailure(m_camera, __FILE__, __LINE__);
            continue;
        }
        // A format with no colour mapping is an empty optional, which differs from any wanted
        // format and so is skipped too.
        if (ProfileFormat(format, KZTCapture::STREAM_TYPE_COLOR) != wanted) continue;
        out.push_back({wanted, KZTCapture::STREAM_TYPE_COLOR, uint32_t(width), uint32_t(height), uint32_t(rate),
                       rectified ? 0 : kUnrectified, kAnyClient});
    }
}

// Appends each LRZ mode that has a mapping for this stream type, whatever the format. The caller
// holds m_cameraMutex.
void CameraWrapper::CollectLRZProfiles(std::vector<kiv::ProfileInfo>& out, KZTCapture::StreamType type, int count) {
    kiv::ScopeLog log("void hx7::CameraWrapper::CollectLRZProfiles(KZTCapture::StreamType, int)");
    for (int i = 0; i < count; ++i) {
        int width = 0, height = 0, rate = 0;
        HXPixelFormat format = HX_LUMINANCE8;
        if (!m_camera->getLRZResolutionMode(true, i, width, height, rate, format)) {
            WriteLibraryFailure(m_camera, __FILE__, __LINE__);
            continue;
        }
        const std::optional<KZTImage::PixelFormat> mapped = ProfileFormat(format, type);
        if (!mapped) continue;
        out.push_back({*mapped, type, uint32_t(width), uint32_t(height), uint32_t(rate), 0, kAnyClient});
    }
}

// Returns a copy, so the caller can keep using it while a new collection replaces the list.
std::vector<kiv::ProfileInfo> CameraWrapper::Profiles() {
    std::lock_guard lock(m_profilesMutex);
    return m_profiles;
}

std::vector<KZTCapture::StreamType> CameraWrapper::SupportedStreamTypes() {
    std::lock_guard lock(m_profilesMutex);
    return m_streamTypes;
}

// These are all unrectified, because CollectAllProfiles gathers YUY2 from no other modes.
std::vector<kiv::ProfileInfo> CameraWrapper::DriverProfiles() { return SortedColor(Profiles(), true); }

std::vector<kiv::ProfileInfo> CameraWrapper::ColorProfiles() { return SortedColor(Profiles(), false); }

bool CameraWrapper::IsStreamProfileSetValid(const kiv::ProfileSet& set) { return Camera::StreamProfileSetValid(set); }

}  // namespace hx7
