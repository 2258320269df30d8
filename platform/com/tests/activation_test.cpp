// Class objects of the process and activation through them or the registry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/comptr.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "test_objects.h"

using ATL::CComPtr;

namespace {

// Each case gets its own registry file and runs inside the multithreaded apartment.
class Activation : public ::testing::Test {
protected:
    // The environment variables are set before CoInitializeEx, so COM starts with this case's own
    // registry and runtime folder.
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("hx-com-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        // Short, so that the socket paths of local-server registrations fit.
        runtime_ = (std::filesystem::temp_directory_path() / ("hx-com-run-" + std::to_string(::getpid()))).string();
        std::filesystem::remove_all(runtime_);
        ::setenv("HX_RUNTIME_DIR", runtime_.c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    // COM is shut down while its registry and runtime folder still exist; only then are the
    // variables and folders removed.
    void TearDown() override {
        CoUninitialize();
        ::unsetenv("HX_REGISTRY_PATH");
        ::unsetenv("HX_RUNTIME_DIR");
        std::filesystem::remove_all(dir_);
        std::filesystem::remove_all(runtime_);
    }

    // HKCR\CLSID\{clsid}\<sub> with its default value.
    static void RegisterServer(REFCLSID clsid, const std::u16string& sub, const std::string& value) {
        const std::u16string path = u"CLSID\\" + platform::guidToU16String(clsid) + u"\\" + sub;
        HKEY key = nullptr;
        // KEY_WRITE is enough, as nothing is read back. A failed ASSERT leaves only this helper,
        // not the test that called it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string text = platform::toUtf16(value);
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Holds the registry file and is named after the process and the test, so cases do not share
    // state.
    std::filesystem::path dir_;
    std::string runtime_;
};

// Attach takes over the reference from new without adding one, so the factory starts with a count
// of 1. The RefCount checks below depend on that.
CComPtr<IClassFactory> NewFactory() {
    CComPtr<IClassFactory> factory;
    factory.Attach(new platform::com::ClassFactory<TestObject>());
    return factory;
}

}  // namespace

// Goes the whole way from the InprocServer32 value through loading the module to a working object,
// both by CoCreateInstance and by the class object.
TEST_F(Activation, AClassFromTheRegistryIsLoadedAndCreated) {
    RegisterServer(CLSID_TestWidget, u"InprocServer32", HX_COM_TEST_SERVER);

    CComPtr<ITestWidget> widget;
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget,
                               reinterpret_cast<void**>(&widget)),
              S_OK);
    LONG sum = 0;
    EXPECT_EQ(widget->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    // Activation must leave the caller with the sole reference; a higher count would mean that a
    // step on the way forgot to release its own.
    EXPECT_EQ(RefCount(widget), 1u);

    // A second object through the class object; the module counts both, then one.
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    CComPtr<ITestTag> tag;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestTag, reinterpret_cast<void**>(&tag)), S_OK);
    LONG live = 0;
    EXPECT_EQ(widget->LiveObjects(&live), S_OK);
    // The count comes from the loaded module, so it covers the widget and the tag, while the
    // factory is not counted.
    EXPECT_EQ(live, 2);
    tag = nullptr;
    EXPECT_EQ(widget->LiveObjects(&live), S_OK);
    EXPECT_EQ(live, 1);

    // The module's own answers travel back unchanged.
    void* itf = reinterpret_cast<void*>(0x1);
    CComPtr<IUnknown> outer;
    outer.Attach(static_cast<ITestWidget*>(new TestObject()));
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &itf),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(itf, nullptr);
    // The class exists and its object can be made, but it lacks this interface, so the error is
    // not one about registration.
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &itf), E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
}

