// The capture device over a recording camera wrapper and pin manager: which wrapper and pin calls
// each device call causes, the attach count, the traces, and what passes when the camera throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "RecordingLogger.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Exceptions.h"
#include "zpk/zpk.h"

namespace {

using Calls = std::vector<std::string>;
using kivtest::RecordedDevice;

// Counts records whose message matches exactly and that carry the given source line. The line
// tells the two traces of one call apart, since entry and exit log the same text: the tests below
// use 39 for the entry and 42 for the exit.
int CountRecords(kivtest::RecordingLogger& logger, const std::string& message, int line) {
    const auto records = logger.Records();
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const kivtest::Record& r) {
        return r.message == message && r.line == line;
    }));
}

// ---- Attach, detach, pause and resume ------------------------------------------------------------

enum class Op { Attach, Detach, Pause, Resume, Resumed };

// One device call with its expected outcome. An empty list of calls is an expectation too: the
// step must reach neither the wrapper nor the pins. For Pause, Resume and Resumed the result is a
// filler and is not compared.
struct Step {
    Op op;
    kztStatus result;  // of Attach and Detach
    Calls calls;       // what the step made the wrapper and the pins do
};

// One scenario on a fresh device. The resume statuses are used up in order, one for each
// ResumeDevice call, so {-202, 0} makes the first open fail and the second succeed; rows that
// leave the list empty expect each open to answer 0.
struct Sequence {
    const char* name;
    std::deque<kztStatus> resumeStatuses;
    kztStatus suspendStatus;
    std::vector<Step> steps;
};

// The argument of ResumeDevice tells whether clients are attached. In the failed-open row the
// attach answers -202 and is not counted, so the detach after it answers 0 without SuspendDevice
// and the next attach opens again. In the last row Pause drops the -202 of SuspendDevice and
// Resume drops the -201 of ResumeDevice. The count stays at 1 throughout, so the next attach makes
// it 2 without a call, the first detach only lowers it, and the second closes and answers -202.
const Sequence kSequences[] = {
    {"TwoAttachesOpenOnceTheSecondDetachCloses", {}, 0,
     {{Op::Attach, 0, {"ResumeDevice(1)"}},
      {Op::Attach, 0, {}},
      {Op::Detach, 0, {}},
      {Op::Detach, 0, {"SuspendDevice"}},
      {Op::Attach, 0, {"ResumeDevice(1)"}}}},
    {"AFailedOpenIsForgottenAndTheNextAttachRetries", {-202, 0}, 0,
     {{Op::Attach, -202, {"ResumeDevice(1)"}},
      {Op::Detach, 0, {}},
      {Op::Attach, 0, {"ResumeDevice(1)"}},
      {Op::Attach, 0, {}}}},
    {"DetachesWithoutAttachAnswerZeroAndCloseNothing", {}, 0,
     {{Op::Detach, 0, {}},
      {Op::Detach, 0, {}},
      {Op::Attach, 0, {"ResumeDevice(1)"}},
      {Op::Detach, 0, {"SuspendDevice"}},
      {Op::Detach, 0, {}}}},
    {"TheCloseStatusOfTheLastDetachIsAnswered", {}, -201,
     {{Op::Attach, 0, {"ResumeDevice(1)"}}, {Op::Detach, -201, {"SuspendDevice"}}, {Op::Detach, 0, {}}}},
    {"PauseClosesAndResumeReopensForAttachedClients", {}, 0,
     {{Op::Attach, 0, {"ResumeDevice(1)"}},
      {Op::Pause, 0, {"PrepareSuspend", "pins.Pause", "SuspendDevice"}},
      {Op::Resume, 0, {"ResumeDevice(1)", "RestoreProperties(1)", "pins.Resume"}},
      {Op::Resumed, 0, {"pins.Resumed"}}}},
    {"ResumeWithoutClientsDoesNotOpen", {}, 0,
     {{Op::Pause, 0, {"PrepareSuspend", "pins.Pause", "SuspendDevice"}},
      {Op::Resume, 0, {"ResumeDevice(0)", "RestoreProperties(0)", "pins.Resume"}}}},
    {"PauseAndResumeIgnoreTheCameraStatusesAndKeepTheCount", {0, -201}, -202,
     {{Op::Attach, 0, {"ResumeDevice(1)"}},
      {Op::Pause, 0, {"PrepareSuspend", "pins.Pause", "SuspendDevice"}},
      {Op::Resume, 0, {"ResumeDevice(1)", "RestoreProperties(1)", "pins.Resume"}},
      {Op::Attach, 0, {}},
      {Op::Detach, 0, {}},
      {Op::Detach, -202, {"SuspendDevice"}}}},
};

