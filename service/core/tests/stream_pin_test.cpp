// Stream pins against an in-process test camera, on the fake clock: the capture task's waits of
// 2000 ms pass only when a test steps the clock.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "TestCamera.h"
#include "kiv/Exceptions.h"
#include "kiv/StreamPin.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/synch.h"
#include "service/common/LogUtil.h"

namespace kiv {
struct StreamPinTestAccess {
    // The handle still belongs to the pin: it must not be closed here and is valid only as long as
    // the pin lives.
    static HANDLE PauseEvent(StreamPin& pin) { return pin.m_pauseEvent.get(); }
};
}  // namespace kiv

namespace {

using kiv::StreamPin;
using kivtest::Read;
using kivtest::TestImage;
using kivtest::TestStream;
using namespace std::chrono_literals;

constexpr char16_t kDebugModeKey[] = u"Software\\Wow6432Node\\Quorin\\TQSDK\\DebugMode";
constexpr auto kDepth = KZTCapture::STREAM_TYPE_DEPTH;

// Holds copies of the texts, since the logger is handed plain character pointers that need not
// outlive the call.
struct LogRecord {
    int32_t level;
    std::string message;
    std::string file;
    int32_t line;
    std::string function;
};

// Keeps every record and lets a test wait for one the code will certainly write.
class WaitingLogger final : public tqsdk::KZTBaseImpl {
public:
    // Replaces the logger of the whole process, so only one of these can be in use at a time. The
    // destructor takes it out again, and by then no pin may still be logging.
    WaitingLogger() { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(this); }
    ~WaitingLogger() override { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr); }

    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t) override { return 0; }
    bool IsLevelEnabled(int32_t level) override { return level >= tqsdk::LOG_VERBOSE; }
    int32_t GetLevel() override { return tqsdk::LOG_VERBOSE; }
    void Log(int32_t level, const char* message, const char* file, int32_t line, const char* function) override {
        // Records come from the test's thread and from capture tasks. Each one wakes the waiters,
        // which then look through the list again.
        std::lock_guard lock(m_mutex);
        m_records.push_back({level, message, file, line, function});
        m_cv.notify_all();
    }
    void LogWide(int32_t, const WCHAR*, const char*, int32_t, const char*) override {}
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

    // Records of the pin whose message starts with `prefix`.
    std::vector<LogRecord> Pin(const std::string& prefix = "") {
        std::lock_guard lock(m_mutex);
        return Select(prefix);
    }
    bool AwaitPin(const std::string& prefix, size_t count) {
        std::unique_lock lock(m_mutex);
        // The 120 seconds are real time, not the fake clock's, and end in false rather than a
        // hang. The count covers the logger's whole life, so a caller waiting for a new record
        // passes the earlier count plus one.
        return m_cv.wait_for(lock, 120s, [&] { return Select(prefix).size() >= count; });
    }
    // Exit traces of capture tasks.
    bool AwaitTaskEnds(size_t count) {
        // Counts over the logger's whole life too: a test that runs several pins in turn has to
        // pass a running total.
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 120s, [&] {
            return static_cast<size_t>(std::count_if(m_records.begin(), m_records.end(), [](const LogRecord& r) {
                       return r.line == 42 && r.message.find("VideoCaptureProc") != std::string::npos;
                   })) >= count;
        });
    }

private:
    // The caller must hold m_mutex. Locking here would deadlock, because the public methods call
    // this with the lock taken and the mutex is not recursive.
    std::vector<LogRecord> Select(const std::string& prefix) {
        std::vector<LogRecord> out;
        for (const LogRecord& r : m_records)
            if (r.file == "StreamPin" && r.message.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
        return out;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LogRecord> m_records;
};

// One frame as the handler saw it, decoded during the call.
struct SeenFrame {
    // No reference is taken, so tests follow this pointer only while the pin that delivered the
    // frame is still there.
    IZt3dBuffer* buffer;
    _ZtSampleMetaData record;  // VARIANTs not valid after the call
    std::vector<std::vector<unsigned char>> planes;
    std::vector<std::vector<std::vector<unsigned char>>> properties;
    // Starts true and is only ever cleared. One wrong array anywhere in the record leaves it
    // false.
    bool shapesOk;
};

// Copies a one-dimensional byte array out of a VARIANT and checks its type, lower bound and
// length. The flag is shared by a whole frame: once it is false, later calls return nothing and
// leave it false.
std::vector<unsigned char> Bytes(const VARIANT& v, ULONG expected, bool& ok) {
    ok = ok && v.vt == (VT_ARRAY | VT_UI1) && v.parray && SafeArrayGetDim(v.parray) == 1;
    if (!ok) return {};
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    // The upper bound is inclusive, so 40 bytes have the bounds 0 and 39 and the length is upper +
    // 1.
    ok = ok && lower == 0 && static_cast<ULONG>(upper + 1) == expected;
    std::vector<unsigned char> out(static_cast<size_t>(upper + 1));
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    std::memcpy(out.data(), data, out.size());
    SafeArrayUnaccessData(v.parray);
    return out;
}

// The same checks for an array of VARIANTs, without an expected length. An empty array has the
// upper bound -1 and gives an empty list, which is how a frame without planes passes as well
// formed.
std::vector<VARIANT> Elements(const VARIANT& v, bool& ok) {
    ok = ok && v.vt == (VT_ARRAY | VT_VARIANT) && v.parray && SafeArrayGetDim(v.parray) == 1;
    if (!ok) return {};
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    ok = ok && lower == 0;
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    std::vector<VARIANT> out(static_cast<VARIANT*>(data), static_cast<VARIANT*>(data) + (upper + 1));
    SafeArrayUnaccessData(v.parray);
    return out;  // shallow: read during the call only
}

// Stands in for the clients: it decodes each frame during the call and keeps messages and frames
// for the test. Both callbacks capture this object, so it must outlive a pin that holds its
// handler.
class Handler {
public:
    Handler() {
        handler = std::make_shared<kiv::StreamClientHandler>(
            [this](_Zt3dBufferFlag flag) {
                std::lock_guard lock(m_mutex);
                messages.push_back(flag);
                m_cv.notify_all();
            },
            [this](IZt3dBuffer* buffer, _ZtSampleMetaData* record) {
                // Thrown before anything is recorded, so a failing call leaves no entry in frames.
                if (throwOnFrame) throw std::runtime_error("client handler failed");
                SeenFrame seen{buffer, *record, {}, {}, true};
                // Each plane is expected as an array of 40 bytes. The properties are nested one
                // level deeper: a list per plane, each holding entries of 8 bytes.
                for (const VARIANT& plane : Elements(record->planes, seen.shapesOk))
                    seen.planes.push_back(Bytes(plane, 40, seen.shapesOk));
                for (const VARIANT& list : Elements(record->frameProperties, seen.shapesOk)) {
                    seen.properties.emplace_back();
                    for (const VARIANT& cap : Elements(list, seen.shapesOk))
                        seen.properties.back().push_back(Bytes(cap, 8, seen.shapesOk));
                }
                // Decoding is done by now, so the lock covers only the append that Frames may run
                // beside.
                std::lock_guard lock(m_mutex);
                frames.push_back(std::move(seen));
            });
    }
    std::vector<int32_t> Messages() {
        std::lock_guard lock(m_mutex);
        return messages;
    }
    // For a message sent after the record a test waited for.
    bool AwaitMessages(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 120s, [&] { return messages.size() >= count; });
    }
    std::vector<SeenFrame> Frames() {
        std::lock_guard lock(m_mutex);
        return frames;
    }

    // Public so that a test can put another handler here before MakePin, which passes on whichever
    // one it finds.
    std::shared_ptr<kiv::StreamClientHandler> handler;
    bool throwOnFrame = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int32_t> messages;
    std::vector<SeenFrame> frames;
};

class StreamPinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so the path has to be a writable string and
        // is kept only after the call.
        std::string folder = (std::filesystem::temp_directory_path() / "hxpin-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        s_folder = folder;
        // Must be set before a test touches the registry. The path lies in the suite's own folder,
        // which is removed with everything in it when the suite ends.
        setenv("HX_REGISTRY_PATH", (s_folder / "registry").c_str(), 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_folder); }

    void TearDown() override {
        // A pin a test left running: let its waits pass at once.
        if (pin) clockScope.clock().release();
        pin.reset();
        // A debug key left behind would change how the next test's capture task treats time-outs.
        // It goes after the pin, so a running task does not lose it midway.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDebugModeKey);
    }

    // If the constructor throws, pin stays empty and TearDown has nothing to end. The event
    // callback can run on the capture task, which is why events has its own mutex.
    void MakePin(bool suspended = false, KZTCapture::StreamType type = kDepth) {
        pin = std::make_unique<StreamPin>(camera, type, Profiles(type), client.handler,
                                          [this](StreamPin::Events event, KZTCapture::StreamType t) {
                                              std::lock_guard lock(eventsMutex);
                                              events.emplace_back(event, t);
                                          },
                                          suspended);
    }
    static kiv::ProfileSet Profiles(uint32_t types) {
        std::vector<kiv::ProfileInfo> profiles;
        // Walks the five bits 1, 2, 4, 8 and 16 and makes a profile for each one set: 24 gives
        // two, for 8 and 16. Higher bits give none.
        for (uint32_t bit = 1; bit <= 16; bit <<= 1)
            if (types & bit) profiles.push_back({0x10000, bit, 640, 480, 30, 0, kiv::ClientType{1}});
        return kiv::ProfileSet::Of(profiles, false);
    }
    std::vector<std::pair<StreamPin::Events, KZTCapture::StreamType>> Events() {
        std::lock_guard lock(eventsMutex);
        return events;
    }
    // Creates the key without writing a value, so its mere presence must be enough. Call it before
    // MakePin.
    void SetDebugKey() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDebugModeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  0);
        RegCloseKey(key);
    }

    // One wait of the capture task times out; returns once its WARN record is written.
    void TimeOut() {
        const size_t before = logger.Pin("WaitForMultipleObjects timed-out").size();
        // The task must already be waiting when the clock moves. A step taken too early would not
        // count towards a wait that begins later, and the record would not come.
        ASSERT_TRUE(clockScope.clock().awaitWaiters(1));
        clockScope.advance(2000ms);
        ASSERT_TRUE(logger.AwaitPin("WaitForMultipleObjects timed-out", before + 1));
    }
    // Runs `call` (which ends a running capture task through its shutdown steps) on a thread, lets
    // the shutdown's second wait time out and waits for the call.
    void EndThroughShutdown(const std::string& served, const std::function<void()>& call) {
        // Counted before the call starts, so that a record from an earlier shutdown in the same
        // test does not satisfy the wait.
        const size_t before = logger.Pin(served).size();
        // The call blocks until the capture task is done, and the task in turn waits on the fake
        // clock. It therefore needs its own thread while this one steps the clock.
        std::thread caller(call);
        ASSERT_TRUE(logger.AwaitPin(served, before + 1));
        // The record shows that the task has left its first wait, so the waiter found here is the
        // second one and the step cannot be spent on the wrong wait.
        ASSERT_TRUE(clockScope.clock().awaitWaiters(1));
        clockScope.advance(2000ms);
        caller.join();
    }
    void DestroyRunning() {
        EndThroughShutdown("Got stop event", [this] { pin.reset(); });
    }
    void PauseRunning() {
        EndThroughShutdown("Got Pause event", [this] { pin->Pause(); });
    }

    // The stream takes a block from the pin, the frame is delivered, and the stream frees it.
    void DeliverFrame(TestStream& stream, TestImage image = {}) {
        // The pool is set up once per test, with four blocks of 4096 bytes. A test that needs
        // another size calls PoolInit itself and does not use this helper.
        if (!poolReady) {
            stream.PoolInit(4096, 4);
            poolReady = true;
        }
        unsigned char* data = nullptr;
        stream.Need(&data);
        ASSERT_NE(data, nullptr);
        // The image was taken by value, so setting its data here leaves the caller's copy as it
        // was for later comparison.
        image.data = data;
        stream.Deliver(image);
        stream.Free(data);
    }

    static std::filesystem::path s_folder;
    // Declared before everything that uses time and so destroyed after it. The pin comes near the
    // end of the list and goes before the logger, the camera, the handler and the event list.
    platform::FakeClockScope clockScope;
    WaitingLogger logger;
    std::shared_ptr<kivtest::TestCamera> camera = std::make_shared<kivtest::TestCamera>();
    Handler client;
    std::mutex eventsMutex;
    std::vector<std::pair<StreamPin::Events, KZTCapture::StreamType>> events;
    std::unique_ptr<StreamPin> pin;
    bool poolReady = false;
};

