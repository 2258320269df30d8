// Recognising the camera among the device nodes, the presence test and the device string, over the
// device-node stand-in and simulated cameras.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "hx7/Camera.h"
#include "platform/setupapi_sim.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"

namespace {

using platform::setupapi::CameraNode;
using platform::setupapi::CameraNodeId;
using platform::setupapi::NodeProperty;

// Builds a Windows-style string list: a NUL after each text and one more to end the list.
// multi({u"a", u"b"}) gives a, NUL, b, NUL, NUL, and an empty list gives a single NUL. The NULs
// are part of the string's length, so comparisons with the result check them too.
std::u16string multi(std::initializer_list<std::u16string> texts) {
    std::u16string all;
    for (const auto& t : texts) all += t + u'\0';
    return all + u'\0';
}

// The rows pin down what counts as a match: vendor and product joined by '&', found as a
// substring, with text before or after it ignored. PID_0A81 and a backslash in place of the '&'
// are refused, and in a list the id may sit in a later entry.
TEST(IsCameraDevice, MatchesEitherUsbIdAnywhereInAnyCase) {
    struct Case {
        std::u16string ids;
        bool camera;
    } cases[] = {
        {u"USB\\VID_2F5E&PID_0A80", true},
        {u"usb\\vid_2f5e&pid_0a80&mi_00", true},
        {u"Usb\\Vid_2f5E&Pid_0a80&Rev_0001", true},
        {u"USB\\VID_0110&PID_0070&MI_02", true},
        {multi({u"USB\\VID_1209&PID_0001", u"USB\\VID_0110&PID_0070"}), true},
        {multi({u"USB\\VID_1209&PID_0001", u"usb\\vid_2f5e&pid_0a80"}), true},
        {std::u16string(1, u'\xD800') + u"USB\\VID_2F5E&PID_0A80", true},  // a stray surrogate before the id
        {u"", false},
        {u"USB\\VID_2F5E&PID_0A81", false},
        {u"USB\\VID_2F5E\\PID_0A80", false},
        {u"USB\\VID_0110&PID_0071", false},
        {multi({u"ACPI\\PNP0A08", u"*PNP0A08"}), false},
        {std::u16string(u"VID_2F5E&PID_0A8") + u'\0' + u"0", false},  // a NUL inside the id breaks it
    };
    // The UTF-8 conversion serves just the failure message. The call itself gets the UTF-16
    // string, so the stray surrogate and the embedded NULs reach it unchanged.
    hx7::Camera camera;
    for (const auto& c : cases) EXPECT_EQ(camera.IsCameraDevice(c.ids), c.camera) << platform::toUtf8(c.ids);
}

// Cameras come only from what each test attaches: the description file lists none.
class Presence : public ::testing::Test {
protected:
    // The description is written before the variable names it, so a lookup never finds the path
    // without a file. The process id in the name keeps test processes running side by side from
    // sharing one description.
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() / ("hx7_presence_test_" + std::to_string(::getpid()));
        describe("none\n");
        ::setenv("HX_SIMCAM_CONFIG", path_.c_str(), 1);
        // The registry and the node simulation outlive a single test. They are emptied here as
        // well as in TearDown, so a camera or a staged failure from elsewhere can't change a node
        // count.
        simcam::CameraRegistry::instance().clear();
        platform::setupapi::ResetSimulation();
        // DEBUG lets the location records through, which one test compares word for word.
        logger_.SetLevel(tqsdk::LOG_DEBUG);
    }
    void TearDown() override {
        simcam::CameraRegistry::instance().clear();
        platform::setupapi::ResetSimulation();
        ::unsetenv("HX_SIMCAM_CONFIG");
        std::filesystem::remove(path_);
    }
    // Replaces the whole description. Tests call it again in mid-run to make cameras appear or
    // vanish without touching the registry.
    void describe(const std::string& text) {
        // The temporary stream is destroyed at the semicolon, which flushes and closes the file.
        // The stamp below therefore comes after the last write and isn't overwritten by it.
        std::ofstream(path_, std::ios::trunc) << text;
        static int bump = 0;  // a new time stamp each time, so the host notices the change
        // The counter lives across tests, so successive stamps are now + 1 s, now + 2 s and so on.
        // Two descriptions written within one clock tick still differ.
        std::filesystem::last_write_time(path_, std::filesystem::file_time_type::clock::now() +
                                                    std::chrono::seconds(++bump));
    }
    // Static so that the captureless stage lambdas of the case table can call it. A refused attach
    // is reported as a failure but doesn't stop the test, and the returned camera lets a case
    // unplug it.
    static std::shared_ptr<simcam::Camera> attach(uint32_t serial) {
        simcam::CameraConfig config;
        config.serial = serial;
        auto camera = simcam::Camera::create(config);
        EXPECT_TRUE(simcam::CameraRegistry::instance().attach(camera));
        return camera;
    }
    // Takes the records of exactly this level, not of the more severe ones too, in the order they
    // were logged.
    std::vector<std::string> messages(int32_t level) {
        std::vector<std::string> out;
        for (const auto& r : logger_.Records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }

    hx7::Camera camera_;
    kivtest::RecordingLogger logger_;
    std::filesystem::path path_;
};

// Builds a location buffer with the fields the wrapper reads. `size` must be at least 20, as bytes
// up to 19 are written; further bytes stay zero. From the expected results, the rotation field is
// halved and multiplied by 90: 7 gives 3 and 270 degrees, 4 and 5 both give 180.
std::vector<uint8_t> Pld(int panel, int rotationField, uint16_t x, uint16_t y, size_t size = 20) {
    std::vector<uint8_t> pld(size, 0);
    pld[0] = 2;
    pld[8] = uint8_t(panel << 3);
    pld[14] = uint8_t(rotationField << 3);
    // Y comes before X in the buffer, the reverse of the parameter order, and both are low byte
    // first: x = 1380 puts 100 in byte 18 and 5 in byte 19.
    pld[16] = uint8_t(y);
    pld[17] = uint8_t(y >> 8);
    pld[18] = uint8_t(x);
    pld[19] = uint8_t(x >> 8);
    return pld;
}

// One row of the presence table. `stage` runs on an emptied simulation, so a row states its whole
// set-up and doesn't depend on the rows before it.
struct PresenceCase {
    const char* name;
    std::function<void()> stage;
    bool present;
    // Compared only for rows with `present` true; the zeros of absent rows are fillers. In a
    // present row, zeros mean that no usable location was read.
    int32_t panel, rotation, offsetX, offsetY;
    size_t errors;  // ERROR records
};

// An attached camera has four nodes: the composite one and three interfaces. The rows put the
// threshold at three usable nodes: one lost node still passes with 4 - 1 = 3, two lost nodes fail
// with 2. The location is separate, as it comes from the first interface alone and its absence
// doesn't make the camera absent.
TEST_F(Presence, CountsEnabledCameraNodesWhoseStatusReads) {
    using namespace platform::setupapi;
    const PresenceCase cases[] = {
        {"no camera", [] {}, false, 0, 0, 0, 0, 0},
        {"one camera", [] { attach(1); }, true, 4, 0, 1380, 72, 0},
        {"one node disabled", [] { attach(1); SetNodeProblem(CameraNodeId(1, CameraNode::Interface4), CM_PROB_DISABLED); },
         true, 4, 0, 1380, 72, 0},
        {"two nodes disabled",
         [] {
             attach(1);
             // Leaves the composite node and the first interface, so the count is 2. A disabled
             // node is passed over silently, hence no error records.
             SetNodeProblem(CameraNodeId(1, CameraNode::Interface2), CM_PROB_DISABLED);
             SetNodeProblem(CameraNodeId(1, CameraNode::Interface4), CM_PROB_DISABLED);
         },
         false, 0, 0, 0, 0, 0},
        {"another problem still counts",
         [] {
             attach(1);
             // Only the disabled problem takes a node out of the count. With problem 28 this one
             // still counts, and the total is 4 - 1 = 3.
             SetNodeProblem(CameraNodeId(1, CameraNode::Interface2), 28);
             SetNodeProblem(CameraNodeId(1, CameraNode::Interface4), CM_PROB_DISABLED);
         },
         true, 4, 0, 1380, 72, 0},
        {"first interface disabled: no location",
         [] { attach(1); SetNodeProblem(CameraNodeId(1, CameraNode::Interface0), CM_PROB_DISABLED); }, true, 0, 0, 0, 0, 0},
        {"status failure on one node", [] { attach(1); FailNodeStatus(CameraNodeId(1, CameraNode::Interface2), CR_FAILURE); },
         true, 4, 0, 1380, 72, 1},
        {"status failures on two nodes",
         [] {
             attach(1);
             // Whatever the code returned, a failed status read drops the node and logs one error:
             // 4 - 2 = 2 nodes and two records.
             FailNodeStatus(CameraNodeId(1, CameraNode::Composite), CR_FAILURE);
             FailNodeStatus(CameraNodeId(1, CameraNode::Interface4), CR_NO_SUCH_DEVNODE);
         },
         false, 0, 0, 0, 0, 2},
        {"location of the first interface", [] { attach(1); SetLocation(1, Pld(2, 7, 10, 20)); }, true, 2, 270, 10, 20, 0},
        {"longer location: its first 20 bytes", [] { attach(1); SetLocation(1, Pld(3, 4, 5, 6, 32)); }, true, 3, 180, 5, 6, 0},
        {"no location on the first interface",
         [] { attach(1); DropProperty(CameraNodeId(1, CameraNode::Interface0), NodeProperty::Location); }, true, 0, 0, 0, 0, 0},
        {"short location on the first interface",
         [] { attach(1); CutProperty(CameraNodeId(1, CameraNode::Interface0), NodeProperty::Location, 19); }, true, 0, 0, 0,
         0, 0},
        {"empty location on the first interface",
         [] { attach(1); CutProperty(CameraNodeId(1, CameraNode::Interface0), NodeProperty::Location, 0); }, true, 0, 0, 0, 0,
         0},
        {"first interface's ids cut, odd size, no terminators",
         [] { attach(1); CutProperty(CameraNodeId(1, CameraNode::Interface0), NodeProperty::HardwareId, 2 * 36 + 1); }, true,
         4, 0, 1380, 72, 0},
        {"camera ids cut away on two nodes",
         [] {
             attach(1);
             // 21 bytes hold ten whole UTF-16 characters, "USB\VID_2F", too few to contain the id.
             // The row above keeps 36 characters and still matches, so what matters is whether the
             // id survives the cut, not that a cut took place.
             CutProperty(CameraNodeId(1, CameraNode::Composite), NodeProperty::HardwareId, 21);
             DropProperty(CameraNodeId(1, CameraNode::Interface2), NodeProperty::HardwareId);
         },
         false, 0, 0, 0, 0, 0},
        {"no friendly names", [] {
             // Recognition goes by hardware ids, so a camera whose nodes have no names is still
             // found, with its location.
             attach(1);
             for (auto node : {CameraNode::Composite, CameraNode::Interface0, CameraNode::Interface2, CameraNode::Interface4})
                 DropProperty(CameraNodeId(1, node), NodeProperty::FriendlyName);
         },
         true, 4, 0, 1380, 72, 0},
        {"two cameras: the later first interface wins", [] { attach(1); attach(2); SetLocation(2, Pld(1, 2, 7, 8)); }, true,
         1, 90, 7, 8, 0},
        {"two cameras, two nodes each: the count covers both",
         [] {
             attach(1);
             attach(2);
             // Each camera keeps two nodes, which would be too few alone, but the count runs over
             // the whole device list: 2 + 2 = 4 passes.
             for (uint32_t serial : {1u, 2u}) {
                 SetNodeProblem(CameraNodeId(serial, CameraNode::Interface2), CM_PROB_DISABLED);
                 SetNodeProblem(CameraNodeId(serial, CameraNode::Interface4), CM_PROB_DISABLED);
             }
         },
         true, 4, 0, 1380, 72, 0},
        // Members 0 and 1 are system nodes, 2 to 5 the camera's.
        {"enumeration fails after the composite node", [] { attach(1); FailEnumerationAt(3, ERROR_GEN_FAILURE); }, false, 0,
         0, 0, 0, 1},
        {"enumeration fails after the camera's nodes", [] { attach(1); FailEnumerationAt(6, ERROR_INVALID_DATA); }, true, 4,
         0, 1380, 72, 1},
        {"the list ends early", [] { attach(1); FailEnumerationAt(4, ERROR_NO_MORE_ITEMS); }, false, 0, 0, 0, 0, 0},
        {"the camera is unplugged", [] { attach(1)->unplug(); }, false, 0, 0, 0, 0, 0},
        {"the camera is detached", [] { attach(1); simcam::CameraRegistry::instance().detach(1); }, false, 0, 0, 0, 0, 0},
    };
    // One camera object and one logger serve the whole table, so a result carried over from an
    // earlier call would show up in a later row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simcam::CameraRegistry::instance().clear();
        platform::setupapi::ResetSimulation();
        c.stage();
        // Taken after staging, so the difference below holds just the errors logged by the
        // presence test itself.
        size_t errorsBefore = messages(tqsdk::LOG_ERROR).size();
        std::shared_ptr<kiv::IHardwareWrapper> hardware = camera_.AllCamerasExist();
        EXPECT_EQ(messages(tqsdk::LOG_ERROR).size() - errorsBefore, c.errors);
        // Fatal on a mismatch, because the lines below use the pointer; the remaining rows are
        // then not run.
        ASSERT_EQ(hardware != nullptr, c.present);
        if (!hardware) continue;
        _DeviceBaseInfo info = hardware->GetDeviceBaseInfo();
        EXPECT_EQ(info.panel, c.panel);
        EXPECT_EQ(info.rotation, c.rotation);
        EXPECT_EQ(info.offsetX, c.offsetX);
        EXPECT_EQ(info.offsetY, c.offsetY);
    }
}