// Tells apart a missing library, a library without the entry point, a class that is not registered
// for the requested context, a server program that fails to serve, and bad arguments.
TEST_F(Activation, RegistryFailuresHaveTheirOwnCodes) {
    RegisterServer(CLSID_TestWidget, u"InprocServer32", (dir_ / "missing.so").string());
    RegisterServer(CLSID_TestOther, u"InprocServer32", HX_COM_PLAIN_LIBRARY);  // no DllGetClassObject
    const CLSID unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Differs from unknown only in the last byte, so a lookup has to compare the whole CLSID.
    const CLSID localOnly = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 12}};
    // This program ends at once without registering a class object, so launching it has to end in
    // CO_E_SERVER_EXEC_FAILURE.
    RegisterServer(localOnly, u"LocalServer32", "/usr/bin/true");

    struct Case {
        const CLSID* clsid;
        DWORD context;
        HRESULT expected;
    };
    // The same CLSID can appear with different contexts: a class registered only for one kind of
    // server must look unregistered to a request for the other. The last two rows are refused for
    // their context alone: one is empty, the other asks for 32-bit and 64-bit at once.
    const Case cases[] = {
        {&CLSID_TestWidget, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
        {&CLSID_TestOther, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
        {&unknown, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
        {&CLSID_TestWidget, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
        {&localOnly, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {&localOnly, CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER, CO_E_SERVER_EXEC_FAILURE},
        {&unknown, 0, E_INVALIDARG},
        {&unknown, CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER | CLSCTX_ACTIVATE_64_BIT_SERVER, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::guidToString(*c.clsid) + " context " + std::to_string(c.context));
        // Seeded again for each row, so every failure has to clear it by itself.
        void* itf = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, c.context, IID_IUnknown, &itf), c.expected);
        EXPECT_EQ(itf, nullptr);
    }
    // With no place for the result the call must fail with an error code, not write through the
    // null pointer.
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_INVALIDARG);
}

// A damaged registry file must give REGDB_E_READREGDB; reporting REGDB_E_CLASSNOTREG would hide
// the damage behind an ordinary answer.
TEST_F(Activation, AnUnreadableRegistryIsNotAnUnknownClass) {
    RegisterServer(CLSID_TestWidget, u"InprocServer32", HX_COM_TEST_SERVER);
    {
        // The inner block closes the stream, so the damaged text is on disk before the activation
        // reads it.
        std::ofstream damaged(dir_ / "registry", std::ios::trunc);
        damaged << "not a registry\n";
    }
    void* itf = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &itf), REGDB_E_READREGDB);
    EXPECT_EQ(itf, nullptr);
}

// Both sources offer the same CLSID. ITestFancyTag shows which one answered, because the
// registry's module does not implement it.
TEST_F(Activation, ARegisteredClassObjectComesBeforeTheRegistry) {
    RegisterServer(CLSID_TestWidget, u"InprocServer32", HX_COM_TEST_SERVER);
    std::atomic<int> destroyed{0};
    CComPtr<IClassFactory> factory = NewFactory();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestWidget, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(RefCount(factory), 2u);  // the table holds one

    for (int i = 0; i < 2; ++i) {  // multiple use: served again and again
        CComPtr<ITestFancyTag> fancy;
        ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestFancyTag,
                                   reinterpret_cast<void**>(&fancy)),
                  S_OK);  // only the in-test class has this interface
    }
    CComPtr<IClassFactory> same;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&same)),
              S_OK);
    // In the same apartment the caller gets the registered object itself, not a proxy or a
    // wrapper.
    EXPECT_EQ(same.p, factory.p);
    same = nullptr;

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // Revoking drops the table's reference, which leaves the test's own. A cookie is good for one
    // revoke, so the second one fails.
    EXPECT_EQ(RefCount(factory), 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);

    // Now the registry's module answers.
    CComPtr<ITestWidget> widget;
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget,
                               reinterpret_cast<void**>(&widget)),
              S_OK);
    CComPtr<ITestFancyTag> fancy;
    EXPECT_EQ(widget.QueryInterface(&fancy), E_NOINTERFACE);
}

