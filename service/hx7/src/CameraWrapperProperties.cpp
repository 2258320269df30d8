// The wrapper's properties, projection blob and platform camera. Every library call is made under
// m_cameraMutex; the platform camera's modes and chosen resolution also under m_platformMutex.
#include <cstring>
#include <string>

#include "LibraryFailure.h"
#include "ProjectionData.h"
#include "PropertiesManager.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/Exceptions.h"
#include "kiv/LocationText.h"
#include "kiv/ScopeLog.h"

namespace hx7 {

namespace {

// Written into the blob by UpdateProjectionData. Since the blob is a plain copy of the struct, a
// reader depends on its exact layout.
constexpr uint32_t kProjectionVersion = 2;
// Taken from the array itself, so the limit follows a change of the struct. FillPlatformCameraInfo
// applies it to the non-rectified list too, so that array must not be shorter.
constexpr size_t kMaxPlatformModes = std::size(_ZtPlatformCameraInfo{}.rectifiedResolutions);

// "<signature> @ "CameraWrapper"(<line>) ", the call site as exception texts name it.
std::string Location(const char* signature, int line) {
    return kiv::LocationText(signature, "CameraWrapper", line);
}

}  // namespace

// This and the other property methods hold m_cameraMutex for the whole call and hand the current
// library pointers to m_properties. The pointers are passed anew each time because reopening the
// device can replace them.
KZTCapture::Device::PropertyInfo CameraWrapper::QueryPropertyInfo(KZTCapture::Device::Property property) {
    std::lock_guard lock(m_cameraMutex);
    return m_properties->QueryPropertyInfo(property, m_camera, m_hardware);
}

float CameraWrapper::QueryProperty(KZTCapture::Device::Property property) {
    std::lock_guard lock(m_cameraMutex);
    return m_properties->QueryProperty(property, m_camera, m_third, m_hardware);
}

std::pair<bool, float> CameraWrapper::QueryPropertyAuto(KZTCapture::Device::Property property) {
    std::lock_guard lock(m_cameraMutex);
    return m_properties->QueryPropertyAuto(property, m_camera, m_hardware);
}

void CameraWrapper::SetPropertyAuto(KZTCapture::Device::Property property, int isAuto, float value) {
    std::lock_guard lock(m_cameraMutex);
    m_properties->SetPropertyAuto(property, isAuto, value, m_camera, m_third, m_hardware);
}

void CameraWrapper::SetProperty(KZTCapture::Device::Property property, float value) {
    std::lock_guard lock(m_cameraMutex);
    m_properties->SetProperty(property, value, m_camera, m_hardware);
}

// With open false it does no more than log, and does not touch the library.
void CameraWrapper::RestoreProperties(bool open) {
    kiv::ScopeLog log("void hx7::CameraWrapper::RestoreProperties(bool)");
    TQ_LOG(tqsdk::LOG_INFO, "Restoring Properties Values");
    if (!open) return;
    std::lock_guard lock(m_cameraMutex);
    m_properties->RestoreProperties(m_camera, m_third, m_hardware);
}

// The negative size means that no resolution is asked for: UpdateProjectionData then describes the
// platform camera in its chosen mode and does not switch it.
std::vector<unsigned char> CameraWrapper::GetSerializedProjectionData() { return SerializedProjection(-1, -1, false); }

std::vector<unsigned char> CameraWrapper::GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                                    bool rectified) {
    return SerializedProjection(width, height, rectified);
}

// The result is either empty, when there is no camera, or exactly sizeof(ProjectionData) bytes.
// The struct starts zeroed, so whatever UpdateProjectionData skips reads as zero. It is copied
// byte by byte and so must stay free of pointers and other owning members.
std::vector<unsigned char> CameraWrapper::SerializedProjection(int width, int height, bool rectified) {
    std::lock_guard lock(m_cameraMutex);
    if (!m_camera) return {};
    ProjectionData data{};
    UpdateProjectionData(data, width, height, rectified);
    std::vector<unsigned char> bytes(sizeof data);
    std::memcpy(bytes.data(), &data, sizeof data);
    return bytes;
}

