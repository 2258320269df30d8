// The M710 camera wrapper over the camera module library and simulated cameras: opening and its
// failures, the registry value of the first open, the profile list against the camera's modes, the
// profile-set check, the device information, the library's log set-up; and the camera kind object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraWrapperParts.h"
#include "RecordingLogger.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Exceptions.h"
#include "kiv/StreamPinManagerBase.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "service/common/Registry.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

// The library's log set-up reconfigures log4cxx, whose 1.0 release deletes a rolling appender's
// private state through the wrong type: harmless with the system allocator, but AddressSanitizer
// stops on it in sanitizer builds.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    // The AddressSanitizer runtime calls this hook at start-up for its default options. The
    // function is never called from here, so the used attribute and default visibility keep it in
    // the binary where the runtime can find it.
    return "new_delete_type_mismatch=0";
}

namespace {

namespace fs = std::filesystem;
using kiv::ProfileInfo;

// Must agree with the serial written out in most of the descriptions below, since a wrapper built
// with this number opens the camera of that serial.
constexpr uint32_t kSerial = 1000001;
constexpr uint32_t kHighSerial = 3000000001u;  // above 2^31
constexpr uint32_t kFirst = 0xFFFFFFFFu;       // the first camera found
// Spelled out here instead of taken from the wrapper, so the tests notice if the wrapper writes
// its value anywhere else.
constexpr char16_t kKey[] = u"Software\\Quorin\\TQSDK\\Components\\kivservice_m710";

// Aggregate order matters: the arguments fill the record field by field. The client type is fixed
// at 1 and the options default to 0, so the tables below name only what differs.
ProfileInfo P(uint32_t format, uint32_t type, uint32_t w, uint32_t h, uint32_t fps, int32_t options = 0) {
    return {format, type, w, h, fps, options, kiv::ClientType{1}};
}

// Each test runs in its own process with its own description file and registry store.
class Wrapper : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("hx7_wrapper_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        // Many checks count or search debug records, which a higher level would drop. The same
        // level also appears in the "setting log level 10000" record that the tests use to count
        // opens.
        logger_.SetLevel(tqsdk::LOG_DEBUG);
    }
    void TearDown() override {
        simcam::CameraRegistry::instance().clear();
        ::unsetenv("HX_SIMCAM_CONFIG");
        ::unsetenv("HX_REGISTRY_PATH");
        // The overload with an error code keeps a failed removal from throwing out of the
        // tear-down.
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    // The attached cameras, and the library's rescan of them (skipped for none: a rescan waits for
    // serial numbers that no camera gives).
    void Describe(const std::string& text) {
        const fs::path path = dir_ / "cameras";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the time stamp is set. A stream still open could write later and put the current
        // time back.
        std::ofstream(path, std::ios::trunc) << text;
        // The growing offset keeps two calls within the same second apart: the first stamps now
        // plus 1 s, the second now plus 2 s.
        static int bump = 0;  // a new time stamp each time, so the host notices the change
        fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++bump));
        if (text != "none\n") HXGetNumberOfCameras(true);
    }
    // Matches the level exactly, not as a threshold, and keeps the order of recording, so back()
    // is the latest message of that level.
    std::vector<std::string> Messages(int32_t level) {
        std::vector<std::string> out;
        for (const auto& r : logger_.Records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // Compares whole messages; a record that merely contains the text is not counted.
    size_t Count(int32_t level, const std::string& text) {
        const auto all = Messages(level);
        return size_t(std::count(all.begin(), all.end(), text));
    }
    // The value, or -1 when it is missing.
    static int64_t Enhanced() {
        DWORD value = 0, size = sizeof value;
        // The type filter makes a value of any other registry type fail as well, so it also reads
        // as -1.
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"M710EnhancedAvailable", RRF_RT_REG_DWORD, nullptr,
                         &value, &size) != ERROR_SUCCESS)
            return -1;
        // Widening the unsigned DWORD to 64 bits keeps -1 apart from every value that can be
        // stored, even 0xFFFFFFFF.
        return value;
    }
    // Call it only after a successful write: a missing key or value is a test failure here. The
    // ASSERT leaves just this helper, not the calling test.
    static void DropEnhanced() {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueW(key, u"M710EnhancedAvailable"), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    fs::path dir_;
    // Nothing clears the records during a test, so counts run over the whole of it. Checks that
    // follow earlier opens compare with a count taken beforehand.
    kivtest::RecordingLogger logger_;
};

// What the library reports for the camera, read straight from a camera object of its own.
struct Modes {
    // The format stays in the library's own enumeration; ExpectedProfiles translates it into the
    // service's numbers.
    struct Mode {
        int w, h, fps;
        HXPixelFormat format;
    };
    std::vector<Mode> thirdUnrectified, thirdRectified, lrz;
};

