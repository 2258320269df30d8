// The activated source provider over a stand-in camera provider manager: activation by class
// name, construction failures by kind, forwarding, and Close, which closes the manager.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "TavrixSourceProvider.h"
#include "capture_logger.h"
#include "sourceprovider/ProviderUtils.h"

using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using sourceprovider_test::CaptureScope;

// The component's entry points are declared by hand, so the tests call them directly and no class
// registration is needed for the source provider.
extern "C" HRESULT DllGetActivationFactory(HSTRING classId, IActivationFactory** factory);
extern "C" HRESULT DllCanUnloadNow();

namespace {

constexpr int32_t kTrace = 5000, kError = 40000;

// Only the identity of this object matters: the tests compare the pointers they get back and call
// none of its methods, so each one answers E_NOTIMPL.
class FakeProvider final : public platform::winrt::RuntimeObject<IPerceptionFrameProvider> {
public:
    FakeProvider() : RuntimeObject(u"Test.FakeProvider") {}
    HRESULT get_FrameProviderInfo(IPerceptionFrameProviderInfo**) override { return E_NOTIMPL; }
    HRESULT get_Available(boolean*) override { return E_NOTIMPL; }
    HRESULT get_Properties(ABI::Windows::Foundation::Collections::IPropertySet**) override { return E_NOTIMPL; }
    HRESULT Start() override { return E_NOTIMPL; }
    HRESULT Stop() override { return E_NOTIMPL; }
    HRESULT SetProperty(IPerceptionPropertyChangeRequest*) override { return E_NOTIMPL; }
};

// How the stand-in manager's construction goes, and what became of the managers made.
enum class Build { Succeed, RuntimeError, StandardError, Other };
Build g_build = Build::Succeed;
// SetUp does not reset this count, since TearDown requires it to be back at zero; a manager leaked
// by one test would also fail the tests after it.
int g_managersAlive = 0;
int g_managersClosed = 0;

// Holds its owner, and is held by its own callbacks, as the camera manager is, until it is closed.
class FakeManager final : public platform::winrt::RuntimeObject<IPerceptionFrameProviderManager, IClosable> {
public:
    // Taking the owner into a CComPtr makes a cycle: the source provider holds this manager and
    // the manager holds the source provider. Together with the reference to itself below, this
    // keeps both alive until Teardown runs, so a test that builds a manager has to close its
    // provider.
    explicit FakeManager(IPerceptionFrameProviderManager* owner) : RuntimeObject(u"Test.FakeManager"), owner_(owner) {
        ++g_managersAlive;
        // Attach takes over the reference the new object starts with; plain assignment would add a
        // second one and leak the provider.
        providers_[u"Color"].Attach(new FakeProvider());
        AddRef();  // the callbacks' reference
    }
    ~FakeManager() override { --g_managersAlive; }
    // Answers from the map by the info's id. An id that is not there gives E_BOUNDS, and a known
    // one gives the same stored object each time, with a reference added for the caller.
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo* info, IPerceptionFrameProvider** result) override {
        HString id;
        if (HRESULT hr = info->get_Id(id.GetAddressOf()); FAILED(hr)) return hr;
        auto it = providers_.find(id.Text());
        if (it == providers_.end()) return E_BOUNDS;
        return ATL::CComPtr<IPerceptionFrameProvider>(it->second.p).CopyTo(result);
    }
    HRESULT Close() override {
        CloseOnce();
        return S_OK;
    }

private:
    // Undoes the constructor. The reference to itself goes last, because it may be the one keeping
    // the object alive and the members must not be touched after that.
    void Teardown() noexcept override {
        ++g_managersClosed;
        owner_.Release();
        providers_.clear();
        Release();
    }
    ATL::CComPtr<IPerceptionFrameProviderManager> owner_;
    std::map<std::u16string, ATL::CComPtr<FakeProvider>> providers_;
};

