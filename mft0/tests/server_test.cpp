// The plug-in module: its exports, class factory and registration, and a source reader that
// streams the simulated camera through it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "mft0/Mft0.h"
#include "platform/com.h"
#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/guid.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfreadwrite.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

using ATL::CComPtr;
namespace fs = std::filesystem;

namespace {

const std::u16string kClassKey = u"CLSID\\{590620BE-78DD-4D53-BF61-2B5754739790}";

// Every key and value below `path` of HKCR, as text, for comparing two registrations.
void dump(const std::u16string& path, std::map<std::string, std::string>& out) {
    // A key that cannot be opened adds nothing, so a subtree that is absent from both
    // registrations compares as equal.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // The key gets an entry of its own, so one without values or children still shows up in the
    // comparison.
    out[platform::toUtf8(path)] = "";
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // The enumeration overwrites the lengths with the sizes found, so they are set back to the
        // full buffer size on each pass.
        DWORD length = 256, type = 0;
        BYTE data[1024];
        DWORD bytes = sizeof data;
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
        // The @ parts key path from value name, as in "...\InprocServer32@ThreadingModel"; a
        // default value ends in a bare @. The type number goes in front of the raw bytes, so a
        // string (type 1) starts with "1:" and a change of type alone is noticed too.
        out[platform::toUtf8(path) + "@" + platform::toUtf8(std::u16string(name, length))] =
            std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), bytes);
    }
    // Child names are gathered first and the key is closed before the recursion, so only one
    // handle is open at a time however deep the tree goes.
    std::vector<std::u16string> children;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, length);
    }
    RegCloseKey(key);
    for (auto& c : children) dump(path + u"\\" + c, out);
}

bool exists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

std::u16string text(const std::u16string& path, const WCHAR* name = nullptr) {
    WCHAR buffer[1024] = {};
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS)
        return u"<none>";
    // The byte count includes the terminator, so the text is cut at the first null character
    // instead.
    return std::u16string(buffer, platform::wcsnlen(buffer, 1024));
}

// A private registry store and the plug-in module, loaded.
class PluginServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of each test's own: a library loaded from an earlier test's folder stays loaded
        // by its path for the rest of the process.
        static int tests = 0;
        // The process id keeps test processes running side by side apart, and the counter does the
        // same for tests within one process, as in mft0_test_1234_1 and mft0_test_1234_2.
        folder_ = fs::temp_directory_path() / ("mft0_test_" + std::to_string(getpid()) + "_" + std::to_string(++tests));
        fs::create_directories(folder_);
        // Set before the module is loaded and before the test bodies touch the registry, so that
        // registration goes to this test's folder.
        setenv("HX_REGISTRY_PATH", (folder_ / "registry").c_str(), 1);
        module_ = LoadLibraryW(platform::toUtf16(MFT0_MODULE).c_str());
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks module_ for null.
        ASSERT_NE(module_, nullptr) << platform::lastLoadErrorText();
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
        unsetenv("HX_REGISTRY_PATH");
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, so cleaning up does
        // not fail a test that has passed.
        fs::remove_all(folder_, ignored);
    }
    template <class F>
    F* entry(const char* name) {
        // The cast is unchecked: F has to match the export's real signature. A name that is not
        // exported gives null.
        return reinterpret_cast<F*>(GetProcAddress(module_, name));
    }
    // Fits only exports that take no arguments and return an HRESULT. The pointer is called
    // without a null check, so the name must exist.
    HRESULT call(const char* name) { return entry<HRESULT()>(name)(); }

    fs::path folder_;
    HMODULE module_ = nullptr;
};

}  // namespace