// The caller holds m_cameraMutex and has checked m_camera. Everything but the version depends on
// depth being enabled; without it the blob is zeros and a version number.
void CameraWrapper::UpdateProjectionData(ProjectionData& data, int width, int height, bool rectified) {
    if (m_camera->isZEnabled()) {
        CalibRectParameters calibration{};
        if (m_camera->getCalibRectParameters(calibration))
            std::memcpy(data.calibration, &calibration, sizeof data.calibration);
        else
            WriteLibraryFailure(m_camera, __FILE__, __LINE__);
        HX7_CHECK(m_camera, m_camera->getCalibIntrinsicsZ(data.depth));
        HX7_CHECK(m_camera, m_camera->getCalibIntrinsicsRectLeftRight(data.leftRight));
        data.depthWidth = m_camera->getZWidth();
        data.depthHeight = m_camera->getZHeight();
        data.lrzRectified = m_camera->isLRRectified() ? 1 : 0;

        // A colour camera that is absent or disabled leaves the whole colour section zero.
        if (m_third && m_third->isThirdEnabled()) {
            CameraSection& color = data.color;
            // The cache from ConfigureThird brings the calibration of both modes. Below, only the
            // half of the current mode is read again; reading the other would mean switching the
            // mode of a colour stream that may be running.
            color = *m_colorCalibration;
            color.isRectified = m_third->isThirdRectified() ? 1 : 0;
            color.width = m_third->getThirdWidth();
            color.height = m_third->getThirdHeight();
            if (color.isRectified) {
                HX7_CHECK(m_camera, m_third->getCalibExtrinsicsZToRectThird(color.zToRectifiedTranslation));
                HX7_CHECK(m_camera, m_third->getCalibIntrinsicsRectThird(color.rectified));
            } else {
                HX7_CHECK(m_camera, m_third->getCalibExtrinsicsZToNonRectThird(color.zToNonRectifiedRotation,
                                                                               color.zToNonRectifiedTranslation));
                HX7_CHECK(m_camera, m_third->getCalibIntrinsicsNonRectThird(color.nonRectified));
            }
        }
        // The size of the field, set even when the calibration was refused above, so it does not
        // tell whether the numbers are there.
        data.calibrationSize = sizeof data.calibration;

        if (m_platformCamera) {
            // Taken after m_cameraMutex, as in QueryPlatformCameraInfo and
            // SetPlatformCameraResolution. Another order could deadlock against them.
            std::lock_guard platformLock(m_platformMutex);
            HXPlatformCamera& platform = *m_platformCamera;
            CameraSection& section = data.platform;
            const bool requested = width >= 0 && height >= 0;
            if (!requested) {
                // Until SetPlatformCameraResolution has succeeded once, the section reports 0 x 0
                // and not rectified.
                width = m_resolutionChosen ? platform.getPlatformCameraWidth() : 0;
                height = m_resolutionChosen ? platform.getPlatformCameraHeight() : 0;
                rectified = m_resolutionChosen && m_platformRectified;
            }
            section.width = width;
            section.height = height;
            section.isRectified = rectified ? 1 : 0;
            // Read before the switch below, because afterwards the camera would answer with the
            // requested size.
            const int chosenWidth = m_resolutionChosen ? platform.getPlatformCameraWidth() : 0;
            const int chosenHeight = m_resolutionChosen ? platform.getPlatformCameraHeight() : 0;
            // Without a request the switch is skipped and counts as done, so the calibration is
            // read in the current mode. If a requested mode is refused, the section keeps the
            // requested size with zero calibration.
            const bool switched = !requested || platform.setPlatformCameraResolutionMode(rectified, width, height);
            // A refused read leaves its field zero; the section is still written.
            if (switched && rectified) {
                static_cast<void>(platform.getCalibIntrinsicsRectPlatformCamera(section.rectified));
                static_cast<void>(platform.getCalibExtrinsicsZToRectPlatformCamera(section.zToRectifiedTranslation));
                static_cast<void>(platform.getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(
                    section.rectifiedToNonRectifiedRotation));
            } else if (switched) {
                static_cast<void>(platform.getCalibIntrinsicsNonRectPlatformCamera(section.nonRectified));
                static_cast<void>(platform.getCalibExtrinsicsZToNonRectPlatformCamera(
                    section.zToNonRectifiedRotation, section.zToNonRectifiedTranslation));
            }
            // Puts the chosen mode back. With 1920x1080 rectified chosen and 640x480 non-rectified
            // requested, the camera goes to 640x480 for the reads and then returns to 1920x1080
            // rectified. If nothing was chosen before, there is no mode to return to and the
            // requested one stays set.
            if (requested && switched && m_resolutionChosen)
                static_cast<void>(
                    platform.setPlatformCameraResolutionMode(m_platformRectified, chosenWidth, chosenHeight));
        }
    }
    data.version = kProjectionVersion;
}

