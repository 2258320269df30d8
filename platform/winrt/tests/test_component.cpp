// A small runtime component, "HxTest.FrameSourceManager": activating it registers one colour
// provider, "HxTest.Provider", whose Start publishes one 4x2 Gray8 frame of the bytes 0..7 per
// row. Close unregisters the provider. DllCanUnloadNow answers S_OK once no object is left.

#include <atomic>

#include "platform/winrt_foundation.h"
#include "platform/winrt_imaging.h"
#include "platform/winrt_perception.h"

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace ABI::Windows::Graphics::Imaging;
using ABI::Windows::Media::IVideoFrame;
using ABI::Windows::Media::IVideoFrameFactory;
using platform::winrt::HString;

namespace {

// Counts live Provider, Manager and ManagerFactory objects: each constructor adds one and each
// destructor takes one away. DllCanUnloadNow reads it, so a new class here must keep the same
// pairing or the module could be unloaded under a live object.
std::atomic<int> g_objects{0};

template <class I>
HRESULT Factory(std::u16string_view name, I** factory) {
    return platform::winrt::GetActivationFactory(name, factory);
}

// Holds the info object it was registered with and produces its single frame synchronously inside
// Start, so no thread or timer outlives that call.
class Provider final : public platform::winrt::RuntimeObject<IPerceptionFrameProvider> {
public:
    explicit Provider(ATL::CComPtr<IPerceptionFrameProviderInfo> info)
        : RuntimeObject(u"HxTest.Provider"), info_(std::move(info)) {
        ++g_objects;
    }
    ~Provider() override { --g_objects; }
    HRESULT get_FrameProviderInfo(IPerceptionFrameProviderInfo** value) override { return info_.CopyTo(value); }
    HRESULT get_Available(boolean* value) override {
        *value = true;
        return S_OK;
    }
    // Reports success with a null property set, so a caller has to test the pointer as well as the
    // result.
    HRESULT get_Properties(IPropertySet** value) override {
        *value = nullptr;
        return S_OK;
    }
    // Each step runs only while hr is still a success, so the first failure skips the later calls
    // and is what the caller receives.
    HRESULT Start() override {
        ATL::CComPtr<IVideoFrameFactory> frames;
        ATL::CComPtr<IVideoFrame> frame;
        HRESULT hr = Factory(u"Windows.Media.VideoFrame", &frames);
        if (SUCCEEDED(hr)) hr = frames->CreateWithAlpha(BitmapPixelFormat_Gray8, 4, 2, BitmapAlphaMode_Ignore, &frame);
        ATL::CComPtr<ISoftwareBitmap> bitmap;
        if (SUCCEEDED(hr)) hr = frame->get_SoftwareBitmap(&bitmap);
        ATL::CComPtr<IBitmapBuffer> buffer;
        if (SUCCEEDED(hr)) hr = bitmap->LockBuffer(BitmapBufferAccessMode_Write, &buffer);
        BitmapPlaneDescription plane{};
        if (SUCCEEDED(hr)) hr = buffer->GetPlaneDescription(0, &plane);
        ATL::CComQIPtr<IMemoryBufferByteAccess> access(buffer.p);
        BYTE* bytes = nullptr;
        UINT32 capacity = 0;
        // The pixel pointer belongs to the locked buffer and is usable only until that buffer is
        // closed. A buffer without byte access becomes E_NOINTERFACE.
        if (SUCCEEDED(hr)) hr = access ? access->GetBuffer(&bytes, &capacity) : E_NOINTERFACE;
        // The loop below dereferences bytes, so every earlier failure has to leave here.
        if (FAILED(hr)) return hr;
        // The position follows the plane's stride, which may exceed the width, while the value
        // follows the fixed width of 4. Pixel x = 2, y = 1 gets 1 * 4 + 2 = 6 at StartIndex +
        // Stride + 2; row 0 holds 0 to 3 and row 1 holds 4 to 7.
        for (INT32 y = 0; y < plane.Height; ++y)
            for (INT32 x = 0; x < plane.Width; ++x) bytes[plane.StartIndex + y * plane.Stride + x] = BYTE(y * 4 + x);
        // Ends the write lock before the frame is copied below. Letting go of one pointer would
        // not do, since access still references the same buffer.
        ATL::CComQIPtr<IClosable>(buffer.p)->Close();

        ATL::CComPtr<IPerceptionVideoFrameAllocatorFactory> allocators;
        ATL::CComPtr<IPerceptionVideoFrameAllocator> allocator;
        hr = Factory(u"Windows.Devices.Perception.Provider.PerceptionVideoFrameAllocator", &allocators);
        // Format, size and alpha mode repeat those of the video frame that is copied next.
        if (SUCCEEDED(hr)) hr = allocators->Create(2, BitmapPixelFormat_Gray8, Size{4, 2}, BitmapAlphaMode_Ignore, &allocator);
        ATL::CComPtr<IPerceptionFrame> published;
        if (SUCCEEDED(hr)) hr = allocator->CopyFromVideoFrame(frame, &published);
        // A success code with no frame is turned into a failure, so a null frame is never
        // published.
        if (SUCCEEDED(hr) && !published) hr = E_FAIL;
        ATL::CComPtr<IPerceptionFrameProviderManagerServiceStatics> service;
        if (SUCCEEDED(hr)) hr = Factory(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService", &service);
        if (SUCCEEDED(hr)) hr = service->PublishFrameForProvider(this, published);
        return hr;
    }
    HRESULT Stop() override { return S_OK; }
    HRESULT SetProperty(IPerceptionPropertyChangeRequest*) override { return E_NOTIMPL; }

private:
    const ATL::CComPtr<IPerceptionFrameProviderInfo> info_;
};

// Owns the one provider and ties it to the service: Register creates and announces it,
// GetFrameProvider hands it out, and Teardown withdraws it.
class Manager final : public platform::winrt::RuntimeObject<IPerceptionFrameProviderManager, IClosable> {
public:
    Manager() : RuntimeObject(u"HxTest.FrameSourceManager") { ++g_objects; }
    ~Manager() override { --g_objects; }