std::filesystem::path StreamPinTest::s_folder;

// Builds the start of a trace message. It ends in a space and the flag text begins with one, so
// the full messages contain two in a row.
std::string Tag(const std::string& signature, int line) { return signature + " @ \"StreamPin\"(" + std::to_string(line) + ") "; }

TEST(StreamTypesText, NamesEachBitInOrder) {
    // 24 is 8 + 16, hence two names. Bits without a name still take a place each, so 96, which is
    // 32 + 64, gives Unknown twice, and an empty mask gives empty text.
    const std::pair<uint32_t, const char*> cases[] = {
        {2, "Depth"}, {24, "Left,Right"}, {5, "Color,IR"}, {96, "Unknown,Unknown"}, {0, ""}, {31, "Color,Depth,IR,Left,Right"},
        {0x80000001u, "Color,Unknown"},
    };
    for (const auto& [mask, text] : cases) EXPECT_EQ(kiv::StreamTypesToString(mask), text) << mask;
}

TEST_F(StreamPinTest, ConstructionOpensTheStreamAndDestructionEndsTheTask) {
    MakePin(false, static_cast<KZTCapture::StreamType>(24));
    auto stream = camera->Stream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(camera->openStates, std::vector<KZTPowerState::State>{0});
    EXPECT_EQ(stream->Profiles().streams, 24u);
    EXPECT_EQ(pin->Profiles().profiles.size(), 2u);
    EXPECT_TRUE(pin->IsResumed());
    EXPECT_FALSE(pin->IsSuspended());
    const std::string ctor =
        "kiv::StreamPin::StreamPin(const std::shared_ptr<kiv::ICameraWrapper> &, KZTCapture::StreamType, const "
        "kiv::ProfileSet &, const std::shared_ptr<kiv::StreamClientHandler> &, const std::function<void "
        "(kiv::StreamPin::Events, KZTCapture::StreamType)> &, bool)";
    // The 41 is part of the message and names the calling place, while the record's own line, 480,
    // is that of the logging method. At this point the stream has not started, so both flags are
    // still false.
    const auto flags = logger.Pin(Tag(ctor, 41));
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0].message, Tag(ctor, 41) + " - m_resumed: false m_suspended: false");
    EXPECT_EQ(flags[0].line, 480);
    EXPECT_EQ(flags[0].level, tqsdk::LOG_DEBUG);
    EXPECT_EQ(
        flags[0].function,
        "void kiv::StreamPin::LogResumeSuspendFlags(std::basic_string<char, std::char_traits<char>, std::allocator<char>>)");
    EXPECT_EQ(logger.Pin(Tag("void kiv::StreamPin::StartStream(KZTPowerState::State)", 158) +
                         " - m_resumed: true m_suspended: false")
                  .size(),
              1u);

    DestroyRunning();
    EXPECT_EQ(stream->Ops(), (std::vector<std::string>{"read", "close"}));
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    EXPECT_EQ(logger.Pin("WaitForMultipleObjects Got 258: ").size(), 1u);  // the second wait timed out
    EXPECT_EQ(logger.Pin("reset m_streamWrapper").size(), 1u);
    // An ordinary stop is neither a failure nor news for clients, so no event and no message may
    // appear.
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(client.Messages().empty());
}

TEST_F(StreamPinTest, TheEleventhTimeOutInARowFailsTheStream) {
    MakePin();
    auto stream = camera->Stream();
    // The counter is logged before it grows, so the warnings run from 0 to 10. The first ten ask
    // for the next frame again, the eleventh closes the stream.
    for (int i = 0; i < 11; ++i) TimeOut();
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    const auto warnings = logger.Pin("WaitForMultipleObjects timed-out");
    ASSERT_EQ(warnings.size(), 11u);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(warnings[i].message, "WaitForMultipleObjects timed-out: " + std::to_string(i));
        EXPECT_EQ(warnings[i].level, tqsdk::LOG_WARN);
        EXPECT_EQ(warnings[i].line, 198);
        EXPECT_EQ(warnings[i].function, "void kiv::StreamPin::VideoCaptureProc()");
    }
    EXPECT_EQ(stream->Reads(), 11);  // the start and one per retried time-out
    EXPECT_EQ(stream->Closes(), 1);
    EXPECT_EQ(client.Messages(), std::vector<int32_t>{ZT_3D_BUFFER_FLAG_ERROR});
    EXPECT_EQ(Events(), (std::vector<std::pair<StreamPin::Events, KZTCapture::StreamType>>{{StreamPin::StreamFailed, kDepth}}));
    EXPECT_TRUE(pin->IsResumed());  // failed: not restarted by a resume
    pin->Resume();
    // Because the pin still counts as resumed, Resume returns without a second open. Recovery is
    // left to whoever receives the StreamFailed event.
    EXPECT_EQ(camera->opens, 1);
    pin.reset();  // the task has ended: nothing to wait for
}

