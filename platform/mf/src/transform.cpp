// The device's source transform that a post-processing plug-in connects to, and the names of the
// device-interface keys.

#include <new>
#include <string>

#include "Counted.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"

using ATL::CComPtr;
using platform::mf::detail::Counted;

namespace {

// Only what a plug-in asks of its source: the output types of stream 0 and the device's
// attributes. Everything else answers E_NOTIMPL; the reader carries the samples itself.
class SourceTransform final : public Counted<IMFTransform> {
public:
    // The handler must not be null, because the output-type methods call it unchecked;
    // createSourceTransform refuses a null one. The attributes may be null, and GetAttributes then
    // answers E_NOTIMPL.
    SourceTransform(CComPtr<IMFMediaTypeHandler> handler, CComPtr<IMFAttributes> attributes)
        : handler_(std::move(handler)), attributes_(std::move(attributes)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return answer<IMFTransform>(this, riid, ppv); }

    // No inputs and exactly one output, as minimum equals maximum. The four pointers are checked
    // before the first write, so a failed call changes nothing.
    HRESULT GetStreamLimits(DWORD* inMin, DWORD* inMax, DWORD* outMin, DWORD* outMax) override {
        if (!inMin || !inMax || !outMin || !outMax) return E_POINTER;
        *inMin = *inMax = 0;
        *outMin = *outMax = 1;
        return S_OK;
    }
    HRESULT GetStreamCount(DWORD* in, DWORD* out) override {
        if (!in || !out) return E_POINTER;
        *in = 0;
        *out = 1;
        return S_OK;
    }
    // For a transform, E_NOTIMPL here means that stream ids are simply the indexes from zero, so
    // the one output has id 0, the number the methods below compare with.
    HRESULT GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
    // With no input streams, whatever number the caller passes is invalid.
    HRESULT GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return MF_E_INVALIDSTREAMNUMBER; }
    HRESULT GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) override { return E_NOTIMPL; }
    HRESULT GetAttributes(IMFAttributes** attributes) override {
        if (!attributes) return E_POINTER;
        *attributes = nullptr;
        if (!attributes_) return E_NOTIMPL;
        // CopyTo adds a reference, which the caller must release.
        return attributes_.CopyTo(attributes);
    }
    HRESULT GetInputStreamAttributes(DWORD, IMFAttributes**) override { return MF_E_INVALIDSTREAMNUMBER; }
    HRESULT GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    HRESULT AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return MF_E_INVALIDSTREAMNUMBER; }
    HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        // The handler's status goes back unchanged, so its end-of-list code is what stops a caller
        // that counts index up from 0.
        return handler_->GetMediaTypeByIndex(index, type);
    }
    HRESULT SetInputType(DWORD, IMFMediaType*, DWORD) override { return MF_E_INVALIDSTREAMNUMBER; }
    HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        if (!type) return E_INVALIDARG;
        // A test-only call asks the handler about the type and leaves the current type as it was.
        if (flags & MFT_SET_TYPE_TEST_ONLY) return handler_->IsMediaTypeSupported(type, nullptr);
        // The handler is shared, not copied, so this changes the current type for its other
        // holders too.
        return handler_->SetCurrentMediaType(type);
    }
    HRESULT GetInputCurrentType(DWORD, IMFMediaType**) override { return MF_E_INVALIDSTREAMNUMBER; }
    HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
        return handler_->GetCurrentMediaType(type);
    }
    HRESULT GetInputStatus(DWORD, DWORD*) override { return MF_E_INVALIDSTREAMNUMBER; }
    HRESULT GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    HRESULT ProcessEvent(DWORD, IUnknown*) override { return E_NOTIMPL; }
    // Messages are accepted and ignored, so a caller that announces streaming does not see a
    // failure.
    HRESULT ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return S_OK; }
    HRESULT ProcessInput(DWORD, IMFSample*, DWORD) override { return MF_E_INVALIDSTREAMNUMBER; }
    HRESULT ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) override { return E_NOTIMPL; }

private:
    const CComPtr<IMFMediaTypeHandler> handler_;
    const CComPtr<IMFAttributes> attributes_;
};

// Changes only a to z, whatever the locale: u'v' becomes u'V', while digits, '#' and '&' pass
// through.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

}  // namespace

namespace platform::mf {

HRESULT createSourceTransform(IMFMediaTypeHandler* handler, IMFAttributes* attributes, IMFTransform** transform) {
    if (!transform) return E_POINTER;
    *transform = nullptr;
    if (!handler) return E_INVALIDARG;
    // The nothrow form gives null when memory runs out, so the failure can leave as an HRESULT
    // instead of an exception.
    auto* made = new (std::nothrow) SourceTransform(CComPtr<IMFMediaTypeHandler>(handler), CComPtr<IMFAttributes>(attributes));
    if (!made) return E_OUTOFMEMORY;
    *transform = made;
    // No AddRef is made on the way out: the caller takes over the reference the object was created
    // with.
    return S_OK;
}

std::u16string deviceInterfaceKeyName(std::u16string_view link) {
    constexpr std::u16string_view prefix = u"\\\\?\\";
    if (!link.starts_with(prefix)) return {};
    link.remove_prefix(prefix.size());
    // The reference string after the class ("\global") is not part of the interface's key.
    const size_t classStart = link.find(u"#{");
    if (classStart == std::u16string_view::npos) return {};
    // The search starts at the class, so a brace within the device part cannot end it early.
    const size_t classEnd = link.find(u'}', classStart);
    if (classEnd == std::u16string_view::npos) return {};
    std::u16string name = u"##?#";
    for (char16_t c : link.substr(0, classStart)) {
        if (c == u'\\') return {};  // a device part never holds a separator
        name += upper(c);
    }
    // The class keeps its letter case; the + 1 takes in the closing brace.
    name += link.substr(classStart, classEnd + 1 - classStart);
    return name;
}

}  // namespace platform::mf