// The camera object is opened, read, closed and destroyed within the call, so nothing stays open
// for the wrapper under test. The checks do not stop the test; they report the library's error
// text.
Modes ReadModes(uint32_t serial) {
    Modes modes;
    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    EXPECT_TRUE(camera->openDevice(int(serial))) << camera->getLastErrorText();
    EXPECT_TRUE(camera->probeConfiguration()) << camera->getLastErrorText();
    HXThird* third = camera->getThirdInterface();
    // Takes a count and a getter that fills one mode and tells whether it succeeded. The index
    // order is kept, because the order of the expected profiles is built on it.
    auto read = [](int count, auto get) {
        std::vector<Modes::Mode> out;
        for (int i = 0; i < count; ++i) {
            // Zeroed first, so a getter that fails without writing leaves an entry of zeros
            // instead of indeterminate numbers.
            Modes::Mode m{};
            EXPECT_TRUE(get(i, m));
            out.push_back(m);
        }
        return out;
    };
    // The conditional below yields a reference to one of the two lists, so each pass assigns the
    // list that belongs to its flag.
    for (bool rectified : {false, true}) {
        (rectified ? modes.thirdRectified : modes.thirdUnrectified) =
            read(third->getThirdResolutionModeCount(rectified), [&](int i, Modes::Mode& m) {
                return third->getThirdResolutionMode(rectified, i, m.w, m.h, m.fps, m.format);
            });
    }
    modes.lrz = read(camera->getLRZResolutionModeCount(true), [&](int i, Modes::Mode& m) {
        return camera->getLRZResolutionMode(true, i, m.w, m.h, m.fps, m.format);
    });
    camera->closeDevice();
    HXDestroy(camera);
    return modes;
}

// The list the camera's modes should give, built independently from the mapping table.
std::vector<ProfileInfo> ExpectedProfiles(const Modes& modes) {
    // Filled in the order colour, depth, left, right and turned round at the end. Within colour,
    // the non-rectified YUY2 modes come first and the rectified BGRA8 ones last.
    std::vector<ProfileInfo> out;
    // Keeps the modes of one library format and gives them stream type 1. Options of 0x10000 mark
    // the non-rectified profiles; rectified ones carry 0.
    auto colour = [&](const std::vector<Modes::Mode>& list, HXPixelFormat library, uint32_t format,
                      int32_t options) {
        for (const auto& m : list)
            if (m.format == library) out.push_back(P(format, 1, m.w, m.h, m.fps, options));
    };
    colour(modes.thirdUnrectified, HX_NATIVE_YUY2, 0x10000, 0x10000);
    colour(modes.thirdUnrectified, HX_BGRA8, 0x10002, 0x10000);
    colour(modes.thirdRectified, HX_BGRA8, 0x10002, 0);
    // Depth is 2, left is 8 and right is 16. Every left/right mode is tried for all three, so one
    // mode can give up to three profiles.
    for (uint32_t type : {2u, 8u, 16u}) {
        for (const auto& m : modes.lrz) {
            // Zero means that the mode has no profile for this type. An 8-bit luminance mode, for
            // instance, is skipped for depth but gives 0x10004 for both left and right.
            uint32_t format = 0;
            switch (m.format) {
                case HX_LUMINANCE8:
                    format = type == 2 ? 0 : 0x10004;
                    break;
                case HX_LUMINANCE16:
                    // The same 16-bit mode is 0x20000 as depth and 0x40000 as a left or right
                    // image.
                    format = type == 2 ? 0x20000 : 0x40000;
                    break;
                case HX_RGB8:
                    format = 0x10003;
                    break;
                case HX_BGRA8:
                    format = 0x10002;
                    break;
                case HX_NATIVE_YUY2:
                    format = 0x10000;
                    break;
                default:
                    break;
            }
            if (format) out.push_back(P(format, type, m.w, m.h, m.fps));
        }
    }
    // The right-image profiles were added last and now lead the list; the first non-rectified YUY2
    // mode becomes the last entry. The order inside each group is reversed too.
    std::reverse(out.begin(), out.end());
    return out;
}

// The single-camera service keeps its wrapper across arrivals: clients copy the lists while a new
// arrival rebuilds them, and each copy is whole (empty while the camera is being read, or full).
TEST_F(Wrapper, ListsCopiedWhileAnArrivalRebuildsThemAreWhole) {
    Describe("camera serial=1000001\n");
    const auto hardware = hx7::Camera().AllCamerasExist();
    ASSERT_TRUE(hardware);
    hx7::CameraWrapper wrapper(kSerial);
    wrapper.OnDeviceConnected(hardware);
    // Taken before the reader starts, as the full list that later copies are measured against.
    const std::vector<ProfileInfo> expected = wrapper.Profiles();
    ASSERT_FALSE(expected.empty());
    std::atomic<bool> done{false};
    // Plain counters are enough: only the reader thread changes them, and the main thread looks at
    // them after the join.
    size_t torn = 0, copies = 0;
    std::thread reader([&] {
        while (!done.load()) {
            const std::vector<ProfileInfo> profiles = wrapper.Profiles();
            const std::vector<KZTCapture::StreamType> types = wrapper.SupportedStreamTypes();
            // An empty list is accepted, because a rebuild may be under way. A list that is
            // neither empty nor equal to the full one was copied half built.
            torn += !profiles.empty() && profiles != expected;
            torn += !types.empty() && types.size() != 4;
            ++copies;
        }
    });
    for (int i = 0; i < 3; ++i) wrapper.OnDeviceConnected(hardware);
    done = true;
    // Has to come before the checks: it ends the reader's use of the locals captured by reference
    // and makes its counter values visible here.
    reader.join();
    EXPECT_EQ(torn, 0u);
    // Without at least one copy, a torn count of zero would say nothing.
    EXPECT_GT(copies, 0u);
    EXPECT_EQ(wrapper.Profiles(), expected);
}