    // Registers the provider under this manager; a separate step, since the host keeps a reference.
    HRESULT Register() {
        ATL::CComPtr<IInspectable> made;
        // The temporary HString lives until the end of the full expression, so its handle stays
        // valid for the whole call.
        HRESULT hr = RoActivateInstance(HString(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo").Get(), &made);
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        if (SUCCEEDED(hr)) hr = made->QueryInterface(&info);
        if (SUCCEEDED(hr)) hr = info->put_Id(HString(u"HxTest.Provider").Get());
        if (SUCCEEDED(hr)) hr = info->put_FrameKind(HString(u"Color").Get());
        if (FAILED(hr)) return hr;
        // Attach takes over the reference the new object starts with. The member is set before
        // registration, so GetFrameProvider can already answer if the service asks, and Teardown
        // has a provider to withdraw if registration fails.
        provider_.Attach(new Provider(info));
        ATL::CComPtr<IPerceptionFrameProviderManagerServiceStatics> service;
        hr = Factory(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService", &service);
        if (SUCCEEDED(hr)) hr = service->RegisterFrameProviderInfo(this, info);
        return hr;
    }
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo*, IPerceptionFrameProvider** result) override {
        if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
        // The requested info is ignored because there is only one provider. CopyTo gives the
        // caller a reference of its own; the temporary drops its own afterwards.
        return ATL::CComPtr<IPerceptionFrameProvider>(provider_.p).CopyTo(result);
    }
    HRESULT Close() override {
        CloseOnce();
        return S_OK;
    }

private:
    // Does nothing if Register failed before creating the provider, or if the provider was already
    // released. The info comes from the provider, so the service sees the same object that was
    // registered. The provider is released even when the service cannot be reached.
    void Teardown() noexcept override {
        if (!provider_) return;
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        provider_->get_FrameProviderInfo(&info);
        ATL::CComPtr<IPerceptionFrameProviderManagerServiceStatics> service;
        if (SUCCEEDED(Factory(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService", &service)))
            service->UnregisterFrameProviderInfo(this, info);
        provider_.Release();
    }
    ATL::CComPtr<Provider> provider_;
};

class ManagerFactory final : public platform::winrt::RuntimeObject<IActivationFactory> {
public:
    ManagerFactory() : RuntimeObject(u"HxTest.__FrameSourceManagerFactory") { ++g_objects; }
    ~ManagerFactory() override { --g_objects; }
    HRESULT ActivateInstance(IInspectable** instance) override {
        if (!instance) return E_POINTER;
        *instance = nullptr;
        ATL::CComPtr<Manager> manager;
        manager.Attach(new Manager());
        HRESULT hr = manager->Register();
        if (FAILED(hr)) {
            // Withdraws whatever Register had set up before the local pointer drops the manager;
            // the caller keeps the null instance written above.
            manager->Close();
            return hr;
        }
        *instance = manager->Identity();
        (*instance)->AddRef();
        return S_OK;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetActivationFactory(HSTRING classId, IActivationFactory** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // Only this exact class name is served; for any other the caller's pointer stays null. On a
    // match the factory's initial reference passes to the caller.
    if (platform::winrt::View(classId) != u"HxTest.FrameSourceManager") return CLASS_E_CLASSNOTAVAILABLE;
    *factory = new ManagerFactory();
    return S_OK;
}

// With the factory released but one activated manager still open, the manager and its provider
// make the count 2, so the answer is S_FALSE.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_objects.load() == 0 ? S_OK : S_FALSE; }
