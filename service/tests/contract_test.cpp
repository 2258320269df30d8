// Layouts, values, identifiers and slot order of the contract, and the class registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/registry.h"
#include "service/ZtServiceMavo.h"

namespace {

namespace fs = std::filesystem;

// Pins what clients of the contract header depend on: enumerator values, record offsets,
// identifier strings, vtable order and the registry keys of the class. The tests before the
// fixture need no setup and work on zeroed records, tables of expected values and a stub object.
// The registration tests run through a fixture that points HX_REGISTRY_PATH at a fresh temporary
// directory, so each starts from its own registry. They register the class, read the keys back
// through the registry calls and compare them with literal text.
TEST(ContractEnumerations, Values) {
    struct Case {
        int32_t value;
        int32_t expected;
    };
    // The values up to 9 and the block from 0x1000 are plain numbers; those from ZELTA_YUY2 on are
    // character codes, so 0x4F56414D is the bytes 4D 41 56 4F, "MAVO", from lowest to highest.
    const std::vector<Case> formats = {
        {ZT_VIDEO_FORMAT_UNKNOWN, 0},          {ZT_VIDEO_FORMAT_YUY2, 1},
        {ZT_VIDEO_FORMAT_NV12, 2},             {ZT_VIDEO_FORMAT_I420, 3},
        {ZT_VIDEO_FORMAT_RGB24, 4},            {ZT_VIDEO_FORMAT_RGB32, 5},
        {ZT_VIDEO_FORMAT_BGRA, 6},             {ZT_VIDEO_FORMAT_BGR, 7},
        {ZT_VIDEO_FORMAT_H264, 8},             {ZT_VIDEO_FORMAT_MJPG, 9},
        {ZT_VIDEO_FORMAT_GRAY, 0x1000},        {ZT_VIDEO_FORMAT_DEPTH, 0x1001},
        {ZT_VIDEO_FORMAT_VERTICES, 0x1002},    {ZT_VIDEO_FORMAT_RELATIVE_IR, 0x1003},
        {ZT_VIDEO_FORMAT_DEPTH_RAW, 0x1004},   {ZT_VIDEO_FORMAT_GRAY16, 0x1005},
        {ZT_VIDEO_FORMAT_ZELTA_YUY2, 0x30305949}, {ZT_VIDEO_FORMAT_ZELTA_DEPTH, 0x30304449},
        {ZT_VIDEO_FORMAT_ZELTA_VERTICES, 0x30305649}, {ZT_VIDEO_FORMAT_CRESTA_RGB24, 0x30305243},
        {ZT_VIDEO_FORMAT_CRESTA_DEPTH, 0x30304443}, {ZT_VIDEO_FORMAT_CRESTA_VERTICES, 0x30305643},
        {ZT_VIDEO_FORMAT_MAVO_INFO, 0x4F56414D},
    };
    for (const Case& c : formats) EXPECT_EQ(c.value, c.expected);
    // FourCC: first character in the lowest byte.
    EXPECT_EQ(ZT_VIDEO_FORMAT_MAVO_INFO & 0xFF, 'M');
    // 0x30305949 & 0xFF is 0x49, which is 'I'.
    EXPECT_EQ(ZT_VIDEO_FORMAT_ZELTA_YUY2 & 0xFF, 'I');
    // Apart from OK, each flag is a single bit, so several can be joined in one value: ERROR with
    // DEVICE_LOST is 1 | 4 = 5.
    const std::vector<Case> flags = {
        {ZT_3D_BUFFER_FLAG_OK, 0},           {ZT_3D_BUFFER_FLAG_ERROR, 1},
        {ZT_3D_BUFFER_FLAG_DATAINFOCHANGED, 2}, {ZT_3D_BUFFER_FLAG_DEVICE_LOST, 4},
        {ZT_3D_BUFFER_FLAG_CALIB_UPDATE, 8}, {ZT_3D_BUFFER_FLAG_DEVICE_BUSY, 16},
        {ZT_3D_BUFFER_FLAG_PROFILES_LIST_UPDATE, 32},
    };
    for (const Case& c : flags) EXPECT_EQ(c.value, c.expected);
}

// Each field is written by name and read at a fixed byte offset, so a field that moves fails here
// even if the size of the record stays the same.
TEST(ContractRecords, LayoutsHoldFieldByField) {
    // Compile-time checks stand in the header; these read fields back through their offsets.
    _DeviceBaseInfo info{};
    // The record starts zeroed, so a value found at the expected offset can only come from this
    // assignment.
    info.did[0] = u'D';
    info.streamTypes = 7;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    // The char16_t u'D' is stored as 0x44 0x00 on a little-endian machine, so its first byte alone
    // compares equal to 'D'.
    EXPECT_EQ(bytes[576], 'D');
    EXPECT_EQ(bytes[1132], 7);
    _ZtPlatformCameraInfo platformInfo{};
    // A high index tests the element size along with the start of the array, since an error in the
    // size would be multiplied by nine.
    platformInfo.nonRectifiedResolutions[9].height = 1080;
    int32_t height = 0;
    // The array starts at 88, each resolution takes 8 bytes and height is its second half: 88 + 72
    // + 4 = 164.
    std::memcpy(&height, reinterpret_cast<const char*>(&platformInfo) + 88 + 9 * 8 + 4, 4);
    EXPECT_EQ(height, 1080);
    _ZtDeviceStreamingInfo streaming{};
    streaming.streams[3].numSDKClient = 5;
    int32_t sdk = 0;
    // 8 + 3 * 12 + 8 = 52: past the 8 bytes before the array and three entries of 12, then the
    // third integer of the fourth entry.
    std::memcpy(&sdk, reinterpret_cast<const char*>(&streaming) + 8 + 3 * 12 + 8, 4);
    EXPECT_EQ(sdk, 5);
    EXPECT_EQ(sizeof(_ZtSampleMetaData), 64u);
    EXPECT_EQ(offsetof(_ZtSampleMetaData, frameProperties), 40u);
}

TEST(ContractIdentifiers, RegistryForms) {
    struct Case {
        GUID id;
        const char* text;
    };
    const std::vector<Case> cases = {
        {LIBID_ZtServiceMavoLib, "{2AB6299C-783B-40F3-AAEC-B83BCB59E57A}"},
        {CLSID_Zt3dCameraM710, "{E53CA5B2-2A26-4C2E-8CC5-91100C4E90A5}"},
        {APPID_TavrixKIVM710, "{6663F46E-FCF0-4CD1-91BE-5B93756F41C2}"},
        {IID_IZt3dCamera, "{995CDC15-CD15-4E77-A8B4-D98DF5D264F9}"},
        {IID_IZt3dDevice, "{67C84FF2-BAD2-4762-BC55-FCAE9DF29B77}"},
        {IID_IZt3dDataEnum, "{4358D65D-51CF-4910-BC7F-2CA423C62D4D}"},
        {IID_IZt3dActiveStream, "{5AB1EEA6-E4AF-4D56-B1C5-9F3A7710D78E}"},
        {IID_IZt3dBuffer, "{4F5EA29E-429A-46F0-A976-51B8D2F7270E}"},
        {IID_IZt3dClientStreamingUpdatesSubscription, "{9F39ABEB-FDB4-4E15-A05D-5BD3F50649E2}"},
        {IID_IZt3dBufferCb, "{9DB83207-D8F1-4D30-A7F6-7F1C35AC4CB8}"},
        {IID_IZt3dDeviceListChangedCallback, "{CB28F84A-89F4-42C0-86AD-C4EE3925469B}"},
        {IID_IZt3dClientsStreamingStatusCb, "{13E645F9-E35D-40A6-A20A-C7C9EA92DE33}"},
        {IID_IZt3dBufferInternal, "{EE8E25AF-E3CD-4E25-8ACC-493606ABE9D5}"},
    };
    // The left side is a std::string, so this compares characters, not pointers; braces, hyphens
    // and upper-case digits all have to match.
    for (const Case& c : cases) EXPECT_EQ(platform::guidToString(c.id), c.text);
}

// The slot of a method: an implementation that answers each call with its slot number.
struct DeviceSlots final : IZt3dDevice {
    // An override takes the slot its method has in IZt3dDevice, whatever the order in this struct.
    // The returned numbers are therefore the expected order, and the interface's declaration is
    // what gets tested.
    HRESULT QueryInterface(REFIID, void**) override { return 0; }
    // Nothing is counted and Release frees nothing, which lets the test keep the object on the
    // stack.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 2; }
    HRESULT GetDataEnum(int32_t, uint32_t, uint32_t, IZt3dDataEnum**) override { return 3; }
    HRESULT AddClient(uint64_t, int32_t, int32_t, VARIANT, IZt3dBufferCb*, uint32_t, uint32_t,
                      IZt3dActiveStream**) override { return 4; }
    HRESULT IsStreamProfileSetValid(VARIANT, int32_t, int32_t*) override { return 5; }
    HRESULT SetPowerState(uint64_t, uint32_t, uint32_t) override { return 6; }
    HRESULT QueryPowerState(uint32_t, uint32_t*) override { return 7; }
    HRESULT QueryPropertyInfo(int32_t, float*, float*, float*, float*, int32_t*) override { return 8; }
    HRESULT QueryProperty(int32_t, float*) override { return 9; }
    HRESULT SetPropertyAuto(int32_t, int32_t, float) override { return 10; }
    HRESULT QueryPropertyAuto(int32_t, int32_t*, float*) override { return 11; }
    HRESULT SetProperty(int32_t, float) override { return 12; }
    HRESULT GetSerializedProjectionSize(int32_t*) override { return 13; }
    HRESULT GetSerializedProjectionData(int32_t*, VARIANT*) override { return 14; }
    HRESULT GetPlatformCameraSerializedProjectionData(int32_t*, VARIANT*, int32_t, int32_t, int32_t) override {
        return 15;
    }
    HRESULT GetName(uint32_t, BSTR*) override { return 16; }
    HRESULT GetDeviceInfo(uint32_t, _DeviceBaseInfo*) override { return 17; }
    HRESULT SubscribeClientStreamingUpdate(IZt3dClientsStreamingStatusCb*,
                                           IZt3dClientStreamingUpdatesSubscription**) override {
        return 18;
    }
    HRESULT QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo*) override { return 19; }
    HRESULT QueryPlatformCameraInfo(_ZtPlatformCameraInfo*) override { return 20; }
    HRESULT SetPlatformCameraResolution(int32_t, _ZtResolution) override { return 21; }
    HRESULT AttachClient() override { return 22; }
    HRESULT DetachClient() override { return 23; }
};