// GoogleTest finds this overload through the argument's namespace and prints a failing parameter
// by name instead of as raw bytes, so it has to stay in the same namespace as Sequence.
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class Sequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(Sequences, CauseTheseCalls) {
    const Sequence& sequence = GetParam();
    RecordedDevice d;
    // The statuses must be in place before the first step, because an attach asks for one at once.
    d.wrapper->resumeStatuses = sequence.resumeStatuses;
    d.wrapper->suspendStatus = sequence.suspendStatus;
    // Take returns the recorded calls and empties the log, so step 0 is compared with its own
    // calls only, whatever the setup recorded.
    d.log->Take();
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
        const Step& step = sequence.steps[i];
        // The rows share this one loop, so the step number is what locates a failure within a row.
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.op) {
            case Op::Attach: EXPECT_EQ(d.device->AttachClient(), step.result); break;
            case Op::Detach: EXPECT_EQ(d.device->DetachClient(), step.result); break;
            case Op::Pause: d.device->PauseStreams(); break;
            case Op::Resume: d.device->ResumeStreams(); break;
            case Op::Resumed: d.device->Resumed(); break;
        }
        // Compares whole lists, so a missing call, an extra one or a changed order fails here.
        EXPECT_EQ(d.log->Take(), step.calls);
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(CaptureDevice, Sequences, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureDevice, AThrowingOpenLeavesTheDeviceDetachedAndPasses) {
    RecordedDevice d;
    // From here each call that reaches the wrapper throws, so the attach fails by exception
    // instead of by status.
    d.log->ThrowAll(true);
    EXPECT_THROW(d.device->AttachClient(), kiv::DeviceFailedException);
    d.log->ThrowAll(false);
    // Drops whatever the failed attempt recorded, so that the next comparison sees only the retry.
    d.log->Take();
    // The count was undone and the mutex released: the next attach opens again.
    EXPECT_EQ(d.device->AttachClient(), 0);
    EXPECT_EQ(d.log->Take(), Calls{"ResumeDevice(1)"});
    // One detach is enough to close. Had the failed attach stayed in the count, this would lower
    // it from 2 to 1 and SuspendDevice would be missing.
    EXPECT_EQ(d.device->DetachClient(), 0);
    EXPECT_EQ(d.log->Take(), Calls{"SuspendDevice"});
}

TEST(CaptureDevice, PauseDoesNotWaitForTheDeviceMutex) {
    RecordedDevice d;
    // Makes ResumeDevice block inside the wrapper, which keeps the attach inside its critical
    // section for as long as the test needs.
    d.wrapper->HoldResume();
    // The async policy forces a separate thread. A deferred call would run only at get(), and the
    // wait for the resume to be entered would not be met.
    auto attach = std::async(std::launch::async, [&] { return d.device->AttachClient(); });
    ASSERT_TRUE(d.wrapper->AwaitResumeEntered(1));  // the attach holds the device mutex now
    d.device->PauseStreams();                          // would never return if it took the mutex
    d.wrapper->ReleaseResume();
    EXPECT_EQ(attach.get(), 0);
    // ResumeDevice was entered first but is expected last, because the held call is recorded only
    // once it has been released. The three pause calls before it show that the pause finished
    // while the attach was still held.
    EXPECT_EQ(d.log->Take(), (Calls{"PrepareSuspend", "pins.Pause", "SuspendDevice", "ResumeDevice(1)"}));
}

