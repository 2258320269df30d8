/*
 * Passes camera samples from a source transform to one output stream through a replaceable frame
 * mode, with at most one new sample for each one taken in. A caller first fetches the input
 * stream's attributes, which must come to hold the connected stream; the next query for an
 * available type follows that to the source, picks a mode and gathers the source's types. Setting
 * the output type also sets the input type paired with it. ProcessInput then holds one sample
 * until ProcessOutput converts it or a flush drops it. The pass-through switch swaps the mode at
 * any time once a source is known.
 */
#include "CMft0.h"

#include <atomic>
#include <cstring>

#include "platform/mfidl.h"
#include "platform/process.h"

using ATL::CComPtr;

namespace mft0 {
namespace {

// Atomic because it belongs to the whole module and no object's lock_ covers it.
std::atomic<LONG> gModuleLocks{0};
constexpr char16_t kFriendlyName[] = u"QuorinTavrix3DcameraPlugin";
// The camera's colour interface in a device's symbolic link (matched as it stands).
constexpr char16_t kColourInterface[] = u"vid_2f5e&pid_0a80&mi_04";

}  // namespace

void LockModule() { gModuleLocks.fetch_add(1); }
void UnlockModule() { gModuleLocks.fetch_sub(1); }
LONG ModuleLockCount() { return gModuleLocks.load(); }

HMODULE ResourceInstance() {
    HMODULE module = nullptr;
    // Looks the module up by the address of this function, which finds the plug-in's own module
    // and not the host program. The reference count is left alone, so the handle must not be
    // freed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ResourceInstance), &module);
    return module;
}

// No mode exists yet; connectLocked() makes the first one when it finds the source. The picture
// store is created once here and shared with each logo mode made later, so switching modes does
// not rebuild it.
CMft0::CMft0() : pictures_(std::make_shared<SingleImageResourceHandler>(ResourceInstance())) { LockModule(); }

CMft0::~CMft0() {
    // The mode goes first, while the picture store it may share is still held and the module still
    // counts this object.
    mode_.reset();
    UnlockModule();
}

size_t CMft0::pictureRegistrations() {
    std::lock_guard lock(lock_);
    return pictures_->registrations();
}

// ---- IMft0 ----

HRESULT CMft0::EnablePassThrough() {
    std::lock_guard lock(lock_);
    passThrough_ = 1;
    // The result is ignored on purpose of the flow: before a source is connected this fails, but
    // the switch is already stored and connectLocked() selects the mode from it later.
    selectModeLocked();
    return S_OK;
}

HRESULT CMft0::DisablePassThrough() {
    std::lock_guard lock(lock_);
    passThrough_ = 0;
    selectModeLocked();
    return S_OK;
}

HRESULT CMft0::IsPassThroughEnabled(long* enabled) {
    std::lock_guard lock(lock_);
    // A null pointer is accepted and simply gets no answer.
    if (enabled) *enabled = passThrough_;
    return S_OK;
}

// ---- IInspectable ----

HRESULT CMft0::GetIids(ULONG* count, IID** iids) {
    if (!count || !iids) return E_INVALIDARG;
    *count = 0;
    *iids = nullptr;
    return S_OK;
}

HRESULT CMft0::GetRuntimeClassName(HSTRING* name) {
    if (!name) return E_INVALIDARG;
    return FAILED(WindowsCreateString(u"", 0, name)) ? E_OUTOFMEMORY : S_OK;
}

HRESULT CMft0::GetTrustLevel(TrustLevel* level) {
    if (!level) return E_INVALIDARG;
    *level = BaseTrust;
    return S_OK;
}

// ---- IMFTransform ----

HRESULT CMft0::GetStreamLimits(DWORD* inMin, DWORD* inMax, DWORD* outMin, DWORD* outMax) {
    if (!inMin || !inMax || !outMin || !outMax) return E_POINTER;
    *inMin = *inMax = *outMin = *outMax = 1;
    return S_OK;
}

HRESULT CMft0::GetStreamCount(DWORD* in, DWORD* out) {
    if (!in || !out) return E_POINTER;
    *in = *out = 1;
    return S_OK;
}

// For a transform with a fixed number of streams this reply means that the ids count up from 0,
// which is why the other methods accept only id 0.
HRESULT CMft0::GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) { return E_NOTIMPL; }

HRESULT CMft0::GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) {
    std::lock_guard lock(lock_);
    if (!info) return E_OUTOFMEMORY;
    // The order of the checks decides the error: a null pointer comes before a wrong stream
    // number, and that before a missing type.
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    info->hnsMaxLatency = 0;
    // Promises whole samples with one buffer each; ProcessInput() turns away samples with more.
    info->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
    info->cbSize = 0;
    info->cbMaxLookahead = 0;
    info->cbAlignment = 0;
    return S_OK;
}

