// Runtime objects, the exception kinds, text forms and activation by name.

#include <stdexcept>

#include "support.h"

using namespace platform::winrt;
using ABI::Windows::Foundation::Collections::IPropertySet;

namespace {

class Probe final : public RuntimeObject<IStringable, IClosable> {
public:
    explicit Probe(int* teardowns) : RuntimeObject(u"Test.Probe"), teardowns_(teardowns) {}
    HRESULT ToString(HSTRING* value) override {
        if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
        return MakeString(u"probe", value);
    }
    HRESULT Close() override {
        CloseOnce();
        return S_OK;
    }

private:
    void Teardown() noexcept override { ++*teardowns_; }
    int* teardowns_;
};

TEST(WinrtRuntimeObjects, AnswerTheirInterfacesClassNameAndTrust) {
    int teardowns = 0;
    ATL::CComPtr<IStringable> probe;
    ASSERT_EQ(MakeAndQuery<Probe>(&probe, &teardowns), S_OK);
    ATL::CComPtr<IClosable> closable;
    EXPECT_EQ(probe->QueryInterface(&closable), S_OK);
    ATL::CComPtr<IPropertySet> other;
    EXPECT_EQ(probe->QueryInterface(&other), E_NOINTERFACE);
    HString name;
    ASSERT_EQ(probe->GetRuntimeClassName(name.GetAddressOf()), S_OK);
    EXPECT_EQ(name.View(), u"Test.Probe");
    TrustLevel trust = FullTrust;
    EXPECT_EQ(probe->GetTrustLevel(&trust), S_OK);
    EXPECT_EQ(trust, BaseTrust);
    ULONG count = 0;
    IID* iids = nullptr;
    ASSERT_EQ(probe->GetIids(&count, &iids), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(iids[0], IID_IStringable);
    EXPECT_EQ(iids[1], IID_IClosable);
    CoTaskMemFree(iids);
}

TEST(WinrtRuntimeObjects, WeakReferenceResolvesOnlyWhileAlive) {
    int teardowns = 0;
    ATL::CComPtr<IStringable> probe;
    ASSERT_EQ(MakeAndQuery<Probe>(&probe, &teardowns), S_OK);
    ATL::CComQIPtr<IWeakReferenceSource> source(probe.p);
    ASSERT_TRUE(source);
    ATL::CComPtr<IWeakReference> weak;
    ASSERT_EQ(source->GetWeakReference(&weak), S_OK);
    source.Release();
    ATL::CComPtr<IStringable> again;
    ASSERT_EQ(weak->Resolve(IID_IStringable, reinterpret_cast<IInspectable**>(&again)), S_OK);
    EXPECT_EQ(again.p, probe.p);
    again.Release();
    probe.Release();
    EXPECT_EQ(teardowns, 1);  // the last release ran the teardown
    IInspectable* gone = reinterpret_cast<IInspectable*>(1);
    EXPECT_EQ(weak->Resolve(IID_IStringable, &gone), S_OK);
    EXPECT_EQ(gone, nullptr);
}

TEST(WinrtRuntimeObjects, CloseTearsDownOnceAndLaterCallsAnswerClosed) {
    int teardowns = 0;
    ATL::CComPtr<IStringable> probe;
    ASSERT_EQ(MakeAndQuery<Probe>(&probe, &teardowns), S_OK);
    ATL::CComQIPtr<IClosable> closable(probe.p);
    EXPECT_EQ(closable->Close(), S_OK);
    EXPECT_EQ(closable->Close(), S_OK);
    EXPECT_EQ(teardowns, 1);
    HString text;
    EXPECT_EQ(probe->ToString(text.GetAddressOf()), RO_E_CLOSED);
    closable.Release();
    probe.Release();
    EXPECT_EQ(teardowns, 1);
}

TEST(WinrtExceptions, EachKindCarriesItsHResultAndAMessage) {
    auto kind = [](auto exception) { return static_cast<const Exception&>(exception).HResult(); };
    const HRESULT got[] = {
        kind(FailureException()),        kind(NotImplementedException()),  kind(OutOfBoundsException()),
        kind(ChangedStateException()),   kind(ObjectDisposedException()),  kind(InvalidCastException()),
        kind(NullReferenceException()),  kind(OperationCanceledException()), kind(AccessDeniedException()),
        kind(DisconnectedException()),   kind(WrongThreadException()),     kind(ClassNotRegisteredException()),
        kind(OutOfMemoryException()),    kind(InvalidArgumentException())};
    const HRESULT expected[] = {E_FAIL,         E_NOTIMPL,      E_BOUNDS,           E_CHANGED_STATE,    RO_E_CLOSED,
                                E_NOINTERFACE,  E_POINTER,      E_ABORT,            E_ACCESSDENIED,     RPC_E_DISCONNECTED,
                                RPC_E_WRONG_THREAD, REGDB_E_CLASSNOTREG, E_OUTOFMEMORY, E_INVALIDARG};
    ASSERT_EQ(std::size(got), std::size(expected));
    for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], expected[i]) << i;