TEST(CaptureDevice, ConcurrentAttachesOpenOnceAndTheLastDetachCloses) {
    RecordedDevice d;
    d.log->Take();
    constexpr int kThreads = 8;
    std::vector<std::future<kztStatus>> calls;
    for (int i = 0; i < kThreads; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return d.device->AttachClient(); }));
    // Collects all attaches before the first detach starts, so the count climbs to 8 before it
    // falls. If the two groups overlapped, the count could touch 0 in between and add another pair
    // of SuspendDevice and ResumeDevice.
    for (auto& c : calls) EXPECT_EQ(c.get(), 0);
    calls.clear();
    for (int i = 0; i < kThreads; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return d.device->DetachClient(); }));
    for (auto& c : calls) EXPECT_EQ(c.get(), 0);
    // Sixteen calls leave only two traces on the camera: the change from 0 to 1 client opens it
    // and the change from 1 to 0 closes it.
    EXPECT_EQ(d.log->Take(), (Calls{"ResumeDevice(1)", "SuspendDevice"}));
}

// ---- Forwarding and traces -----------------------------------------------------------------------

struct Forward {
    const char* trace;  // nullptr: the operation is not traced
    std::function<void(kiv::CaptureDevice&)> call;
    Calls calls;
    std::function<void(kiv::CaptureDevice&)> prepare = {};  // runs first, its calls not counted
};