// Calls the function in vtable slot `slot` of an object whose methods take no arguments that matter
// here (each answers with its slot before reading any).
template <class Interface>
HRESULT callSlot(Interface* object, size_t slot) {
    using Fn = HRESULT (*)(Interface*);
    // The first word of the object is its vtable pointer, as the platform's C++ ABI places it, and
    // QueryInterface is entry 0 of that table.
    void** vtable = *reinterpret_cast<void***>(object);
    return reinterpret_cast<Fn>(vtable[slot])(object);
}

TEST(ContractInterfaces, DeviceSlotOrder) {
    DeviceSlots device;
    // The three IUnknown slots answer 0, 1 and 2 too; AddClient and the VARIANT-by-value methods
    // take more, so only the slots whose methods ignore their arguments are called.
    for (size_t slot : {3u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u})
        EXPECT_EQ(callSlot<IZt3dDevice>(&device, slot), static_cast<HRESULT>(slot)) << slot;
}

// Gives each test a registry of its own and helpers that turn a value or a list of subkeys into
// something that compares in one line.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs this writable string, which
        // afterwards holds the real directory name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxcontract-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // This has to come before the test's first registry call; the last argument overwrites the
        // path left by the previous test.
        setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A null name reads the default value of the key. A failed read gives the text "<absent>", so
    // a missing value shows up as a readable mismatch.
    static std::u16string text(const std::u16string& key, const char16_t* name) {
        WCHAR buffer[512];
        // The size goes in as bytes, not characters: 512 two-byte units are 1024.
        DWORD size = sizeof buffer;
        // RRF_RT_REG_SZ admits only strings, so a value of another type also reads as absent.
        // RegGetValueW terminates the string it returns, which the conversion below relies on.
        const LSTATUS st =
            RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size);
        return st == ERROR_SUCCESS ? std::u16string(buffer) : u"<" + std::u16string(u"absent") + u">";
    }
    // The result is empty both for a key without children and for one that does not exist; a test
    // that must tell them apart has to open the key itself.
    static std::vector<std::u16string> subkeys(const std::u16string& key) {
        std::vector<std::u16string> names;
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            // Reset on each pass, because the call takes the buffer's capacity here and replaces
            // it with the length of the name it found.
            DWORD length = 256;
            // Running out of subkeys is reported as an error code too, and that is the normal end
            // of this loop.
            if (RegEnumKeyExW(h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        RegCloseKey(h);
        return names;
    }
    fs::path dir_;
};

constexpr const char16_t* kClassKey = u"CLSID\\{E53CA5B2-2A26-4C2E-8CC5-91100C4E90A5}";

TEST_F(RegistrationTest, WritesExactlyTheClassKeys) {
    struct Case {
        const char* label;
        std::u16string path;
        std::u16string server;
    };
    const std::vector<Case> cases = {
        {"plain path", u"/opt/hx/bin/TavrixKIVM710", u"/opt/hx/bin/TavrixKIVM710"},
        {"path with a blank", u"/opt/hx tools/TavrixKIVM710", u"\"/opt/hx tools/TavrixKIVM710\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The second case registers over the first with no removal between them, so every value
        // must also be rewritten correctly.
        ASSERT_EQ(RegisterZt3dCameraM710(c.path), S_OK);
        const std::u16string cls = kClassKey;
        EXPECT_EQ(text(cls, nullptr), u"Zt3dCameraM710 Class");
        EXPECT_EQ(text(cls, u"AppID"), u"{6663F46E-FCF0-4CD1-91BE-5B93756F41C2}");
        // The default value is a command line, so a path with a blank is quoted in it, while
        // ServerExecutable below holds the bare path.
        EXPECT_EQ(text(cls + u"\\LocalServer32", nullptr), c.server);
        EXPECT_EQ(text(cls + u"\\LocalServer32", u"ServerExecutable"), c.path);
        EXPECT_EQ(text(cls + u"\\TypeLib", nullptr), u"{2AB6299C-783B-40F3-AAEC-B83BCB59E57A}");
        EXPECT_EQ(text(cls + u"\\Version", nullptr), u"1.0");
        // The whole list is compared, so an extra subkey fails as surely as a missing one.
        EXPECT_EQ(subkeys(cls), (std::vector<std::u16string>{u"LocalServer32", u"TypeLib", u"Version"}));
        EXPECT_TRUE(subkeys(cls + u"\\LocalServer32").empty());
    }
    EXPECT_EQ(RegisterZt3dCameraM710(u""), E_INVALIDARG);
}

TEST_F(RegistrationTest, RegistrationReplacesAndUnregistrationRemovesTheClassOnly) {
    // Something else under CLSID, and a stale key below the class.
    HKEY other = nullptr;
    // This unrelated class must outlive both the registrations and the removal.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &other, nullptr),
              0);
    RegCloseKey(other);
    ASSERT_EQ(RegisterZt3dCameraM710(u"/opt/a"), S_OK);
    HKEY stale = nullptr;
    // Registration never writes InprocServer32, so it can only disappear if the second
    // registration clears the old class key first.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\InprocServer32").c_str(), 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &stale, nullptr),
              0);
    RegCloseKey(stale);
    ASSERT_EQ(RegisterZt3dCameraM710(u"/opt/b"), S_OK);
    EXPECT_EQ(subkeys(kClassKey), (std::vector<std::u16string>{u"LocalServer32", u"TypeLib", u"Version"}));
    EXPECT_EQ(text(std::u16string(kClassKey) + u"\\LocalServer32", u"ServerExecutable"), u"/opt/b");

    EXPECT_EQ(UnregisterZt3dCameraM710(), S_OK);
    EXPECT_TRUE(subkeys(kClassKey).empty());
    HKEY h = nullptr;
    // The empty list above would also fit a key that exists without children; this shows that the
    // key itself is gone.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    // CLSID stays, with the unrelated class as its only child.
    EXPECT_EQ(subkeys(u"CLSID"), (std::vector<std::u16string>{u"{00000000-1111-2222-3333-444444444444}"}));
    // Again: nothing left to remove is no error.
    EXPECT_EQ(UnregisterZt3dCameraM710(), S_OK);
}

}  // namespace
