// The perception classes, the host's books, the frame reader, and a component activated by name
// that publishes a frame the reader reads back.

#include <future>

#include "platform/perception_host.h"
#include "platform/winrt_threading.h"
#include "platform/winrt_vector.h"
#include "support.h"

using namespace platform::winrt;
using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace ABI::Windows::Graphics::Imaging;
using ABI::Windows::Media::IVideoFrame;
using ABI::Windows::Media::IVideoFrameFactory;

namespace {

constexpr const char16_t* kService = u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService";

ATL::CComPtr<IPerceptionFrameProviderInfo> NewInfo(std::u16string_view id) {
    ATL::CComPtr<IInspectable> made;
    EXPECT_EQ(RoActivateInstance(HString(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo").Get(), &made), S_OK);
    ATL::CComQIPtr<IPerceptionFrameProviderInfo> info(made.p);
    if (info) info->put_Id(HString(id).Get());
    return ATL::CComPtr<IPerceptionFrameProviderInfo>(info.p);
}

// A provider that accepts every change and completes the request twice.
class TestProvider final : public RuntimeObject<IPerceptionFrameProvider, IPerceptionFrameProviderManager> {
public:
    explicit TestProvider(std::u16string_view id) : RuntimeObject(u"Test.Provider"), info_(NewInfo(id)) {}
    HRESULT get_FrameProviderInfo(IPerceptionFrameProviderInfo** value) override { return info_.CopyTo(value); }
    HRESULT get_Available(boolean* value) override {
        *value = true;
        return S_OK;
    }
    HRESULT get_Properties(IPropertySet** value) override {
        *value = nullptr;
        return S_OK;
    }
    HRESULT Start() override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    HRESULT SetProperty(IPerceptionPropertyChangeRequest* request) override {
        request->put_Status(PerceptionFrameSourcePropertyChangeStatus_Accepted);
        ATL::CComPtr<IDeferral> deferral;
        request->GetDeferral(&deferral);
        first = deferral->Complete();
        second = deferral->Complete();
        afterwards = request->put_Status(PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange);
        return S_OK;
    }
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo*, IPerceptionFrameProvider** result) override {
        *result = this;
        AddRef();
        return S_OK;
    }
    IPerceptionFrameProviderInfo* Info() { return info_; }
    IPerceptionFrameProviderManager* Manager() { return this; }
    HRESULT first = E_FAIL, second = S_OK, afterwards = S_OK;

private:
    ATL::CComPtr<IPerceptionFrameProviderInfo> info_;
};

class WinrtHost : public ::testing::Test {
protected:
    void SetUp() override { PerceptionHost::Instance().Reset(); }
    void TearDown() override { PerceptionHost::Instance().Reset(); }

    ATL::CComPtr<IPerceptionFrameProviderManagerServiceStatics> service_ =
        winrt_test::Factory<IPerceptionFrameProviderManagerServiceStatics>(kService);
};

ATL::CComPtr<IVideoFrame> GrayFrame(INT32 width, INT32 height, BYTE fill) {
    ATL::CComPtr<IVideoFrame> frame;
    EXPECT_EQ(winrt_test::Factory<IVideoFrameFactory>(u"Windows.Media.VideoFrame")
                  ->CreateWithAlpha(BitmapPixelFormat_Gray8, width, height, BitmapAlphaMode_Ignore, &frame),
              S_OK);
    ATL::CComPtr<ISoftwareBitmap> bitmap;
    frame->get_SoftwareBitmap(&bitmap);
    ATL::CComPtr<IBitmapBuffer> buffer;
    bitmap->LockBuffer(BitmapBufferAccessMode_Write, &buffer);
    ATL::CComQIPtr<IMemoryBufferByteAccess> access(buffer.p);
    BYTE* bytes = nullptr;
    UINT32 capacity = 0;
    access->GetBuffer(&bytes, &capacity);
    std::fill(bytes, bytes + capacity, fill);
    return frame;
}

std::vector<BYTE> BytesOf(IPerceptionFrame* frame) {
    ATL::CComPtr<IMemoryBuffer> data;
    EXPECT_EQ(frame->get_FrameData(&data), S_OK);
    ATL::CComQIPtr<IMemoryBufferByteAccess> access(data.p);
    BYTE* bytes = nullptr;
    UINT32 capacity = 0;
    EXPECT_EQ(access->GetBuffer(&bytes, &capacity), S_OK);
    return std::vector<BYTE>(bytes, bytes + capacity);
}

ATL::CComPtr<IPerceptionVideoFrameAllocator> GrayAllocator(UINT32 outstanding, FLOAT width, FLOAT height, HRESULT expected = S_OK) {
    ATL::CComPtr<IPerceptionVideoFrameAllocator> allocator;
    EXPECT_EQ(winrt_test::Factory<IPerceptionVideoFrameAllocatorFactory>(
                  u"Windows.Devices.Perception.Provider.PerceptionVideoFrameAllocator")
                  ->Create(outstanding, BitmapPixelFormat_Gray8, Size{width, height}, BitmapAlphaMode_Ignore, &allocator),
              expected);
    return allocator;
}

TEST(WinrtAllocator, GivesNullWhileTwoFramesAreOutAndCopiesDeeply) {
    auto allocator = GrayAllocator(2, 8, 2);
    auto source = GrayFrame(8, 2, 0x11);
    ATL::CComPtr<IPerceptionFrame> a, b, c;
    ASSERT_EQ(allocator->CopyFromVideoFrame(source, &a), S_OK);
    ASSERT_EQ(allocator->CopyFromVideoFrame(source, &b), S_OK);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(allocator->CopyFromVideoFrame(source, &c), S_OK);
    EXPECT_FALSE(c);
    a.Release();
    ASSERT_EQ(allocator->CopyFromVideoFrame(source, &c), S_OK);
    EXPECT_TRUE(c);

    // Later writes to the video frame do not reach a copy made before.
    const std::vector<BYTE> before = BytesOf(b);
    ASSERT_EQ(before.size(), 128u);
    EXPECT_EQ(before[0], 0x11);
    auto other = GrayFrame(8, 2, 0x22);
    c.Release();
    ATL::CComPtr<IPerceptionFrame> d;
    ASSERT_EQ(allocator->CopyFromVideoFrame(other, &d), S_OK);
    EXPECT_EQ(BytesOf(b), before);
    EXPECT_EQ(BytesOf(d)[0], 0x22);
}

TEST(WinrtAllocator, RefusesFramesAndSizesThatDoNotFit) {
    auto allocator = GrayAllocator(2, 8, 2);
    ATL::CComPtr<IPerceptionFrame> frame;
    EXPECT_EQ(allocator->CopyFromVideoFrame(GrayFrame(4, 2, 0), &frame), E_INVALIDARG);
    EXPECT_EQ(allocator->CopyFromVideoFrame(nullptr, &frame), E_POINTER);
    GrayAllocator(2, -8, 2, E_INVALIDARG);
    GrayAllocator(0, 8, 2, E_INVALIDARG);
}

TEST_F(WinrtHost, RecordsRegistrationsInOrder) {
    ATL::CComPtr<TestProvider> color, depth;
    color.Attach(new TestProvider(u"color"));
    depth.Attach(new TestProvider(u"depth"));

    auto correlations = winrt_test::Factory<IPerceptionCorrelationFactory>(u"Windows.Devices.Perception.Provider.PerceptionCorrelation");
    ATL::CComPtr<IVector<IPerceptionCorrelation*>> placed;
    ASSERT_EQ(MakeVector(&placed), S_OK);
    for (const char16_t* id : {u"color", u"depth"}) {
        ATL::CComPtr<IPerceptionCorrelation> correlation;
        ASSERT_EQ(correlations->Create(HString(id).Get(), {0.025f, 0, 0}, {0, 0, 0, 1}, &correlation), S_OK);
        placed->Append(correlation);
    }
    ATL::CComPtr<IVectorView<IPerceptionCorrelation*>> placedView;
    placed->GetView(&placedView);
    ATL::CComPtr<IPerceptionCorrelationGroup> correlationGroup;
    ASSERT_EQ(winrt_test::Factory<IPerceptionCorrelationGroupFactory>(
                  u"Windows.Devices.Perception.Provider.PerceptionCorrelationGroup")
                  ->Create(ATL::CComQIPtr<IIterable<IPerceptionCorrelation*>>(placedView.p), &correlationGroup),
              S_OK);
    ATL::CComPtr<IVector<HSTRING>> ids;
    ASSERT_EQ(MakeVector(&ids), S_OK);
    ids->Append(HString(u"depth").Get());
    ids->Append(HString(u"color").Get());
    ATL::CComPtr<IPerceptionControlGroup> controlGroup;
    ASSERT_EQ(winrt_test::Factory<IPerceptionControlGroupFactory>(u"Windows.Devices.Perception.Provider.PerceptionControlGroup")
                  ->Create(ATL::CComQIPtr<IIterable<HSTRING>>(ids.p), &controlGroup),
              S_OK);
    ids->Append(HString(u"later").Get());  // the group took a snapshot

    ASSERT_EQ(service_->RegisterCorrelationGroup(color->Manager(), correlationGroup), S_OK);
    ASSERT_EQ(service_->RegisterFrameProviderInfo(color->Manager(), color->Info()), S_OK);
    ASSERT_EQ(service_->RegisterFrameProviderInfo(depth->Manager(), depth->Info()), S_OK);
    ASSERT_EQ(service_->RegisterControlGroup(color->Manager(), controlGroup), S_OK);
    EXPECT_EQ(service_->RegisterFrameProviderInfo(color->Manager(), color->Info()), E_INVALIDARG);
    EXPECT_EQ(PerceptionHost::Instance().ProviderIds(), (std::vector<std::u16string>{u"color", u"depth"}));

    ASSERT_EQ(service_->UnregisterFrameProviderInfo(color->Manager(), color->Info()), S_OK);
    EXPECT_EQ(service_->UnregisterFrameProviderInfo(color->Manager(), color->Info()), E_INVALIDARG);
    ASSERT_EQ(service_->UnregisterCorrelationGroup(color->Manager(), correlationGroup), S_OK);
    ASSERT_EQ(service_->UnregisterControlGroup(color->Manager(), controlGroup), S_OK);
    EXPECT_EQ(service_->UnregisterControlGroup(color->Manager(), controlGroup), E_INVALIDARG);
    EXPECT_EQ(service_->RegisterFrameProviderInfo(nullptr, depth->Info()), E_POINTER);
    EXPECT_EQ(service_->RegisterFrameProviderInfo(color->Manager(), NewInfo(u"")), E_INVALIDARG);

    const std::vector<std::u16string> expected = {
        u"RegisterCorrelationGroup color,depth", u"RegisterFrameProviderInfo color", u"RegisterFrameProviderInfo depth",
        u"RegisterControlGroup depth,color",     u"UnregisterFrameProviderInfo color", u"UnregisterCorrelationGroup color,depth",
        u"UnregisterControlGroup depth,color"};
    EXPECT_EQ(PerceptionHost::Instance().Events(), expected);
    EXPECT_EQ(PerceptionHost::Instance().ProviderIds(), (std::vector<std::u16string>{u"depth"}));
}

TEST_F(WinrtHost, ReaderKeepsTheNewestTwoFramesAndCountsTheDropped) {
    ATL::CComPtr<TestProvider> provider;
    provider.Attach(new TestProvider(u"ir"));
    ASSERT_EQ(service_->RegisterFrameProviderInfo(provider->Manager(), provider->Info()), S_OK);
    auto reader = PerceptionHost::Instance().OpenReader(u"ir");
    auto allocator = GrayAllocator(4, 8, 1);
    for (BYTE fill : {1, 2, 3}) {
        ATL::CComPtr<IPerceptionFrame> frame;
        ASSERT_EQ(allocator->CopyFromVideoFrame(GrayFrame(8, 1, fill), &frame), S_OK);
        ASSERT_EQ(service_->PublishFrameForProvider(provider, frame), S_OK);
    }
    EXPECT_EQ(reader->Published(), 3u);
    EXPECT_EQ(reader->Dropped(), 1u);
    auto first = reader->TryRead();
    auto second = reader->TryRead();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(BytesOf(first)[0], 2);
    EXPECT_EQ(BytesOf(second)[0], 3);
    EXPECT_FALSE(reader->TryRead());
    {
        platform::FakeClockScope fake;  // nothing comes: the wait ends at its deadline
        auto waiter = std::async(std::launch::async, [&] { return reader->Read(std::chrono::milliseconds(100)); });
        ASSERT_TRUE(fake.clock().awaitWaiters(1));
        fake.advance(std::chrono::milliseconds(100));
        EXPECT_FALSE(waiter.get());
    }

    ATL::CComPtr<TestProvider> stranger;
    stranger.Attach(new TestProvider(u"stranger"));
    ATL::CComPtr<IPerceptionFrame> frame;
    ASSERT_EQ(allocator->CopyFromVideoFrame(GrayFrame(8, 1, 9), &frame), S_OK);
    EXPECT_EQ(service_->PublishFrameForProvider(stranger, frame), E_INVALIDARG);
    EXPECT_EQ(service_->UpdateAvailabilityForProvider(provider, true), S_OK);
    EXPECT_TRUE(PerceptionHost::Instance().Available(u"ir"));
    EXPECT_FALSE(PerceptionHost::Instance().Available(u"stranger"));
    // Each announcement is kept, the same value twice as well.
    EXPECT_EQ(service_->UpdateAvailabilityForProvider(provider, false), S_OK);
    EXPECT_EQ(service_->UpdateAvailabilityForProvider(provider, false), S_OK);
    EXPECT_FALSE(PerceptionHost::Instance().Available(u"ir"));
    EXPECT_EQ(PerceptionHost::Instance().Announcements(u"ir"), (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(PerceptionHost::Instance().Announcements(u"stranger").empty());
    PerceptionHost::Instance().Reset();
    EXPECT_TRUE(PerceptionHost::Instance().Announcements(u"ir").empty());
}

TEST_F(WinrtHost, WorkItemsPublishAtOnceAndEveryFrameIsCounted) {
    ATL::CComPtr<TestProvider> provider;
    provider.Attach(new TestProvider(u"busy"));
    ASSERT_EQ(service_->RegisterFrameProviderInfo(provider->Manager(), provider->Info()), S_OK);
    auto reader = PerceptionHost::Instance().OpenReader(u"busy");
    auto allocator = GrayAllocator(16, 8, 1);
    ATL::CComPtr<IVector<IPerceptionFrame*>> published;
    ASSERT_EQ(MakeVector(&published), S_OK);
    auto pool = winrt_test::Factory<ABI::Windows::System::Threading::IThreadPoolStatics>(u"Windows.System.Threading.ThreadPool");
    constexpr int kItems = 8;
    for (int i = 0; i < kItems; ++i) {
        ATL::CComPtr<ABI::Windows::System::Threading::IWorkItemHandler> handler;
        ASSERT_EQ(MakeWorkItemHandler(
                      [=, service = service_](IAsyncAction*) {
                          ATL::CComPtr<IPerceptionFrame> frame;
                          HRESULT hr = allocator->CopyFromVideoFrame(GrayFrame(8, 1, BYTE(i)), &frame);
                          if (SUCCEEDED(hr)) hr = published->Append(frame);
                          if (SUCCEEDED(hr)) hr = service->PublishFrameForProvider(provider, frame);
                          return hr;
                      },
                      &handler),
                  S_OK);
        ATL::CComPtr<IAsyncAction> action;
        ASSERT_EQ(pool->RunAsync(handler, &action), S_OK);
    }
    WaitThreadPoolIdle();
    UINT32 size = 0;
    EXPECT_EQ(published->get_Size(&size), S_OK);
    EXPECT_EQ(size, UINT32(kItems));
    EXPECT_EQ(reader->Published(), uint64_t(kItems));
    EXPECT_EQ(reader->Dropped(), uint64_t(kItems - 2));
    EXPECT_TRUE(reader->TryRead());
    EXPECT_TRUE(reader->TryRead());
    EXPECT_FALSE(reader->TryRead());
}

TEST_F(WinrtHost, AChangeRequestIsCompletedOnceAndThenKeepsItsStatus) {
    ATL::CComPtr<TestProvider> provider;
    provider.Attach(new TestProvider(u"color"));
    ASSERT_EQ(service_->RegisterFrameProviderInfo(provider->Manager(), provider->Info()), S_OK);
    ATL::CComPtr<IInspectable> value;
    winrt_test::Values()->CreateBoolean(true, &value);
    PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_Unknown;
    int completions = 0;
    ASSERT_EQ(PerceptionHost::Instance().ChangeProperty(u"color", u"Key", value, &status, &completions), S_OK);
    EXPECT_EQ(status, PerceptionFrameSourcePropertyChangeStatus_Accepted);
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(provider->first, S_OK);
    EXPECT_EQ(provider->second, E_ILLEGAL_METHOD_CALL);
    EXPECT_EQ(provider->afterwards, E_ILLEGAL_METHOD_CALL);
    EXPECT_EQ(PerceptionHost::Instance().ChangeProperty(u"nobody", u"Key", value, &status, &completions), E_BOUNDS);
}

TEST(WinrtKnownKeys, AreStableAndDistinct) {
    auto kinds = winrt_test::Factory<IKnownPerceptionFrameKindStatics>(u"Windows.Devices.Perception.Provider.KnownPerceptionFrameKind");
    HString color, depth;
    ASSERT_EQ(kinds->get_Color(color.GetAddressOf()), S_OK);
    ASSERT_EQ(kinds->get_Depth(depth.GetAddressOf()), S_OK);
    EXPECT_NE(color.View(), depth.View());
    auto profile = winrt_test::Factory<IKnownPerceptionVideoProfilePropertiesStatics>(
        u"Windows.Devices.Perception.KnownPerceptionVideoProfileProperties");
    HString width, again;
    ASSERT_EQ(profile->get_Width(width.GetAddressOf()), S_OK);
    ASSERT_EQ(profile->get_Width(again.GetAddressOf()), S_OK);
    EXPECT_EQ(width.View(), again.View());
    EXPECT_FALSE(width.View().empty());
}

class WinrtComponent : public WinrtHost {
protected:
    winrt_test::RegistryScope registry_;
};

TEST_F(WinrtComponent, ActivatedByNamePublishesAFrameTheReaderReadsBack) {
    winrt_test::RegisterComponent(u"HxTest.FrameSourceManager", HX_WINRT_TEST_COMPONENT);
    ATL::CComPtr<IInspectable> instance;
    ASSERT_EQ(RoActivateInstance(HString(u"HxTest.FrameSourceManager").Get(), &instance), S_OK);
    ATL::CComQIPtr<IPerceptionFrameProviderManager> manager(instance.p);
    ASSERT_TRUE(manager);
    auto& host = PerceptionHost::Instance();
    ASSERT_EQ(host.ProviderIds(), (std::vector<std::u16string>{u"HxTest.Provider"}));

    auto reader = host.OpenReader(u"HxTest.Provider");
    ASSERT_EQ(host.Start(u"HxTest.Provider"), S_OK);
    auto frame = reader->Read(std::chrono::seconds(0));
    ASSERT_TRUE(frame);
    PlaneLayout layout;
    ASSERT_TRUE(LayoutPlanes(BitmapPixelFormat_Gray8, 4, 2, &layout));
    const std::vector<BYTE> bytes = BytesOf(frame);
    ASSERT_EQ(bytes.size(), layout.bytes);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(bytes[y * layout.planes[0].Stride + x], y * 4 + x);
    frame.Release();

    // Closing unregisters the provider; the closed manager answers RO_E_CLOSED.
    ASSERT_EQ(ATL::CComQIPtr<IClosable>(instance.p)->Close(), S_OK);
    EXPECT_TRUE(host.ProviderIds().empty());
    ATL::CComPtr<IPerceptionFrameProvider> provider;
    EXPECT_EQ(manager->GetFrameProvider(nullptr, &provider), RO_E_CLOSED);
    EXPECT_EQ(host.Start(u"HxTest.Provider"), E_BOUNDS);
    manager.Release();
    instance.Release();
    reader.reset();
    host.Reset();
    RoFreeUnusedLibraries();

    // Activation loads the component again.
    ATL::CComPtr<IInspectable> second;
    ASSERT_EQ(RoActivateInstance(HString(u"HxTest.FrameSourceManager").Get(), &second), S_OK);
    ATL::CComQIPtr<IClosable>(second.p)->Close();
}

TEST_F(WinrtComponent, UnknownClassIsNotRegistered) {
    ATL::CComPtr<IInspectable> instance;
    EXPECT_EQ(RoActivateInstance(HString(u"HxTest.Nobody").Get(), &instance), REGDB_E_CLASSNOTREG);
}

}  // namespace