TEST_F(Presence, RecordsTheCameraNodesAndItsLocation) {
    attach(1);
    // Rotation field 5 is chosen so that the two records below differ: 5 / 2 = 2 is what one
    // prints, and 2 * 90 = 180 the other.
    platform::setupapi::SetLocation(1, Pld(4, 5, 1380, 72));
    // Two failures are staged that don't hide the camera: three nodes remain counted, and the walk
    // breaks at member 6, behind the camera's last node at member 5.
    platform::setupapi::FailNodeStatus(CameraNodeId(1, CameraNode::Interface4), CR_FAILURE);
    platform::setupapi::FailEnumerationAt(6, ERROR_GEN_FAILURE);
    logger_.SetLevel(tqsdk::LOG_VERBOSE);
    ASSERT_NE(camera_.AllCamerasExist("ignored"), nullptr);

    // Keeps the node records and leaves out other verbose output. The RGB interface is expected in
    // the list although its status read fails, so a node is recorded whether or not it ends up
    // counted.
    std::vector<std::string> verbose;
    for (const auto& m : messages(tqsdk::LOG_VERBOSE))
        if (m.find(": USB\\") != std::string::npos) verbose.push_back(m);
    EXPECT_EQ(verbose, (std::vector<std::string>{
                           "USB Composite Device: USB\\VID_2F5E&PID_0A80&REV_0001",
                           "Quorin(R) Tavrix(TM) 3D Camera (M710) Left-Right: USB\\VID_2F5E&PID_0A80&REV_0001&MI_00",
                           "Quorin(R) Tavrix(TM) 3D Camera (M710) Depth: USB\\VID_2F5E&PID_0A80&REV_0001&MI_02",
                           "Quorin(R) Tavrix(TM) 3D Camera (M710) RGB: USB\\VID_2F5E&PID_0A80&REV_0001&MI_04"}));
    // The presence test's record halves the rotation field; the wrapper's gives degrees.
    EXPECT_EQ(messages(tqsdk::LOG_DEBUG),
              (std::vector<std::string>{"IHardwareWrapper:: ACPI reports location (1380,72) rotated by 2 degrees",
                                        "ACPI reports location (1380,72) rotated by 180 degrees"}));
    auto errors = messages(tqsdk::LOG_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Failed to get device node status");
    // rfind with position 0 tests for a prefix. The rest of the message is left open; 0x1f is 31,
    // the ERROR_GEN_FAILURE staged above.
    EXPECT_EQ(errors[1].rfind("SetupDiEnumDeviceInfo: (error 0x1f)", 0), 0u) << errors[1];
    // Each call opens and leaves one trace scope.
    auto scopes = logger_.Records();
    EXPECT_EQ(std::count_if(scopes.begin(), scopes.end(),
                            [](const kivtest::Record& r) {
                                return r.message ==
                                       "virtual std::shared_ptr<kiv::IHardwareWrapper> hx7::Camera::AllCamerasExist()";
                            }),
              2);
}

// Nothing is attached by hand here. The presence test itself has to notice the changed file, both
// when a camera is added and when it is taken away.
TEST_F(Presence, FollowsTheDescriptionFile) {
    describe("camera serial=41\n");
    EXPECT_NE(camera_.AllCamerasExist(), nullptr);
    describe("none\n");
    EXPECT_EQ(camera_.AllCamerasExist(), nullptr);
}

TEST_F(Presence, DeviceStringIsTheFirstCameraNodesHardwareIds) {
    // Without a camera the answer is an empty string, not an empty list with its NUL. It also logs
    // nothing, which the error count at the end of this test relies on.
    EXPECT_EQ(hx7::HX7DevString(), u"");
    attach(1);
    attach(2);
    EXPECT_EQ(hx7::HX7DevString(), multi({u"USB\\VID_2F5E&PID_0A80&REV_0001", u"USB\\VID_2F5E&PID_0A80"}));

    // Cut to 30 characters and a half: whole characters, then the list's two terminators.
    platform::setupapi::CutProperty(CameraNodeId(1, CameraNode::Composite), NodeProperty::HardwareId, 61);
    // The 30 characters kept are exactly the first id, through REV_0001, so the result equals a
    // list with one entry.
    EXPECT_EQ(hx7::HX7DevString(), multi({u"USB\\VID_2F5E&PID_0A80&REV_0001"}));
    // Without its ids the composite node is skipped for the first interface's.
    platform::setupapi::DropProperty(CameraNodeId(1, CameraNode::Composite), NodeProperty::HardwareId);
    EXPECT_EQ(hx7::HX7DevString(),
              multi({u"USB\\VID_2F5E&PID_0A80&REV_0001&MI_00", u"USB\\VID_2F5E&PID_0A80&MI_00"}));

    // A failed walk before any camera node answers empty and says why.
    platform::setupapi::FailEnumerationAt(1, ERROR_GEN_FAILURE);
    // Members 0 and 1 are system nodes, so a failure at 1 ends the walk before the camera is
    // reached.
    EXPECT_EQ(hx7::HX7DevString(), u"");
    auto errors = messages(tqsdk::LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("SetupDiEnumDeviceInfo: ", 0), 0u) << errors[0];
}

// Checks from several threads while a second camera comes and goes and its nodes change.
using PresenceConcurrency = Presence;

// Camera 1 stays attached throughout, so a checker must find it and get its string on each of its
// 40 rounds, whatever happens to camera 2 meanwhile.
TEST_F(PresenceConcurrency, ChecksFromSeveralThreadsWhileCamerasComeAndGo) {
    attach(1);
    const std::u16string first = multi({u"USB\\VID_2F5E&PID_0A80&REV_0001", u"USB\\VID_2F5E&PID_0A80"});
    std::vector<std::thread> checkers;
    // Sized before the threads start and never resized. Each thread writes its own element, so the
    // counters need no lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        checkers.emplace_back([&, t] {
            hx7::Camera camera;
            for (int i = 0; i < 40; ++i) {
                if (!camera.AllCamerasExist()) ++failures[t];
                if (hx7::HX7DevString() != first) ++failures[t];
            }
        });
    for (int i = 0; i < 40; ++i) {
        attach(2);
        // Odd rounds disable the second camera's first interface and even rounds clear the
        // problem, so checkers meet its nodes in both states.
        platform::setupapi::SetNodeProblem(CameraNodeId(2, CameraNode::Interface0), i % 2 ? CM_PROB_DISABLED : 0);
        platform::setupapi::SetLocation(2, Pld(i % 8, i % 10, uint16_t(i), uint16_t(i)));
        simcam::CameraRegistry::instance().detach(2);
    }
    // The threads hold references to `first` and `failures`, so they must end before the counters
    // are read and the locals go away.
    for (auto& t : checkers) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