// The table is built once and shared by the two tests below. A trace text is compared character by
// character, spacing included, so a changed signature needs its row changed as well. In the
// expected calls booleans appear as 1 or 0 and enumerators as numbers. The expectations inside the
// call functions matter only to the forwarding test; in the throwing test the exception leaves
// before a value can be compared.
const std::vector<Forward>& Forwards() {
    static const std::vector<Forward> table = {
        {nullptr,
         [](kiv::CaptureDevice& d) {
             _ZtPlatformCameraInfo info{};
             EXPECT_EQ(d.QueryPlatformCameraInfo(&info), 7);
         },
         {"QueryPlatformCameraInfo"}},
        {nullptr, [](kiv::CaptureDevice& d) { EXPECT_EQ(d.SetPlatformCameraResolution(true, {640, 480}), 8); },
         {"SetPlatformCameraResolution(1,640x480)"}},
        {"std::vector<unsigned char, std::allocator<unsigned char>> "
         "kiv::CaptureDevice::GetPlatformCameraSerializedProjectionData(int, int, bool)",
         [](kiv::CaptureDevice& d) {
             EXPECT_EQ(d.GetPlatformCameraSerializedProjectionData(320, 240, false), std::vector<unsigned char>{9});
         },
         {"GetPlatformCameraSerializedProjectionData(320,240,0)"}},
        {"std::basic_string<__wchar_t, std::char_traits<__wchar_t>, std::allocator<__wchar_t>> "
         "kiv::CaptureDevice::Name(kiv::ClientType) const",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.Name(kiv::ClientType{2}), u"camera"); }, {"Name(2)"}},
        {"std::vector<kiv::ProfileInfo, std::allocator<kiv::ProfileInfo>> kiv::CaptureDevice::Profiles(bool, "
         "kiv::ClientPriorityType, kiv::ClientType)",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.Profiles(true, kiv::ClientPriorityType{2}, kiv::ClientType{3}).size(), 1u); },
         {"pins.Profiles(1,2,3)"}},
        {"std::shared_ptr<kiv::ActiveStreamClientBase> kiv::CaptureDevice::AddClient(const kiv::StreamStartParameters &)",
         [](kiv::CaptureDevice& d) {
             kiv::StreamStartParameters request;
             // The id is what identifies this request in the recorded call, so a value unlike the
             // other arguments makes a mix-up visible.
             request.clientId = 77;
             d.AddClient(request);
         },
         {"pins.AddClient(77)"}},
        {"bool kiv::CaptureDevice::IsStreamProfileSetValid(const kiv::ProfileSet &)",
         [](kiv::CaptureDevice& d) {
             // The recorded call shows the number of profiles in the set, hence two default
             // profiles and an expected 2.
             EXPECT_TRUE(d.IsStreamProfileSetValid(kiv::ProfileSet::Of({kiv::ProfileInfo{}, kiv::ProfileInfo{}}, false)));
         },
         {"pins.IsStreamProfileSetValid(2)"}},
        {"std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> "
         "kiv::CaptureDevice::SubscribeClientStreamingUpdate(std::function<void "
         "(kiv::ClientsNotification::DeviceStreamingInfo)>)",
         [](kiv::CaptureDevice& d) { d.SubscribeClientStreamingUpdate([](kiv::ClientsNotification::DeviceStreamingInfo) {}); },
         {"pins.SubscribeClientStreamingUpdate(f)"}},
        {"kiv::ClientsNotification::DeviceStreamingInfo kiv::CaptureDevice::QueryDeviceStreamingInfo()",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.QueryDeviceStreamingInfo().deviceModel, 42); },
         {"pins.QueryDeviceStreamingInfo"}},
        {"_DeviceBaseInfo kiv::CaptureDevice::GetDeviceInfo(kiv::ClientType) const",
         [](kiv::CaptureDevice& d) { d.GetDeviceInfo(kiv::ClientType{3}); }, {"GetDeviceInfo(3)", "Name(3)"}},
        {"void kiv::CaptureDevice::SetPowerState(unsigned __int64, KZTCapture::StreamType, KZTPowerState::State)",
         [](kiv::CaptureDevice& d) { d.SetPowerState(11, KZTCapture::STREAM_TYPE_DEPTH, 1); },
         {"pins.SetPowerState(11,2,1)"}},
        {"KZTPowerState::State kiv::CaptureDevice::QueryPowerState(KZTCapture::StreamType)",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.QueryPowerState(KZTCapture::STREAM_TYPE_COLOR), 5u); },
         {"pins.QueryPowerState(1)"}},
        {"kztStatus kiv::CaptureDevice::AttachClient()", [](kiv::CaptureDevice& d) { d.AttachClient(); },
         {"ResumeDevice(1)"}},
        {"kztStatus kiv::CaptureDevice::DetachClient()", [](kiv::CaptureDevice& d) { d.DetachClient(); },
         {"SuspendDevice"}, [](kiv::CaptureDevice& d) { d.AttachClient(); }},
        {"KZTCapture::DeviceModel kiv::CaptureDevice::DeviceModel(kiv::ClientType) const",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.DeviceModel(kiv::ClientType{1}), KZTCapture::DEVICE_MODEL_M710); },
         {"DeviceModel(1)"}},
        {"KZTCapture::Device::PropertyInfo kiv::CaptureDevice::QueryPropertyInfo(unsigned int)",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.QueryPropertyInfo(3).max, 10.0f); }, {"QueryPropertyInfo(3)"}},
        {"float kiv::CaptureDevice::QueryProperty(unsigned int)",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.QueryProperty(4), 2.5f); }, {"QueryProperty(4)"}},
        {"std::pair<bool, float> kiv::CaptureDevice::QueryPropertyAuto(unsigned int)",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.QueryPropertyAuto(5), std::make_pair(true, 3.5f)); },
         {"QueryPropertyAuto(5)"}},
        {"void kiv::CaptureDevice::SetPropertyAuto(unsigned int, int, float)",
         [](kiv::CaptureDevice& d) { d.SetPropertyAuto(6, 1, 0.5f); }, {"SetPropertyAuto(6,1,0.5)"}},
        {"void kiv::CaptureDevice::SetProperty(unsigned int, float)",
         [](kiv::CaptureDevice& d) { d.SetProperty(0x20001, 1.25f); }, {"SetProperty(131073,1.25)"}},
        {"unsigned int kiv::CaptureDevice::GetSerializedProjectionSize()",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.GetSerializedProjectionSize(), 1234u); },
         {"GetSerializedProjectionSize"}},
        {"std::vector<unsigned char, std::allocator<unsigned char>> kiv::CaptureDevice::GetSerializedProjectionData()",
         [](kiv::CaptureDevice& d) { EXPECT_EQ(d.GetSerializedProjectionData(), (std::vector<unsigned char>{1, 2, 3})); },
         {"GetSerializedProjectionData"}},
        {"void kiv::CaptureDevice::PauseStreams()", [](kiv::CaptureDevice& d) { d.PauseStreams(); },
         {"PrepareSuspend", "pins.Pause", "SuspendDevice"}},
        {"void kiv::CaptureDevice::ResumeStreams()", [](kiv::CaptureDevice& d) { d.ResumeStreams(); },
         {"ResumeDevice(0)", "RestoreProperties(0)", "pins.Resume"}},
        {"void kiv::CaptureDevice::Resumed()", [](kiv::CaptureDevice& d) { d.Resumed(); }, {"pins.Resumed"}},
    };
    return table;
}