HRESULT CMft0::GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) {
    std::lock_guard lock(lock_);
    if (!info) return E_OUTOFMEMORY;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // Because the transform provides the samples, the caller must leave pSample null;
    // processOutputLocked() refuses a call that brings its own.
    info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE | MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    info->cbSize = 0;
    info->cbAlignment = 0;
    return S_OK;
}

HRESULT CMft0::GetAttributes(IMFAttributes** attributes) {
    if (!attributes) return E_INVALIDARG;
    // Made once under the lock, so two first callers share one store.
    std::lock_guard lock(lock_);
    if (!attributes_) {
        HRESULT hr = MFCreateAttributes(&attributes_, 3);
        // Marks the transform as synchronous: the caller drives it through ProcessInput and
        // ProcessOutput and waits for no events.
        if (SUCCEEDED(hr)) hr = attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 0);
        if (SUCCEEDED(hr)) hr = attributes_->SetString(MFT_FRIENDLY_NAME_Attribute, kFriendlyName);
        if (SUCCEEDED(hr)) hr = attributes_->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1);
        if (FAILED(hr)) return hr;
    }
    return attributes_.CopyTo(attributes);
}

HRESULT CMft0::GetInputStreamAttributes(DWORD id, IMFAttributes** attributes) {
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!attributes) return E_INVALIDARG;
    std::lock_guard lock(lock_);
    // Every caller gets the same store, so a connected stream that one of them puts there is
    // visible to connectLocked(), which does nothing until this store exists.
    if (!inputStreamAttributes_) {
        HRESULT hr = MFCreateAttributes(&inputStreamAttributes_, 2);
        if (SUCCEEDED(hr)) hr = inputStreamAttributes_->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1);
        if (SUCCEEDED(hr)) hr = inputStreamAttributes_->SetString(MFT_FRIENDLY_NAME_Attribute, kFriendlyName);
        if (FAILED(hr)) return hr;
    }
    return inputStreamAttributes_.CopyTo(attributes);
}

HRESULT CMft0::GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) {
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!attributes) return E_INVALIDARG;
    std::lock_guard lock(lock_);
    // The output stream shares the input stream's store and does not create it, so
    // GetInputStreamAttributes() has to be called first.
    if (!inputStreamAttributes_) return E_INVALIDARG;
    return inputStreamAttributes_.CopyTo(attributes);
}

HRESULT CMft0::DeleteInputStream(DWORD id) { return id != 0 ? MF_E_INVALIDSTREAMNUMBER : E_NOTIMPL; }

HRESULT CMft0::AddInputStreams(DWORD count, DWORD* ids) { return count != 0 || !ids ? E_INVALIDARG : E_NOTIMPL; }

HRESULT CMft0::GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** type) {
    std::lock_guard lock(lock_);
    if (id != 0) return E_FAIL;
    // The connection is made lazily by this query or its output counterpart. While there are no
    // stream attributes yet it succeeds without a source, the list is empty, and even index 0
    // reports no more types.
    if (HRESULT hr = connectLocked(); FAILED(hr)) return hr;
    if (!type) return E_INVALIDARG;
    if (index >= sourceTypes_.size()) return MF_E_NO_MORE_TYPES;
    return sourceTypes_[index].CopyTo(type);
}

HRESULT CMft0::GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) {
    std::lock_guard lock(lock_);
    if (id != 0) return E_FAIL;
    if (HRESULT hr = connectLocked(); FAILED(hr)) return hr;
    if (!mode_) return type ? MF_E_NO_MORE_TYPES : E_INVALIDARG;  // not connected: nothing to offer
    // The offer comes from the mode, not straight from the source, so it can change when the
    // pass-through switch does.
    return mode_->GetAvailableType(0, index, type);
}

HRESULT CMft0::SetInputType(DWORD id, IMFMediaType* type, DWORD flags) {
    std::lock_guard lock(lock_);
    if (!type) return E_INVALIDARG;
    if (id != 0) return MF_E_INVALIDINDEX;
    CComPtr<IMFMediaType> match;
    // Only a type that matches one of the source's is accepted, and what is kept is the match, not
    // the caller's object. A test-only call stops after this check and changes nothing.
    if (HRESULT hr = MatchType(sourceTypes_, type, &match); FAILED(hr)) return hr;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    input_ = match;
    return S_OK;
}

