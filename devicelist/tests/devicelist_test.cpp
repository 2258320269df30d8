// The list, its device objects and the registry key class over camera modules with scripted
// factories, each test in a private registry; then the server itself, registered and activated
// through the registry as a COM client does it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLibrary.h"
#include "RecordingLogger.h"
#include "TQDevices.h"
#include "devicelist/TQKIV.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/com.h"
#include "platform/locale.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "service/common/LogUtil.h"
#include "service/common/Registry.h"

namespace {

namespace fs = std::filesystem;
using quorin::win32::RegistryKey;
using quorin::win32::Win32Exception;
using kivtest::RecordingLogger;

// Must be the same key that GetDevices opens, or the entries written here are not found.
constexpr char16_t kDispatch[] = u"Software\\Quorin\\TQSDK\\v8\\Dispatch";

// The folder comes from the build and has to be absolute, since LoadModuleLibrary refuses a
// relative path.
std::u16string Fixture(const char* name) {
    return platform::toUtf16(std::string(HX_TQKIV_FIXTURES) + "/libtqkiv_fixture_" + name + ".so");
}

// The assertions leave only this helper when they fail: the test is marked failed but its body
// runs on.
void SetValue(HKEY root, const std::u16string& key, const char16_t* name, DWORD type, const void* data,
              DWORD size) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(handle, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(handle);
}
void SetText(const std::u16string& key, const char16_t* name, const std::u16string& text,
             DWORD type = REG_SZ) {
    // The size is in bytes and includes the terminating zero: "abc" is stored as 8 bytes.
    SetValue(HKEY_LOCAL_MACHINE, key, name, type, text.c_str(), DWORD((text.size() + 1) * 2));
}
void SetNumber(const std::u16string& key, const char16_t* name, DWORD value) {
    SetValue(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

// A dispatch entry: "advanceCameraControl" as given (none: missing) and "path".
void Entry(const std::u16string& name, std::optional<DWORD> flag, const std::u16string& path,
           DWORD type = REG_SZ) {
    const std::u16string key = std::u16string(kDispatch) + u"\\" + name;
    // Without a flag another value is written instead, so that the sub key still exists and the
    // walk reaches it.
    if (flag)
        SetNumber(key, u"advanceCameraControl", *flag);
    else
        SetText(key, u"other", u"x");
    // An empty path writes no value at all, which makes an entry whose path is missing rather than
    // blank.
    if (!path.empty()) SetText(key, u"path", path, type);
}

// The device list's own records, as "LEVEL LINE message".
std::vector<std::string> Lines(RecordingLogger& log) {
    // Records of other sources are left out, so the tests can compare the exact number of lines.
    std::vector<std::string> lines;
    for (const kivtest::Record& r : log.Records())
        if (r.file == "TQDevices")
            lines.push_back(std::to_string(r.level) + " " + std::to_string(r.line) + " " + r.message);
    return lines;
}

// Resolves links first, because the loader's list is compared by real path. The file has to exist,
// or canonical throws. A library that is not loaded counts as 0.
unsigned LoadCount(const std::u16string& path) {
    const std::string real = fs::canonical(platform::toUtf8(path)).string();
    for (const platform::LoadedLibrary& library : platform::loadedLibraries())
        if (library.path == real) return library.count;
    return 0;
}

// Gives each test a fresh sandbox, made in SetUp and dropped in TearDown, so that dispatch entries
// of one test do not show up in the next. The helpers read a list the way a client would, through
// its interface only.
class DeviceList : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("devicelist_XXXXXX", hxtest::ServiceSandbox::Scope::Process);
        ASSERT_TRUE(sandbox_->ok());
    }
    void TearDown() override { sandbox_.reset(); }

    // Every device the list hands out, in order.
    static std::vector<ITQDevice*> Drain(ITQDevices* list) {
        // The caller owns one reference on each device returned and must release it. The loop ends
        // on the first result other than S_OK, so a failure would look like a short list; the
        // tests therefore check the number or the names.
        std::vector<ITQDevice*> devices;
        for (ITQDevice* device = nullptr; list->GetNextDevice(&device) == S_OK; device = nullptr)
            devices.push_back(device);
        return devices;
    }
    static std::u16string Name(ITQDevice* device) {
        // Zeroed first because GetDeviceInfo leaves oemID as it finds it.
        _DeviceInfo info{};
        EXPECT_EQ(device->GetDeviceInfo(&info), S_OK);
        return std::u16string(reinterpret_cast<const char16_t*>(info.name));
    }

    std::optional<hxtest::ServiceSandbox> sandbox_;
};

TEST_F(DeviceList, WithoutADispatchKeyTheListIsEmpty) {
    // Has to exist before the list, whose constructor does the whole registry walk and logs during
    // it.
    RecordingLogger records;
    auto* list = new tqkiv::CTQDevices();
    const std::vector<std::string> lines = Lines(records);
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared: the level, the number and the call that failed. The rest of the
    // message is the system's text.
    EXPECT_EQ(lines[0].rfind("40000 68 RegOpenKeyEx", 0), 0u) << lines[0];
    ITQDevice* device = nullptr;
    EXPECT_EQ(list->GetNextDevice(&device), S_FALSE);
    // At the end of the list even a null pointer gets S_FALSE, because the cursor is tested first.
    EXPECT_EQ(list->GetNextDevice(nullptr), S_FALSE);
    list->Release();
}

// One entry of each kind of bad input between two good modules: only the good ones list their
// cameras, each module's last index first, the modules in the registry's order.
TEST_F(DeviceList, BadEntriesAreSkippedAndEachModuleListsItsCamerasLastIndexFirst) {
    // Two ways for another user to change a library: here the file sits in a folder open to
    // everyone, and below the file itself is writable by others. Both are copies of a good module,
    // so only the permissions can be the cause of the refusal.
    const fs::path open = sandbox_->dir() / "open";
    fs::create_directories(open);
    fs::copy_file(platform::toUtf8(Fixture("three")), open / "copy.so");
    fs::permissions(open, fs::perms::all);
    const fs::path writable = sandbox_->dir() / "writable.so";
    fs::copy_file(platform::toUtf8(Fixture("three")), writable);
    fs::permissions(writable, fs::perms::owner_all | fs::perms::others_write);

    // The letter prefixes fix the order of the walk, and with it the order of the expected records
    // and cameras.
    Entry(u"a_three", 1, Fixture("three"));
    Entry(u"b_missing_path", 1, u"/no/such/module.so");
    Entry(u"c_relative", 1, u"libtqkiv_fixture_three.so");
    // The text is the path of a good module; only the value's type differs, and that is enough for
    // ReadText to refuse it.
    Entry(u"d_expandable", 1, Fixture("three"), REG_EXPAND_SZ);
    // A folder, not a file.
    Entry(u"e_not_a_library", 1, platform::toUtf16(std::string(HX_TQKIV_FIXTURES)));
    Entry(u"f_no_export", 1, Fixture("noexport"));
    Entry(u"g_flag_missing", std::nullopt, Fixture("three"));
    Entry(u"h_flag_zero", 0, Fixture("three"));
    // Eight bytes are too wide for the number read, although the first one is 1, so the flag
    // counts as unreadable and not as set.
    const unsigned char eight[8] = {1};
    SetValue(HKEY_LOCAL_MACHINE, std::u16string(kDispatch) + u"\\i_flag_eight_bytes", u"advanceCameraControl",
             REG_BINARY, eight, 8);
    SetText(std::u16string(kDispatch) + u"\\i_flag_eight_bytes", u"path", Fixture("three"));
    // A negative camera count runs no round of the loop: no camera and no record either.
    Entry(u"j_negative_count", 1, Fixture("negative"));
    Entry(u"k_no_factory", 1, Fixture("nullfactory"));
    Entry(u"l_open_folder", 1, platform::toUtf16((open / "copy.so").string()));
    Entry(u"m_writable_file", 1, platform::toUtf16(writable.string()));
    Entry(u"n_no_path", 1, u"");
    Entry(u"o_failing", 1, Fixture("failing"));
    // Four binary bytes are accepted as a number, read as 1 with the low byte first. This entry is
    // therefore a good one and supplies the last camera.
    const unsigned char four[4] = {1, 0, 0, 0};
    SetValue(HKEY_LOCAL_MACHINE, std::u16string(kDispatch) + u"\\p_flag_four_bytes", u"advanceCameraControl",
             REG_BINARY, four, 4);
    SetText(std::u16string(kDispatch) + u"\\p_flag_four_bytes", u"path", Fixture("refusing"));

    RecordingLogger records;
    auto* list = new tqkiv::CTQDevices();
    // Each skipped entry in the registry's order, with its level, line and text.
    const std::string missingExport =
        "void LoadCameraModuleDevices(const quorin::win32::RegistryKey &, "
        "std::vector<TQDevice::AdvancedCameraControlDevice, "
        "std::allocator<TQDevice::AdvancedCameraControlDevice>> &) @ \"TQDevices\"(34) ";
    // Thirteen records for twelve entries, since the failing module logs one for each of two
    // cameras. The entries a and p are good and log nothing; h is switched off and j has no
    // cameras, so they are silent too.
    const std::vector<std::string> expected{
        "10000 62 LoadLibrary: /no/such/module.so",
        "10000 62 LoadLibrary: libtqkiv_fixture_three.so",
        "10000 62 RegQueryValueEx",
        "10000 62 LoadLibrary: " + std::string(HX_TQKIV_FIXTURES),
        "10000 62 " + missingExport,
        "10000 62 RegQueryValueEx",
        "10000 62 RegQueryValueEx",
        "10000 38 getKZTAdvancedCameraControlFactoryFn failed.",
        "10000 62 LoadLibrary: " + (open / "copy.so").string(),
        "10000 62 LoadLibrary: " + writable.string(),
        "10000 62 RegQueryValueEx",
        "30000 49 failed to CreateAdvancedCameraControl 1",
        "30000 54 failed to QueryDeviceInfo 0",
    };
    const std::vector<std::string> lines = Lines(records);
    ASSERT_EQ(lines.size(), expected.size());
    // Compares beginnings only, because the messages go on with system or loader text.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << lines[i];
    std::vector<ITQDevice*> devices = Drain(list);
    std::vector<std::u16string> names;
    for (ITQDevice* device : devices) names.push_back(Name(device));
    // The first three come from entry a, last index first, and the fourth from entry p.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Fixture 2", u"Fixture 1", u"Fixture 0", u"Fixture 0"}));
    EXPECT_EQ(list->GetNextDevice(nullptr), S_FALSE) << "the end is told before the pointer is looked at";
    // These modules were loaded and then given up, so nothing may hold them even while the list is
    // alive.
    EXPECT_EQ(LoadCount(Fixture("negative")), 0u);
    EXPECT_EQ(LoadCount(Fixture("nullfactory")), 0u);
    EXPECT_EQ(LoadCount(Fixture("noexport")), 0u);

    // The modules stay loaded while a control of theirs is held, by the list or by a device.
    list->Release();
    // The list's own copies of the controls are gone, but the devices still share them, and every
    // control's deleter holds the library. The count is 1 because the module was loaded once for
    // all its cameras.
    EXPECT_EQ(LoadCount(Fixture("three")), 1u);
    for (ITQDevice* device : devices) device->Release();
    // The last control released drops the last share of the library, which unloads it.
    EXPECT_EQ(LoadCount(Fixture("three")), 0u);
    EXPECT_EQ(LoadCount(Fixture("refusing")), 0u);
}

TEST_F(DeviceList, NextDeviceWithANullPointerBeforeTheEndIsRefusedAndTheCursorStays) {
    Entry(u"a", 1, Fixture("three"));
    auto* list = new tqkiv::CTQDevices();
    // The refusal must not use up a camera: all three still come out below.
    EXPECT_EQ(list->GetNextDevice(nullptr), E_POINTER);
    const std::vector<ITQDevice*> devices = Drain(list);
    EXPECT_EQ(devices.size(), 3u);
    for (ITQDevice* device : devices) device->Release();
    list->Release();
}

TEST_F(DeviceList, TheRecordIsConvertedByTheTableAndTheTemperatureIsOneRecord) {
    Entry(u"a", 1, Fixture("three"));
    auto* list = new tqkiv::CTQDevices();
    std::vector<ITQDevice*> devices = Drain(list);
    // Released before the devices are used, which shows that they do not depend on the list.
    list->Release();
    ASSERT_EQ(devices.size(), 3u);

    EXPECT_EQ(devices[0]->GetDeviceInfo(nullptr), E_POINTER);
    for (size_t i = 0; i < devices.size(); ++i) {
        // The cameras come last index first, so position 0 is camera 2 and position 2 is camera 0.
        const int index = 2 - static_cast<int>(i);
        SCOPED_TRACE(index);
        _DeviceInfo info;
        // Filling with ones shows which fields are written: a terminator or zero found afterwards
        // was put there by the call, and an untouched field still reads 0xFFFFFFFF.
        std::memset(&info, 0xFF, sizeof info);
        ASSERT_EQ(devices[i]->GetDeviceInfo(&info), S_OK);
        // The array has 32 units, of which the last is kept for the zero, so 31 digits are the
        // longest serial that can come back.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.serial)), std::u16string(31, u'7'));
        EXPECT_EQ(info.serial[31], 0);
        EXPECT_EQ(info.did[0], 0);
        // Camera 2 gives 20, 21, 22, 23, so a word taken from a wrong offset or a wrong camera
        // shows.
        for (int w = 0; w < 4; ++w) EXPECT_EQ(info.firmware[w], index * 10 + w);
        EXPECT_EQ(static_cast<uint32_t>(info.oemID), 0xFFFFFFFFu) << "the caller's oemID is kept";
        // Camera 1 stands for a code outside the three models that ModelOf lets through.
        EXPECT_EQ(info.deviceModel, index == 1 ? DEVICE_MODEL_GENERIC : DEVICE_MODEL_M710);
        EXPECT_EQ(info.orientation, 2);
        EXPECT_EQ(info.streamTypes, 7);

        IACCTemperature* temperature = nullptr;
        ASSERT_EQ(devices[i]->QueryInterface(IID_IACCTemperature, reinterpret_cast<void**>(&temperature)),
                  S_OK);
        // A value no success can return, so the count checked below must come from the call.
        LONG count = -1;
        TemperatureRecord* records = nullptr;
        EXPECT_EQ(temperature->QueryTemperatures(nullptr, &records), E_POINTER);
        EXPECT_EQ(temperature->QueryTemperatures(&count, nullptr), E_POINTER);
        ASSERT_EQ(temperature->QueryTemperatures(&count, &records), S_OK);
        ASSERT_EQ(count, 1) << "the module's size answer is a byte count";
        EXPECT_EQ(records[0].deviceModel, 0x20000Fu);
        EXPECT_EQ(records[0].reserved, 0u);
        // Camera 2 gives 32, camera 1 gives 31 and camera 0 gives 30, so each device is seen to
        // ask its own control.
        EXPECT_EQ(records[0].temperature, 30.0f + static_cast<float>(index));
        // The array belongs to the caller, separately from the interface reference released next.
        CoTaskMemFree(records);
        temperature->Release();
    }
    // Starts as a junk address to show that a refused query clears the pointer.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(devices[0]->QueryInterface(IID_ITQDevices, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    for (ITQDevice* device : devices) device->Release();
}

TEST_F(DeviceList, AControlThatRefusesGivesItsStatusAsTheResult) {
    Entry(u"a", 1, Fixture("refusing"));
    auto* list = new tqkiv::CTQDevices();
    std::vector<ITQDevice*> devices = Drain(list);
    list->Release();
    ASSERT_EQ(devices.size(), 1u);
    IACCTemperature* temperature = nullptr;
    ASSERT_EQ(devices[0]->QueryInterface(IID_IACCTemperature, reinterpret_cast<void**>(&temperature)), S_OK);
    LONG count = 5;
    TemperatureRecord* records = nullptr;
    // The bits are those of -101: the module's negative status, thrown inside QueryTemperatures,
    // comes back unchanged as the result.
    EXPECT_EQ(static_cast<uint32_t>(temperature->QueryTemperatures(&count, &records)), 0xFFFFFF9Bu);
    // The caller's pointer is set only on success, so it keeps its initial null and there is
    // nothing to free.
    EXPECT_EQ(records, nullptr);
    temperature->Release();
    devices[0]->Release();
}

// The server keeps itself loaded while a device object lives, also after its list is gone.
TEST_F(DeviceList, EveryListAndDeviceObjectHoldsTheModule) {
    Entry(u"a", 1, Fixture("three"));
    // The count is shared by the whole process, so the test compares with its starting value and
    // not with 0.
    const long before = tqkiv::ModuleLockCount();
    auto* list = new tqkiv::CTQDevices();
    EXPECT_EQ(tqkiv::ModuleLockCount(), before + 1);
    ITQDevice* device = nullptr;
    ASSERT_EQ(list->GetNextDevice(&device), S_OK);
    list->Release();
    // List and device together held two locks; releasing the list takes one away and leaves the
    // device's own.
    EXPECT_EQ(tqkiv::ModuleLockCount(), before + 1);
    device->Release();
    EXPECT_EQ(tqkiv::ModuleLockCount(), before);
}

// Threads pulling from one list at once never receive the same camera and never read past the end.
TEST_F(DeviceList, ConcurrentReadersShareTheListWithoutDuplicates) {
    Entry(u"a", 1, Fixture("three"));
    Entry(u"b", 1, Fixture("three"));  // the same library again: its cameras twice
    auto* list = new tqkiv::CTQDevices();
    // Sized before the threads start: each thread keeps a reference to its element, which a
    // growing vector would invalidate.
    std::vector<std::vector<ITQDevice*>> taken(4);
    std::vector<std::thread> readers;
    for (auto& mine : taken) readers.emplace_back([&list, &mine] { mine = Drain(list); });
    // All readers must be done before the list is released and their results are read.
    for (std::thread& reader : readers) reader.join();
    list->Release();
    std::vector<std::u16string> names;
    for (auto& mine : taken)
        for (ITQDevice* device : mine) {
            names.push_back(Name(device));
            device->Release();
        }
    // Which reader gets which camera changes from run to run, so only the sorted total can be
    // compared. Six names, each fixture camera twice, mean that none was lost and none given out
    // twice.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Fixture 0", u"Fixture 0", u"Fixture 1", u"Fixture 1",
                                                  u"Fixture 2", u"Fixture 2"}));
}

