// The data-access notification: message bytes, the half-second throttle on the fake clock, and the
// mailslot following the monitor's mutex held by another process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "SessionFixture.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mailslot.h"
#include "platform/synch.h"
#include "platform/thread.h"

namespace {

using namespace sdktest;
using namespace std::chrono_literals;

// Drives a Session through NotifyDataAccess and reads what arrives in a mailslot that the test
// itself owns. The fixture replaces the clock with a fake one, so time passes just where a test
// advances it, and a child process stands in for the monitor whose mutex decides whether messages
// are sent. The tests open the mailslot first, then start the monitor if they want one, then the
// session, and finally drain the slot and decode the raw bytes with the two small readers here.
// Closing the child's input ends the monitor again.
uint32_t word(const std::vector<uint8_t>& m, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, m.data() + offset, 4);
    return v;
}
// The counters follow two strings that start at byte 48, "abc" and "/bin/app", each with a
// terminator: 52 + 2 * (3 + 8) = 74. Kind 2 is therefore read at byte 78. The offset holds just
// for this user and program, so changing either in startAs() breaks it.
uint16_t counter(const std::vector<uint8_t>& m, size_t kind) {
    uint16_t v = 0;
    std::memcpy(&v, m.data() + 52 + 2 * (3 + 8) + 2 * kind, 2);
    return v;
}