HRESULT CMft0::SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) {
    std::lock_guard lock(lock_);
    if (id != 0) return MF_E_INVALIDINDEX;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    if (!mode_) return MF_E_INVALIDMEDIATYPE;  // not connected: no type is offered yet
    CComPtr<IMFMediaType> found, paired;
    // Three steps lead from the request to the pair of types: the mode finds its own offer for it,
    // names the input type that offer is made from, and SetInputType checks that against the
    // source.
    if (HRESULT hr = mode_->FindAvailableType(0, type, &found); FAILED(hr)) return hr;
    if (HRESULT hr = mode_->GetInputTypeForOutput(found, &paired); FAILED(hr)) return hr;
    // Takes lock_ a second time on this thread, which the recursive mutex allows. The output type
    // is stored only after this succeeds, so a failure leaves both current types as they were.
    if (HRESULT hr = SetInputType(0, paired, flags); FAILED(hr)) return hr;
    output_ = found;
    return S_OK;
}

HRESULT CMft0::GetInputCurrentType(DWORD id, IMFMediaType** type) {
    std::lock_guard lock(lock_);
    if (!type) return E_OUTOFMEMORY;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!input_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return input_.CopyTo(type);
}

HRESULT CMft0::GetOutputCurrentType(DWORD id, IMFMediaType** type) {
    std::lock_guard lock(lock_);
    if (!type) return E_OUTOFMEMORY;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!output_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    return output_.CopyTo(type);
}

HRESULT CMft0::GetInputStatus(DWORD id, DWORD* flags) {
    // The held sample alone decides both status calls: while there is one, no input is accepted
    // and output is ready. Missing types do not show here but still make ProcessInput() refuse.
    std::lock_guard lock(lock_);
    if (!flags) return E_FAIL;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    *flags = pending_ ? 0 : MFT_INPUT_STATUS_ACCEPT_DATA;
    return S_OK;
}

HRESULT CMft0::GetOutputStatus(DWORD* flags) {
    std::lock_guard lock(lock_);
    if (!flags) return E_OUTOFMEMORY;
    *flags = pending_ ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
}

// Accepted without effect; the bounds are not kept.
HRESULT CMft0::SetOutputBounds(LONGLONG, LONGLONG) { return S_OK; }

HRESULT CMft0::ProcessEvent(DWORD, IUnknown*) { return E_NOTIMPL; }

HRESULT CMft0::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) {
    std::lock_guard lock(lock_);
    if (message == MFT_MESSAGE_COMMAND_FLUSH) {
        // A flush drops the held sample, so input is accepted again. The types and the mode stay.
        pending_.Release();
        return S_OK;
    }
    // Only the Direct3D manager is refused; the remaining messages, draining included, are
    // acknowledged and change nothing.
    if (message == MFT_MESSAGE_SET_D3D_MANAGER) return E_NOTIMPL;
    return S_OK;
}

HRESULT CMft0::ProcessInput(DWORD id, IMFSample* sample, DWORD flags) {
    std::lock_guard lock(lock_);
    if (!sample) return E_OUTOFMEMORY;
    if (flags != 0) return E_FAIL;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    // Both types must be set and the previous sample must have been processed or flushed, so no
    // queue builds up.
    if (!input_ || !output_ || pending_) return MF_E_NOTACCEPTING;
    DWORD buffers = 0;
    if (HRESULT hr = sample->GetBufferCount(&buffers); FAILED(hr)) return hr;
    if (buffers == 0) return E_FAIL;
    if (buffers > 1) return MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS;
    // Holds a reference, not a copy: the sample's buffer has to stay unchanged until output is
    // made from it.
    pending_ = sample;
    return S_OK;
}

HRESULT CMft0::ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) {
    std::lock_guard lock(lock_);
    // The work sits in its own function so that each of its early returns still passes the release
    // below. Even a call with wrong arguments uses up the held sample.
    const HRESULT hr = processOutputLocked(flags, count, buffers, status);
    // Each input sample yields at most one output sample, whatever happened.
    pending_.Release();
    return hr;
}