// Adds nothing to the fixture; it gives the registry tests a suite name of their own with the same
// sandbox.
class RegistryKeyReads : public DeviceList {};

TEST_F(RegistryKeyReads, NumbersTextsAndTheirRefusals) {
    const std::u16string path = u"Software\\Quorin\\Reads";
    SetNumber(path, u"dword", 7);
    const unsigned char four[4] = {9, 0, 0, 0}, eight[8] = {9};
    SetValue(HKEY_LOCAL_MACHINE, path, u"four", REG_BINARY, four, 4);
    SetValue(HKEY_LOCAL_MACHINE, path, u"eight", REG_BINARY, eight, 8);
    SetText(path, u"text", u"abc");
    SetText(path, u"expand", u"%HOME%", REG_EXPAND_SZ);
    // Stored with a size of 0, without even a terminator; reading it must give an empty text and
    // not a failure.
    SetValue(HKEY_LOCAL_MACHINE, path, u"empty", REG_SZ, u"", 0);

    const RegistryKey key(HKEY_LOCAL_MACHINE, path, false, true);
    EXPECT_EQ(key.ReadNumber(u"dword"), 7u);
    EXPECT_EQ(key.ReadNumber(u"four"), 9u);
    EXPECT_EQ(key.ReadText(u"text"), u"abc");
    EXPECT_EQ(key.ReadText(u"empty"), u"");
    // Each row names a read that must throw, with the exact context and system code. A text read
    // of a wrong type gives 2, the same code as a missing value, while a number read tells a wrong
    // size, a wrong type and a missing value apart. The context of the missing library also names
    // the first part of the path that does not exist.
    const struct {
        const char* what;
        std::function<void()> read;
        std::string text;
        DWORD code;
    } refusals[] = {
        {"eight bytes", [&] { key.ReadNumber(u"eight"); }, "RegQueryValueEx", ERROR_DATATYPE_MISMATCH},
        {"text as number", [&] { key.ReadNumber(u"text"); }, "RegQueryValueEx", ERROR_UNSUPPORTED_TYPE},
        {"missing number", [&] { key.ReadNumber(u"none"); }, "RegQueryValueEx", ERROR_FILE_NOT_FOUND},
        {"expandable text", [&] { key.ReadText(u"expand"); }, "RegQueryValueEx", 2},
        {"number as text", [&] { key.ReadText(u"dword"); }, "RegQueryValueEx", 2},
        {"missing key", [&] { RegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\None", false, true); },
         "RegOpenKeyEx", ERROR_FILE_NOT_FOUND},
        {"missing library", [&] { quorin::win32::LoadModuleLibrary(u"/no/such/lib.so"); },
         "LoadLibrary: /no/such/lib.so: /no: No such file or directory", ERROR_MOD_NOT_FOUND},
    };
    // A read that returns is a failure as well, and so is an exception of another type, which
    // leaves the loop uncaught.
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.what);
        try {
            row.read();
            ADD_FAILURE() << "not refused";
        } catch (const Win32Exception& e) {
            EXPECT_EQ(e.Context(), row.text);
            EXPECT_EQ(e.Code(), row.code);
        }
    }
}