TEST_F(StreamPinTest, AFrameResetsTheTimeOutCount) {
    MakePin();
    auto stream = camera->Stream();
    for (int i = 0; i < 10; ++i) TimeOut();
    DeliverFrame(*stream);
    // Twelve reads are one at the start, ten after the time-outs and one after the frame. Waiting
    // for the last makes sure that the frame was served before the clock moves again.
    ASSERT_TRUE(stream->AwaitReads(12));
    for (int i = 0; i < 10; ++i) TimeOut();
    // Twenty time-outs have passed in all, but no more than ten in a row, so nothing has been
    // reported. The next one is the eleventh since the frame.
    EXPECT_TRUE(client.Messages().empty());
    TimeOut();
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    const auto warnings = logger.Pin("WaitForMultipleObjects timed-out");
    ASSERT_EQ(warnings.size(), 21u);
    EXPECT_EQ(warnings[9].message, "WaitForMultipleObjects timed-out: 9");
    EXPECT_EQ(warnings[10].message, "WaitForMultipleObjects timed-out: 0");
    EXPECT_EQ(warnings[20].message, "WaitForMultipleObjects timed-out: 10");
    EXPECT_EQ(client.Frames().size(), 1u);
    EXPECT_EQ(client.Messages(), std::vector<int32_t>{ZT_3D_BUFFER_FLAG_ERROR});
    EXPECT_EQ(Events().size(), 1u);
}

TEST_F(StreamPinTest, WithTheDebugKeyTheTaskNeverGivesUp) {
    SetDebugKey();
    MakePin();
    auto stream = camera->Stream();
    // Fifteen is past the eleven that end a task without the key. The counter keeps growing, so
    // the last warning reads 14.
    for (int i = 0; i < 15; ++i) TimeOut();
    // The request follows the warning that TimeOut waits for, so it has to be awaited: one read at
    // the start plus fifteen retries.
    ASSERT_TRUE(stream->AwaitReads(16));
    EXPECT_EQ(logger.Pin("WaitForMultipleObjects timed-out").back().message, "WaitForMultipleObjects timed-out: 14");
    EXPECT_TRUE(client.Messages().empty());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(stream->Closes(), 0);
    DestroyRunning();
    EXPECT_EQ(stream->Closes(), 1);
}

TEST_F(StreamPinTest, WhileSuspendedTheFirstTimeOutClosesTheStreamQuietly) {
    MakePin(true);
    auto stream = camera->Stream();
    EXPECT_TRUE(pin->IsResumed());
    EXPECT_TRUE(pin->IsSuspended());
    TimeOut();
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    EXPECT_EQ(stream->Ops(), (std::vector<std::string>{"read", "close"}));
    // Unlike a reported failure, a quiet close clears the resumed flag. That is what allows a
    // later resume to open a new stream.
    EXPECT_FALSE(pin->IsResumed());
    EXPECT_TRUE(client.Messages().empty());
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(logger.Pin(Tag("void kiv::StreamPin::VideoCaptureProc()", 203) + " - m_resumed: true m_suspended: true").size(),
              1u);
    // Paused that way, a resume opens a new stream.
    pin->Resumed();
    EXPECT_EQ(camera->opens, 2);
    EXPECT_FALSE(pin->IsSuspended());
    DestroyRunning();
}

TEST_F(StreamPinTest, APendingImageReadyWaitsBehindAPause) {
    MakePin();
    auto stream = camera->Stream();
    // With the gate closed the task stops inside its next read request, which gives the test time
    // to raise several events before the task looks at them.
    stream->CloseGate();
    DeliverFrame(*stream);  // the task serves it and holds in its next-frame request
    ASSERT_TRUE(stream->AwaitBlocked());
    std::thread pauser([this] { pin->Pause(); });
    // Pause runs on another thread, so the test waits for its event before delivering. Otherwise
    // the second frame could arrive before the pause and reach the client.
    ASSERT_EQ(WaitForSingleObject(kiv::StreamPinTestAccess::PauseEvent(*pin), INFINITE), WAIT_OBJECT_0);
    DeliverFrame(*stream);  // paused: dropped, only image ready is signalled
    stream->OpenGate();
    pauser.join();  // the second wait finds image ready still set: no clock step needed
    EXPECT_EQ(logger.Pin("Got Pause event").size(), 1u);
    // Index 1 is the image ready left set by the dropped frame. It ends the second wait at once,
    // where the other shutdown tests have to step the clock.
    EXPECT_EQ(logger.Pin("WaitForMultipleObjects Got 1: ").size(), 1u);
    // One read at the start and one after the first frame. The pause is served first, so the
    // pending image asks for no third.
    EXPECT_EQ(stream->Ops(), (std::vector<std::string>{"read", "read", "close"}));
    EXPECT_EQ(client.Frames().size(), 1u);
    EXPECT_FALSE(pin->IsResumed());
    EXPECT_TRUE(pin->IsSuspended());
}