TEST_F(Wrapper, ConnectBuildsProfilesFromTheModesAndClosesAgain) {
    Describe("camera serial=1000001\n");
    const auto hardware = hx7::Camera().AllCamerasExist();
    ASSERT_TRUE(hardware);
    hx7::CameraWrapper wrapper(kSerial);
    wrapper.OnDeviceConnected(hardware);

    const std::vector<ProfileInfo> expected = ExpectedProfiles(ReadModes(kSerial));
    EXPECT_EQ(wrapper.Profiles(), expected);
    // Two empty lists would compare equal above, and front() and back() below are undefined on an
    // empty list.
    ASSERT_FALSE(expected.empty());
    // Right-image profiles first, non-rectified YUY2 colour last; depth present.
    EXPECT_EQ(wrapper.Profiles().front().streamType, 16u);
    EXPECT_EQ(wrapper.Profiles().back().format, 0x10000u);
    // The number is the same as the YUY2 format in the line above, but this is the options field,
    // where it marks a non-rectified profile.
    EXPECT_EQ(wrapper.Profiles().back().options, 0x10000);
    // Depth at every rectified left/right size of the camera: the full line and both crops.
    for (auto [w, h] : {std::pair{628u, 468u}, {480u, 360u}, {320u, 240u}})
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [w, h](const ProfileInfo& p) {
            return p.streamType == 2 && p.width == w && p.height == h;
        })) << w << "x" << h;
    EXPECT_EQ(
        wrapper.SupportedStreamTypes(),
        (std::vector<KZTCapture::StreamType>{KZTCapture::STREAM_TYPE_COLOR, KZTCapture::STREAM_TYPE_DEPTH,
                                             KZTCapture::STREAM_TYPE_LEFT, KZTCapture::STREAM_TYPE_RIGHT}));

    // The filters: colour only (YUY2 only for the driver), ordered by width, then height.
    for (bool yuy2 : {false, true}) {
        // The expected subset is cut from the full list, so a filter that drops or invents a
        // profile shows up whatever order it returns.
        std::vector<ProfileInfo> want;
        std::copy_if(expected.begin(), expected.end(), std::back_inserter(want), [&](const ProfileInfo& p) {
            return p.streamType == 1 && (!yuy2 || p.format == 0x10000);
        });
        const std::vector<ProfileInfo> got = yuy2 ? wrapper.DriverProfiles() : wrapper.ColorProfiles();
        // Content and order are checked apart, because profiles of equal width and height may
        // stand in any order among themselves.
        EXPECT_TRUE(std::is_permutation(got.begin(), got.end(), want.begin(), want.end()));
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const ProfileInfo& a, const ProfileInfo& b) {
            return a.width != b.width ? a.width < b.width : a.height < b.height;
        }));
        // An empty list counts as sorted and is a permutation of another empty one, so emptiness
        // needs its own check.
        EXPECT_FALSE(got.empty());
    }

    // The device was opened once and suspended again at the end of the collection.
    const auto debug = Messages(tqsdk::LOG_DEBUG);
    ASSERT_FALSE(debug.empty());
    // Being the last debug record, the suspend shows that collecting the modes does not leave the
    // camera open.
    EXPECT_EQ(debug.back(), "suspend HX7 device");
    EXPECT_EQ(Count(tqsdk::LOG_INFO, "setting log level 10000"), 1u);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Camera serial number: 1000001"), 1u);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "isReinitializationRequired == TRUE"), 1u);
    for (const char* found : {"NON Rectified COLOR", "Rectified COLOR", "DEPTH"}) {
        const auto it = std::find_if(debug.begin(), debug.end(), [&](const std::string& m) {
            return m.find(std::string("Found ")) != std::string::npos &&
                   m.find(std::string(" ") + found + " streams.") != std::string::npos;
        });
        EXPECT_NE(it, debug.end()) << found;
    }

    // A second connection rebuilds the same list from scratch.
    wrapper.OnDeviceConnected(hardware);
    // Equality also rules out appending: a second pass added to the first would give a list twice
    // as long.
    EXPECT_EQ(wrapper.Profiles(), expected);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "isReinitializationRequired == FALSE"), 1u);
}

TEST_F(Wrapper, OpenFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        const char* cameras;
        uint32_t serial;
        // Makes the loop mark the simulated camera as streaming, which the open then reports as
        // hardware in use.
        bool busy;
    } cases[] = {
        {"no camera attached", "none\n", kFirst, false},
        {"busy in another process", "camera serial=1000001\n", kSerial, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Describe(c.cameras);
        // Depends on the rescan in Describe having attached the camera; find is dereferenced
        // without a check.
        if (c.busy) simcam::CameraRegistry::instance().find(kSerial)->setStreaming(1);
        hx7::CameraWrapper wrapper(c.serial);
        // Records of the first case are still there during the second, so the count is compared
        // with its value before the attempt: 0 to 1, then 1 to 2.
        const size_t errorsBefore =
            Count(tqsdk::LOG_ERROR, "Error while creating HXAPI - Error opening device");
        wrapper.OnDeviceConnected(nullptr);
        EXPECT_TRUE(wrapper.Profiles().empty());
        EXPECT_TRUE(wrapper.SupportedStreamTypes().empty());
        const _DeviceBaseInfo info = wrapper.GetDeviceInfo(kiv::ClientType{1});
        // Looks at every byte of the record, padding included, so a failed connection must hand
        // out an entirely zeroed structure.
        EXPECT_TRUE(std::all_of(reinterpret_cast<const char*>(&info),
                                reinterpret_cast<const char*>(&info + 1), [](char b) { return b == 0; }));
        EXPECT_EQ(Count(tqsdk::LOG_ERROR, "Error while creating HXAPI - Error opening device"),
                  errorsBefore + 1);
        if (c.busy) {
            const auto debug = Messages(tqsdk::LOG_DEBUG);
            EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) {
                return m.find("with status HX_HARDWARE_IN_USE") != std::string::npos;
            }));
            // Releases the camera, whose description stays in place after the loop, so that the
            // open at the end of the test can succeed.
            simcam::CameraRegistry::instance().find(kSerial)->setStreaming(0);
        }
        // A failed open writes no registry value; the first successful one does.
        EXPECT_EQ(Enhanced(), -1);
    }
    // The camera comes free: the same kind of wrapper now opens it.
    hx7::CameraWrapper wrapper(kSerial);
    EXPECT_EQ(wrapper.ResumeDevice(true), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(Enhanced(), 0);
}

