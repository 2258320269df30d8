/*
 * Counts and describes cameras through the platform client and makes temperature controls for
 * them. The exported function gets the camera and platform singletons and hands both to a new
 * factory, which checks an index against the current device count before it uses it. A control
 * shares the platform but keeps only the index, so a temperature query looks its device up afresh.
 * The work runs inside SafeExecute or SafeExecuteEx, the former with -1 or nullptr as its
 * fallback.
 */
#include "AdvancedCameraControl.h"

#include <cstring>

#include "KztSafeExecute.h"
#include "Module.h"
#include "ServiceSide.h"

namespace {
constexpr uint32_t kTemperatureProperty = 0x040003E8;
constexpr uint32_t kModelM710 = 0x0020000F;
constexpr int32_t kClientTypeSdk = 1;
}  // namespace

namespace kiv {

// Keyed by the return type and fallback of the SafeExecute call in
// GetKZTAdvancedCameraControlFactory. A specialization has to stand ahead of the first use that
// would instantiate the template for these arguments.
template <>
struct SafeExecuteText<KZTAdvancedCameraControlFactory*, nullptr> {
    static constexpr const char* value =
        "KZTAdvancedCameraControlFactory *kiv::SafeExecute<KZTAdvancedCameraControlFactory *, "
        "(KZTAdvancedCameraControlFactory *)nullptr>(std::function<KZTAdvancedCameraControlFactory *()>)";
};
template <>
struct SafeExecuteText<KZTAdvancedCameraControl*, nullptr> {
    static constexpr const char* value =
        "KZTAdvancedCameraControl *kiv::SafeExecute<KZTAdvancedCameraControl *, "
        "(KZTAdvancedCameraControl *)nullptr>(std::function<KZTAdvancedCameraControl *()>)";
};

AdvancedCameraControlFactoryBase::AdvancedCameraControlFactoryBase(std::shared_ptr<PlatformBase> platform,
                                                                   std::shared_ptr<ICamera> camera)
    : m_platform(std::move(platform)), m_camera(std::move(camera)) {}

int32_t AdvancedCameraControlFactoryBase::QueryDeviceCount() {
    return SafeExecute<int, -1>([this] { return camera::DeviceCount(*m_platform, 0); });
}

kztStatus AdvancedCameraControlFactoryBase::QueryDeviceInfo(int32_t index, KZTCapture::DeviceInfo* info) {
    return SafeExecuteEx([&]() -> kztStatus {
        // The index is judged before the pointer, so a bad index with a null info gives
        // ITEM_UNAVAILABLE.
        if (index < 0 || index >= camera::DeviceCount(*m_platform, 0)) return KZT_STATUS_ITEM_UNAVAILABLE;
        if (!info) return KZT_STATUS_PARAM_UNSUPPORTED;
        // Filled aside first: if the call throws, the caller's record keeps its old content.
        KZTCapture::DeviceInfo record;
        camera::DeviceInfo(*m_platform, camera::ImplementationId(*m_camera), index, kClientTypeSdk, &record);
        *info = record;
        return KZT_STATUS_NO_ERROR;
    });
}

}  // namespace kiv

namespace hx7 {

KZTAdvancedCameraControl* AdvancedCameraControlFactory::CreateAdvancedCameraControl(int32_t index) {
    return kiv::SafeExecute<KZTAdvancedCameraControl*, nullptr>([&]() -> KZTAdvancedCameraControl* {
        // With two cameras, 0 and 1 pass and 2 gives nullptr.
        if (index < 0 || index >= kiv::camera::DeviceCount(*m_platform, 0)) return nullptr;
        return new AdvancedCameraControl(m_platform, index);
    });
}

AdvancedCameraControl::AdvancedCameraControl(std::shared_ptr<kiv::PlatformBase> platform, int32_t index)
    : m_platform(std::move(platform)), m_index(index) {}

// Can be asked for the size first: *size = 0 with a null buffer stores the record size and returns
// ALLOC_FAILED. A successful call leaves *size as it was.
kztStatus AdvancedCameraControl::QueryTemperature(void* buffer, int32_t* size) {
    if (!size) return KZT_STATUS_HANDLE_INVALID;
    // Compared as signed numbers, so that a negative size counts as too small instead of turning
    // into a huge unsigned one.
    if (*size < static_cast<int32_t>(sizeof(KZTTemperatureRecord))) {
        *size = sizeof(KZTTemperatureRecord);
        return KZT_STATUS_ALLOC_FAILED;
    }
    if (!buffer) return KZT_STATUS_HANDLE_INVALID;
    return kiv::SafeExecuteEx([&]() -> kztStatus {
        // The camera count may have dropped since the control was made. Only the upper bound is
        // tested because the factory lets no negative index through.
        if (m_index >= kiv::camera::DeviceCount(*m_platform, 0))
            kiv::camera::ThrowStatus("Device failed", KZT_STATUS_DEVICE_FAILED);
        const std::shared_ptr<kiv::CaptureDeviceBase> device =
            kiv::camera::CaptureDevice(*m_platform, m_index, 0);
        if (!device) kiv::camera::ThrowStatus("Device failed", KZT_STATUS_DEVICE_FAILED);
        const KZTTemperatureRecord record{kModelM710, 0,
                                          kiv::camera::PropertyOf(*device, static_cast<int32_t>(kTemperatureProperty))};
        // Copied only once the property has been read, so a failed read leaves the buffer
        // untouched; memcpy also puts no alignment demand on it.
        std::memcpy(buffer, &record, sizeof record);
        return KZT_STATUS_NO_ERROR;
    });
}

}  // namespace hx7

KZTAdvancedCameraControlFactory* GetKZTAdvancedCameraControlFactory() {
    return kiv::SafeExecute<KZTAdvancedCameraControlFactory*, nullptr>(
        []() -> KZTAdvancedCameraControlFactory* {
            const std::shared_ptr<kiv::ICamera> camera = kiv::GetCameraInstance();
            const std::shared_ptr<kiv::PlatformBase> platform = kiv::GetPlatformClientInstance(camera);
            return new hx7::AdvancedCameraControlFactory(platform, camera);
        });
}