HRESULT CMft0::processOutputLocked(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) {
    if (flags != 0) return E_FAIL;
    if (!buffers || !status) return E_OUTOFMEMORY;
    if (count == 0) return E_FAIL;
    // The normal reply when the caller asks again before giving new input.
    if (!pending_) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    if (buffers[0].pSample) return E_NOTIMPL;  // this transform always provides its samples
    if (!mode_) return E_UNEXPECTED;
    CComPtr<IMFMediaBuffer> buffer;
    // The mode does the frame work from the held sample and the current output type. Up to here
    // and through AddBuffer, a failure leaves the caller's structure untouched.
    HRESULT hr = mode_->MakeOutputBuffer(output_, pending_, &buffer);
    if (FAILED(hr)) return hr;
    CComPtr<IMFSample> sample;
    hr = MFCreateSample(&sample);
    if (FAILED(hr)) return hr;
    hr = sample->AddBuffer(buffer);
    if (FAILED(hr)) return hr;
    buffers[0].pSample = sample;
    // pSample is a plain pointer, so it needs its own reference, which the caller must release;
    // the smart pointer gives up its reference on return.
    sample->AddRef();
    buffers[0].dwStatus = 0;
    *status = 0;
    LONGLONG value = 0;
    // A source sample without a duration or time is no error; the new sample then goes without it
    // too.
    if (SUCCEEDED(pending_->GetSampleDuration(&value))) {
        if (hr = sample->SetSampleDuration(value); FAILED(hr)) return hr;
    }
    if (SUCCEEDED(pending_->GetSampleTime(&value))) {
        if (hr = sample->SetSampleTime(value); FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---- Connection and modes ----

HRESULT CMft0::connectLocked() {
    // Done once a source is set, and not yet possible while nobody has asked for the stream
    // attributes; both count as success.
    if (source_ || !inputStreamAttributes_) return S_OK;
    CComPtr<IMFAttributes> connected;
    HRESULT hr = inputStreamAttributes_->GetUnknown(MFT_CONNECTED_STREAM_ATTRIBUTE, hx_uuidof<IMFAttributes>(),
                                                    reinterpret_cast<void**>(&connected));
    // source_ is still unset here, so the next query for a type tries the connection again.
    if (FAILED(hr)) return hr;
    CComPtr<IUnknown> point;
    hr = connected->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, IID_IUnknown,
                               reinterpret_cast<void**>(&point));
    if (FAILED(hr)) return hr;
    CComPtr<IMFTransform> source;
    hr = point->QueryInterface(hx_uuidof<IMFTransform>(), reinterpret_cast<void**>(&source));
    if (FAILED(hr)) return hr;
    source_ = source;
    // The type list is still empty at this point; gatherSourceTypesLocked() makes the mode build
    // its offers again once the list is filled.
    selectModeLocked();
    GUID category{};
    hr = connected->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
    if (FAILED(hr)) return hr;
    category_ = category;
    if (category != PINNAME_VIDEO_PREVIEW && category != PINNAME_VIDEO_CAPTURE) return E_UNEXPECTED;
    hr = gatherSourceTypesLocked();
    // Turns any success code other than S_OK, which can end the gathering loop, into S_OK.
    return hr < 0 ? hr : S_OK;
}

HRESULT CMft0::gatherSourceTypesLocked() {
    sourceTypes_.clear();
    HRESULT hr = S_OK;
    for (DWORD index = 0;; ++index) {
        CComPtr<IMFMediaType> type;
        hr = source_->GetOutputAvailableType(0, index, &type);
        // The walk has no count to go by and ends at the first reply that is not S_OK; normally
        // that is the one for the index after the last type.
        if (hr != S_OK) break;
        if (type) sourceTypes_.push_back(type);
    }
    // Runs after an error as well, with the types gathered up to then.
    if (mode_) mode_->BuildAvailableTypes(sourceTypes_);
    // Running out of types is the expected end, so it becomes success; other codes go back to the
    // caller.
    return hr == MF_E_NO_MORE_TYPES ? S_OK : hr;
}

HRESULT CMft0::selectModeLocked() {
    if (!source_) return E_FAIL;
    // Built aside and moved into mode_ at the end, so the old mode stays in place until its
    // successor exists.
    std::unique_ptr<CameraFilteringModeBase> mode;
    if (passThrough_) {
        mode = std::make_unique<PassThroughMode>();
    } else {
        std::u16string link;
        CComPtr<IMFAttributes> attributes;
        WCHAR* text = nullptr;
        UINT32 length = 0;
        // If the attributes or the link cannot be read, `link` stays empty, the search below finds
        // nothing and the logo mode is chosen.
        if (SUCCEEDED(source_->GetAttributes(&attributes)) && attributes &&
            SUCCEEDED(attributes->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &text,
                                                     &length))) {
            link.assign(text, length);
            // GetAllocatedString gives the string to the caller, so it is freed here, after the
            // copy.
            CoTaskMemFree(text);
        }
        // A case-sensitive search anywhere in the link: the same ids written in upper case would
        // not match and would lead to the logo mode.
        if (link.find(kColourInterface) != std::u16string::npos)
            mode = std::make_unique<RemoveProprietaryFilteringMode>();
        else
            mode = std::make_unique<BlockWithLogoMode>(pictures_);
    }
    mode_ = std::move(mode);
    // A new mode starts without offers. After a switch in mid-stream they come from the list
    // already gathered, without asking the source again; the current input and output types are
    // not touched.
    mode_->BuildAvailableTypes(sourceTypes_);
    return S_OK;
}

}  // namespace mft0