TEST_F(Wrapper, EnhancedAvailableOncePerWrapper) {
    Describe("camera serial=1000001\n");
    hx7::CameraWrapper first(kSerial);
    // Constructing a wrapper writes nothing; the value comes with the first successful open.
    EXPECT_EQ(Enhanced(), -1);
    ASSERT_EQ(first.ResumeDevice(true), KZT_STATUS_NO_ERROR);
    // No platform camera on this module: 0, in a key that did not exist before.
    EXPECT_EQ(Enhanced(), 0);

    // A second write would store the same 0 and go unnoticed, so the value is removed first; if it
    // is still missing after the next open, nothing was written.
    DropEnhanced();
    EXPECT_EQ(first.SuspendDevice(), KZT_STATUS_NO_ERROR);
    ASSERT_EQ(first.ResumeDevice(true), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(Enhanced(), -1);  // not this wrapper's first open

    hx7::CameraWrapper second(kSerial);
    first.SuspendDevice();
    ASSERT_EQ(second.ResumeDevice(true), KZT_STATUS_NO_ERROR);
    // The value is back although the first wrapper had already written it, so the once-only rule
    // is kept per wrapper and not per process.
    EXPECT_EQ(Enhanced(), 0);
    EXPECT_EQ(Count(tqsdk::LOG_ERROR, "Error writing platform camera existance registry key"), 0u);
}

TEST_F(Wrapper, EnhancedAvailableWriteFailureIsLoggedOnly) {
    Describe("camera serial=1000001\n");
    // A store that cannot be written: the registry file's place is taken by a folder.
    fs::create_directories(dir_ / "registry-folder" / "x");
    ::setenv("HX_REGISTRY_PATH", (dir_ / "registry-folder").c_str(), 1);
    // Called directly, the write reports its failure through the return value; through an open,
    // the failure shows only in the log and the open still succeeds.
    EXPECT_FALSE(hx7::CameraWrapper::WriteEnhancedAvailable(true));
    hx7::CameraWrapper wrapper(kSerial);
    EXPECT_EQ(wrapper.ResumeDevice(true), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(Count(tqsdk::LOG_ERROR, "Error writing platform camera existance registry key"), 1u);
    wrapper.SuspendDevice();
    EXPECT_EQ(wrapper.ResumeDevice(true), KZT_STATUS_NO_ERROR);
    // The count stays at 1 after a second open: a failed write uses up the wrapper's one attempt
    // and is not retried.
    EXPECT_EQ(Count(tqsdk::LOG_ERROR, "Error writing platform camera existance registry key"), 1u);

    ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
    // The store follows the environment variable again from here on, so the same call that failed
    // above now succeeds.
    EXPECT_TRUE(hx7::CameraWrapper::WriteEnhancedAvailable(true));
    EXPECT_EQ(Enhanced(), 1);
    EXPECT_TRUE(hx7::CameraWrapper::WriteEnhancedAvailable(false));
    EXPECT_EQ(Enhanced(), 0);
}

TEST_F(Wrapper, ResumeWithoutReinitialisingOnlyLogs) {
    Describe("camera serial=1000001\n");
    hx7::CameraWrapper wrapper(kSerial);
    // The status is the same as for a real open, so only the log and the registry show that the
    // camera was not touched.
    EXPECT_EQ(wrapper.ResumeDevice(false), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "resume HX7 device"), 1u);
    EXPECT_TRUE(Messages(tqsdk::LOG_INFO).empty());  // no log set-up: nothing was opened
    EXPECT_EQ(Enhanced(), -1);
}

TEST_F(Wrapper, IdentityBeforeAnyConnection) {
    hx7::CameraWrapper wrapper(kSerial);
    for (int32_t client : {1, 2, 3}) {
        EXPECT_EQ(wrapper.Name(kiv::ClientType{client}), u"Quorin(R) Tavrix(TM) 3D Camera M710");
        EXPECT_EQ(wrapper.DeviceModel(kiv::ClientType{client}), 0x20000F);
    }
    std::string expected, actual;
    // With no camera read yet, the actual version is all zeros and cannot match. Both strings are
    // filled in even though the answer is false.
    EXPECT_FALSE(wrapper.IsMatchingFirmwareVersion(expected, actual));
    EXPECT_EQ(expected, "1.0.72.6");
    EXPECT_EQ(actual, "0.0.0.0");
    // The size is fixed and does not depend on a connected camera.
    EXPECT_EQ(wrapper.GetSerializedProjectionSize(), 2424u);
    const _DeviceBaseInfo info = wrapper.GetDeviceInfo(kiv::ClientType{2});
    EXPECT_TRUE(std::all_of(reinterpret_cast<const char*>(&info), reinterpret_cast<const char*>(&info + 1),
                            [](char b) { return b == 0; }));
    EXPECT_TRUE(wrapper.Profiles().empty());
    EXPECT_TRUE(wrapper.DriverProfiles().empty());
    EXPECT_TRUE(wrapper.ColorProfiles().empty());
    // Written as try and catch because the status and the text of the exception are checked too,
    // not just its type.
    try {
        wrapper.SupportedProperties();
        ADD_FAILURE() << "no exception";
    } catch (const kiv::UnsupportedOperationException& e) {
        EXPECT_EQ(e.Status(), KZT_STATUS_PARAM_UNSUPPORTED);
        EXPECT_NE(std::string(e.what()).find("no requirement"), std::string::npos);
    }
}

// Firmware versions and serials as the simulated cameras report them, through the device record.
TEST_F(Wrapper, DeviceInformationAndFirmwareMatch) {
    struct Case {
        // Two of the serials exceed a signed 32-bit integer. 3000000001 passed through one would
        // print as -1294967295, so the expected text pins the unsigned form.
        uint32_t serial;
        const char* firmware;
        // One case differs from the expected version only in the last number and another only in
        // the third, so a difference in either place breaks the match.
        bool matching;
        const char16_t* serialText;
    } cases[] = {
        {kSerial, "1.0.72.6", true, u"1000001"},
        {kHighSerial, "1.0.72.0", false, u"3000000001"},
        {2147483648u, "1.0.73.6", false, u"2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        Describe("camera serial=" + std::to_string(c.serial) + " firmware=" + c.firmware + "\n");
        const auto hardware = hx7::Camera().AllCamerasExist();
        ASSERT_TRUE(hardware);
        hx7::CameraWrapper wrapper(c.serial);
        wrapper.OnDeviceConnected(hardware);
        ASSERT_FALSE(wrapper.Profiles().empty());

        std::string expected, actual;
        EXPECT_EQ(wrapper.IsMatchingFirmwareVersion(expected, actual), c.matching);
        EXPECT_EQ(expected, "1.0.72.6");
        EXPECT_EQ(actual, c.firmware);

        // The location record, then every field the wrapper fills; nothing else.
        _DeviceBaseInfo want = hardware->GetDeviceBaseInfo();
        platform::copyString(want.name, 256, u"Quorin(R) Tavrix(TM) 3D Camera M710");
        platform::copyString(want.serial, 32, c.serialText);
        const std::u16string did = hx7::HX7DevString();
        ASSERT_FALSE(did.empty());
        // The field holds 256 characters and two are kept for the closing zeros, so this string
        // has to fit without being cut.
        ASSERT_LT(did.size(), 254u);
        // Copies the characters alone; the zeros behind them must already be in the record that
        // the hardware supplied.
        std::copy(did.begin(), did.end(), want.did);
        int a = 0, b = 0, cc = 0, d = 0;
        ASSERT_EQ(std::sscanf(c.firmware, "%d.%d.%d.%d", &a, &b, &cc, &d), 4);
        want.firmware[0] = a, want.firmware[1] = b, want.firmware[2] = cc, want.firmware[3] = d;
        want.deviceModel = 0x20000F;
        want.orientation = 2;
        // The bits of all four stream types: colour 1, depth 2, left 8 and right 16 add up to 27.
        want.streamTypes = 27;
        const _DeviceBaseInfo got = wrapper.GetDeviceInfo(kiv::ClientType{3});
        // A byte comparison also covers padding and the space behind each string, so stray data
        // there fails the test as surely as a wrong field.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
        EXPECT_EQ(got.panel, 4);  // the simulated camera's location reached the record
        // Each case has its own serial, so exactly one record is expected even though earlier
        // cases have left theirs.
        EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Camera serial number: " + platform::toUtf8(c.serialText)), 1u);
    }
}

TEST(DeviceString, CopiedWithinTheFieldAndTerminatedAsAList) {
    // Fills the field with '#' beforehand, so the result shows which characters were written and
    // which were left alone. The explicit length of 256 keeps embedded zeros in the returned
    // string.
    auto fieldOf = [](const std::u16string& text) {
        char16_t did[256];
        std::fill(std::begin(did), std::end(did), u'#');
        hx7::CopyDeviceString(did, text);
        return std::u16string(did, 256);
    };
    // The length is given because the text contains zeros. The 30 characters are 21 for the first
    // entry, its zero, 5 for the second, two zeros and the literal's own terminator.
    const std::u16string shortList = std::u16string(u"USB\\VID_2F5E&PID_0A80\0USB\\X\0\0", 30);
    // Two zeros are added even though the list already ends in zeros: 30 plus 2 makes 32 written,
    // and the other 224 characters stay '#'.
    std::u16string want = shortList + u'\0' + u'\0' + std::u16string(256 - 32, u'#');
    EXPECT_EQ(fieldOf(shortList), want);

    const std::u16string longList(300, u'A');
    // Cut to 254 characters, which with the two zeros fills all 256.
    EXPECT_EQ(fieldOf(longList), std::u16string(254, u'A') + u'\0' + u'\0');
    // The longest text that fits uncut: 254 characters plus the two zeros.
    EXPECT_EQ(fieldOf(std::u16string(254, u'B')), std::u16string(254, u'B') + u'\0' + u'\0');
    // Empty text still gives a terminated empty list, and the rest of the field is not cleared.
    EXPECT_EQ(fieldOf(u""), std::u16string(2, u'\0') + std::u16string(254, u'#'));
}

TEST(ProfileSetCheck, SingleProfilesAndTheCameraRules) {
    const ProfileInfo C30 = P(0x10000, 1, 640, 480, 30, 0x10000);
    const ProfileInfo C90 = P(0x10000, 1, 640, 480, 90, 0x10000);
    const ProfileInfo D30 = P(0x20000, 2, 480, 360, 30);
    const ProfileInfo D15 = P(0x20000, 2, 480, 360, 15);
    // Paired with C90 the rates are equal, yet the set is refused, so equal rates alone are not
    // enough for colour with depth.
    const ProfileInfo D90 = P(0x20000, 2, 480, 360, 90);
    const ProfileInfo L30 = P(0x10004, 8, 480, 360, 30);
    const ProfileInfo R30 = P(0x10004, 16, 480, 360, 30);
    // The same size and rate as L30, so the refusal of that pair can only come from the format.
    const ProfileInfo R30Gray16 = P(0x40000, 16, 480, 360, 30);
    const ProfileInfo C45 = P(0x10000, 1, 640, 480, 45, 0x10000);
    struct Case {
        std::vector<ProfileInfo> profiles;
        // One colour profile passes without this flag and fails with it, while colour with depth
        // at 30 passes both ways.
        bool sync;
        // By union of stream types, 3 (colour and depth) and 24 (left and right) can pass; 9, 10
        // and 25 are refused, and so is an empty set.
        bool valid;
    } cases[] = {
        {{C30}, false, true},
        {{C30}, true, false},
        {{C90}, false, true},  // a single profile meets no further rule
        {{L30}, false, true},
        {{C30, D30}, false, true},
        {{C30, D30}, true, true},
        {{D30, C30}, false, true},
        {{C45, D30}, false, false},  // colour does not pace depth
        {{C30, L30}, false, false},  // union 9
        {{D30, L30}, false, false},  // union 10
        {{L30, R30}, false, true},   // union 24, 480 wide
        {{C30, L30, R30}, false, false},
        {{L30, R30Gray16}, false, false},  // left and right in different formats
        {{D15, C30}, false, false},
        {{D90, C90}, false, false},
        {{}, false, false},
    };
    // No camera is described or connected: the check works on the profiles alone.
    hx7::CameraWrapper wrapper(kSerial);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(wrapper.IsStreamProfileSetValid(kiv::ProfileSet::Of(cases[i].profiles, cases[i].sync)),
                  cases[i].valid)
            << i;
}

TEST(CameraLog, LevelsFileNamesAndFolders) {
    // The mapping goes by exact values, not ranges: 15000 lies between two known levels and still
    // gives 0. The two lowest levels, 2500 and 5000, share 6.
    const std::pair<int32_t, int32_t> levels[] = {{2500, 6},  {5000, 6},  {10000, 5}, {20000, 4}, {30000, 3},
                                                  {40000, 2}, {50000, 1}, {15000, 0}, {0, 0},     {60000, 0}};
    for (auto [service, library] : levels) EXPECT_EQ(hx7::CameraLogLevel(service), library) << service;

    SYSTEMTIME t{};
    // The day of the week is set to show that it stays out of the file name: the third number is
    // the day, 7, not 1.
    t.wYear = 2016, t.wMonth = 3, t.wDayOfWeek = 1, t.wDay = 7, t.wHour = 9, t.wMinute = 5, t.wSecond = 12;
    t.wMilliseconds = 48;
    // Numbers are written without leading zeros, so these names do not sort by time; the clean-up
    // of old logs has to compare the numbers.
    EXPECT_EQ(hx7::CameraLogFileName(t), "2016_3_7_9_5_12_48.log");

    EXPECT_EQ(PathFolder(u"/opt/hx/bin/TavrixKIVM710"), u"/opt/hx/bin");
    EXPECT_EQ(PathFolder(u"C:\\Program Files\\Tavrix\\TavrixKIVM710.exe"), u"C:\\Program Files\\Tavrix");
    // Either separator counts and the last one decides, so the earlier backslash remains part of
    // the folder.
    EXPECT_EQ(PathFolder(u"/mixed\\sep/module.so"), u"/mixed\\sep");
    // Without a separator the folder is empty, not the file name itself.
    EXPECT_EQ(PathFolder(u"module.so"), u"");
    EXPECT_EQ(PathFolder(u""), u"");
}

TEST(CameraLog, KeepsTheNewestFilesOfTheFolder) {
    const fs::path folder = fs::temp_directory_path() / ("hx7_camera_log_test_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, which would upset the
    // exact list compared below.
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto touch = [&](const std::string& name) { std::ofstream(folder / name) << "x"; };
    // 25 old logs across a day change; the name order is not the time order (no leading zeros).
    std::vector<std::string> old;
    for (int i = 0; i < 25; ++i) {
        // The first 12 logs are day 9, hours 0 to 11, and the other 13 are day 10, hours 0 to 12.
        // Sorted as text, day 10 would come before day 9 and the wrong files would go.
        const int day = i < 12 ? 9 : 10, hour = i < 12 ? i : i - 12;
        old.push_back("2016_3_" + std::to_string(day) + "_" + std::to_string(hour) + "_0_0_5.log");
        touch(old.back());
    }
    touch(old[3] + ".1");  // a rolled-over copy goes with its log
    // This log is among those kept, so its copy stays as well and does not use up a place of its
    // own.
    touch(old[24] + ".1");
    // Near misses of the name pattern: too few numbers, something behind ".log", something in
    // front of the year. None of them may be deleted or counted.
    const std::vector<std::string> others = {"HXAPI.log", "notes.txt", "2016_3_7.log",
                                             "2016_3_7_9_5_12_48.log.bak", "x2016_3_7_9_5_12_48.log"};
    for (const auto& name : others) touch(name);
    // Its name fits the pattern and carries the oldest date, so it would be the first to go if
    // folders were treated like logs.
    fs::create_directories(folder / "2016_3_1_0_0_0_0.log");  // a folder is left alone

    // The log about to be written is not on disk yet but takes one of the 20 places. That leaves
    // 19 of the 25 old ones, and the first six, day 9 hours 0 to 5, are deleted.
    hx7::KeepNewestCameraLogs(folder.string(), "2016_3_11_0_0_0_0.log", 20);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> want(old.begin() + 6, old.end());  // the 19 newest
    want.push_back(old[24] + ".1");
    want.insert(want.end(), others.begin(), others.end());
    want.push_back("2016_3_1_0_0_0_0.log");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    // A missing folder is no error.
    hx7::KeepNewestCameraLogs((folder / "missing").string(), "2016_3_11_0_0_0_0.log", 20);
    fs::remove_all(folder);
}

TEST_F(Wrapper, LibraryLogBesideTheModule) {
    Describe("camera serial=1000001\n");
    hx7::CameraWrapper wrapper(kSerial);
    for (int32_t level : {tqsdk::LOG_DEBUG, tqsdk::LOG_INFO}) {
        // Set before the open, because the level in force at that moment is the one passed on to
        // the library's log.
        logger_.SetLevel(level);
        ASSERT_EQ(wrapper.ResumeDevice(true), KZT_STATUS_NO_ERROR);
        const auto info = Messages(tqsdk::LOG_INFO);
        EXPECT_EQ(Count(tqsdk::LOG_INFO, "setting log level " + std::to_string(level)), 1u);
        // Searches from the end: in the second round the path record of the first open is still
        // there, and the newest one is wanted.
        const auto path = std::find_if(info.rbegin(), info.rend(), [](const std::string& m) {
            return m.rfind("hxapi log path: ", 0) == 0;
        });
        ASSERT_NE(path, info.rend());
        const std::string exe = platform::toUtf8(ModuleFileName(nullptr));
        const std::string folder = exe.substr(0, exe.rfind('/')) + "/HXAPILogs/";
        const std::string file = path->substr(std::strlen("hxapi log path: "));
        ASSERT_EQ(file.rfind(folder, 0), 0u) << file;
        // Seven numbers joined by "_", then ".log".
        const std::string name = file.substr(folder.size());
        // Guards the subtraction below, which would wrap round to a huge length for a name shorter
        // than 4 characters.
        ASSERT_GT(name.size(), 4u);
        const std::string stamp = name.substr(0, name.size() - 4);
        EXPECT_EQ(name.substr(stamp.size()), ".log");
        EXPECT_EQ(std::count(stamp.begin(), stamp.end(), '_'), 6) << name;
        EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char c) {
            return c == '_' || std::isdigit(static_cast<unsigned char>(c));
        }));
        // A missing number would show as two separators in a row, or as one at the end.
        EXPECT_EQ(stamp.find("__"), std::string::npos);
        EXPECT_NE(stamp.back(), '_');
        // Closes the camera so that the next round performs an open of its own under the other
        // level.
        wrapper.SuspendDevice();
    }
}

