// The cached camera-head block: field reads and writes through the field templates, with and
// without the write to the camera's working slot.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hxapi/HXAPI.h"
#include "live/HX7Impl.h"

#include "hxdevice/HXDevice.h"
#include "hxdevice/HXDeviceMgr.h"
#include "platform/clock.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Wire.h"

namespace {

// Gives a raw view of the block so that tests can check byte offsets. The pointer leads into the
// caller's object and is valid only as long as that object lives.
const unsigned char* bytes(const HXCameraHeadContents& head) {
    return reinterpret_cast<const unsigned char*>(&head);
}

TEST(LiveHeadBlock, EveryGetterReadsZeroBeforeProbing) {
    HX7Impl camera;
    // The outputs start at values other than zero, so a getter that returned true without writing
    // would be caught. Before probing the block is all zero, and the getters succeed on it instead
    // of failing.
    uint32_t u = 7;
    int32_t i = 7;
    uint8_t b = 7;
    double d = 7;
    HXLensType lens = HX_LENS_HX917;
    EXPECT_TRUE(camera.getCameraHeadVersion(&u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(camera.getNominalBaseline(&i));
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(camera.getPRQ(&b));
    EXPECT_EQ(b, 0);
    EXPECT_TRUE(camera.getCalibrationDate(&d));
    EXPECT_EQ(d, 0.0);
    EXPECT_TRUE(camera.getLensTypePlatform(&lens));
    EXPECT_EQ(lens, HX_LENS_UNKNOWN);
    EXPECT_TRUE(camera.getCameraSerialNumber(u));
    EXPECT_EQ(u, 0u);
}

// Each field lands at its offset in the block, carrying its bytes unchanged.
TEST(LiveHeadBlock, SettersWithoutFlashEditOnlyTheCache) {
    HX7Impl camera;
    camera.setLastErrorStatus(HX_FILE_ERROR);
    ASSERT_TRUE(camera.setNominalBaseline(-58, false));
    EXPECT_EQ(camera.getLastErrorStatus(), HX_NO_ERROR);
    ASSERT_TRUE(camera.setLensType(HX_LENS_HX6233, false));
    ASSERT_TRUE(camera.setCalibrationDate(1.5e9 + 0.25, false));
    ASSERT_TRUE(camera.setOEMID(-1, false));
    ASSERT_TRUE(camera.setPRQ(1, false));
    ASSERT_TRUE(camera.setModuleModelNumber(1, 2, 3, 4, false));
    // Three signed values with different signs, so that a swapped element or a lost sign would
    // show up in the checks below.
    const int32_t platform[3] = {10, -20, 30};
    ASSERT_TRUE(camera.setNominalBaselinePlatform(platform, false));
    ASSERT_TRUE(camera.setImagerTypePlatform(HX_IMAGER_PLT8858, false));

    const unsigned char* head = bytes(camera.state.cameraInfo);
    int32_t i;
    // The offset is odd, so the value is copied out with memcpy; reading it through an int32_t
    // pointer would be a misaligned access.
    std::memcpy(&i, head + 1975, 4);
    EXPECT_EQ(i, -58);
    std::memcpy(&i, head + 1979, 4);
    EXPECT_EQ(i, HX_LENS_HX6233);
    double d;
    std::memcpy(&d, head + 140, 8);
    // The number has an exact binary form, so plain equality is right, and its quarter shows that
    // the fraction survives as well.
    EXPECT_EQ(d, 1.5e9 + 0.25);
    std::memcpy(&i, head + 112, 4);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(head[121], 1);
    // The model number takes four bytes, 104 to 107; the first and the last are enough to show
    // their order.
    EXPECT_EQ(head[104], 1);
    EXPECT_EQ(head[107], 4);
    // This is the middle element of the array: the three values start at 1987, so element 1 lies
    // at 1987 + 4 = 1991 and holds -20.
    std::memcpy(&i, head + 1991, 4);
    EXPECT_EQ(i, -20);
    std::memcpy(&i, head + 2003, 4);
    EXPECT_EQ(i, HX_IMAGER_PLT8858);

    int32_t back[3] = {};
    EXPECT_TRUE(camera.getNominalBaselinePlatform(back));
    EXPECT_EQ(back[2], 30);
    HXPlatformImagerType imager = HX_IMAGER_UNKNOWN;
    EXPECT_TRUE(camera.getImagerTypePlatform(&imager));
    EXPECT_EQ(imager, HX_IMAGER_PLT8858);
    double date = 0;
    EXPECT_TRUE(camera.getCalibrationDate(&date));
    EXPECT_EQ(date, 1.5e9 + 0.25);
    // Head version 0 is older than 9: the model number follows from the serial number.
    uint8_t a = 0, b = 0, c = 0, e = 9;
    // The setter stored 1, 2, 3, 4, but at head version 0 the getter passes over those bytes and
    // answers 4, 2, 2, 0 for serial number 0. Raising the version to 9 brings the stored bytes
    // back into view, so the setter had not lost them.
    EXPECT_TRUE(camera.getModuleModelNumber(&a, &b, &c, &e));
    EXPECT_EQ(std::vector<int>({a, b, c, e}), std::vector<int>({4, 2, 2, 0}));
    ASSERT_TRUE(camera.setCameraHeadVersion(9, false));
    EXPECT_TRUE(camera.getModuleModelNumber(&a, &b, &c, &e));
    EXPECT_EQ(std::vector<int>({a, b, c, e}), std::vector<int>({1, 2, 3, 4}));
}

TEST(LiveHeadBlock, ModuleModelNumberOfOldHeadsFollowsTheSerialRange) {
    HX7Impl camera;
    uint8_t a, b, c, d;
    // The two serial numbers are neighbours on either side of the boundary: 1349999999 gives 2 as
    // the third part and 1350000000 gives 3. The head version stays 0 throughout, otherwise the
    // stored bytes would be returned instead.
    for (auto [serial, expected] : {std::pair{1349999999u, 2}, std::pair{1350000000u, 3}}) {
        ASSERT_TRUE(camera.setCameraSerialNumber(serial, false));
        ASSERT_TRUE(camera.getModuleModelNumber(&a, &b, &c, &d));
        EXPECT_EQ(c, expected) << serial;
        EXPECT_EQ(a, 4);
        EXPECT_EQ(d, 0);
    }
}

TEST(LiveHeadBlock, EmitterTypeOfOldHeadsIsLD2) {
    HX7Impl camera;
    // The setter stores LD3 whatever the head version; the getter alone applies the version rule,
    // which is why LD3 appears once the version is 9.
    ASSERT_TRUE(camera.setEmitterType(HX_EMITTER_LD3, false));
    HXEmitterType type = HX_EMITTER_NONE;
    ASSERT_TRUE(camera.getEmitterType(type));
    EXPECT_EQ(type, HX_EMITTER_LD2);
    ASSERT_TRUE(camera.setCameraHeadVersion(9, false));
    ASSERT_TRUE(camera.getEmitterType(type));
    EXPECT_EQ(type, HX_EMITTER_LD3);
}

TEST(LiveHeadBlock, FlashWriteWithoutACameraFailsAndKeepsTheCache) {
    HX7Impl camera;
    // A known value goes into the cache first. The write of 99 then fails for want of a device,
    // and reading back 25 shows that a new value must not stay in the cache unless the camera took
    // it.
    ASSERT_TRUE(camera.setNominalBaselineThird(25, false));
    EXPECT_FALSE(camera.setNominalBaselineThird(99, true));
    EXPECT_EQ(camera.getLastErrorStatus(), HX_HARDWARE_ERROR);
    EXPECT_STREQ(camera.getLastErrorText(), "Unable to write to camera head contents");
    int32_t value = 0;
    EXPECT_TRUE(camera.getNominalBaselineThird(&value));
    EXPECT_EQ(value, 25);
}

// A probe that found no decodable module information in either copy: its fields are reported
// missing, never as the erased words, and no field write builds a block on them.
TEST(LiveHeadBlock, MissingModuleInformationIsRefusedNotReported) {
    HX7Impl camera;
    // Cleared by hand, because a fresh object answers from its zeroed block without complaint.
    camera.state.cameraInfoValid = false;
    uint32_t u = 7;
    int32_t i = 7;
    uint8_t a = 0, b = 0, c = 0, d = 0;
    HXEmitterType emitter{};
    int32_t baselines[3] = {};
    // The argument is evaluated before the body runs, so the status and text checked here belong
    // to the call just made.
    const auto refused = [&](bool result) {
        EXPECT_FALSE(result);
        EXPECT_EQ(camera.getLastErrorStatus(), HX_HARDWARE_ERROR);
        EXPECT_STREQ(camera.getLastErrorText(), "The camera holds no readable module information");
    };
    refused(camera.getCameraSerialNumber(u));
    refused(camera.getOEMID(&i));
    refused(camera.getModuleModelNumber(&a, &b, &c, &d));
    refused(camera.getEmitterType(emitter));
    refused(camera.setOEMID(3, true));
    // The cache-only form is refused too: an edit kept in the cache would be carried along by the
    // next write to the camera.
    refused(camera.setOEMID(3, false));
    EXPECT_FALSE(camera.getNominalBaselinePlatform(baselines));
    // A refused getter leaves the caller's variable as it was, so the initial 7 remains.
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(i, 7);
}

TEST(LiveHeadBlock, NullOutputIsRefused) {
    HX7Impl camera;
    EXPECT_FALSE(camera.getLensType(nullptr));
    EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_ARG);
    EXPECT_FALSE(camera.getModuleModelNumber(nullptr, nullptr, nullptr, nullptr));
    // For this setter the pointer is input rather than output, and null is refused in the same
    // way.
    EXPECT_FALSE(camera.setNominalBaselinePlatform(nullptr, false));
    EXPECT_FALSE(camera.getNominalBaselinePlatform(nullptr));
    EXPECT_FALSE(camera.getLatestCameraHeadVersion(nullptr));
    uint32_t latest = 0;
    EXPECT_TRUE(camera.getLatestCameraHeadVersion(&latest));
    // The cached block of this object holds version 0, so the 12 does not come from it: it is the
    // newest version the library knows, available without a camera.
    EXPECT_EQ(latest, 12u);
}

TEST(LiveHeadBlock, UnimplementedOperationsOnlyWarn) {
    HX7Impl camera;
    // A marker that must survive to the end: a call that only warns neither sets nor clears the
    // last error, unlike a trapped success.
    camera.setLastErrorStatus(HX_FILE_ERROR);
    testing::internal::CaptureStderr();
    camera.setUseNullRemap(true);
    EXPECT_FALSE(camera.getCameraInfoKnown());
    EXPECT_FALSE(camera.isConvertDataEnabled());
    // Fetching the text also ends the capture, so the calls under test have to come before it.
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("HXAPI warning: Unimplemented function setUseNullRemap was called!\n"
                        "\tProgram may exhibit undefined behavior."),
              std::string::npos);
    EXPECT_NE(text.find("getCameraInfoKnown"), std::string::npos);
    EXPECT_EQ(camera.getLastErrorStatus(), HX_FILE_ERROR);
}

// A live camera holding a device on a simulated camera.
class LiveHeadOnCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order matters: the registry is emptied of cameras from other tests, the new one is
        // attached, and the device manager rescans so that it knows the serial number before a
        // device is opened on it. The device is put into the object directly, without openDevice.
        simcam::CameraRegistry::instance().clear();
        simCamera = simcam::Camera::create();
        ASSERT_TRUE(simcam::CameraRegistry::instance().attach(simCamera));
        HXDeviceMgr::instance().rescan();
        camera.device = std::make_shared<HXDevice>(static_cast<int>(simCamera->serial()), false, true, false);
        ASSERT_TRUE(camera.device->isAcquired());
        // Start the cache from the camera's own block, as probing does.
        ASSERT_TRUE(camera.device->readCameraModuleInfo(&camera.state.cameraInfo, 2048, false));
    }
    void TearDown() override {
        // The device is let go first, while its camera is still in the registry.
        camera.device.reset();
        simcam::CameraRegistry::instance().clear();
    }
    std::vector<uint8_t> flashHead() const {
        // The slot is 4096 bytes and the head block is its upper half, so head offset 1975 is slot
        // offset 2048 + 1975 = 4023. The result is a copy, which lets a test compare the state
        // before and after a write.
        std::vector<uint8_t> slot = simCamera->readFlash(simcam::kCalibrationSlot, 4096);
        return std::vector<uint8_t>(slot.begin() + 2048, slot.end());
    }

    std::shared_ptr<simcam::Camera> simCamera;
    HX7Impl camera;
};