TEST(CaptureDevice, ForwardsEachCallAndTracesItsEntryAndExit) {
    for (const Forward& row : Forwards()) {
        SCOPED_TRACE(row.calls.front());
        // Declared before the device and so destroyed after it, which lets the device's destructor
        // still log to this logger. A fresh pair for each row also starts the trace counts at
        // zero.
        kivtest::RecordingLogger logger;
        RecordedDevice d;
        // The DetachClient row attaches here, because a detach with no client attached would reach
        // nothing and leave nothing to compare.
        if (row.prepare) row.prepare(*d.device);
        d.log->Take();
        row.call(*d.device);
        EXPECT_EQ(d.log->Take(), row.calls);
        if (row.trace) {
            // Only the row's own text is counted, so the traces of the constructor, of the prepare
            // step and of nested calls such as Name inside GetDeviceInfo do not disturb the count.
            EXPECT_EQ(CountRecords(logger, row.trace, 39), 1);
            EXPECT_EQ(CountRecords(logger, row.trace, 42), 1);
        } else {
            // Both untraced operations have PlatformCamera in their names and the constructor's
            // trace does not, so finding that text would mean one of them was traced after all.
            for (const kivtest::Record& r : logger.Records())
                EXPECT_EQ(r.message.find("PlatformCamera"), std::string::npos) << r.message;
        }
    }
}

TEST(CaptureDevice, WhatTheCameraThrowsPassesAfterTheExitTraceAndReleasesTheMutex) {
    for (const Forward& row : Forwards()) {
        SCOPED_TRACE(row.calls.front());
        kivtest::RecordingLogger logger;
        RecordedDevice d;
        // Must come before ThrowAll, or the preparing attach would itself throw.
        if (row.prepare) row.prepare(*d.device);
        d.log->ThrowAll(true);
        EXPECT_THROW(row.call(*d.device), kiv::DeviceFailedException);
        if (row.trace) {
            // The exit line has to appear although the call ends by exception, so the trace must
            // be written during unwinding and not only on a normal return.
            EXPECT_EQ(CountRecords(logger, row.trace, 42), 1);
        }
        // The device still works and nothing is left locked.
        d.log->ThrowAll(false);
        d.log->Take();
        // Expecting ResumeDevice here also proves the count is 0 after each row. A throwing attach
        // was undone, and a throwing detach has still taken its client out of the count.
        EXPECT_EQ(d.device->AttachClient(), 0);
        EXPECT_EQ(d.device->DetachClient(), 0);
        // No client is attached any more, so the device is resumed with 0.
        d.device->ResumeStreams();
        EXPECT_EQ(d.log->Take(), (Calls{"ResumeDevice(1)", "SuspendDevice", "ResumeDevice(0)", "RestoreProperties(0)",
                                        "pins.Resume"}));
    }
}