// The monitor's mutex held by another process until released.
class MonitorProcess {
public:
    MonitorProcess() {
        int out[2], in[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(in), 0);
        m_pid = ::fork();
        // The child must drop its copy of in[1]: while it held the write end of its own input, it
        // would not see that input end and the destructor would wait forever.
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(HX_MONITOR_HOLDER, HX_MONITOR_HOLDER, nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Kept open for the life of this object, because the child ends as soon as this write end
        // is closed.
        m_input = in[1];
        char ready[6] = {};
        EXPECT_EQ(::read(out[0], ready, 6), 6);  // "ready\n": it holds the mutex
        ::close(out[0]);
    }
    ~MonitorProcess() {
        ::close(m_input);
        // Waiting for the exit, not just asking for it, means the child's mutex handle is gone
        // before the test goes on.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

class Notification : public SessionWorld {
protected:
    void SetUp() override {
        SessionWorld::SetUp();
        clock_ = std::make_unique<platform::FakeClockScope>();
        clock_->advance(10s);  // well past the first half second
    }
    void TearDown() override {
        // Handles go first and the fake clock last, so the base class still tears down under fake
        // time.
        for (HANDLE h : handles_) CloseHandle(h);
        SessionWorld::TearDown();
        clock_.reset();
    }
    HANDLE mailslot() {
        HANDLE h = CreateMailslotW(u"\\\\.\\mailslot\\abc\\pnt_mailslot", 0, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        handles_.push_back(h);
        return h;
    }
    void close(HANDLE h) {
        // The handle is forgotten before it is closed, so TearDown() does not close it a second
        // time.
        std::erase(handles_, h);
        CloseHandle(h);
    }
    Session& startAs() {
        // The user is the "abc" that also stands in the mailslot name. A second call replaces the
        // session, so earlier references to it die.
        session_.reset(new Session(0, {.user = u"abc", .program = u"/bin/app"}));
        session_->Init();
        return *session_;
    }
    // Every message now waiting in `slot`.
    static std::vector<std::vector<uint8_t>> read(HANDLE slot) {
        std::vector<std::vector<uint8_t>> messages;
        std::vector<uint8_t> buffer(4192);
        DWORD n = 0;
        // The slot was made with a read timeout of 0, so ReadFile fails at once when no message is
        // left and that ends the loop.
        while (ReadFile(slot, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
            messages.emplace_back(buffer.begin(), buffer.begin() + n);
        return messages;
    }

    std::unique_ptr<platform::FakeClockScope> clock_;
    std::vector<HANDLE> handles_;
};

TEST_F(Notification, TheMessageHoldsTheProcessUserPathAndCounts) {
    HANDLE slot = mailslot();
    MonitorProcess monitor;
    Session& s = startAs();
    EXPECT_EQ(s.QueryNotificationMask(), 0xFFFFFFFFu);
    clock_->advance(1s);
    // The clock stands still here, so the first 2 goes out alone. The second 2, the 1 and the 15
    // wait for the next message; 16 and -1 lie outside the 16 counters and are not counted, yet
    // still return 0.
    for (int kind : {2, 2, 1, 15, 16, -1}) EXPECT_EQ(s.NotifyDataAccess(kind), 0);
    const auto messages = read(slot);
    ASSERT_EQ(messages.size(), 1u);
    const std::vector<uint8_t>& m = messages[0];
    ASSERT_EQ(m.size(), 106u);
    EXPECT_EQ(word(m, 0), 0x30544E50u);
    EXPECT_EQ(word(m, 4), 256u);
    EXPECT_EQ(word(m, 8), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(word(m, 12), 106u);
    // These four words count 16-bit units: 24 * 2 = 48 is the user, 28 * 2 = 56 the path, 37 * 2 =
    // 74 the counters and 53 * 2 = 106 the end of the message.
    EXPECT_EQ(word(m, 16), 24u);
    EXPECT_EQ(word(m, 20), 28u);
    EXPECT_EQ(word(m, 24), 37u);
    EXPECT_EQ(word(m, 28), 53u);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 32, m.begin() + 48), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(m.data() + 48), 4), std::u16string(u"abc\0", 4));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(m.data() + 56), 9), std::u16string(u"/bin/app\0", 9));
    // The first call sent at once, with only its own count.
    std::vector<uint16_t> counts;
    for (size_t kind = 0; kind < 16; ++kind) counts.push_back(counter(m, kind));
    std::vector<uint16_t> expected(16, 0);
    expected[2] = 1;
    EXPECT_EQ(counts, expected);

    // The rest went into the next half second's message.
    clock_->advance(500ms);
    // Kind -1 adds no count, so this call tests the time limit without disturbing the counts
    // expected below.
    s.NotifyDataAccess(-1);
    EXPECT_TRUE(read(slot).empty()) << "exactly half a second is not yet due";
    clock_->advance(1ms);
    s.NotifyDataAccess(3);
    const auto next = read(slot);
    ASSERT_EQ(next.size(), 1u);
    counts.clear();
    for (size_t kind = 0; kind < 16; ++kind) counts.push_back(counter(next[0], kind));
    expected.assign(16, 0);
    expected[1] = 1;
    expected[2] = 1;
    expected[3] = 1;
    expected[15] = 1;
    EXPECT_EQ(counts, expected);
}

TEST_F(Notification, TheMailslotFollowsTheMonitorsMutex) {
    HANDLE slot = mailslot();
    Session& s = startAs();
    // No monitor: nothing is sent and the session lets go of the mailslot.
    s.NotifyDataAccess(1);
    EXPECT_TRUE(read(slot).empty());
    // A new mailslot: only a session that opens the name again reaches it.
    close(slot);
    slot = mailslot();
    clock_->advance(1s);
    s.NotifyDataAccess(1);
    EXPECT_TRUE(read(slot).empty());
    {
        MonitorProcess monitor;
        clock_->advance(1s);
        s.NotifyDataAccess(4);
        const auto messages = read(slot);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(counter(messages[0], 4), 1u);
        EXPECT_EQ(counter(messages[0], 1), 0u) << "counts of unsent periods are dropped";
    }
    // The inner scope has ended the monitor, so a due notification finds no mutex again.
    clock_->advance(1s);
    s.NotifyDataAccess(4);
    EXPECT_TRUE(read(slot).empty());
}

TEST_F(Notification, ThreadsNotifyingAtOnceSendOncePerHalfSecond) {
    HANDLE slot = mailslot();
    MonitorProcess monitor;
    Session& s = startAs();
    std::vector<HANDLE> threads;
    // Each thread uses its own kind, 0 to 3, and 1000 calls fit easily in a 16-bit counter.
    for (int t = 0; t < 4; ++t)
        threads.push_back(platform::startThread([&s, t] {
            for (int i = 0; i < 1000; ++i) s.NotifyDataAccess(t);
            return 0u;
        }));
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    clock_->advance(1s);
    s.NotifyDataAccess(5);
    const auto messages = read(slot);
    ASSERT_EQ(messages.size(), 2u);  // the first call of all, then the one after the clock moved
    uint32_t total = 0;
    for (const auto& m : messages)
        for (size_t kind = 0; kind < 6; ++kind) total += counter(m, kind);
    // 4 * 1000 calls from the threads plus the final one. Kind 4 is summed too but stays zero.
    EXPECT_EQ(total, 4001u) << "every access lands in one message";
}

TEST_F(Notification, NamesGetIdsInOrderOfFirstUse) {
    Session s;
    // Ids count up by one from a fixed start. A known name gets its old id back, case matters, and
    // null gives 0 without using up an id.
    EXPECT_EQ(s.QueryNameId(u"first"), 0x349A25D0u);
    EXPECT_EQ(s.QueryNameId(u"second"), 0x349A25D1u);
    EXPECT_EQ(s.QueryNameId(u"first"), 0x349A25D0u);
    EXPECT_EQ(s.QueryNameId(u"First"), 0x349A25D2u);
    EXPECT_EQ(s.QueryNameId(nullptr), 0u);
    // A session that never started sends nothing and does not fail.
    EXPECT_EQ(s.NotifyDataAccess(1), 0);
}

}  // namespace