TEST_F(LiveHeadOnCamera, AFlashWriteCarriesEveryEarlierCacheEdit) {
    const std::vector<uint8_t> before = flashHead();
    ASSERT_TRUE(camera.setLensTypeThird(HX_LENS_HX6100, false));
    EXPECT_EQ(flashHead(), before);  // cache only

    // A field write sends the whole cached block, not just its own bytes, so the lens type edited
    // earlier reaches the camera along with the baseline.
    ASSERT_TRUE(camera.setNominalBaseline(61, true)) << camera.getLastErrorText();
    const std::vector<uint8_t> after = flashHead();
    int32_t value;
    std::memcpy(&value, after.data() + 108, 4);
    EXPECT_EQ(value, HX_LENS_HX6100);
    std::memcpy(&value, after.data() + 1975, 4);
    EXPECT_EQ(value, 61);
    // Everything else but the slot's write counter is carried through.
    EXPECT_EQ(std::memcmp(after.data(), bytes(camera.state.cameraInfo), 2044), 0);
    // These two checks cover the bytes around the edited fields: 112 to 1974 here and 0 to 107
    // next. The lens type fills 108 to 111 and the baseline starts at 1975; what follows the
    // baseline is compared with the cache alone, by the check above.
    EXPECT_EQ(std::memcmp(after.data() + 112, before.data() + 112, 1975 - 112), 0);
    EXPECT_EQ(std::memcmp(after.data(), before.data(), 108), 0);
}