TEST(CaptureDevice, ConstructionAndDestructionAreTracedAndZpkInitWarnsOncePerDevice) {
    const int32_t status = zpkInit();  // the same answer each time in one process
    // Built from the status obtained here, so the test holds whether or not the library can be
    // initialised on the machine running it.
    const std::string warning = "zpkInit failed: " + std::to_string(status);
    const char* ctor =
        "kiv::CaptureDevice::CaptureDevice(const std::shared_ptr<kiv::ICameraWrapper> &, const "
        "std::shared_ptr<kiv::ICamera> &)";
    kivtest::RecordingLogger logger;
    {
        // Two devices alive at once show that the traces and the warning belong to each
        // construction and not to the process.
        RecordedDevice a;
        RecordedDevice b;
        EXPECT_EQ(CountRecords(logger, ctor, 39), 2);
        EXPECT_EQ(CountRecords(logger, ctor, 42), 2);
    }
    // Checked after the inner scope has ended, when both destructors have run; the logger was
    // declared outside it to hear them.
    EXPECT_EQ(CountRecords(logger, "kiv::CaptureDevice::~CaptureDevice()", 42), 2);
    const auto records = logger.Records();
    const auto warnings = std::count_if(records.begin(), records.end(), [&](const kivtest::Record& r) {
        return r.message == warning && r.level == 30000 && r.file == "CaptureDevice" && r.line == 18;
    });
    // A nonzero status must be reported by both devices, and a zero status by neither.
    EXPECT_EQ(warnings, status != 0 ? 2 : 0);
}

TEST(CaptureDevice, RefusesMissingParts) {
    auto log = std::make_shared<kivtest::CallLog>();
    auto wrapper = std::make_shared<kivtest::RecordingWrapper>(log);
    auto kind = std::make_shared<kivtest::RecordingKind>(log);
    // Each part is left out in turn while the other is present, so each check of the constructor
    // is reached on its own.
    EXPECT_THROW(kiv::CaptureDevice(nullptr, kind), kiv::nullptr_exception);
    EXPECT_THROW(kiv::CaptureDevice(wrapper, nullptr), kiv::nullptr_exception);
    // Now both arguments are present, but the kind yields no pin manager. The constructor must
    // refuse that as well, not only null arguments.
    kind->makeNoManager = true;
    EXPECT_THROW(kiv::CaptureDevice(wrapper, kind), kiv::nullptr_exception);
}

// ---- Device information --------------------------------------------------------------------------

TEST(CaptureDevice, DeviceInfoIsTheWrappersWithTheDevicesName) {
    RecordedDevice d;
    // Fills the whole field without a terminator, so any character the device leaves over from the
    // wrapper's own name will show.
    std::fill(std::begin(d.wrapper->info.name), std::end(d.wrapper->info.name), u'w');
    d.wrapper->info.serial[0] = u'7';
    d.wrapper->info.firmware[2] = 72;
    d.wrapper->info.panel = 3;
    d.wrapper->info.streamTypes = 27;
    d.wrapper->name = u"Tavrix M710";
    const _DeviceBaseInfo info = d.device->GetDeviceInfo(kiv::ClientType{1});
    EXPECT_EQ(std::u16string(info.name), u"Tavrix M710");
    // The name has 11 characters, so everything from index 11 on must be zero. The string
    // comparison above stops at the first terminator and would miss leftovers behind it.
    EXPECT_TRUE(std::all_of(std::begin(info.name) + 11, std::end(info.name), [](char16_t c) { return c == 0; }));
    EXPECT_EQ(info.serial[0], u'7');
    EXPECT_EQ(info.firmware[2], 72);
    EXPECT_EQ(info.panel, 3);
    EXPECT_EQ(info.streamTypes, 27);
}

TEST(CaptureDevice, LongNamesAreCutToTheFieldWithATerminator) {
    // 255 is the longest name that fits beside its terminator and 256 the first that must be cut;
    // the longer ones would show a copy whose length follows the input.
    for (size_t length : {255u, 256u, 300u, 4096u}) {
        SCOPED_TRACE(length);
        RecordedDevice d;
        d.wrapper->name = std::u16string(length, u'n');
        d.wrapper->info.serial[0] = u's';  // the field after the name stays as it was
        const _DeviceBaseInfo info = d.device->GetDeviceInfo(kiv::ClientType{1});
        // All four lengths give the same text: 255 characters, with the terminator at index 255,
        // the last of the field.
        EXPECT_EQ(std::u16string(info.name), std::u16string(255, u'n'));
        EXPECT_EQ(info.name[255], 0);
        EXPECT_EQ(info.serial[0], u's');
        EXPECT_EQ(info.serial[1], 0);
    }
}

}  // namespace