TEST_F(StreamPinTest, AnImageReadyIsServedBeforeAnImageFailure) {
    MakePin();
    auto stream = camera->Stream();
    stream->CloseGate();
    DeliverFrame(*stream);
    ASSERT_TRUE(stream->AwaitBlocked());
    // The failure is raised before the frame while the task is held, so both are pending when the
    // gate opens and the order of service does not follow the order of arrival.
    stream->Fail(static_cast<long>(0x80004005u));
    DeliverFrame(*stream);
    stream->OpenGate();
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    // The third read belongs to the second frame and proves that the image was served first. Had
    // the failure gone first, there would be only two.
    EXPECT_EQ(stream->Ops(), (std::vector<std::string>{"read", "read", "read", "close"}));
    EXPECT_EQ(client.Frames().size(), 2u);
    EXPECT_EQ(client.Messages(), std::vector<int32_t>{ZT_3D_BUFFER_FLAG_ERROR});
    EXPECT_EQ(Events().size(), 1u);
}

TEST_F(StreamPinTest, FrameFailuresCloseTheStreamWithTheirFlag) {
    struct Case {
        uint32_t hr;
        bool suspended;
        int32_t flag;  // to the clients, -1: nothing
    };
    // Two of the codes have a flag of their own and the other two tried are reported as a plain
    // error. While the pin is suspended, even the code for a lost device is kept from the clients.
    const Case cases[] = {
        {0xC00D3704u, false, ZT_3D_BUFFER_FLAG_DEVICE_BUSY}, {0x80004005u, false, ZT_3D_BUFFER_FLAG_ERROR},
        {0x12345678u, false, ZT_3D_BUFFER_FLAG_ERROR},       {0xC00D3EA2u, false, ZT_3D_BUFFER_FLAG_DEVICE_LOST},
        {0xC00D3EA2u, true, -1},                             {0x80004005u, true, -1},
    };
    // The logger lives through all cases, so each one waits for one more ended task than the last.
    size_t ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hr);
        // A new handler for each case keeps the message lists apart. It lives only for this pass
        // of the loop, so the pin that uses it is reset before the end of the pass.
        Handler fresh;
        client.handler = fresh.handler;
        {
            std::lock_guard lock(eventsMutex);
            events.clear();
        }
        MakePin(c.suspended);
        auto stream = camera->Stream();
        stream->Fail(static_cast<long>(c.hr));
        ASSERT_TRUE(logger.AwaitTaskEnds(++ended));
        EXPECT_EQ(stream->Ops(), (std::vector<std::string>{"read", "close"}));
        char text[32];
        std::snprintf(text, sizeof text, "OnFrameFailure 0x%x.", c.hr);
        // The same code occurs in two cases, so the newest matching record is taken.
        EXPECT_EQ(logger.Pin(text).back().line, 378);
        if (c.flag < 0) {
            EXPECT_TRUE(fresh.Messages().empty());
            EXPECT_TRUE(Events().empty());
            EXPECT_FALSE(pin->IsResumed());
        } else {
            EXPECT_EQ(fresh.Messages(), std::vector<int32_t>{c.flag});
            EXPECT_EQ(Events().size(), 1u);
            EXPECT_TRUE(pin->IsResumed());
        }
        pin.reset();
    }
    EXPECT_EQ(logger.Pin("Got image failed event").size(), std::size(cases));
}

TEST_F(StreamPinTest, PauseResumeAndPowerStates) {
    MakePin();
    auto first = camera->Stream();
    // This state reaches an open stream and is remembered. The 0 set further down finds no stream
    // and is not, so the reopened stream starts with 1.
    pin->SetPowerState(kDepth, 1);
    PauseRunning();
    EXPECT_EQ(first->Ops(), (std::vector<std::string>{"read", "power 2 1", "close"}));
    EXPECT_FALSE(pin->IsResumed());
    EXPECT_TRUE(pin->IsSuspended());
    EXPECT_EQ(logger.Pin(Tag("void kiv::StreamPin::Pause()", 66)).size(), 1u);

    // Without a stream: a second pause and a power state change nothing and wait for nothing.
    pin->Pause();
    pin->SetPowerState(kDepth, 0);
    // Still one record: a pause without a stream returns before it traces anything, and the call
    // needs no step of the clock.
    EXPECT_EQ(logger.Pin(Tag("void kiv::StreamPin::Pause()", 66)).size(), 1u);

    pin->Resume();  // opens with the state last applied to an open stream
    EXPECT_EQ(camera->openStates, (std::vector<KZTPowerState::State>{0, 1}));
    auto second = camera->Stream();
    EXPECT_TRUE(pin->IsResumed());
    // Resume opens the stream but leaves the suspension in place, so a failure in this phase would
    // still be kept quiet.
    EXPECT_TRUE(pin->IsSuspended());
    pin->Resume();  // already resumed
    EXPECT_EQ(camera->opens, 2);
    // The first frame after a start without a later pause ends the suspension.
    DeliverFrame(*second);
    // The suspension is lifted before the task asks for the next frame, so once the second read is
    // seen the flag can be checked without a race.
    ASSERT_TRUE(second->AwaitReads(2));
    EXPECT_FALSE(pin->IsSuspended());
    EXPECT_EQ(client.Frames().size(), 1u);
    DestroyRunning();
}

TEST_F(StreamPinTest, ResumedOnAStreamingPinOnlyClearsTheSuspension) {
    MakePin(true);
    pin->Resumed();
    EXPECT_FALSE(pin->IsSuspended());
    // The stream from construction is still the one in use: no second open.
    EXPECT_EQ(camera->opens, 1);
    DestroyRunning();
}

TEST_F(StreamPinTest, ARefusedOpenWhileSuspendedWaitsForResumed) {
    camera->refuse = true;
    MakePin(true);
    // Refused opens are counted too. The constructor swallows the refusal because the pin is
    // suspended, and the pin is left without a stream and not resumed.
    EXPECT_EQ(camera->opens, 1);
    EXPECT_FALSE(camera->Stream());
    EXPECT_FALSE(pin->IsResumed());
    EXPECT_EQ(logger.Pin(Tag("void kiv::StreamPin::StartStream(KZTPowerState::State)", 133)).size(), 1u);
    pin->Pause();  // nothing to pause
    camera->refuse = false;
    pin->Resumed();
    auto stream = camera->Stream();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(pin->IsResumed());
    EXPECT_FALSE(pin->IsSuspended());
    DestroyRunning();
    EXPECT_EQ(stream->Closes(), 1);
}