// Makes a real info object through the runtime and sets the id that FakeManager looks up. In calls
// such as GetFrameProvider(Info(u"Color"), &a) the temporary lives until the call has returned.
ATL::CComPtr<IPerceptionFrameProviderInfo> Info(std::u16string_view id) {
    ATL::CComPtr<IInspectable> made;
    EXPECT_EQ(RoActivateInstance(HString(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo").Get(), &made),
              S_OK);
    ATL::CComPtr<IPerceptionFrameProviderInfo> info;
    made->QueryInterface(&info);
    info->put_Id(HString(id).Get());
    return info;
}

// Takes the whole route from entry point to factory to instance. It uses EXPECT because gtest's
// ASSERT macros cannot return from a function with a result, so a failed activation yields a null
// pointer for the caller to check.
ATL::CComPtr<IPerceptionFrameProviderManager> Activate() {
    ATL::CComPtr<IActivationFactory> factory;
    EXPECT_EQ(DllGetActivationFactory(HString(u"TavrixCam.TavrixSourceProvider").Get(), &factory), S_OK);
    ATL::CComPtr<IInspectable> instance;
    EXPECT_EQ(factory->ActivateInstance(&instance), S_OK);
    ATL::CComPtr<IPerceptionFrameProviderManager> manager;
    if (instance) instance->QueryInterface(&manager);
    return manager;
}

class SourceProviderActivation : public ::testing::Test {
protected:
    void SetUp() override {
        g_build = Build::Succeed;
        g_managersClosed = 0;
    }
    // Runs after the test body's local pointers are gone, so whatever is still counted here is
    // held by a reference nobody released or by a cycle nobody closed.
    void TearDown() override {
        EXPECT_EQ(g_managersAlive, 0);
        EXPECT_EQ(DllCanUnloadNow(), S_OK) << "an object of the component is still alive";
    }
};

TEST_F(SourceProviderActivation, TheFactoryAnswersForItsClassOnlyAndMakesANewProviderEachTime) {
    ATL::CComPtr<IActivationFactory> factory;
    // A refused class must leave the output pointer null, as the next line checks.
    EXPECT_EQ(DllGetActivationFactory(HString(u"TavrixCam.Other").Get(), &factory), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(DllGetActivationFactory(HString(u"TavrixCam.TavrixSourceProvider").Get(), nullptr), E_POINTER);
    ASSERT_EQ(DllGetActivationFactory(HString(u"TavrixCam.TavrixSourceProvider").Get(), &factory), S_OK);
    HString name;
    ASSERT_EQ(factory->GetRuntimeClassName(name.GetAddressOf()), S_OK);
    EXPECT_EQ(name.Text(), u"TavrixCam.__TavrixSourceProviderActivationFactory");
    // The factory has a ModuleObject member, so holding the factory alone is enough to keep the
    // module from being unloaded.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    factory.Release();

    auto first = Activate();
    auto second = Activate();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.p, second.p);
    // Each activation builds its own manager; nothing is shared between the two providers.
    EXPECT_EQ(g_managersAlive, 2);
    ASSERT_EQ(first->GetRuntimeClassName(name.GetAddressOf()), S_OK);
    EXPECT_EQ(name.Text(), u"TavrixCam.TavrixSourceProvider");
    // Releasing the pointers alone would not free the providers, as each manager still holds its
    // owner. Close breaks both cycles, which TearDown then checks.
    for (IPerceptionFrameProviderManager* provider : {first.p, second.p}) ATL::CComQIPtr<IClosable>(provider)->Close();
}

TEST_F(SourceProviderActivation, GetFrameProviderForwardsUntilCloseWhichClosesTheManager) {
    // The trace threshold is needed for the EXIT line that is compared further down.
    CaptureScope capture(kTrace);
    auto provider = Activate();
    ASSERT_TRUE(provider);
    ATL::CComPtr<IPerceptionFrameProvider> a, b, none;
    ASSERT_EQ(provider->GetFrameProvider(Info(u"Color"), &a), S_OK);
    ASSERT_EQ(provider->GetFrameProvider(Info(u"Color"), &b), S_OK);
    EXPECT_EQ(a.p, b.p);
    // FakeManager registers only "Color", so this E_BOUNDS is the manager's own answer passed
    // through, not the one given when there is no manager.
    EXPECT_EQ(provider->GetFrameProvider(Info(u"Depth"), &none), E_BOUNDS);

    ATL::CComQIPtr<IClosable> closable(provider.p);
    ASSERT_TRUE(closable);
    EXPECT_EQ(closable->Close(), S_OK);
    EXPECT_EQ(g_managersClosed, 1);
    // Taken after the first Close, so that any record from the second one would change the size.
    const size_t afterFirst = capture.logger.Snapshot().size();
    EXPECT_EQ(closable->Close(), S_OK);
    EXPECT_EQ(capture.logger.Snapshot().size(), afterFirst) << "a second Close writes nothing";
    EXPECT_EQ(g_managersClosed, 1);
    // The answer after Close differs from the E_BOUNDS of a provider whose manager was never
    // built.
    EXPECT_EQ(provider->GetFrameProvider(Info(u"Color"), &none), RO_E_CLOSED);
    std::vector<std::string> traces;
    for (const auto& r : capture.logger.Snapshot()) traces.push_back(r.message);
    // The provider is still referenced here, so this line with the destructor's name was written
    // by the first Close. It ends in " - " because the exit format has a place for a detail text,
    // which is empty. Being last, it also shows that the refused GetFrameProvider wrote nothing.
    EXPECT_EQ(traces.back(), "EXIT - TavrixCam::TavrixSourceProvider::~TavrixSourceProvider - ");
    // A second activation after Close works.
    closable.Release();
    provider.Release();
    // The pointer is filled again through &a below, and CComPtr expects to be empty there;
    // otherwise the old reference would be lost.
    a.Release();
    b.Release();
    auto again = Activate();
    ASSERT_EQ(again->GetFrameProvider(Info(u"Color"), &a), S_OK);
    ATL::CComQIPtr<IClosable>(again.p)->Close();
}

TEST_F(SourceProviderActivation, AManagerThatCannotBeBuiltIsLoggedByKindAndTheProviderAnswersOutOfBounds) {
    const struct {
        Build build;
        const char* line;
    } cases[] = {
        {Build::RuntimeError, "Cought Platform::Exception: registration refused"},
        {Build::StandardError, "Cought std::exception: no session"},
        {Build::Other, "Cought an unknown exception!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // At the error threshold the trace lines stay out, so exactly one record per failure can
        // be required.
        CaptureScope capture(kError);
        g_build = c.build;
        auto provider = Activate();
        // Activation still succeeds: the constructor swallows the failure and the object lives on
        // without a manager.
        ASSERT_TRUE(provider);
        const auto records = capture.logger.Snapshot();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, kError);
        EXPECT_EQ(records[0].message, c.line);
        EXPECT_EQ(records[0].file, "M710ProviderManagerWrapper");
        EXPECT_NE(records[0].function.find("TavrixSourceProvider"), std::string::npos) << records[0].function;
        ATL::CComPtr<IPerceptionFrameProvider> none;
        EXPECT_EQ(provider->GetFrameProvider(Info(u"Color"), &none), E_BOUNDS);
        // MakeCameraProviderManager throws before it creates a FakeManager, so no cycle exists and
        // this provider needs no Close.
        EXPECT_EQ(g_managersAlive, 0);
    }
}

}  // namespace

// Supplies the function that the source provider's constructor calls. It stands outside the
// unnamed namespace because it must have external linkage to be that function.
ATL::CComPtr<IPerceptionFrameProviderManager> TavrixCam::MakeCameraProviderManager(IPerceptionFrameProviderManager* owner) {
    switch (g_build) {
        case Build::RuntimeError: throw platform::winrt::InvalidArgumentException(u"registration refused");
        case Build::StandardError: throw std::runtime_error("no session");
        // An int is neither a runtime exception nor a std::exception, so it can only reach a
        // catch-all handler.
        case Build::Other: throw 42;
        case Build::Succeed: break;
    }
    ATL::CComPtr<IPerceptionFrameProviderManager> made;
    // The new manager already counts two references: the one taken over here for the caller, and
    // the one it holds on itself until it is closed.
    made.Attach(new FakeManager(owner));
    return made;
}
