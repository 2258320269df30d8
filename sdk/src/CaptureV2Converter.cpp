// The version-2 converter of older capture modules and its device wrapper.
#include "CaptureV2Converter.h"

#include <new>

#include "Log.h"

namespace {
// Puts a separately counted wrapper in front of an older capture object and each device it
// creates. The version given to the capture wrapper is passed on to its devices and decides which
// calls may reach the older object. For devices up to version 12, successful property changes are
// recorded here, and the inherited reset and restore take the place of the device's own. Each
// wrapper owns one hold on its inner object and gives it up when destroyed.
constexpr char kLogSource[] = "_studio/camera/common/include/capturev2converter";
}  // namespace

void* CaptureV2Converter::QueryInstance(uint32_t cuid) {
    // The cast matters because the result is a void pointer and the two bases lie at different
    // addresses. Ids other than these two are answered by the inner object, so such a pointer
    // bypasses the wrapper.
    if (cuid == KZTCapture::CUID) return static_cast<KZTCapture*>(this);
    if (cuid == KZTAddRef::CUID) return static_cast<KZTAddRef*>(this);
    return m_capture->QueryInstance(cuid);
}

void CaptureV2Converter::Release() {
    // fetch_sub returns the count before the decrement, so 1 means that this was the last hold.
    if (m_refCount.fetch_sub(1) == 1) delete this;
}

CaptureV2Converter::~CaptureV2Converter() { m_capture->Release(); }

KZTCapture::Device* CaptureV2Converter::CreateDevice(int32_t index) {
    Device* device = m_capture->CreateDevice(index);
    if (!device) return nullptr;
    // On success the wrapper takes over the device's hold. If allocation fails, that hold is still
    // ours and must be released here.
    auto* wrapped = new (std::nothrow) DeviceImpl(device, m_version);
    if (!wrapped) {
        device->Release();
        return nullptr;
    }
    return wrapped;
}

// Older capture objects have no callback slots.
kztStatus CaptureV2Converter::SubscribeCaptureCallbacks(Handler* handler) {
    // Version 1.3 arrives as 13 and is refused; 1.4 arrives as 14 and is forwarded.
    if (m_version < 14) return KZT_STATUS_PARAM_UNSUPPORTED;
    return m_capture->SubscribeCaptureCallbacks(handler);
}

kztStatus CaptureV2Converter::UnsubscribeCaptureCallbacks(Handler* handler) {
    if (m_version < 14) return KZT_STATUS_PARAM_UNSUPPORTED;
    return m_capture->UnsubscribeCaptureCallbacks(handler);
}

void* CaptureV2Converter::DeviceImpl::QueryInstance(uint32_t cuid) {
    if (cuid == KZTCapture::Device::CUID) return static_cast<KZTCapture::Device*>(this);
    if (cuid == KZTAddRef::CUID) return static_cast<KZTAddRef*>(this);
    return m_streams->QueryInstance(cuid);
}

void CaptureV2Converter::DeviceImpl::Release() {
    if (m_refCount.fetch_sub(1) == 1) delete this;
}

// Both members point to the same device under a single hold, so a release through m_properties as
// well would be one too many.
CaptureV2Converter::DeviceImpl::~DeviceImpl() { m_streams->Release(); }

kztStatus CaptureV2Converter::DeviceImpl::SetPropertyAuto(Property property, int32_t automatic) {
    const kztStatus status = m_properties->SetPropertyAuto(property, automatic);
    // The device is set first and the change recorded only on success, so a refused setting never
    // enters the record.
    if (m_version <= 12 && status >= KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_INFO, "SetPropertyAuto %s = %s", DevicePropertyName(property), automatic ? "auto" : "off");
        RecordPropertyAuto(property, automatic);
    }
    return status;
}

kztStatus CaptureV2Converter::DeviceImpl::SetProperty(Property property, float value) {
    const kztStatus status = m_properties->SetProperty(property, value);
    if (m_version <= 12 && status >= KZT_STATUS_NO_ERROR) {
        // The log rounds to whole numbers, so 0.4 appears as 0, but the full value is recorded.
        KZT_LOG(tqsdk::LOG_INFO, "SetProperty %s = %.0f", DevicePropertyName(property), static_cast<double>(value));
        RecordPropertyValue(property, value);
    }
    return status;
}

kztStatus CaptureV2Converter::DeviceImpl::QueryPropertyAuto(Property property, int32_t* automatic) {
    if (m_version > 12) return m_properties->QueryPropertyAuto(property, automatic);
    // Only the older path checks the pointer itself. It sets the result to 0 yet still reports the
    // feature as unsupported, so the status shows that the 0 was not read from the device.
    if (!automatic) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on ifauto");
        return KZT_STATUS_HANDLE_INVALID;
    }
    *automatic = 0;
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

void CaptureV2Converter::DeviceImpl::ResetProperties(StreamType streams) {
    // The qualified name calls the base version; an unqualified call would re-enter this override
    // without end.
    if (m_version < 13) PropertyResetImpl::ResetProperties(streams);
    else m_properties->ResetProperties(streams);
}

void CaptureV2Converter::DeviceImpl::RestorePropertiesUponFocus() {
    // This limit must match the one in the setters: at 12 the changes were recorded here, while at
    // 13 nothing was and the device restores itself.
    if (m_version < 13) PropertyResetImpl::RestorePropertiesUponFocus();
    else m_properties->RestorePropertiesUponFocus();
}