TEST_F(RegistryKeyReads, TheSubKeyWalkGivesEachSubKeyOnceAndNothingForNone) {
    const std::u16string path = u"Software\\Quorin\\Walk";
    // Written before "a" on purpose: the walk is expected to give names in order, not in order of
    // creation.
    SetNumber(path + u"\\b", u"v", 1);
    SetNumber(path + u"\\a", u"v", 2);
    // A key two levels down, whose value 3 must not turn up, because the walk covers direct sub
    // keys only.
    SetNumber(path + u"\\a\\deeper", u"v", 3);
    SetNumber(u"Software\\Quorin\\Leaf", u"v", 4);
    std::vector<std::u16string> seen;
    // The parent key is a temporary in the range expression, so the walk must not count on the
    // loop keeping that object alive.
    for (const RegistryKey& sub :
         RegistryKey(HKEY_LOCAL_MACHINE, path, false, true).SubKeys(KEY_QUERY_VALUE)) {
        seen.push_back(sub.Path());
        EXPECT_NE(sub.ReadNumber(u"v"), 3u);
    }
    EXPECT_EQ(seen, (std::vector<std::u16string>{path + u"\\a", path + u"\\b"}));
    const RegistryKey leaf(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\Leaf", false, true);
    const auto walk = leaf.SubKeys(KEY_QUERY_VALUE);
    // A key without sub keys gives an empty range, not an exception.
    EXPECT_TRUE(walk.begin() == walk.end());
    // A pattern for the sub key's name, anchored at both ends; it is a named variable because
    // SubKeys takes its address.
    const std::u16string onlyB = u"^b$";
    seen.clear();
    for (const RegistryKey& sub :
         RegistryKey(HKEY_LOCAL_MACHINE, path, false, true).SubKeys(KEY_QUERY_VALUE, &onlyB))
        seen.push_back(sub.Path());
    EXPECT_EQ(seen, (std::vector<std::u16string>{path + u"\\b"}));
}

// The module as COM finds it: its exports, registration for all users or per user, activation.
class Server : public DeviceList {
  protected:
    void SetUp() override {
        // The sandbox comes first, so that the module is loaded and used with the private registry
        // already in place.
        DeviceList::SetUp();
        module_ = LoadLibraryW(platform::toUtf16(HX_TQKIV_MODULE).c_str());
        ASSERT_NE(module_, nullptr);
        install_ = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(module_, "DllInstall"));
        getClassObject_ = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
            GetProcAddress(module_, "DllGetClassObject"));
        canUnload_ = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllCanUnloadNow"));
        // The tests call through these pointers without further checks, so a missing export has to
        // stop the test here.
        ASSERT_TRUE(install_ && getClassObject_ && canUnload_);
    }
    // A null name reads the key's default value. A missing key, a missing value and one that is
    // not plain text all give an empty string, so a caller that needs to know whether the key is
    // there uses Exists.
    static std::u16string Text(HKEY root, const std::u16string& key, const char16_t* name = nullptr) {
        char16_t buffer[1024] = {};
        // In bytes, as RegGetValueW expects: 1024 units are 2048 bytes.
        DWORD size = sizeof buffer;
        if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
            return {};
        return buffer;
    }
    static bool Exists(HKEY root, const std::u16string& key) {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
        RegCloseKey(handle);
        return true;
    }

    HMODULE module_ = nullptr;
    HRESULT (*install_)(BOOL, LPCWSTR) = nullptr;
    HRESULT (*getClassObject_)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*canUnload_)() = nullptr;
};

