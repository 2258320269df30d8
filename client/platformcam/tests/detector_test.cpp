// Camera detection over the simulated host cameras, and the friendly-name fallback.

#include "platformcam/CameraDetector.h"

#include "Support.h"
#include "platform/registry.h"

namespace {

using pctest::HostFixture;

// Fixture for the enumeration and detection tests. It supplies the two inputs a detector works
// from: the registry value holding a friendly name, and the simulated cameras that an enumeration
// finds.
class PlatformCameraDetector : public HostFixture {
protected:
    // Stores the name with its terminator, so "Integrated Camera" (17 characters) is written as 36
    // bytes. An ASSERT that fails here leaves only this helper, and the calling test carries on.
    void SetFriendlyName(const std::u16string& name) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQKIV\\Varek", 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"CameraFriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                 DWORD((name.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The panel is the raw location field, not the panel code that detection reports: 4 comes back
    // as code 1 and 5 as code 2.
    static simcam::HostCameraConfig Camera(std::string name, std::string link, int panel) {
        simcam::HostCameraConfig config;
        config.name = std::move(name);
        config.link = std::move(link);
        config.panel = panel;
        return config;
    }
};

TEST(PanelCode, MapsThePanelFieldThroughTheTable) {
    // Indexed by the raw field value, so expected[4] is 1 and expected[5] is 2. The last two
    // values, 6 and 7, share 0.
    const int32_t expected[8] = {5, 6, 3, 4, 1, 2, 0, 0};
    for (int panel = 0; panel < 8; ++panel) {
        auto pld = simcam::HostCameraLocation(panel);
        // 0xC6 sets bits 1, 2, 6 and 7 of byte 8 and leaves bits 0, 3, 4 and 5 as the simulator
        // built them.
        pld[8] |= 0xC6;  // bits outside the panel field change nothing
        EXPECT_EQ(PanelCodeFromLocation(pld.data(), pld.size()), expected[panel]) << panel;
    }
    // Eight bytes end at index 7, one short of the byte changed above, so the answer must be 0
    // without reading past the end.
    const uint8_t shortBuffer[8] = {};
    EXPECT_EQ(PanelCodeFromLocation(shortBuffer, sizeof shortBuffer), 0);
    // The stated length is large enough here, so it is the null pointer alone that must lead to 0.
    EXPECT_EQ(PanelCodeFromLocation(nullptr, 20), 0);
}

TEST_F(PlatformCameraDetector, EnumerationReadsNamesLinksAndPanels) {
    simcam::HostCameras::attach(Camera("Front", "\\\\?\\usb#vid_1#front#1", 4));
    simcam::HostCameras::attach(Camera("Back", "\\\\?\\usb#vid_2#back#2", 5));
    // Records come back in the order the cameras were attached, which the indexes below rely on.
    const auto records = EnumerateCaptureSources();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].friendlyName, u"Front");
    EXPECT_EQ(records[0].symbolicLink, u"\\\\?\\usb#vid_1#front#1");
    EXPECT_EQ(records[0].panelCode, 1);
    EXPECT_EQ(records[1].panelCode, 2);
    EXPECT_TRUE(records[1].activate);
}

TEST_F(PlatformCameraDetector, LinkTestTable) {
    // The rows that match hold "#QRN", four digits and a closing "#", and have raw panel 5. Each
    // failing row breaks the link pattern or the panel, so neither test can be dropped unnoticed.
    struct Case {
        const char* link;
        int panel;
        bool found;
    } cases[] = {
        {"\\\\?\\usb#vid_0bda&pid_5850#QRN3412#6&1f2a", 5, true},
        {"\\\\?\\usb#vid_0bda&pid_5850#qrn3407#6&1f2a", 5, true},   // searched upper-cased
        {"\\\\?\\usb#vid_0bda&pid_5850#QRN3412#6&1f2a", 4, false},  // front panel
        {"\\\\?\\usb#vid_0bda&pid_5850#QRN3412#6&1f2a", 6, false},  // location unknown
        {"\\\\?\\usb#vid_0bda&pid_5850#QRN34A2#6&1f2a", 5, false},  // a letter for a digit
        {"\\\\?\\usb#vid_0bda&pid_5850#QRN341B#6&1f2a", 5, false},
        {"\\\\?\\usb#vid_0bda&pid_5850#QRN3412", 5, false},         // no closing "#"
        {"\\\\?\\usb#vid_0bda&pid_5850#QRN3412X", 5, false},
        {"#QRN341", 5, false},                                      // 8 characters or less
        {"x#QRN34", 5, false},
    };
    for (const auto& c : cases) {
        // Leaves one camera per row. Without it the matching camera of the first row would still
        // be attached and every later row would find it.
        simcam::HostCameras::detachAll();
        simcam::HostCameras::attach(Camera("Camera", c.link, c.panel));
        CaptureSourceRecord record;
        EXPECT_EQ(VarekDetector(u"").Detect(&record), c.found) << c.link << " panel " << c.panel;
        if (c.found) {
            // The record is checked only for rows that match; the table says nothing about its
            // content after a failed detection.
            EXPECT_EQ(record.friendlyName, u"Camera");
        }
    }
}

TEST_F(PlatformCameraDetector, TheFirstMatchingSourceIsCopiedOut) {
    // Has the right panel but no matching link, so being first in the enumeration must not be
    // enough.
    simcam::HostCameras::attach(Camera("Other", "\\\\?\\usb#vid_9#other#1", 5));
    simcam::HostCameras::attach(Camera("First", "\\\\?\\usb#QRN3401#a", 5));
    simcam::HostCameras::attach(Camera("Second", "\\\\?\\usb#QRN3402#b", 5));
    CaptureSourceRecord record;
    // A leftover name shows that a match overwrites what the caller's record already held.
    record.friendlyName = u"stale";
    ASSERT_TRUE(VarekDetector(u"").Detect(&record));
    EXPECT_EQ(record.friendlyName, u"First");
    EXPECT_EQ(record.panelCode, 2);
    EXPECT_TRUE(record.activate);
    // A null record is allowed and asks only whether there is a match.
    EXPECT_TRUE(VarekDetector(u"").Detect(nullptr));
}

TEST_F(PlatformCameraDetector, FriendlyNameFallbackIsExactAndEnumeratesOnceMore) {
    // Neither the link nor front panel 4 passes the link test, so only the name can make this
    // camera match.
    simcam::HostCameras::attach(Camera("Integrated Camera", "\\\\?\\usb#vid_9#front#1", 4));
    SetFriendlyName(u"Integrated Camera");
    auto detector = CreateVarekDetector();
    EXPECT_EQ(detector->FriendlyName(), u"Integrated Camera");
    // Reset after the detector is created, so the count covers Detect alone: one enumeration for
    // the link test and one for the name, 2 in all.
    provider_->calls = 0;
    CaptureSourceRecord record;
    EXPECT_TRUE(detector->Detect(&record));
    EXPECT_EQ(record.friendlyName, u"Integrated Camera");
    EXPECT_EQ(provider_->calls.load(), 2);

    // Differs only in case and must fail, unlike links, which are compared upper-cased. A new
    // detector is created after the value changes.
    SetFriendlyName(u"integrated camera");
    EXPECT_FALSE(CreateVarekDetector()->Detect(nullptr));
}

TEST_F(PlatformCameraDetector, WithoutANameThereIsNoSecondEnumeration) {
    simcam::HostCameras::attach(Camera("Integrated Camera", "\\\\?\\usb#vid_9#front#1", 4));
    auto detector = CreateVarekDetector();
    EXPECT_TRUE(detector->FriendlyName().empty());
    // The same camera as in the fallback test, but with no name stored: the failed link test ends
    // the search after one enumeration.
    provider_->calls = 0;
    EXPECT_FALSE(detector->Detect(nullptr));
    EXPECT_EQ(provider_->calls.load(), 1);
}

TEST_F(PlatformCameraDetector, RegistryNamesThatDoNotFitAreNotRead) {
    // With the terminator this is 601 characters, or 1202 bytes, more than the 1024 bytes that
    // exactly fill the buffer below.
    SetFriendlyName(std::u16string(600, u'x'));
    EXPECT_TRUE(CreateVarekDetector()->FriendlyName().empty());
    // Exactly filling the buffer leaves no terminator: the name stops within it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQKIV\\Varek", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // 512 characters of two bytes make the 1024 bytes passed below, with no terminator among them.
    // The name read back has 511, the last place being kept for the terminator.
    const std::u16string full(512, u'y');
    ASSERT_EQ(RegSetValueExW(key, u"CameraFriendlyName", 0, REG_BINARY, reinterpret_cast<const BYTE*>(full.data()),
                             1024),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(CreateVarekDetector()->FriendlyName(), std::u16string(511, u'y'));
}

}  // namespace