TEST_F(PluginServer, RegistrationWritesTheClassScriptAndTheTypeLibraryTheSameEachTime) {
    ASSERT_EQ(call("DllRegisterServer"), S_OK);
    std::map<std::string, std::string> first, second;
    // The three roots cover what registration writes: the class key from the script, and the type
    // library with its interfaces. Later the same three are dumped into the second map.
    dump(kClassKey, first);
    dump(u"TypeLib", first);
    dump(u"Interface", first);
    EXPECT_EQ(text(kClassKey), u"Mft0 Class");
    EXPECT_EQ(text(kClassKey + u"\\InprocServer32"), platform::toUtf16(fs::canonical(MFT0_MODULE).string()));
    EXPECT_EQ(text(kClassKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    EXPECT_EQ(text(kClassKey + u"\\TypeLib"), u"{C337BD80-9B21-49B5-B47E-7C7470932ED6}");
    EXPECT_EQ(text(kClassKey + u"\\Version"), u"1.0");
    EXPECT_EQ(text(u"TypeLib\\{C337BD80-9B21-49B5-B47E-7C7470932ED6}\\1.0"), u"QuorinTavrix3DcameraPluginLib");
    EXPECT_EQ(text(u"Interface\\{F3CE6E4B-3154-4069-9A93-F33EB542C675}"), u"IMft0");
    EXPECT_FALSE(exists(u"Interface\\{BF94C121-5B05-4E6F-8000-BA598961414D}"));  // not an automation interface

    // A stale value under the class key goes with the rewrite.
    HKEY key = nullptr;
    // An extra subkey that the scripts do not write. If the second registration only added to what
    // is there, this key would appear in the second dump alone and the maps would differ.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\Stale").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Runs on top of the first registration with no unregistering in between, which is the case of
    // installing twice.
    ASSERT_EQ(call("DllRegisterServer"), S_OK);
    dump(kClassKey, second);
    dump(u"TypeLib", second);
    dump(u"Interface", second);
    EXPECT_EQ(first, second);

    ASSERT_EQ(call("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(exists(kClassKey));
    EXPECT_FALSE(exists(u"TypeLib\\{C337BD80-9B21-49B5-B47E-7C7470932ED6}"));
    EXPECT_FALSE(exists(u"Interface\\{F3CE6E4B-3154-4069-9A93-F33EB542C675}"));
    // Unregistering has to take away the class's own key and leave the parent it shares with other
    // classes.
    EXPECT_TRUE(exists(u"CLSID"));
    auto* install = entry<HRESULT(BOOL, LPCWSTR)>("DllInstall");
    // The command line text is passed to show that it has no effect; the uninstall below passes
    // null instead.
    ASSERT_EQ(install(TRUE, u"ignored"), S_OK);
    EXPECT_TRUE(exists(kClassKey));
    ASSERT_EQ(install(FALSE, nullptr), S_OK);
    EXPECT_FALSE(exists(kClassKey));
}

TEST_F(PluginServer, ClassObjectAndFactory) {
    auto* get = entry<HRESULT(REFCLSID, REFIID, LPVOID*)>("DllGetClassObject");
    auto* canUnload = entry<HRESULT()>("DllCanUnloadNow");
    ASSERT_TRUE(get && canUnload);
    void* object = nullptr;
    // Any other class id will do here; this one is a well-known system class that the module does
    // not serve.
    EXPECT_EQ(get(CLSID_StdGlobalInterfaceTable, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(get(CLSID_Mft0, IID_IClassFactory, nullptr), E_POINTER);
    CComPtr<IClassFactory> factory, again;
    ASSERT_EQ(get(CLSID_Mft0, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_EQ(get(CLSID_Mft0, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    // One factory object serves both requests, so the pointers are equal and not merely
    // equivalent.
    EXPECT_EQ(factory.p, again.p);
    EXPECT_EQ(factory->CreateInstance(nullptr, hx_uuidof<IMft0>(), nullptr), E_POINTER);
    // A non-null start value shows that a refused call really writes null to the output. With a
    // null start the check below would pass even if nothing were written.
    void* outer = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(static_cast<IUnknown*>(factory.p), hx_uuidof<IMft0>(), &outer),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(outer, nullptr);
    // The object is created before the interface is asked for, so this failure also runs the path
    // that has to destroy it again.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &outer), E_NOINTERFACE);
    // Both factory pointers are still held, and the failed creation above has made and dropped an
    // object. Neither may count as a lock, or the module could not be unloaded.
    EXPECT_EQ(canUnload(), S_OK);
    CComPtr<IMft0> mft;
    ASSERT_EQ(factory->CreateInstance(nullptr, hx_uuidof<IMft0>(), reinterpret_cast<void**>(&mft)), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
    mft.Release();
    EXPECT_EQ(canUnload(), S_OK);
    // With no object alive, LockServer alone has to keep the module loaded, and the matching FALSE
    // has to release it.
    factory->LockServer(TRUE);
    EXPECT_EQ(canUnload(), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(canUnload(), S_OK);
}

// Only a full path to a file no other user can change is loaded for a registered class.
TEST_F(PluginServer, ActivationRefusesLibrariesOtherUsersCouldChange) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A copy is used because the test changes permissions, which must not touch the built module
    // that other tests load.
    const fs::path copy = folder_ / "lib" / "QuorinTavrix3DcameraPlugin.so";
    fs::create_directories(copy.parent_path());
    fs::copy_file(MFT0_MODULE, copy);
    // Both folders get exact permissions first, so group or other bits left by the user's umask
    // cannot decide the outcome of a case.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(copy.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    // Writes the library path straight into the class key, without DllRegisterServer, and returns
    // what activation makes of it. The created object is released on return.
    auto useLibrary = [&](const std::string& path) {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &key, nullptr);
        const std::u16string value = platform::toUtf16(path);
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * 2));
        RegCloseKey(key);
        CComPtr<IMFTransform> t;
        return CoCreateInstance(CLSID_Mft0, nullptr, CLSCTX_INPROC_SERVER, hx_uuidof<IMFTransform>(),
                                reinterpret_cast<void**>(&t));
    };
    EXPECT_EQ(useLibrary("QuorinTavrix3DcameraPlugin.so"), E_ACCESSDENIED);
    // Each case sets a single permission bit and takes it back before the next, so each refusal
    // has exactly one cause: first the file, then the folder that holds it.
    fs::permissions(copy, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(useLibrary(copy.string()), E_ACCESSDENIED);
    fs::permissions(copy, fs::perms::others_write, fs::perm_options::remove);
    fs::permissions(copy.parent_path(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(useLibrary(copy.string()), E_ACCESSDENIED);
    fs::permissions(copy.parent_path(), fs::perms::group_write, fs::perm_options::remove);
    // The same path as in the two refusals before it, now with both bits gone. Success here shows
    // that the permissions caused them and not a faulty copy.
    EXPECT_EQ(useLibrary(copy.string()), S_OK);
    CoUninitialize();
}

namespace {

// Collects the samples a reader hands over.
class Collector final : public platform::com::Object<IMFSourceReaderCallback> {
public:
    HRESULT OnReadSample(HRESULT status, DWORD, DWORD, LONGLONG, IMFSample* sample) override {
        // The reader calls back on another thread than the waiting test, so lengths and failed are
        // only touched under this mutex.
        std::lock_guard lock(mutex);
        // A successful call may carry no sample, as for a gap in the stream. That records nothing,
        // and the test goes on waiting.
        if (SUCCEEDED(status) && sample) {
            DWORD length = 0;
            sample->GetTotalLength(&length);
            lengths.push_back(length);
        } else if (FAILED(status)) {
            failed = true;
        }
        // Failures notify as well, otherwise the test would wait for a sample that does not come.
        changed.notify_all();
        return S_OK;
    }
    HRESULT OnFlush(DWORD) override { return S_OK; }
    HRESULT OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> lengths;
    bool failed = false;
};

// The plug-in value on every interface of the camera, as the installer writes it.
void nameThePluginOnEveryInterface() {
    HKEY cls = nullptr;
    // A fatal assertion in a helper leaves only the helper. The calling test carries on and fails
    // later, where the plug-in is missing.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::mf::kCameraInterfaceClassKey, 0, KEY_READ, &cls), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[1024];
        DWORD length = 1024;
        if (RegEnumKeyExW(cls, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(cls);
    // Interface keys exist only after the camera has been attached, so an empty list means that
    // the caller did not open a source first.
    ASSERT_FALSE(names.empty());
    const std::u16string clsid = platform::guidToU16String(CLSID_Mft0);
    for (auto& n : names) {
        // The pattern stops after MI_0 so that it matches both MI_02 and MI_04. Interfaces of
        // other devices are left as they are.
        if (n.find(u"#USB#VID_2F5E&PID_0A80&MI_0") == std::u16string::npos) continue;
        HKEY key = nullptr;
        const std::u16string path = std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\" + n +
                                    u"\\#GLOBAL\\Device Parameters";
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &key), ERROR_SUCCESS);
        RegSetValueExW(key, platform::mf::kPluginClsidValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                       DWORD((clsid.size() + 1) * 2));
        RegCloseKey(key);
    }
}

// Opens the first video source whose symbolic link contains the given text. The comparison is
// case-sensitive: links are searched for "mi_02", while the registry key names above are matched
// in capitals.
CComPtr<IMFMediaSource> source(const char16_t* friendlyPart) {
    CComPtr<IMFAttributes> query;
    MFCreateAttributes(&query, 1);
    query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** all = nullptr;
    UINT32 count = 0;
    MFEnumDeviceSources(query, &all, &count);
    CComPtr<IMFMediaSource> found;
    // The loop does not stop at a match, because each activation object in the array holds a
    // reference that has to be released.
    for (UINT32 i = 0; i < count; ++i) {
        WCHAR* link = nullptr;
        UINT32 length = 0;
        all[i]->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &link, &length);
        if (!found && std::u16string(link, length).find(friendlyPart) != std::u16string::npos)
            all[i]->ActivateObject(hx_uuidof<IMFMediaSource>(), reinterpret_cast<void**>(&found));
        CoTaskMemFree(link);
        all[i]->Release();
    }
    CoTaskMemFree(all);
    // Null when no link matched, so callers assert on the result.
    return found;
}

}  // namespace

// A reader without pass-through: placeholders on the depth interface, standard formats on colour.
TEST_F(PluginServer, APlainReaderGetsPlaceholdersOrFilteredFormats) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(source(u"mi_02"));  // attaches the camera, which writes its interface keys
    ASSERT_EQ(call("DllRegisterServer"), S_OK);
    // Comes after the camera is attached, which creates the keys, and before the readers are made,
    // which look the value up.
    nameThePluginOnEveryInterface();

    for (const char16_t* interface : {u"mi_02", u"mi_04"}) {
        CComPtr<IMFMediaSource> device = source(interface);
        ASSERT_TRUE(device);
        CComPtr<Collector> collector;
        // Attach takes over the reference the new object starts with. Assigning the raw pointer
        // would add a second one and leak the collector.
        collector.Attach(new Collector());
        CComPtr<IMFAttributes> attributes;
        MFCreateAttributes(&attributes, 1);
        attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, static_cast<IMFSourceReaderCallback*>(collector.p));
        CComPtr<IMFSourceReader> reader;
        ASSERT_EQ(MFCreateSourceReaderFromMediaSource(device, attributes, &reader), S_OK);
        // The reader has been made by now, so the attribute store can give up its reference to the
        // callback.
        attributes->DeleteAllItems();
        CComPtr<IMFSourceReaderEx> ex;
        reader->QueryInterface(hx_uuidof<IMFSourceReaderEx>(), reinterpret_cast<void**>(&ex));
        CComPtr<IMFTransform> plugin;
        // Success means a transform was inserted in front of the reader's stream, so the types
        // listed below are the ones the plug-in offers.
        ASSERT_EQ(ex->GetTransformForStream(0, 0, nullptr, &plugin), S_OK);
        std::vector<CComPtr<IMFMediaType>> natives;
        for (DWORD i = 0;; ++i) {
            CComPtr<IMFMediaType> t;
            if (reader->GetNativeMediaType(0, i, &t) != S_OK) break;
            natives.push_back(t);
        }
        DWORD expected = 0;
        if (std::u16string(interface) == u"mi_02") {
            ASSERT_EQ(natives.size(), 2u);
            // The placeholders are offered small first, so index 1 is the 640 x 480 one, and its
            // RGB24 frame takes 640 x 480 x 3 = 921600 bytes.
            ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, natives[1]), S_OK);
            expected = 921600;
        } else {
            ASSERT_FALSE(natives.empty());
            for (auto& t : natives) {
                GUID subtype{};
                t->GetGUID(MF_MT_SUBTYPE, &subtype);
                EXPECT_TRUE(subtype == MFVideoFormat_YUY2 || subtype == MFVideoFormat_RGB24 ||
                            subtype == MFVideoFormat_RGB32 || subtype == MFVideoFormat_NV12);
            }
            ASSERT_EQ(reader->SetCurrentMediaType(0, nullptr, natives[0]), S_OK);
            UINT32 w = 0, h = 0;
            MFGetAttributeSize(natives[0], MF_MT_FRAME_SIZE, &w, &h);
            // Two bytes per pixel, as in YUY2, so 640 x 480 would give 614400. This relies on the
            // first colour type being such a format; NV12 or RGB24 would need another factor.
            expected = w * h * 2;
        }
        // In asynchronous mode the output pointers have to be null; the sample arrives in
        // OnReadSample.
        ASSERT_EQ(reader->ReadSample(0, 0, nullptr, nullptr, nullptr, nullptr), S_OK);
        std::unique_lock lock(collector->mutex);
        // The condition is tested before the first wait, so a sample delivered before the lock was
        // taken is not missed. A failed read also ends the wait, and the next assertion then
        // reports it.
        collector->changed.wait(lock, [&] { return !collector->lengths.empty() || collector->failed; });
        ASSERT_FALSE(collector->lengths.empty());
        EXPECT_EQ(collector->lengths[0], expected) << platform::toUtf8(interface);
    }
    // The device, reader and collector are local to each pass of the loop, so they are released
    // before the platform shuts down.
    MFShutdown();
    CoUninitialize();
}

// A value naming a class that is not registered, whose library does not load or that is no class
// id at all: the reader reads the device itself.
TEST_F(PluginServer, APluginThatCannotBeMadeLeavesTheReaderReadingTheDevice) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_TRUE(source(u"mi_02"));
    // The value names the plug-in class, but this test does not call DllRegisterServer, so nothing
    // stands behind the class id yet.
    nameThePluginOnEveryInterface();
    auto setLibrary = [](const char16_t* path) {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &key, nullptr);
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                       DWORD((std::char_traits<char16_t>::length(path) + 1) * 2));
        RegCloseKey(key);
    };
    // Overwrites the value on all interfaces under the class key, without the camera filter used
    // above.
    auto setValue = [](const char16_t* text) {
        HKEY cls = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::mf::kCameraInterfaceClassKey, 0, KEY_READ, &cls);
        for (DWORD i = 0;; ++i) {
            WCHAR name[1024];
            DWORD length = 1024;
            if (RegEnumKeyExW(cls, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY key = nullptr;
            const std::u16string path = std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\" +
                                        std::u16string(name, length) + u"\\#GLOBAL\\Device Parameters";
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &key);
            RegSetValueExW(key, platform::mf::kPluginClsidValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           DWORD((std::char_traits<char16_t>::length(text) + 1) * 2));
            RegCloseKey(key);
        }
        RegCloseKey(cls);
    };
    // The registry is not reset between cases, so their order matters. The library path written by
    // the second is still there in the third, where the value no longer leads to the class.
    const std::function<void()> cases[] = {
        [] {},                                                   // the class is not registered
        [&] { setLibrary(u"/no/such/folder/plugin.so"); },       // its library does not load
        [&] { setValue(u"not a class id"); },                    // the value names no class
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        cases[c]();
        CComPtr<IMFMediaSource> device = source(u"mi_02");
        CComPtr<Collector> collector;
        collector.Attach(new Collector());
        CComPtr<IMFAttributes> attributes;
        MFCreateAttributes(&attributes, 1);
        attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, static_cast<IMFSourceReaderCallback*>(collector.p));
        CComPtr<IMFSourceReader> reader;
        // The reader has to be created even though its plug-in cannot be. The case number c is
        // printed to tell which of the three failed.
        ASSERT_EQ(MFCreateSourceReaderFromMediaSource(device, attributes, &reader), S_OK) << c;
        attributes->DeleteAllItems();
        CComPtr<IMFSourceReaderEx> ex;
        reader->QueryInterface(hx_uuidof<IMFSourceReaderEx>(), reinterpret_cast<void**>(&ex));
        CComPtr<IMFTransform> plugin;
        // Index 0 is already out of range, so the stream has no transform at all.
        EXPECT_EQ(ex->GetTransformForStream(0, 0, nullptr, &plugin), MF_E_INVALIDINDEX) << c;
        CComPtr<IMFMediaType> first;
        ASSERT_EQ(reader->GetNativeMediaType(0, 0, &first), S_OK) << c;
        GUID subtype{};
        first->GetGUID(MF_MT_SUBTYPE, &subtype);
        // Both placeholder types are RGB24, so a different subtype shows that the list comes from
        // the device and not from the plug-in.
        EXPECT_NE(subtype, MFVideoFormat_RGB24) << c;  // the device's own type
    }
    MFShutdown();
    CoUninitialize();
}