// The registry spelling of CLSID_TQDevices, relative to the Classes key of either root; the two
// must stay in step.
constexpr char16_t kClass[] = u"CLSID\\{79960447-F923-4437-835F-825CFED03C79}";
// The spelling of LIBID_TQKIVLib with the version 1.0 that DllUnregisterServer removes.
constexpr char16_t kLibrary[] = u"TypeLib\\{3C64A6AD-7990-44E8-97A1-A8BCEAE30B8B}\\1.0";

// Per-user mode, once on, stays on for as long as the module is loaded: each row loads a copy of
// the module of its own, so that neither an earlier row nor an earlier test turned it on.
TEST_F(Server, DllInstallRegistersPerUserOnlyForUserInAnyCase) {
    const std::u16string user = u"Software\\Classes\\";
    const std::u16string machine = u"SOFTWARE\\Classes\\";
    // "user1" matches in its first four letters but is longer, so it registers for all users;
    // "USER" checks that case is ignored. The rows cover both roots.
    const struct {
        const char16_t* line;
        bool perUser;
    } rows[] = {{u"user1", false}, {u"USER", true}};
    // Set to a known value because registration changes the thread's locale while it runs; the
    // check after the install expects this one again.
    ASSERT_TRUE(SetThreadLocale(0x0407));
    std::string folder = (fs::path(testing::TempDir()) / "devicelist_copy.XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    int copies = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(platform::toUtf8(row.line));
        // A new file name per row makes the loader treat each copy as another module, with its own
        // per-user flag starting at false.
        const fs::path copy = fs::path(folder) / ("libTQKIV_" + std::to_string(++copies) + ".so");
        fs::copy_file(HX_TQKIV_MODULE, copy);
        const HMODULE fresh = LoadLibraryW(platform::toUtf16(copy.string()).c_str());
        ASSERT_NE(fresh, nullptr);
        const auto install = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(fresh, "DllInstall"));
        ASSERT_NE(install, nullptr);
        ASSERT_EQ(install(TRUE, row.line), S_OK);
        EXPECT_EQ(GetThreadLocale(), 0x0407u) << "the caller's locale comes back";
        const HKEY root = row.perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        const std::u16string base = row.perUser ? user : machine;
        EXPECT_EQ(Text(root, base + kClass), u"TQDevices Class");
        EXPECT_FALSE(Text(root, base + kClass + u"\\InprocServer32").empty());
        EXPECT_EQ(Text(root, base + kClass + u"\\InprocServer32", u"ThreadingModel"), u"Both");
        EXPECT_EQ(Text(root, base + kClass + u"\\TypeLib"), u"{3C64A6AD-7990-44E8-97A1-A8BCEAE30B8B}");
        EXPECT_EQ(Text(root, base + kClass + u"\\Version"), u"1.0");
        EXPECT_EQ(Text(root, base + kLibrary), u"TQKIVLib");
        // The other root must stay without the class, otherwise the choice between user and
        // machine had no effect.
        EXPECT_FALSE(Exists(row.perUser ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                            (row.perUser ? machine : user) + kClass));
        // Registering again gives the same content.
        const std::u16string path = Text(root, base + kClass + u"\\InprocServer32");
        // Repeated over an existing registration, which must succeed and leave the same path and
        // threading model.
        ASSERT_EQ(install(TRUE, row.line), S_OK);
        EXPECT_EQ(Text(root, base + kClass + u"\\InprocServer32"), path);
        EXPECT_EQ(Text(root, base + kClass + u"\\InprocServer32", u"ThreadingModel"), u"Both");
        // The same command line goes with the removal, though the flag set by the install would
        // still be on in this copy.
        ASSERT_EQ(install(FALSE, row.line), S_OK);
        EXPECT_FALSE(Exists(root, base + kClass));
        EXPECT_FALSE(Exists(root, base + kLibrary));
        EXPECT_TRUE(Exists(root, base + u"CLSID")) << "CLSID itself is never removed";
        FreeLibrary(fresh);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST_F(Server, TheFiveExportsAnswerByOrdinalInTheirOrder) {
    const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                           "DllUnregisterServer"};
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        const FARPROC byName = GetProcAddress(module_, names[ordinal - 1]);
        ASSERT_NE(byName, nullptr) << names[ordinal - 1];
        // The suffixed symbols are aliases of the named functions, so both lookups must give the
        // same address and not merely two working functions.
        EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)), byName) << ordinal;
    }
}