    const InvalidArgumentException given(u"Planar bitmaps are not supported");
    EXPECT_EQ(given.Message(), u"Planar bitmaps are not supported");
    EXPECT_STREQ(given.what(), "Planar bitmaps are not supported");
    EXPECT_FALSE(COMException(MakeHResult(0x80001234u)).Message().empty());
}

TEST(WinrtExceptions, CurrentExceptionBecomesItsHResult) {
    auto of = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return CurrentExceptionHResult();
        }
        return S_OK;
    };
    EXPECT_EQ(of([] { throw ChangedStateException(); }), E_CHANGED_STATE);
    EXPECT_EQ(of([] { throw COMException(MakeHResult(0x80001234u)); }), MakeHResult(0x80001234u));
    EXPECT_EQ(of([] { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(of([] { throw std::runtime_error("x"); }), E_FAIL);
}

TEST(WinrtObjectText, BoxesShowTheirValueOthersTheirClassName) {
    auto values = winrt_test::Values();
    ATL::CComPtr<IInspectable> number, flag, text;
    ASSERT_EQ(values->CreateInt32(-42, &number), S_OK);
    ASSERT_EQ(values->CreateBoolean(true, &flag), S_OK);
    ASSERT_EQ(values->CreateString(HString(u"abc").Get(), &text), S_OK);
    auto show = [](IInspectable* object) {
        HString shown;
        EXPECT_EQ(ObjectToString(object, shown.GetAddressOf()), S_OK);
        return shown.Text();
    };
    EXPECT_EQ(show(number), u"-42");
    EXPECT_EQ(show(flag), u"true");
    EXPECT_EQ(show(text), u"abc");
    EXPECT_EQ(show(nullptr), u"");
    EXPECT_EQ(show(winrt_test::NewSet()), u"Windows.Foundation.Collections.PropertySet");
}

class WinrtActivation : public ::testing::Test {
protected:
    winrt_test::RegistryScope registry_;
};

TEST_F(WinrtActivation, FailsClearlyForBadNames) {
    struct Row {
        std::u16string name;
        HRESULT expected;
    } rows[] = {
        {u"", E_INVALIDARG},
        {u"Nobody.Registered", REGDB_E_CLASSNOTREG},
        {u"..\\..\\Other\\Key", REGDB_E_CLASSNOTREG},
    };
    for (const Row& row : rows) {
        ATL::CComPtr<IActivationFactory> factory;
        EXPECT_EQ(GetActivationFactory(row.name, &factory), row.expected) << platform::toUtf8(row.name);
        EXPECT_FALSE(factory);
    }
}

TEST_F(WinrtActivation, RefusesALibraryGivenByARelativePath) {
    winrt_test::RegisterComponent(u"HxTest.Relative", "libsomething.so");
    ATL::CComPtr<IActivationFactory> factory;
    EXPECT_EQ(GetActivationFactory(u"HxTest.Relative", &factory), E_ACCESSDENIED);
}

TEST_F(WinrtActivation, PlatformClassesNeedNoRegistration) {
    ATL::CComPtr<IActivationFactory> sets;
    ASSERT_EQ(GetActivationFactory(u"Windows.Foundation.Collections.PropertySet", &sets), S_OK);
    ATL::CComPtr<IInspectable> set;
    ASSERT_EQ(sets->ActivateInstance(&set), S_OK);
    ATL::CComQIPtr<IPropertySet> asSet(set.p);
    EXPECT_TRUE(asSet);
}

}  // namespace
