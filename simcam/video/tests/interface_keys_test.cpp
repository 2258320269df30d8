// The device-interface keys a camera's first arrival leaves in the registry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "VideoFixture.h"
#include "platform/mfcapture.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"

namespace {

// Opens for reading only and closes the handle at once. Any failure to open counts as absent, not
// only a missing key.
bool keyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

TEST(VideoHostKeys, EachInterfaceGetsItsClassAndDeviceKeysWhichStayAfterDetach) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run side by side from sharing a store.
    const fs::path store = fs::temp_directory_path() / ("simcam_keys_" + std::to_string(::getpid()));
    ::setenv("HX_REGISTRY_PATH", store.c_str(), 1);
    auto& registry = simcam::CameraRegistry::instance();
    registry.clear();
    simcam::CameraConfig config;
    config.serial = 0x1234ABCD;
    ASSERT_TRUE(registry.attach(simcam::Camera::create(config)));
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    EXPECT_EQ(videotest::enumerate().size(), 3u);
    MFShutdown();
    // Detaching before the checks is what proves the keys outlive the camera.
    registry.detach(0x1234ABCD);
    // The digit ends both the device and the instance part: "2" gives VID_2F5E&PID_0A80&MI_02 and
    // 7&1234ABCD&0&0002, with the serial in hexadecimal.
    for (const char* n : {"0", "2", "4"}) {
        const std::u16string mi = platform::toUtf16(n);
        const std::u16string device = u"VID_2F5E&PID_0A80&MI_0" + mi;
        const std::u16string instance = u"7&1234ABCD&0&000" + mi;
        // The class key names the interface by its symbolic link with # in place of the
        // separators, while the Enum key below uses real subkeys for device and instance.
        EXPECT_TRUE(keyExists(std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\##?#USB#" + device + u"#" +
                              instance + u"#{e5323777-f976-4f5b-9b55-b94699c46e44}\\#GLOBAL\\Device Parameters"))
            << n;
        EXPECT_TRUE(keyExists(u"SYSTEM\\CurrentControlSet\\Enum\\USB\\" + device + u"\\" + instance +
                              u"\\Device Parameters"))
            << n;
    }
    // Interface 06 belongs to none of the three sources, so its key must be absent. This also
    // shows that keyExists can fail in a filled store.
    EXPECT_FALSE(keyExists(std::u16string(platform::mf::kCameraInterfaceClassKey) +
                           u"\\##?#USB#VID_2F5E&PID_0A80&MI_06#7&1234ABCD&0&0006#{e5323777-f976-4f5b-9b55-b94699c46e44}"));
    ::unsetenv("HX_REGISTRY_PATH");
    std::error_code ignored;
    // The error_code overload keeps a file that was never created from throwing.
    fs::remove(store, ignored);
    fs::remove(store.string() + ".lock", ignored);
}

// A program that moves to a fresh registry store between enumerations finds the keys there too.
TEST(VideoHostKeys, AFreshRegistryStoreGetsTheKeysOfACameraSeenBefore) {
    namespace fs = std::filesystem;
    const std::u16string key = std::u16string(platform::mf::kCameraInterfaceClassKey) +
                               u"\\##?#USB#VID_2F5E&PID_0A80&MI_00#7&1234ABCE&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}"
                               u"\\#GLOBAL\\Device Parameters";
    auto& registry = simcam::CameraRegistry::instance();
    registry.clear();
    simcam::CameraConfig config;
    config.serial = 0x1234ABCE;
    ASSERT_TRUE(registry.attach(simcam::Camera::create(config)));
    // One startup spans both passes and the camera stays attached, so the second store must get
    // its keys without a new arrival.
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    for (const char* name : {"first", "second"}) {
        // The pass name makes the paths differ, so "second" starts without anything written during
        // "first".
        const fs::path store = fs::temp_directory_path() / ("simcam_keys_" + std::string(name) + std::to_string(::getpid()));
        ::setenv("HX_REGISTRY_PATH", store.c_str(), 1);
        EXPECT_EQ(videotest::enumerate().size(), 3u);
        EXPECT_TRUE(keyExists(key)) << name;
        std::error_code ignored;
        fs::remove(store, ignored);
        fs::remove(store.string() + ".lock", ignored);
    }
    MFShutdown();
    registry.detach(0x1234ABCE);
    ::unsetenv("HX_REGISTRY_PATH");
}

TEST(VideoHostKeys, InterfaceKeyNamesFromSymbolicLinks) {
    struct Case {
        const char16_t* link;
        const char16_t* name;
    } cases[] = {
        {u"\\\\?\\usb#vid_2f5e&pid_0a80&mi_04#7&000f4241&0&0004#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global",
         u"##?#USB#VID_2F5E&PID_0A80&MI_04#7&000F4241&0&0004#{e5323777-f976-4f5b-9b55-b94699c46e44}"},
        {u"\\\\?\\usb#vid_1&pid_2#x#{c}", u"##?#USB#VID_1&PID_2#X#{c}"},
        {u"usb#vid_1#{c}", u""},              // not a device path
        {u"\\\\?\\usb#vid_1", u""},            // no class
        {u"\\\\?\\usb\\vid_1#{c}", u""},       // a separator in the device part
    };
    for (auto& c : cases) EXPECT_EQ(platform::mf::deviceInterfaceKeyName(c.link), c.name) << platform::toUtf8(c.link);
}

}  // namespace
