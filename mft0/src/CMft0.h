#pragma once
// The driver transform object: one input and one output stream between the device's source
// transform and the stream's consumer, in one of three frame modes (Modes.h).
//
// Threads: the capture pipeline and any client of IMft0 call from any thread. One re-entrant lock
// guards every member below it; the stream-count, stream-limit and stub methods take no lock.

#include <memory>
#include <mutex>

#include "Modes.h"
#include "mft0/Mft0.h"
#include "platform/comobject.h"
#include "platform/winstring.h"

namespace mft0 {

// The module's count of live objects and server locks (DllCanUnloadNow).
void LockModule();
void UnlockModule();
LONG ModuleLockCount();
// The module whose resources hold the pictures.
HMODULE ResourceInstance();

class CMft0 final : public platform::com::Object<IMft0, IMFTransform, IInspectable> {
public:
    CMft0();

    // IMft0
    HRESULT EnablePassThrough() override;
    HRESULT DisablePassThrough() override;
    HRESULT IsPassThroughEnabled(long* enabled) override;

    // IInspectable
    HRESULT GetIids(ULONG* count, IID** iids) override;
    HRESULT GetRuntimeClassName(HSTRING* name) override;
    HRESULT GetTrustLevel(TrustLevel* level) override;

    // IMFTransform
    HRESULT GetStreamLimits(DWORD* inMin, DWORD* inMax, DWORD* outMin, DWORD* outMax) override;
    HRESULT GetStreamCount(DWORD* in, DWORD* out) override;
    HRESULT GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override;
    HRESULT GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) override;
    HRESULT GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override;
    HRESULT GetAttributes(IMFAttributes** attributes) override;
    HRESULT GetInputStreamAttributes(DWORD id, IMFAttributes** attributes) override;
    HRESULT GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) override;
    HRESULT DeleteInputStream(DWORD id) override;
    HRESULT AddInputStreams(DWORD count, DWORD* ids) override;
    HRESULT GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override;
    HRESULT GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override;
    HRESULT SetInputType(DWORD id, IMFMediaType* type, DWORD flags) override;
    HRESULT SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) override;
    HRESULT GetInputCurrentType(DWORD id, IMFMediaType** type) override;
    HRESULT GetOutputCurrentType(DWORD id, IMFMediaType** type) override;
    HRESULT GetInputStatus(DWORD id, DWORD* flags) override;
    HRESULT GetOutputStatus(DWORD* flags) override;
    HRESULT SetOutputBounds(LONGLONG, LONGLONG) override;
    HRESULT ProcessEvent(DWORD, IUnknown*) override;
    HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
    HRESULT ProcessInput(DWORD id, IMFSample* sample, DWORD flags) override;
    HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override;

    // For tests: registrations in the picture store.
    size_t pictureRegistrations();

private:
    ~CMft0() override;
    HRESULT connectLocked();
    HRESULT gatherSourceTypesLocked();
    HRESULT selectModeLocked();
    HRESULT processOutputLocked(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status);

    std::recursive_mutex lock_;
    // Guarded by lock_:
    ATL::CComPtr<IMFSample> pending_;
    ATL::CComPtr<IMFMediaType> input_;
    ATL::CComPtr<IMFMediaType> output_;
    ATL::CComPtr<IMFAttributes> inputStreamAttributes_;
    ATL::CComPtr<IMFAttributes> attributes_;
    GUID category_{};
    ATL::CComPtr<IMFTransform> source_;
    long passThrough_ = 0;
    TypeTable sourceTypes_;
    std::shared_ptr<SingleImageResourceHandler> pictures_;
    std::unique_ptr<CameraFilteringModeBase> mode_;
};

}  // namespace mft0