// Takes no lock, so the caller must hold those of both cameras. The counts are stored before they
// are checked: on KZT_STATUS_ITEM_UNAVAILABLE they are filled in, while the focus and the lists
// are left untouched.
kztStatus FillPlatformCameraInfo(HXAPI* camera, HXPlatformCamera& platform, _ZtPlatformCameraInfo& info) {
    info.numOfSupportedRectifiedResolutions = platform.getPlatformCameraResolutionModeCount(true);
    info.numOfSupportedNonRectifiedResolutions = platform.getPlatformCameraResolutionModeCount(false);
    // Must stay ahead of the loops below, which write as many entries as the library counted and
    // would run past the arrays.
    if (info.numOfSupportedRectifiedResolutions > int(kMaxPlatformModes) ||
        info.numOfSupportedNonRectifiedResolutions > int(kMaxPlatformModes)) {
        TQ_LOG(tqsdk::LOG_ERROR, "Not ALL platform Camera Resolutions will  fit into struct - number of "
                                 "resolutions is greater than 10 !!!! ");
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    HX7_CHECK(camera, platform.getPlatformCameraFocus(info.supportedFocus));
    for (bool rectified : {true, false}) {
        const int count = rectified ? info.numOfSupportedRectifiedResolutions
                                    : info.numOfSupportedNonRectifiedResolutions;
        _ZtResolution* list = rectified ? info.rectifiedResolutions : info.nonRectifiedResolutions;
        for (int i = 0; i < count; ++i)
            HX7_CHECK(camera, platform.getPlatformCameraResolutionMode(rectified, i, list[i].width, list[i].height));
    }
    return KZT_STATUS_NO_ERROR;
}

// A null pointer throws before a lock is taken. A missing camera is returned as a status here,
// whereas SetPlatformCameraResolution throws for it.
kztStatus CameraWrapper::QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) {
    static constexpr char kSignature[] = "kztStatus hx7::CameraWrapper::QueryPlatformCameraInfo(_ZtPlatformCameraInfo*)";
    TQ_LOG(tqsdk::LOG_DEBUG, "QueryPlatformInfo called;");
    if (!info) throw kiv::nullptr_exception(Location(kSignature, __LINE__));
    std::lock_guard lock(m_cameraMutex);
    std::lock_guard platformLock(m_platformMutex);
    if (!m_camera || !m_platformCamera) return KZT_STATUS_DEVICE_LOST;
    return FillPlatformCameraInfo(m_camera, *m_platformCamera, *info);
}

kztStatus CameraWrapper::SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) {
    static constexpr char kSignature[] = "kztStatus hx7::CameraWrapper::SetPlatformCameraResolution(bool, _ZtResolution)";
    std::lock_guard lock(m_cameraMutex);
    std::lock_guard platformLock(m_platformMutex);
    TQ_LOG(tqsdk::LOG_DEBUG, "SetPlatformCameraResolution called;");
    if (!m_camera || !m_platformCamera)
        throw kiv::CameraNotFoundException(Location(kSignature, __LINE__), KZT_STATUS_DEVICE_LOST);
    // A refusal throws before the two fields below change, so the earlier choice stays on record.
    if (!m_platformCamera->setPlatformCameraResolutionMode(rectified, resolution.width, resolution.height)) {
        WriteLibraryFailure(m_camera, __FILE__, __LINE__);
        throw kiv::CameraException(Location(kSignature, __LINE__));
    }
    // The size itself is not kept; UpdateProjectionData reads it back from the platform camera and
    // uses these two fields to tell whether, and in which mode, a resolution was chosen.
    m_platformRectified = rectified;
    m_resolutionChosen = true;
    return KZT_STATUS_NO_ERROR;
}

}  // namespace hx7