TEST_F(StreamPinTest, RefusedStartsWhenNotSuspendedReachTheCaller) {
    camera->refuse = true;
    // Not suspended, so nobody would retry later: the constructor has to throw. The first refusal
    // is of the open itself, the second of the first read on a stream that did open.
    try {
        MakePin(false);
        FAIL() << "constructed";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), -202);
    }
    camera->refuse = false;
    camera->reads = {Read::Refuse};
    try {
        MakePin(false);
        FAIL() << "constructed";
    } catch (const kiv::CameraException& e) {
        EXPECT_STREQ(e.what(), "CameraException: Failed to ReadStreamAsync");
    }
    EXPECT_EQ(camera->Stream()->Closes(), 0);  // held until the pin went, never closed
    EXPECT_EQ(camera->Stream().use_count(), 2);  // the camera's and this one: the pin let it go
}

TEST_F(StreamPinTest, ARefusedStartWhileSuspendedClosesTheStream) {
    camera->reads = {Read::Refuse};
    MakePin(true);
    // Here the stream did open, so it has to be closed again. No capture task was started, which
    // is why the reset below needs no help from the clock.
    EXPECT_EQ(camera->Stream()->Ops(), (std::vector<std::string>{"read", "close"}));
    EXPECT_FALSE(pin->IsResumed());
    pin.reset();  // no task
    EXPECT_TRUE(logger.Pin("Got stop event").empty());
}

TEST_F(StreamPinTest, ARefusedNextFrameWhileSuspendedLetsAResumeReopen) {
    SetDebugKey();  // so that a time-out while suspended asks for the next frame
    // The list answers the reads in order: the start is accepted and the request after the
    // time-out is refused.
    camera->reads = {Read::Accept, Read::Refuse};
    MakePin(true);
    auto first = camera->Stream();
    TimeOut();
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    EXPECT_EQ(first->Ops(), (std::vector<std::string>{"read", "read", "close"}));
    // The refusal ended the task quietly, as a time-out or a failure does while suspended, so
    // Resumed can open a second stream.
    EXPECT_FALSE(pin->IsResumed());
    EXPECT_TRUE(client.Messages().empty());
    camera->reads = {};
    pin->Resumed();
    EXPECT_EQ(camera->opens, 2);
    EXPECT_TRUE(pin->IsResumed());
    DestroyRunning();
}

TEST_F(StreamPinTest, ARefusedNextFrameWhileStreamingIsReportedAndTheTaskGoesOn) {
    camera->reads = {Read::Accept, Read::Refuse};
    MakePin();
    auto stream = camera->Stream();
    DeliverFrame(*stream);
    // The refused request is the one after the first frame. When not suspended, the task reports
    // it and goes back to waiting instead of closing the stream.
    ASSERT_TRUE(logger.AwaitPin("ReadStreamAsync failed.", 1));
    EXPECT_EQ(logger.Pin("ReadStreamAsync failed.")[0].line, 302);
    ASSERT_TRUE(client.AwaitMessages(1));  // sent just after the record
    EXPECT_EQ(client.Messages(), std::vector<int32_t>{ZT_3D_BUFFER_FLAG_ERROR});
    DeliverFrame(*stream);
    // The third read is past the end of the list and is accepted. It shows that a new frame is
    // enough to get the task going again.
    ASSERT_TRUE(stream->AwaitReads(3));
    EXPECT_EQ(client.Frames().size(), 2u);
    DestroyRunning();
    EXPECT_TRUE(Events().empty());
}

TEST_F(StreamPinTest, AnExceptionEndsTheTaskAndIsLoggedWhenItsResultIsTaken) {
    camera->reads = {Read::Accept, Read::Throw};
    MakePin();
    DeliverFrame(*camera->Stream());
    // The throw comes from the read request after the frame, on the capture task. It ends the
    // task, yet the client still gets its error message.
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    const auto errors = logger.Pin("grab task gone");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, tqsdk::LOG_ERROR);
    EXPECT_EQ(errors[0].line, 310);
    EXPECT_EQ(client.Messages(), std::vector<int32_t>{ZT_3D_BUFFER_FLAG_ERROR});
    pin.reset();
    const auto warnings = logger.Pin("grab task gone");
    // The exception is logged twice: as an error by the task itself and as a warning by the
    // destructor, which takes the task's result and must not let the exception out.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].level, tqsdk::LOG_WARN);
    EXPECT_EQ(warnings[1].line, 55);
    EXPECT_EQ(warnings[1].function, "kiv::StreamPin::~StreamPin()");
}

// ---- Frames and buffers ---------------------------------------------------------------------------