TEST(CameraKind, IdentifiersAndFactories) {
    hx7::Camera camera;
    const GUID clsid = camera.ClassId();
    EXPECT_EQ(std::memcmp(&clsid, &CLSID_Zt3dCameraM710, sizeof clsid), 0);
    const GUID usb = camera.DeviceInterfaceClass();
    // The standard Windows interface class for USB devices.
    const GUID wantUsb = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    EXPECT_EQ(std::memcmp(&usb, &wantUsb, sizeof usb), 0);
    const uint32_t id = camera.ImplementationId();
    EXPECT_EQ(std::memcmp(&id, "HX7C", 4), 0);
    // The same four letters read as a little-endian number: 'H' 0x48 is the lowest byte and 'C'
    // 0x43 the highest.
    EXPECT_EQ(id, 0x43375848u);
    const std::u16string tag = camera.DeviceTag();
    EXPECT_EQ(tag.size(), 10u);
    EXPECT_EQ(tag, (std::u16string{u'>', u'H', u'X', u'7', u'\x01', u'>', u'M', u'7', u'1', u'0'}));
    EXPECT_TRUE(camera.SupportsPlatformCamera());
    EXPECT_THROW(camera.CreateProjection({}, 0, false, true), kiv::UnsupportedOperationException);
    EXPECT_THROW(camera.CreatePlatformCameraProjection({}, 0, false, 640, 480, true),
                 kiv::UnsupportedOperationException);
}

