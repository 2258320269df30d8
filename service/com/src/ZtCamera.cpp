/*
 * Answers a client's questions about the cameras present and makes the device objects it works
 * with. Each call checks its output or callback pointer, then runs its work on the platform object
 * inside Forward, which turns exceptions into E_FAIL. The class keeps no state of its own here:
 * device lists and subscriptions live in the platform.
 */
#include "service/com/ZtCamera.h"

#include <cstring>
#include <exception>
#include <memory>

#include "kiv/CaptureDeviceBase.h"
#include "kiv/CoreTypes.h"
#include "kiv/Platform.h"
#include "kiv/ScopeLog.h"
#include "platform/comremote.h"
#include "service/com/ZtDevice.h"

namespace {

// The class object's own convention: E_FAIL after an ERROR record of the text.
template <class Body>
HRESULT Forward(Body&& body, const char* function) {
    try {
        body();
        return S_OK;
    } catch (const std::exception& e) {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        // The caller passes its own function name, because __PRETTY_FUNCTION__ used here would
        // name this template instead.
        if (logger->IsLevelEnabled(tqsdk::LOG_ERROR))
            tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, __FILE__, __LINE__, function, "%s", e.what());
        return E_FAIL;
    }
}

// The callback with one reference of its own, given back when the last copy goes.
std::shared_ptr<IZt3dDeviceListChangedCallback> Held(IZt3dDeviceListChangedCallback* callback) {
    // The reference is taken first because the deleter gives one back, even when shared_ptr fails
    // to allocate its control block.
    callback->AddRef();
    return std::shared_ptr<IZt3dDeviceListChangedCallback>(callback, kiv::Releaser());
}

}  // namespace

// Returns from the function it stands in, so it belongs in the method itself and not in the body
// given to Forward, which returns nothing.
#define KIV_NULL_POINTER_CHECK(pointer)               \
    do {                                              \
        if (!(pointer)) {                             \
            TQ_LOG(tqsdk::LOG_ERROR, "NULL pointer"); \
            return E_POINTER;                         \
        }                                             \
    } while (0)

CZt3dCamera::CZt3dCamera() { kiv::ScopeLog trace(__PRETTY_FUNCTION__); }

CZt3dCamera::~CZt3dCamera() { kiv::ScopeLog trace(__PRETTY_FUNCTION__); }

HRESULT CZt3dCamera::QueryInterface(REFIID riid, void** ppvObject) {
    // This one interface is answered by the remote layer, not by this object. Other ids, and a
    // null ppvObject, go on to the base.
    if (ppvObject && riid == IID_IHxSectionSource)
        return platform::com::remote::GetSectionSource(reinterpret_cast<IHxSectionSource**>(ppvObject));
    return Object::QueryInterface(riid, ppvObject);
}

HRESULT CZt3dCamera::QueryDeviceNum(int32_t unblockOEMid, int32_t* pNum) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    KIV_NULL_POINTER_CHECK(pNum);
    return Forward([&] { *pNum = kiv::GetPlatform().DeviceCount(unblockOEMid); }, __PRETTY_FUNCTION__);
}

HRESULT CZt3dCamera::GetDevice(uint32_t index, int32_t unblockOEMid, IZt3dDevice** device) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    KIV_NULL_POINTER_CHECK(device);
    *device = nullptr;
    // The CZt3dDevice constructor attaches to the camera and swallows a failure to do so, so S_OK
    // here does not mean that the camera opened.
    return Forward(
        [&] {
            const std::shared_ptr<kiv::CaptureDeviceBase> captureDevice =
                kiv::GetPlatform().GetCaptureDevice(index, unblockOEMid);
            *device = new CZt3dDevice(captureDevice);
        },
        __PRETTY_FUNCTION__);
}

HRESULT CZt3dCamera::GetDeviceInfo(uint32_t index, int32_t unblockOEMid, uint32_t clientType,
                                   _DeviceBaseInfo* devInfo) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    KIV_NULL_POINTER_CHECK(devInfo);
    return Forward(
        [&] {
            // The record is complete before the caller's memory is touched, so an exception leaves
            // devInfo as it was.
            const _DeviceBaseInfo info = kiv::GetPlatform().DeviceBaseInfo(
                static_cast<int>(index), unblockOEMid, static_cast<kiv::ClientType>(clientType));
            std::memcpy(devInfo, &info, sizeof info);
        },
        __PRETTY_FUNCTION__);
}

HRESULT CZt3dCamera::SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* deviceListChangedCallback) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    KIV_NULL_POINTER_CHECK(deviceListChangedCallback);
    return Forward([&] { kiv::GetPlatform().Subscribe(Held(deviceListChangedCallback)); },
                   __PRETTY_FUNCTION__);
}

HRESULT CZt3dCamera::UnsubscribeToDeviceListChanged(
    IZt3dDeviceListChangedCallback* deviceListChangedCallback) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    KIV_NULL_POINTER_CHECK(deviceListChangedCallback);
    // Held makes a new shared_ptr with its own control block, so it can match the subscribed one
    // only through the pointer inside, not through shared ownership.
    return Forward([&] { kiv::GetPlatform().Unsubscribe(Held(deviceListChangedCallback)); },
                   __PRETTY_FUNCTION__);
}
