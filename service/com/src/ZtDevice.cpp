#include "service/com/ZtDevice.h"

#include <new>

#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "service/com/ZtDataEnum.h"

namespace {

// The property id as the capture device takes it: the same 32 bits.
uint32_t PropertyId(int32_t prop) { return static_cast<uint32_t>(prop); }

}  // namespace

CZt3dDevice::CZt3dDevice(const std::shared_ptr<kiv::CaptureDeviceBase>& device) : m_device(device) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    kiv::com::SafeExecute([this] { AttachBody(); });  // a failed attach still makes the object
}

CZt3dDevice::~CZt3dDevice() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    kiv::com::SafeExecute([this] { DetachBody(); });
}

std::shared_ptr<kiv::CaptureDeviceBase> CZt3dDevice::Device() const {
    return std::shared_ptr<kiv::CaptureDeviceBase>(m_device);
}

void CZt3dDevice::AttachBody() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    Device()->AttachClient();
}

void CZt3dDevice::DetachBody() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    Device()->DetachClient();
}

HRESULT CZt3dDevice::GetDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                                 IZt3dDataEnum** ppDataEnum) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!ppDataEnum) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg - null pointer");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
        *ppDataEnum = new CZt3dDataEnum(isAdaptive, clientPriority, clientType, *device);
    });
}

HRESULT CZt3dDevice::AddClient(uint64_t, int32_t, int32_t, VARIANT, IZt3dBufferCb*, uint32_t, uint32_t,
                               IZt3dActiveStream**) {
    return E_NOTIMPL;
}

HRESULT CZt3dDevice::IsStreamProfileSetValid(VARIANT streamsProfileInfo, int32_t sync, int32_t* isValid) {
    return kiv::com::SafeExecute([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        KIV_CHECK_BODY_POINTER(isValid);
        const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
        const kiv::ProfileSet set =
            kiv::ProfileSet::Of(kiv::com::ProfileInfoListFromVariant(streamsProfileInfo), sync != 0);
        *isValid = device->IsStreamProfileSetValid(set) ? 1 : 0;
    });
}

HRESULT CZt3dDevice::SetPowerState(uint64_t clientId, uint32_t streamId, uint32_t state) {
    KZTPowerState::State previous = 0;
    const auto type = static_cast<KZTCapture::StreamType>(streamId);
    const HRESULT hr = kiv::com::SafeExecuteEx2([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        previous = Device()->QueryPowerState(type);
        Device()->SetPowerState(clientId, type, state);
    });
    TQ_LOG(tqsdk::LOG_DEBUG, "CZt3dDevice::SetPowerState RETURN: %d", static_cast<int>(hr));
    if (hr != S_OK) kiv::com::SafeExecuteEx2([&] { Device()->SetPowerState(clientId, type, previous); });
    return hr;
}

HRESULT CZt3dDevice::QueryPowerState(uint32_t streamId, uint32_t* state) {
    return kiv::com::SafeExecute([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        KIV_CHECK_BODY_POINTER(state);
        *state = Device()->QueryPowerState(static_cast<KZTCapture::StreamType>(streamId));
    });
}

HRESULT CZt3dDevice::QueryPropertyInfo(int32_t prop, float* min, float* max, float* step, float* def,
                                       int32_t* isAuto) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!min || !max || !step || !def || !isAuto) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg - some or all null");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        const KZTCapture::Device::PropertyInfo info = Device()->QueryPropertyInfo(PropertyId(prop));
        *min = info.min;
        *max = info.max;
        *step = info.step;
        *def = info.defaultValue;
        *isAuto = info.isAutoCapable;
    });
}

HRESULT CZt3dDevice::QueryProperty(int32_t prop, float* value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!value) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] { *value = Device()->QueryProperty(PropertyId(prop)); });
}

HRESULT CZt3dDevice::SetPropertyAuto(int32_t prop, int32_t ifauto, float value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    return kiv::com::SafeExecute([&] { Device()->SetPropertyAuto(PropertyId(prop), ifauto, value); });
}

HRESULT CZt3dDevice::QueryPropertyAuto(int32_t prop, int32_t* ifauto, float* value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!ifauto || !value) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        const std::pair<bool, float> answer = Device()->QueryPropertyAuto(PropertyId(prop));
        *ifauto = answer.first ? 1 : 0;
        *value = answer.second;
    });
}

HRESULT CZt3dDevice::SetProperty(int32_t prop, float value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    return kiv::com::SafeExecute([&] { Device()->SetProperty(PropertyId(prop), value); });
}

// Projection, information, streaming status, platform camera and streams belong to other work.
HRESULT CZt3dDevice::GetSerializedProjectionSize(int32_t*) { return E_NOTIMPL; }
HRESULT CZt3dDevice::GetSerializedProjectionData(int32_t*, VARIANT*) { return E_NOTIMPL; }
HRESULT CZt3dDevice::GetPlatformCameraSerializedProjectionData(int32_t*, VARIANT*, int32_t, int32_t,
                                                               int32_t) {
    return E_NOTIMPL;
}
HRESULT CZt3dDevice::GetName(uint32_t, BSTR*) { return E_NOTIMPL; }
HRESULT CZt3dDevice::GetDeviceInfo(uint32_t, _DeviceBaseInfo*) { return E_NOTIMPL; }
HRESULT CZt3dDevice::SubscribeClientStreamingUpdate(IZt3dClientsStreamingStatusCb*,
                                                    IZt3dClientStreamingUpdatesSubscription**) {
    return E_NOTIMPL;
}
HRESULT CZt3dDevice::QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo*) { return E_NOTIMPL; }
HRESULT CZt3dDevice::QueryPlatformCameraInfo(_ZtPlatformCameraInfo*) { return E_NOTIMPL; }
HRESULT CZt3dDevice::SetPlatformCameraResolution(int32_t, _ZtResolution) { return E_NOTIMPL; }

HRESULT CZt3dDevice::AttachClient() {
    return kiv::com::SafeExecute([this] { AttachBody(); });
}

HRESULT CZt3dDevice::DetachClient() {
    return kiv::com::SafeExecute([this] { DetachBody(); });
}