TEST_F(Wrapper, CameraKindMakesAWrapperOfTheFirstCameraAndItsPinManager) {
    // A serial different from the usual one, so the check on the device record shows that the
    // wrapper took the number from the attached camera.
    Describe("camera serial=1000009\n");
    hx7::Camera camera;
    std::shared_ptr<kiv::ICameraWrapper> wrapper = camera.CreateCameraWrapper();
    ASSERT_TRUE(wrapper);
    wrapper->OnDeviceConnected(camera.AllCamerasExist());
    EXPECT_FALSE(wrapper->Profiles().empty());
    const _DeviceBaseInfo info = wrapper->GetDeviceInfo(kiv::ClientType{1});
    EXPECT_EQ(std::u16string_view(info.serial), u"1000009");
    EXPECT_TRUE(camera.CreateStreamPinManager(wrapper));
}

// A capture device over a real wrapper: the first attach opens the simulated camera, the last detach
// closes it, and the device offers the profiles the camera's modes gave.
TEST_F(Wrapper, CaptureDeviceOpensOnAttachAndClosesOnDetach) {
    Describe("camera serial=1000001\n");
    auto camera = std::make_shared<hx7::Camera>();
    auto wrapper = std::make_shared<hx7::CameraWrapper>(kSerial);
    wrapper->OnDeviceConnected(camera->AllCamerasExist());
    const std::vector<ProfileInfo> profiles = wrapper->Profiles();
    ASSERT_FALSE(profiles.empty());
    kiv::CaptureDevice device(wrapper, camera);

    EXPECT_EQ(device.Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{1}), profiles);
    EXPECT_EQ(device.Name(kiv::ClientType{1}), u"Quorin(R) Tavrix(TM) 3D Camera M710");
    const _DeviceBaseInfo fromDevice = device.GetDeviceInfo(kiv::ClientType{1});
    const _DeviceBaseInfo fromWrapper = wrapper->GetDeviceInfo(kiv::ClientType{1});
    EXPECT_EQ(std::memcmp(&fromDevice, &fromWrapper, sizeof fromDevice), 0);

    // Opens and closes as the records of the wrapper's open (the library's log set-up comes only after
    // the library opened the camera) and of its suspend tell.
    auto opens = [&] { return Count(tqsdk::LOG_INFO, "setting log level 10000"); };
    auto closes = [&] { return Count(tqsdk::LOG_DEBUG, "suspend HX7 device"); };
    // Connecting has already opened and closed the camera once, so the checks below count from
    // here.
    const size_t opened = opens(), closed = closes();
    EXPECT_EQ(device.AttachClient(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(opens(), opened + 1);
    EXPECT_EQ(device.AttachClient(), KZT_STATUS_NO_ERROR);
    // The second client shares the open camera; the number of attached clients goes from 1 to 2
    // without another open.
    EXPECT_EQ(opens(), opened + 1);
    EXPECT_EQ(device.DetachClient(), KZT_STATUS_NO_ERROR);
    // One client is still attached, so the camera must stay open.
    EXPECT_EQ(closes(), closed);
    EXPECT_EQ(device.DetachClient(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(closes(), closed + 1);
    EXPECT_EQ(device.DetachClient(), KZT_STATUS_NO_ERROR);  // an extra detach closes nothing
    EXPECT_EQ(closes(), closed + 1);

    // The camera reopens for the next client, and the offers stay.
    EXPECT_EQ(device.AttachClient(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(opens(), opened + 2);
    EXPECT_EQ(device.Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{2}), profiles);
    EXPECT_EQ(device.DetachClient(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(closes(), closed + 2);

    // Busy in another process: the attach fails with the wrapper's status; the next one opens.
    simcam::CameraRegistry::instance().find(kSerial)->setStreaming(1);
    EXPECT_EQ(device.AttachClient(), KZT_STATUS_DEVICE_FAILED);
    EXPECT_EQ(opens(), opened + 2);
    simcam::CameraRegistry::instance().find(kSerial)->setStreaming(0);
    // The failed attach was not counted as a client: this one opens the camera afresh, and a
    // single detach is enough to close it.
    EXPECT_EQ(device.AttachClient(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(opens(), opened + 3);
    EXPECT_EQ(device.DetachClient(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(closes(), closed + 3);
}

// Identity and device information are read from any thread while the camera connects, opens and
// closes; opens and closes from two threads at once take turns at the library.
class WrapperConcurrency : public Wrapper {};

TEST_F(WrapperConcurrency, ReadersWhileTheCameraConnectsOpensAndCloses) {
    Describe("camera serial=1000001 firmware=1.0.72.6\n");
    logger_.SetLevel(tqsdk::LOG_INFO);
    const auto hardware = hx7::Camera().AllCamerasExist();
    hx7::CameraWrapper wrapper(kSerial);
    std::atomic<bool> done{false};
    // Use no ASSERT between starting these threads and joining them: an early return would destroy
    // running threads, which ends the process.
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const _DeviceBaseInfo info = wrapper.GetDeviceInfo(kiv::ClientType{1});
                // A reader may see the record from before the connection, all zeros, or the
                // finished one with all four stream types, but nothing in between.
                EXPECT_TRUE(info.streamTypes == 0 || info.streamTypes == 27);
                std::string expected, actual;
                wrapper.IsMatchingFirmwareVersion(expected, actual);
                EXPECT_TRUE(actual == "0.0.0.0" || actual == "1.0.72.6") << actual;
                // The full product name has 35 characters; a different length would mean that a
                // reader saw a partial string.
                EXPECT_EQ(wrapper.Name(kiv::ClientType{1}).size(), 35u);
                EXPECT_EQ(wrapper.GetSerializedProjectionSize(), 2424u);
            }
        });
    }
    wrapper.OnDeviceConnected(hardware);
    std::vector<std::thread> openers;
    for (int o = 0; o < 2; ++o) {
        // The two threads are not paired up, so one may resume a camera that the other has opened
        // or suspend one already closed. Each call must still report success.
        openers.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(wrapper.ResumeDevice(true), KZT_STATUS_NO_ERROR);
                EXPECT_EQ(wrapper.SuspendDevice(), KZT_STATUS_NO_ERROR);
            }
        });
    }
    for (auto& t : openers) t.join();
    // Connects again while the readers are still running, so they also meet a rebuild of
    // information that was already complete.
    wrapper.OnDeviceConnected(hardware);
    done = true;
    // The readers hold references to the wrapper and to the flag, so they must end before either
    // goes out of scope.
    for (auto& t : readers) t.join();
    std::string expected, actual;
    // The firmware version is still known after the camera has been closed.
    EXPECT_TRUE(wrapper.IsMatchingFirmwareVersion(expected, actual));
    EXPECT_FALSE(wrapper.Profiles().empty());
}

}  // namespace