kiv::ImageInfo Info(uint8_t seed) {
    kiv::ImageInfo info;
    auto* bytes = reinterpret_cast<unsigned char*>(&info);
    for (size_t i = 0; i < sizeof info; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
    return info;
}

TEST_F(StreamPinTest, FrameRecordsCarryTheImageDescriptionsByteForByte) {
    MakePin();
    auto stream = camera->Stream();
    TestImage image;
    image.infos = {Info(1), Info(101)};
    // Three entries for the first plane and none for the second. The empty list must still arrive
    // as a list, or the later ones would no longer match their planes.
    image.caps = {{{1, 2}, {3, 4}, {0xFFFFFFFFu, 0x80000000u}}, {}};
    image.scope = 24;
    image.offset = 7;
    DeliverFrame(*stream, image);
    // Waiting for the next read keeps the two deliveries apart, so each frame is served before the
    // following one is made.
    ASSERT_TRUE(stream->AwaitReads(2));
    TestImage empty;  // no planes and no capability lists
    DeliverFrame(*stream, empty);
    ASSERT_TRUE(stream->AwaitReads(3));

    const auto frames = client.Frames();
    ASSERT_EQ(frames.size(), 2u);
    const SeenFrame& f = frames[0];
    EXPECT_TRUE(f.shapesOk);
    int32_t bufId = -1, ctxId = -1;
    BSTR name = nullptr;
    uint32_t size = 0, count = 0;
    ASSERT_EQ(f.buffer->GetContext(&bufId, &ctxId, &name, &size, &count), S_OK);
    // The name is a BSTR that GetContext hands to the caller, who has to free it.
    SysFreeString(name);
    EXPECT_EQ(f.record.bufId, bufId);
    EXPECT_EQ(f.record.ctxId, ctxId);
    // The buffer is larger than what the stream asked for: 4096 bytes of image plus a header of
    // 2112 bytes in front.
    EXPECT_EQ(size, 4096u + 2112u);
    EXPECT_EQ(f.record.dataOffset, 7);
    EXPECT_EQ(f.record.streamTypeScope, 24u);
    ASSERT_EQ(f.planes.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(0, std::memcmp(f.planes[i].data(), &image.infos[i], 40)) << i;
    ASSERT_EQ(f.properties.size(), 2u);
    ASSERT_EQ(f.properties[0].size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(0, std::memcmp(f.properties[0][i].data(), &image.caps[0][i], 8)) << i;
    EXPECT_TRUE(f.properties[1].empty());

    EXPECT_TRUE(frames[1].shapesOk);
    EXPECT_TRUE(frames[1].planes.empty());
    EXPECT_TRUE(frames[1].properties.empty());
    DestroyRunning();
}

TEST_F(StreamPinTest, BlocksCarryATokenAndAreFoundWithoutTheirHeader) {
    MakePin();
    auto stream = camera->Stream();
    stream->PoolInit(1000, 2);
    unsigned char* data = nullptr;
    stream->Need(&data);
    ASSERT_NE(data, nullptr);
    CZtBufferMavo* buffer = CZtBufferPoolMavoEx::FindByImageInProcess(data);
    ASSERT_NE(buffer, nullptr);
    uint32_t words[2];
    // The header starts 2112 bytes before the image pointer, and the token lies in its last 16
    // bytes. These offsets are checked as raw memory because readers outside the class depend on
    // the layout.
    std::memcpy(words, data - 2112, sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 1u);
    uint32_t token;
    std::memcpy(&token, data - 16, sizeof token);
    EXPECT_EQ(token, buffer->Token());
    // Need returns the block with one hold on it, which belongs to the stream until Free.
    EXPECT_EQ(buffer->LockCount(), 1u);

    // A client scribbles over the header: delivery and release do not care.
    std::memset(data - 2112, 0xEE, 2112);
    TestImage image;
    image.data = data;
    stream->Deliver(image);
    // Deliver calls the handler before it returns, so the frame can be checked without waiting.
    ASSERT_EQ(client.Frames().size(), 1u);
    EXPECT_EQ(client.Frames()[0].buffer, static_cast<IZt3dBuffer*>(buffer));
    // Any hold taken for the delivery has been given back, and the stream's own is left.
    EXPECT_EQ(buffer->LockCount(), 1u);
    stream->Free(data);
    EXPECT_EQ(buffer->LockCount(), 0u);
    // A second Free must not take the count below zero, where an unsigned counter would wrap
    // round.
    stream->Free(data);  // already free: nothing
    EXPECT_EQ(buffer->LockCount(), 0u);
    DestroyRunning();
}

TEST_F(StreamPinTest, FrameDataThatIsNoHeldBlockImageIsDropped) {
    MakePin();
    auto stream = camera->Stream();
    stream->PoolInit(1000, 2);
    unsigned char* held = nullptr;
    stream->Need(&held);
    ASSERT_NE(held, nullptr);
    CZtBufferMavo* owner = CZtBufferPoolMavoEx::FindByImageInProcess(held);
    // A forged block outside every pool whose header names a real buffer object.
    std::vector<unsigned char> forged(4096);
    const auto address = reinterpret_cast<uintptr_t>(owner);
    // The address is written 16 bytes before the forged image, where a real block carries its
    // token. A lookup that followed the header would find a live object and accept the frame.
    std::memcpy(forged.data() + 2096, &address, sizeof address < 8 ? sizeof address : 8);
    // A frame is accepted only if its pointer is exactly the image of a block of this pin that is
    // held now. Each entry breaks that in another way, and the third is a real image whose block
    // has no hold.
    unsigned char* const cases[] = {
        forged.data() + 2112,
        held + 1,                  // inside a block, not its image
        held + (1000 + 2112),      // the image of the second block, which nobody holds
        held - 2112,               // a block's header
    };
    int reads = 1;
    for (unsigned char* data : cases) {
        TestImage image;
        image.data = data;
        stream->Deliver(image);
        // Each dropped frame still makes the task ask for the next one, so the reads go from 1 to
        // 5 over the four cases. Without that, one bad frame would stall the stream.
        ASSERT_TRUE(stream->AwaitReads(++reads));  // image ready is still signalled
    }
    EXPECT_TRUE(client.Frames().empty());
    size_t dropped = 0;
    for (const LogRecord& r : logger.Pin())
        if (r.message.find("is not the image of a held frame block") != std::string::npos) ++dropped;
    EXPECT_EQ(dropped, std::size(cases));
    EXPECT_EQ(owner->LockCount(), 1u);

    // Freeing anything but a block the pin handed out changes nothing.
    stream->Free(forged.data() + 2112);
    stream->Free(held + 1);
    stream->Free(nullptr);
    // None of the three calls may find the held block through a near miss, so its count stays 1
    // until the exact pointer is freed.
    EXPECT_EQ(owner->LockCount(), 1u);
    EXPECT_EQ(logger.Pin("null pointer").back().line, 366);
    stream->Free(held);
    EXPECT_EQ(owner->LockCount(), 0u);
    DestroyRunning();
}

TEST_F(StreamPinTest, BadFramesAndHandlersStillWakeTheTask) {
    MakePin();
    auto stream = camera->Stream();
    TestImage none;  // no data
    stream->Deliver(none);
    // Even a frame without data signals image ready, which the second read shows.
    ASSERT_TRUE(stream->AwaitReads(2));
    EXPECT_EQ(logger.Pin("null pointer").back().line, 411);

    client.throwOnFrame = true;
    stream->PoolInit(100, 2);
    poolReady = true;
    unsigned char* data = nullptr;
    stream->Need(&data);
    CZtBufferMavo* buffer = CZtBufferPoolMavoEx::FindByImageInProcess(data);
    TestImage image;
    image.data = data;
    image.infos = {Info(3)};
    // The handler's exception passes through Deliver to the camera's side. The third read and the
    // lock count of 1 show that the wake-up and the release of the delivery's hold happen on the
    // way out all the same.
    EXPECT_THROW(stream->Deliver(image), std::runtime_error);
    ASSERT_TRUE(stream->AwaitReads(3));
    EXPECT_EQ(buffer->LockCount(), 1u);  // only the stream's hold

    // The pin shares this handler object, so the change takes effect at once. Calling an empty
    // std::function throws bad_function_call, a second way for a delivery to fail.
    client.handler->onBuffer = nullptr;
    EXPECT_THROW(stream->Deliver(image), std::bad_function_call);
    ASSERT_TRUE(stream->AwaitReads(4));
    stream->Free(data);
    EXPECT_EQ(buffer->LockCount(), 0u);
    DestroyRunning();
}

TEST_F(StreamPinTest, CameraMessagesAndBufferRequests) {
    MakePin();
    auto stream = camera->Stream();
    for (auto flag : {ZT_3D_BUFFER_FLAG_DEVICE_LOST, ZT_3D_BUFFER_FLAG_ERROR, ZT_3D_BUFFER_FLAG_CALIB_UPDATE,
                      ZT_3D_BUFFER_FLAG_DATAINFOCHANGED})
        stream->Message(flag);
    // Of the four, only the calibration update is passed on. The lost device and error messages
    // are not, since the pin reports failures through its own path.
    EXPECT_EQ(client.Messages(), std::vector<int32_t>{ZT_3D_BUFFER_FLAG_CALIB_UPDATE});

    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    stream->Need(&data);  // no pool yet
    // Without a free block the pointer is left as it was, not set to null, so a caller has to
    // initialise it. DeliverFrame starts with null for this reason.
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(logger.Pin("No free buffer found").back().line, 354);
    stream->Need(nullptr);

    // A negative size and a count of zero are both refused. Each logs an error and sends the
    // client one error message, so a camera without buffers does not go unnoticed.
    stream->PoolInit(-1, 2);
    stream->PoolInit(100, 0);
    const auto errors = logger.Pin("Failed to initialize buffer pool");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].level, tqsdk::LOG_ERROR);
    EXPECT_EQ(errors[0].line, 326);
    EXPECT_EQ(client.Messages(), (std::vector<int32_t>{ZT_3D_BUFFER_FLAG_CALIB_UPDATE, ZT_3D_BUFFER_FLAG_ERROR,
                                                       ZT_3D_BUFFER_FLAG_ERROR}));

    // A one-block pool grows by a further pool when its block is held.
    stream->PoolInit(100, 1);
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    stream->Need(&a);
    stream->Need(&b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    stream->Free(a);
    stream->Free(b);
    DestroyRunning();
}

// The whole way to clients through the client manager's per-client delivery.
TEST_F(StreamPinTest, FramesAndALostDeviceReachClientsThroughTheClientManager) {
    kivtest::ManagerFixture manager;
    kivtest::TestClient viewer("viewer");
    manager.Add(viewer, kDepth);
    // These callbacks refer to the local manager, so the pin must be gone before the test returns.
    // The reset further down sees to that.
    client.handler = std::make_shared<kiv::StreamClientHandler>(
        [&](_Zt3dBufferFlag flag) { manager.manager->SendServiceMessage(kDepth, flag); },
        [&](IZt3dBuffer* buffer, _ZtSampleMetaData* record) { manager.manager->SendBuffer(kDepth, buffer, record); });
    MakePin();
    auto stream = camera->Stream();
    viewer.SetMode(kivtest::TestClient::Mode::Block);
    DeliverFrame(*stream);
    // The viewer is now stuck inside its frame callback, yet DeliverFrame has returned: a slow
    // client does not hold up the camera's thread.
    ASSERT_TRUE(viewer.AwaitBlocked());
    stream->Fail(static_cast<long>(0xC00D3EA2u));
    // The capture task ends while the viewer is still blocked, so sending the message to clients
    // does not wait for them either.
    ASSERT_TRUE(logger.AwaitTaskEnds(1));
    EXPECT_EQ(Events().size(), 1u);
    // The pin and its pool go while the client still holds the frame.
    pin.reset();
    viewer.Release();
    ASSERT_TRUE(viewer.AwaitSeen("M4", 1));
    // The message waited behind the frame the viewer was holding, so the order of sending is kept
    // for a client even after the pin has gone.
    EXPECT_EQ(viewer.Seen(), (std::vector<std::string>{"F0", "M4"}));
}

}  // namespace
