// The driver-transform value on the camera's depth interfaces.

#include <string>
#include <vector>

#include "ActionFixture.h"
#include "platform/wcautil.h"

namespace {

// Each interface is a sub-key here. Its name holds the device path with # for the backslashes and
// ends in the same class GUID, which kGuidSuffix spells in lower case.
const std::u16string kClass =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{E5323777-F976-4f5b-9B55-B94699C46E44}";
const std::u16string kGuidSuffix = u"#{e5323777-f976-4f5b-9b55-b94699c46e44}";
// Sub-keys in their enumeration order (case-insensitive name order): the colour interface last.
const std::u16string kColour = u"##?#USB#VID_2F5E&PID_0A80&MI_04#7&1&0&0004" + kGuidSuffix;
// Depth interfaces are the ones with MI_02, under either of the two product ids; the colour one
// shares PID_0A80 but has MI_04 and must not be selected.
const std::u16string kOldDepth = u"##?#USB#VID_2F5E&PID_0A66&MI_02#7&2&0&0002" + kGuidSuffix;
const std::u16string kDepth = u"##?#USB#VID_2F5E&PID_0A80&MI_02#7&1&0&0002" + kGuidSuffix;
// Differs from kDepth only in the instance part, like a second camera of the same model, so the
// actions cannot stop at the first match.
const std::u16string kSecondDepth = u"##?#USB#VID_2F5E&PID_0A80&MI_02#7&3&0&0002" + kGuidSuffix;
constexpr char16_t kValue[] = u"CameraPostProcessingPluginCLSID";
const std::u16string kClsid = u"{590620BE-78DD-4D53-BF61-2B5754739790}";

class Mft0Value : public ActionTest {
protected:
    static std::u16string parameters(const std::u16string& sub) { return kClass + u"\\" + sub + u"\\#GLOBAL\\Device Parameters"; }
    // Creating the deepest key also creates the missing ones above it, so this alone brings the
    // class key and the interface key into being.
    static void addInterface(const std::u16string& sub) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, parameters(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Gives nullopt when the value is missing, so EXPECT_FALSE on the result means no value was
    // written or it has been removed.
    static std::optional<std::u16string> plugin(const std::u16string& sub) { return value(parameters(sub).c_str(), kValue); }
};

TEST_F(Mft0Value, AddAndRemoveOnEveryDepthInterfaceInSubKeyOrder) {
    // Added with the colour interface first, while the expected log follows the order of
    // enumeration.
    for (const auto& sub : {kColour, kOldDepth, kDepth, kSecondDepth}) addInterface(sub);
    Run r = run(AddMFT0RegistryCA);
    EXPECT_EQ(r.result, 0u);
    const std::string name = "AddMFT0RegistryCA action:  ";
    // The count of 4 takes in the colour interface; the numbers in brackets count only the
    // selected ones.
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           name + "Starting Custom Action AddMFT0RegistryCA...",
                           name + "nNumber of sub keys: 4\n",
                           name + "detected Tavrix depth device (1) " + platform::toUtf8(kOldDepth) + "\n",
                           name + "Adding MFT0 registry key",
                           name + "detected Tavrix depth device (2) " + platform::toUtf8(kDepth) + "\n",
                           name + "Adding MFT0 registry key",
                           name + "detected Tavrix depth device (3) " + platform::toUtf8(kSecondDepth) + "\n",
                           name + "Adding MFT0 registry key",
                           name + "Update MFT0 Registry Success...",
                       }));
    EXPECT_FALSE(plugin(kColour));
    for (const auto& sub : {kOldDepth, kDepth, kSecondDepth}) EXPECT_EQ(plugin(sub), kClsid);
    DWORD size = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, parameters(kDepth).c_str(), kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    // The 38 characters with braces take 76 bytes and the terminator 2, so 78 in all.
    EXPECT_EQ(size, 2 * kClsid.size() + 2);

    // Removing: a value that is there goes, one that is not is only reported.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters(kDepth).c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // kDepth is the second of the three selected, so the removal has to go on past the missing
    // value to reach the third.
    ASSERT_EQ(RegDeleteValueW(key, kValue), ERROR_SUCCESS);
    RegCloseKey(key);
    r = run(RemoveMFT0RegistryCA);
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(has(r, "RemoveMFT0RegistryCA action:  MFT0 registry value does not exist"));
    size_t removed = 0;
    for (const auto& l : r.lines) removed += l == "RemoveMFT0RegistryCA action:  MFT0 registry value exists trying to remove";
    // kOldDepth and kSecondDepth; the third one was reported as missing.
    EXPECT_EQ(removed, 2u);
    for (const auto& sub : {kColour, kOldDepth, kDepth, kSecondDepth}) EXPECT_FALSE(plugin(sub));
}

TEST_F(Mft0Value, OtherActionsOnlyVisitNoMatchWritesNothingAndFailuresStop) {
    addInterface(kColour);
    Run r = run(AddMFT0RegistryCA, std::nullopt, false);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.lines, std::vector<std::string>{"AddMFT0RegistryCA action:  Update MFT0 Registry Success..."});
    EXPECT_FALSE(plugin(kColour));

    // Action 2 opens and closes every selected key and changes nothing.
    addInterface(kDepth);
    // Differs from kClsid, so a write by mistake would show, and so would a removal.
    setString(parameters(kDepth), kValue, u"{00000000-0000-0000-0000-000000000001}");
    // Calls the shared update directly, because the exported actions pass only their own action.
    // It has to set up and finish the session itself, as logging depends on that.
    r = run([](MSIHANDLE install) -> UINT {
        WcaInitialize(install, "Test");
        uint32_t result = UpdateMFT0RegistryValue(static_cast<RegistryAction>(2));
        WcaFinalize(result);
        return result;
    });
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(plugin(kDepth), u"{00000000-0000-0000-0000-000000000001}");

    // A selected interface without its parameters key ends the update there: later ones are left.
    HKEY bare = nullptr;
    // Creates the interface key without the parameters below it. kOldDepth sorts before kDepth, so
    // the failure comes before kDepth is visited and its value has to stay.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kClass + u"\\" + kOldDepth).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &bare, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(bare);
    r = run(AddMFT0RegistryCA);
    EXPECT_EQ(r.result, 0x80070002u);
    EXPECT_EQ(r.lines.back(), "AddMFT0RegistryCA action:  Error 0x80070002: Failed to open key " +
                                  platform::toUtf8(parameters(kOldDepth)));
    EXPECT_EQ(plugin(kDepth), u"{00000000-0000-0000-0000-000000000001}");

    // No interface class key at all.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClass.c_str()), ERROR_SUCCESS);
    // The result is not checked, so this works whether or not the tree deletion already took the
    // class key itself.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kClass.c_str());
    r = run(RemoveMFT0RegistryCA);
    // File not found, code 2, wrapped as 0x80070002: for the removal too, a missing class key is
    // an error and not an empty list.
    EXPECT_EQ(r.result, 0x80070002u);
    EXPECT_EQ(r.lines.back(), "RemoveMFT0RegistryCA action:  Error 0x80070002: Failed to open key " + platform::toUtf8(kClass));
}

}  // namespace