TEST_F(LiveHeadOnCamera, FailedFlashWriteKeepsTheCache) {
    ASSERT_TRUE(camera.setPRQ(0, false));
    ASSERT_TRUE(camera.device->setControlRetry(1, 0));
    // The device stays acquired and just its page transfers fail. This is a different road from
    // the missing device of the earlier test, yet status, text and kept cache must come out the
    // same.
    simCamera->failPageTransfer(1000000, E_FAIL);
    EXPECT_FALSE(camera.setPRQ(1, true));
    EXPECT_EQ(camera.getLastErrorStatus(), HX_HARDWARE_ERROR);
    EXPECT_STREQ(camera.getLastErrorText(), "Unable to write to camera head contents");
    uint8_t prq = 9;
    EXPECT_TRUE(camera.getPRQ(&prq));
    EXPECT_EQ(prq, 0);
}

TEST_F(LiveHeadOnCamera, CameraListThroughTheEntryPoints) {
    // The fixture's device holds the camera at this point, so an acquired camera still counts in
    // the list.
    EXPECT_EQ(HXGetNumberOfCameras(true), 1);
    EXPECT_EQ(HXGetCameraSerialNumber(0), simCamera->serial());
    EXPECT_EQ(HXGetCameraSerialNumber(1), 0xFFFFFFFFu);  // no camera with that number
    EXPECT_EQ(HXGetCameraSerialNumber(4), 0xFFFFFFFFu);  // beyond the list: no exception leaves
    EXPECT_EQ(HXGetCameraSerialNumber(-1), 0xFFFFFFFFu);
}

TEST(LiveCameraList, NoCameraAttached) {
    // The simulated host finds one camera on its first look; unplug whatever it found.
    HXGetNumberOfCameras(false);
    simcam::CameraRegistry::instance().clear();
    // Reading the serial numbers of an empty list retries with pauses: let them pass at once.
    platform::FakeClockScope time;
    // Releasing the fake clock has to come before the calls below, or their retry pauses would not
    // pass at once.
    time.clock().release();
    EXPECT_EQ(HXGetNumberOfCameras(true), 0);
    // An index past the end and the first index of an empty list give the same value, so a caller
    // cannot tell the two cases apart by it.
    EXPECT_EQ(HXGetCameraSerialNumber(7), 0xFFFFFFFFu);
    EXPECT_EQ(HXGetCameraSerialNumber(0), 0xFFFFFFFFu);
}

}  // namespace