TEST_F(Server, ClassObjectsAndActivationThroughTheRegistry) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject_(CLSID_TQDevices, IID_IClassFactory, nullptr), E_POINTER);
    // An interface identifier serves as a class the module does not have; the output pointer must
    // be cleared all the same.
    EXPECT_EQ(getClassObject_(IID_ITQDevice, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject_(CLSID_TQDevices, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // Any object that is not null will do as the outer one, since aggregation is refused without a
    // look at it.
    IUnknown* outer = factory;
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITQDevices, nullptr), E_POINTER);
    // The list object is made before the query fails, so this call must also destroy it again.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITQDevice, &object), E_NOINTERFACE);
    // Shows two things: the list made for the failed query gave its module lock back, and holding
    // the factory does not count as a lock.
    EXPECT_EQ(canUnload_(), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(canUnload_(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();

    // Written before activation, because a list reads the dispatch table only once, when it is
    // created.
    Entry(u"a", 1, Fixture("three"));
    // With no command line the registration is for all users. It stores this module's own path,
    // which is where the activation below finds the server.
    ASSERT_EQ(install_(TRUE, nullptr), S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ITQDevices* list = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TQDevices, nullptr, CLSCTX_INPROC_SERVER, IID_ITQDevices,
                               reinterpret_cast<void**>(&list)),
              S_OK);
    // The directly loaded module sees the lock of an object created through COM, so both ways lead
    // to the same loaded library and the same counter.
    EXPECT_EQ(canUnload_(), S_FALSE);
    std::vector<ITQDevice*> devices = Drain(list);
    EXPECT_EQ(devices.size(), 3u);
    list->Release();
    EXPECT_EQ(canUnload_(), S_FALSE) << "devices still live";
    for (ITQDevice* device : devices) device->Release();
    // With the list and all devices released the count is back at 0.
    EXPECT_EQ(canUnload_(), S_OK);
    CoUninitialize();
}

}  // namespace