// Each row registers the factory with one context and set of flags, then activates twice with
// another context. The second try is what separates single use from multiple use.
TEST_F(Activation, RegistrationFlagsDecideWhoIsServed) {
    CComPtr<IClassFactory> factory = NewFactory();
    struct Case {
        const char* name;
        DWORD context;
        DWORD flags;
        // The context passed to CoCreateInstance, as opposed to the one used for registering.
        DWORD asked;
        bool servedFirst;
        bool servedAgain;
    };
    const Case cases[] = {
        {"multiple use local server serves its own process", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
         CLSCTX_INPROC_SERVER, true, true},
        {"multi separate local server does not", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_INPROC_SERVER,
         false, false},
        {"local server asked as such", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE,
         CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER, true, true},
        {"single use is served once", CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, CLSCTX_LOCAL_SERVER, true, false},
        {"in-process only", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_LOCAL_SERVER, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(CLSID_TestOther, factory, c.context, c.flags, &cookie), S_OK);
        for (bool expected : {c.servedFirst, c.servedAgain}) {
            CComPtr<ITestTag> tag;
            // Nothing is written to the registry in this test, so a request that the table does
            // not serve ends in REGDB_E_CLASSNOTREG.
            HRESULT hr = CoCreateInstance(CLSID_TestOther, nullptr, c.asked, IID_ITestTag, reinterpret_cast<void**>(&tag));
            EXPECT_EQ(hr, expected ? S_OK : REGDB_E_CLASSNOTREG);
        }
        // Succeeds for the single-use row too: its cookie stays valid after the one activation has
        // been served.
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
    // Checked after all the rows, so a reference leaked by any one of them shows up here.
    EXPECT_EQ(RefCount(factory), 1u);
}

// A suspended registration must be invisible to activation, with the same error as for an unknown
// class, until CoResumeClassObjects is called.
TEST_F(Activation, SuspendedRegistrationsWaitForResume) {
    CComPtr<IClassFactory> factory = NewFactory();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestOther, factory, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    CComPtr<ITestTag> tag;
    EXPECT_EQ(CoCreateInstance(CLSID_TestOther, nullptr, CLSCTX_ALL, IID_ITestTag, reinterpret_cast<void**>(&tag)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_TestOther, nullptr, CLSCTX_ALL, IID_ITestTag, reinterpret_cast<void**>(&tag)),
              S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(Activation, RegistrationErrors) {
    CComPtr<IClassFactory> factory = NewFactory();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestOther, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    // A value that is not zero, so the check below proves that a refused registration sets the
    // cookie to 0.
    DWORD second = 99;
    // The multiple-use local server already serves in-process requests too.
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestOther, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestOther, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &second),
              E_INVALIDARG);
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestOther, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr),
              E_INVALIDARG);
    // Uses another CLSID, so that CO_E_OBJISREG cannot arise and the context alone is to blame;
    // the next call does the same for the flags.
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestWidget, factory, CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE, &second),
              E_INVALIDARG);
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestWidget, factory, CLSCTX_INPROC_SERVER, 0x80, &second), E_INVALIDARG);
    // One reference is the test's and one belongs to the first registration; the refused calls
    // kept none.
    EXPECT_EQ(RefCount(factory), 2u);
    EXPECT_EQ(CoRevokeClassObject(0), CO_E_OBJNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// Registration and activation both need an apartment, even for a class that COM supplies itself.
TEST_F(Activation, AThreadOutsideEveryApartmentIsRefused) {
    CoUninitialize();  // the fixture's; no other thread is in the multithreaded apartment
    CComPtr<IClassFactory> factory = NewFactory();
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestOther, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
    void* itf = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &itf),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);  // for the fixture's CoUninitialize
    // The same call now succeeds with nothing in the registry, so the earlier refusal was due to
    // the missing apartment alone.
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &itf), S_OK);
    // A raw pointer has no owner to release it, and this must happen before the fixture shuts COM
    // down.
    static_cast<IUnknown*>(itf)->Release();
}
