// The device list: its devices, its listeners and their notifications, the SDK device record it
// builds, pause and resume of every device, and the M710's drivers object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "kiv/Drivers.h"
#include "kiv/Exceptions.h"
#include "kiv/Platform.h"
#include "TestCallerPeer.h"
#include "service/com/ClientPeers.h"

namespace {

using kivtest::RecordedDevice;
using Calls = std::vector<std::string>;

// The byte test below writes its expected record at these offsets, so a moved field stops the
// build here instead of failing later as a byte mismatch. The text fields have two-byte units:
// serial at 448 leaves 224 units for the name, and did at 512 leaves 32 for the serial.
static_assert(offsetof(KZTCapture::DeviceInfo, serial) == 448 && offsetof(KZTCapture::DeviceInfo, did) == 512 &&
              offsetof(KZTCapture::DeviceInfo, firmware) == 1024 && offsetof(KZTCapture::DeviceInfo, offsetX) == 1040 &&
              offsetof(KZTCapture::DeviceInfo, offsetY) == 1044 &&
              offsetof(KZTCapture::DeviceInfo, deviceModel) == 1048 &&
              offsetof(KZTCapture::DeviceInfo, orientation) == 1052 &&
              offsetof(KZTCapture::DeviceInfo, streamTypes) == 1056 &&
              offsetof(KZTCapture::DeviceInfo, deviceIndex) == 1060 &&
              offsetof(KZTCapture::DeviceInfo, deviceUniqueId) == 1064 &&
              offsetof(KZTCapture::DeviceInfo, rotation) == 1068);

// An upper bound on a wait, not a delay: the waits that use it end as soon as their condition
// holds, so only a failing test takes this long.
constexpr std::chrono::seconds kPatience{20};

// The listeners called, across listeners; each is told on a thread of its own, so in no fixed order.
struct CallOrder {
    std::mutex mutex;
    std::vector<const void*> calls;
    // Runs on the notifying threads, several of them at once, hence the lock.
    void Add(const void* p) {
        std::lock_guard lock(mutex);
        calls.push_back(p);
    }
    // Once every notice so far has been delivered: who was called, in ascending address order.
    std::vector<const void*> Take(kiv::Platform& platform) {
        // Wait before taking the mutex: a listener still being told needs it in Add, so waiting
        // with it held would block the very notice that is awaited.
        EXPECT_TRUE(platform.WaitNotified(kPatience));
        std::lock_guard lock(mutex);
        // Leaves the record empty, so the next Take sees only the notices that follow. A listener
        // told twice since the last Take appears twice in the result.
        std::vector<const void*> taken = std::exchange(calls, {});
        std::sort(taken.begin(), taken.end());
        return taken;
    }
};

// A COM listener that lives on the stack or in an array. Release only counts down and never
// deletes, so a test can read refs afterwards to see which references are still held. The counters
// are atomic because notices arrive on other threads.
class Listener final : public IZt3dDeviceListChangedCallback {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    HRESULT OnDeviceListChanged() override {
        // Counted before the action runs, so an action can tell from calls which notice it is in,
        // as the listener that changes the list on its first call does.
        ++calls;
        if (order) order->Add(this);
        if (action) action();
        // Comes after the count, the record and the action, so a throwing listener still shows up
        // as having been told.
        if (throws) throw std::runtime_error("listener broke");
        return answer;
    }

    std::atomic<int> refs{0};
    std::atomic<int> calls{0};
    CallOrder* order = nullptr;
    // These last members are plain, not atomic: set them before the list change whose notice will
    // read them.
    std::function<void()> action;
    HRESULT answer = S_OK;
    bool throws = false;
};

// As the COM class object hands a client's pointer over: one reference, released by the deleter.
std::shared_ptr<IZt3dDeviceListChangedCallback> Wrap(Listener& listener) {
    listener.AddRef();
    // Each call makes a control block of its own, so two wraps of one listener have only the raw
    // pointer in common. Subscribing twice or unsubscribing with a fresh wrap works on that
    // pointer, not on shared ownership.
    return {&listener, kiv::Releaser{}};
}

// Passes only if the call throws CameraStatusException with status -101 and a text naming both the
// operation and the platform. An exception of another type is not caught here and fails the
// calling test.
void ExpectRefused(const std::function<void()>& call, const char* operation) {
    try {
        call();
        ADD_FAILURE() << "not refused";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), -101);
        EXPECT_NE(std::string(e.what()).find(operation), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(" @ \"Platform\"("), std::string::npos) << e.what();
    }
}

// ---- Devices and notifications ---------------------------------------------------------------------

class PlatformList : public ::testing::Test {
protected:
    void SetUp() override {
        // Subscribed out of address order; the array gives their addresses in ascending order.
        for (int i : {2, 0, 1}) {
            listeners[i].order = &order;
            platform.Subscribe(Wrap(listeners[i]));
        }
    }
    // Array elements have rising addresses, so this matches what Take returns after its sort,
    // whatever order the threads ran in.
    std::vector<const void*> Ascending(int times = 1) {
        std::vector<const void*> expected;
        for (int t = 0; t < times; ++t)
            for (Listener& l : listeners) expected.push_back(&l);
        return expected;
    }

    // Declared before the platform, so that they outlive it.
    CallOrder order;
    Listener listeners[3];
    RecordedDevice a, b;
    kiv::Platform platform;
};

TEST_F(PlatformList, AddDeviceNotifiesEveryListenerOnceInPointerOrderDuplicatesIncluded) {
    platform.AddDevice(a.device);
    // Taking here also separates the two changes. Without the wait, the second could be told
    // together with the first, and a listener would then be called once for both.
    EXPECT_EQ(order.Take(platform), Ascending());
    platform.AddDevice(a.device);
    EXPECT_EQ(order.Take(platform), Ascending());
    EXPECT_EQ(platform.DeviceCount(0), 2);
    // The second add made a second slot for the same device, so both indexes give the same object.
    EXPECT_EQ(platform.GetCaptureDevice(0, 0), platform.GetCaptureDevice(1, 0));
}

TEST_F(PlatformList, RemoveDevicesTakesTheFirstMatchOnlyAndNotifiesOnce) {
    platform.AddDevice(a.device);
    platform.AddDevice(b.device);
    platform.AddDevice(a.device);
    order.Take(platform);
    // The list is a, b, a. Only the first a goes, which leaves b, a: the order of the others is
    // kept and the later duplicate moves from index 2 to 1.
    platform.RemoveDevices([&](std::shared_ptr<kiv::CaptureDevice>& d) { return d == a.device; });
    EXPECT_EQ(order.Take(platform), Ascending());
    ASSERT_EQ(platform.DeviceCount(0), 2);
    EXPECT_EQ(platform.GetCaptureDevice(0, 0), b.device);
    EXPECT_EQ(platform.GetCaptureDevice(1, 0), a.device);

    // No match means no change, so nobody is told.
    platform.RemoveDevices([](std::shared_ptr<kiv::CaptureDevice>&) { return false; });
    EXPECT_TRUE(order.Take(platform).empty());
    EXPECT_EQ(platform.DeviceCount(0), 2);
}

TEST_F(PlatformList, AnEmptyPredicateIsRefusedAndChangesNothing) {
    // Run with an empty list too: the refusal must come even when there is no device to call the
    // predicate on.
    for (bool withDevice : {false, true}) {
        if (withDevice) platform.AddDevice(a.device);
        // Drains the notice of the add, so that the empty result below speaks for RemoveDevices
        // alone.
        order.Take(platform);
        EXPECT_THROW(platform.RemoveDevices({}), std::bad_function_call);
        EXPECT_TRUE(order.Take(platform).empty());
        EXPECT_EQ(platform.DeviceCount(0), withDevice ? 1 : 0);
    }
}

TEST_F(PlatformList, RemoveAllDevicesNotifiesOnlyWhenTheListHadDevices) {
    // Clearing an empty list is not a change and raises no notice.
    platform.RemoveAllDevices();
    EXPECT_TRUE(order.Take(platform).empty());
    platform.AddDevice(a.device);
    platform.AddDevice(b.device);
    order.Take(platform);
    platform.RemoveAllDevices();
    EXPECT_EQ(order.Take(platform), Ascending());
    EXPECT_EQ(platform.DeviceCount(0), 0);
    EXPECT_EQ(a.device.use_count(), 1);  // the list let go of its references
}

TEST_F(PlatformList, IndexesAtOrBeyondTheCountAreOutOfRange) {
    EXPECT_THROW(platform.GetCaptureDevice(0, 0), std::out_of_range);
    platform.AddDevice(a.device);
    // With one device the count is 1, so index 1 is the first one refused.
    EXPECT_THROW(platform.GetCaptureDevice(static_cast<unsigned>(platform.DeviceCount(0)), 0), std::out_of_range);
    EXPECT_THROW(platform.DeviceBaseInfo(1, 0, kiv::ClientType{1}), std::out_of_range);
    // This index is signed, so a negative one must be caught as well; GetCaptureDevice takes an
    // unsigned index.
    EXPECT_THROW(platform.DeviceBaseInfo(-1, 0, kiv::ClientType{1}), std::out_of_range);
}

TEST_F(PlatformList, DeviceBaseInfoIsTheDevicesOrAllZeroForANullSlot) {
    a.wrapper->name = u"first";
    a.wrapper->info.serial[0] = u'9';
    // A null device still takes a slot, which puts the real device at index 1.
    platform.AddDevice(nullptr);
    platform.AddDevice(a.device);
    const _DeviceBaseInfo empty = platform.DeviceBaseInfo(0, 0, kiv::ClientType{1});
    const _DeviceBaseInfo zero{};
    // Compares the whole record, bytes between fields included, so the null slot must give a fully
    // zeroed one.
    EXPECT_EQ(std::memcmp(&empty, &zero, sizeof zero), 0);
    const _DeviceBaseInfo info = platform.DeviceBaseInfo(1, 0, kiv::ClientType{1});
    EXPECT_EQ(std::u16string(info.name), u"first");
    EXPECT_EQ(info.serial[0], u'9');
}

// ---- Subscriptions ----------------------------------------------------------------------------------

TEST(PlatformSubscription, NullDuplicateAndUnknownCallbacksAreRefusedWithTheirReferencesReleased) {
    Listener first, stranger;
    {
        kiv::Platform platform;
        ExpectRefused([&] { platform.Subscribe(nullptr); }, "kiv::Platform::Subscribe");
        platform.Subscribe(Wrap(first));
        ExpectRefused([&] { platform.Subscribe(Wrap(first)); }, "kiv::Platform::Subscribe");
        EXPECT_EQ(first.refs, 1);  // the refused argument's reference went back
        ExpectRefused([&] { platform.Unsubscribe(nullptr); }, "kiv::Platform::Unsubscribe");
        ExpectRefused([&] { platform.Unsubscribe(Wrap(stranger)); }, "kiv::Platform::Unsubscribe");
        EXPECT_EQ(stranger.refs, 0);

        // A null device is enough to change the list and raise a notice, so these tests need no
        // real one.
        platform.AddDevice(nullptr);
        EXPECT_TRUE(platform.WaitNotified(kPatience));
        EXPECT_EQ(first.calls, 1);  // the first subscription stayed, once
        // The fresh wrap raises the count to 2. Both the subscription's reference and the
        // argument's must be gone afterwards, hence 0 below.
        platform.Unsubscribe(Wrap(first));
        EXPECT_EQ(first.refs, 0);
        platform.AddDevice(nullptr);
        EXPECT_TRUE(platform.WaitNotified(kPatience));
        EXPECT_EQ(first.calls, 1);
        ExpectRefused([&] { platform.Unsubscribe(Wrap(first)); }, "kiv::Platform::Unsubscribe");

        platform.Subscribe(Wrap(first));
    }
    EXPECT_EQ(first.refs, 0);  // the platform's end releases what is still subscribed
}

TEST(PlatformSubscription, ListenersMayChangeTheSubscriptionsAndReadTheListFromTheirCallback) {
    CallOrder order;
    Listener l[4];  // ascending addresses; they outlive the platform
    kiv::Platform platform;
    for (Listener& x : l) x.order = &order;
    int countSeen = -1;
    // l[0] unsubscribes itself and l[2], subscribes l[3] and reads the list.
    l[0].action = [&] {
        // Runs inside the notice itself. It would deadlock if the platform held a lock these calls
        // need while telling a listener, or if Unsubscribe waited for the running callback to end.
        platform.Unsubscribe(Wrap(l[0]));
        platform.Unsubscribe(Wrap(l[2]));
        platform.Subscribe(Wrap(l[3]));
        countSeen = platform.DeviceCount(0);
    };
    platform.Subscribe(Wrap(l[0]));
    platform.Subscribe(Wrap(l[1]));
    platform.Subscribe(Wrap(l[2]));

    platform.AddDevice(nullptr);
    const std::vector<const void*> first = order.Take(platform);
    EXPECT_EQ(countSeen, 1);  // the change is made before anyone is told
    // l[2] may have been told before l[0] unsubscribed it; l[3] joined after the change.
    EXPECT_TRUE(first == (std::vector<const void*>{&l[0], &l[1]}) ||
                first == (std::vector<const void*>{&l[0], &l[1], &l[2]}));
    // By now only l[1] and l[3] are subscribed, so the second change has one exact answer, unlike
    // the first.
    platform.AddDevice(nullptr);
    EXPECT_EQ(order.Take(platform), (std::vector<const void*>{&l[1], &l[3]}));
    EXPECT_EQ(l[0].refs, 0);
    EXPECT_EQ(l[2].refs, 0);
}

TEST(PlatformSubscription, AListenerThatChangesTheListFromItsCallbackIsToldAgain) {
    Listener l;
    kiv::Platform platform;
    l.action = [&] {
        // Only the first notice adds a device; without the test on calls, each notice would raise
        // another without end.
        if (l.calls == 1) platform.AddDevice(nullptr);
    };
    platform.Subscribe(Wrap(l));
    platform.AddDevice(nullptr);
    // The wait must also cover the notice raised from inside the callback, or calls could still be
    // 1 when it is read.
    EXPECT_TRUE(platform.WaitNotified(kPatience));
    EXPECT_EQ(l.calls, 2);
    EXPECT_EQ(platform.DeviceCount(0), 2);
}

// A listener that takes long is told on its own: the change and the other listeners never wait
// for it, and what changed meanwhile reaches it once it returns.
TEST(PlatformSubscription, ASlowListenerDelaysOnlyItsOwnNotices) {
    Listener slow, fast;
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, letGo = false, returned = false;
    slow.action = [&] {
        std::unique_lock lock(mutex);
        inside = true;
        cv.notify_all();
        // Bounded, so a test that fails before setting letGo still ends. The wait gives the mutex
        // up, which lets the test thread read the flags while this callback is held.
        cv.wait_for(lock, kPatience, [&] { return letGo; });
        returned = true;
    };
    // Declared after the listeners and everything the slow action captures, so it is destroyed
    // before them.
    kiv::Platform platform;
    platform.Subscribe(Wrap(slow));
    platform.Subscribe(Wrap(fast));
    auto awaitFast = [&](int calls) {
        // Polls for at least 10 seconds (2000 times 5 ms) before giving up. The count is returned,
        // so a failed wait shows how far it got.
        for (int i = 0; i < 2000 && fast.calls < calls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fast.calls.load();
    };
    RecordedDevice a;
    platform.AddDevice(a.device);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return inside; }));
        EXPECT_FALSE(returned);  // the change did not wait for it
    }
    // The fast listener must have had its first notice before the next changes; otherwise all
    // three could reach it as one.
    EXPECT_EQ(awaitFast(1), 1);
    platform.RemoveAllDevices();
    platform.AddDevice(a.device);
    // At least 2, not exactly 3: the removal and the add may reach the fast listener as two
    // notices or as one.
    EXPECT_GE(awaitFast(2), 2);
    {
        std::lock_guard lock(mutex);
        // Still false, so the fast listener got its later notice while the slow one was held in
        // its first.
        EXPECT_FALSE(returned);
        letGo = true;
    }
    cv.notify_all();
    EXPECT_TRUE(platform.WaitNotified(kPatience));
    EXPECT_EQ(slow.calls, 2);  // the two changes it missed, told once
    EXPECT_EQ(platform.DeviceCount(0), 1);
}

// Each connection holds a bounded number of listeners; another connection's are not counted.
TEST(PlatformSubscription, ListenersOfOneConnectionAreBounded) {
    const kiv::com::Peer mine{7001, 1000, 71}, other{7002, 1000, 72};
    const kiv::com::Peer* caller = &mine;
    // The lambda reads caller at each call, so pointing it at the other peer changes who the next
    // Subscribe or Unsubscribe comes from.
    kivtest::AnswerCallerPeer([&] { return *caller; });
    const size_t bound = kiv::Platform::MaxListenersPerConnection();
    // The first bound listeners fill the limit, the next is refused and later let in, and the last
    // belongs to the other connection. Sized once, because a Listener holds atomics and can't be
    // moved, and the platform keeps their addresses.
    std::vector<Listener> listeners(bound + 2);
    {
        kiv::Platform platform;
        for (size_t i = 0; i < bound; ++i) platform.Subscribe(Wrap(listeners[i]));
        try {
            platform.Subscribe(Wrap(listeners[bound]));
            ADD_FAILURE() << "not refused";
        } catch (const kiv::CameraStatusException& e) {
            // Reaching the bound has its own status, apart from the -101 given for null, duplicate
            // or unknown callbacks.
            EXPECT_EQ(e.Status(), -3);
        }
        EXPECT_EQ(listeners[bound].refs, 0);
        caller = &other;
        platform.Subscribe(Wrap(listeners[bound + 1]));
        caller = &mine;
        platform.Unsubscribe(Wrap(listeners[0]));
        platform.Subscribe(Wrap(listeners[bound]));  // room again
        platform.AddDevice(nullptr);
        EXPECT_TRUE(platform.WaitNotified(kPatience));
        // Listener 0 left before the change, so it hears nothing. The others, the replacement and
        // the other connection's among them, are each told once.
        EXPECT_EQ(listeners[0].calls, 0);
        for (size_t i = 1; i < listeners.size(); ++i) EXPECT_EQ(listeners[i].calls, 1) << i;
    }
    // The installed answer refers to locals of this test, so it must be taken back before they go
    // out of scope.
    kivtest::AnswerCallerPeer(nullptr);
    for (const Listener& l : listeners) EXPECT_EQ(l.refs, 0);
}

struct Failure {
    const char* name;
    HRESULT answer;
    bool throws;
    bool staysSubscribed;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class ListenerFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(ListenerFailures, OnlyAGonePeerIsUnsubscribed) {
    const Failure& f = GetParam();
    CallOrder order;
    Listener l[3];
    kiv::Platform platform;
    for (Listener& x : l) {
        x.order = &order;
        platform.Subscribe(Wrap(x));
    }
    l[1].answer = f.answer;
    l[1].throws = f.throws;
    platform.AddDevice(nullptr);
    EXPECT_EQ(order.Take(platform), (std::vector<const void*>{&l[0], &l[1], &l[2]}));  // the others are still told
    // Read right after Take: a gone peer must already be unsubscribed, and its reference released,
    // when WaitNotified returns.
    EXPECT_EQ(l[1].refs, f.staysSubscribed ? 1 : 0);
    platform.AddDevice(nullptr);
    EXPECT_TRUE(platform.WaitNotified(kPatience));
    // A kept listener hears both changes; a dropped one heard only the first, the one it answered
    // with the failure.
    EXPECT_EQ(l[1].calls, f.staysSubscribed ? 2 : 1);
    EXPECT_EQ(l[2].calls, 2);
}

// The first two codes are the ones COM gives for a server that can't be reached and an object that
// has disconnected, and only they end the subscription. S_FALSE is a success code, and the S_OK of
// the last row is never returned, because that listener throws first.
const Failure kFailures[] = {
    {"ServerUnavailable", MakeHResult(0x800706BAu), false, false},
    {"Disconnected", MakeHResult(0x80010108u), false, false},
    {"Fail", E_FAIL, false, true},
    {"AccessDenied", E_ACCESSDENIED, false, true},
    {"False", S_FALSE, false, true},
    {"Throws", S_OK, true, true},
};

INSTANTIATE_TEST_SUITE_P(Platform, ListenerFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The SDK device record ------------------------------------------------------------------------

// Answers one fixed record and keeps the arguments it was asked with.
class FixedPlatform final : public kiv::PlatformBase {
public:
    int DeviceCount(int) override { return 0; }
    std::shared_ptr<kiv::CaptureDeviceBase> GetCaptureDevice(unsigned, int) override { return nullptr; }
    _DeviceBaseInfo DeviceBaseInfo(int index, int oem, kiv::ClientType type) override {
        asked = {index, oem, type};
        return record;
    }
    void Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback>) override {}
    void Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback>) override {}

    _DeviceBaseInfo record{};
    std::vector<int> asked;
};

template <class T>
void Put(std::vector<unsigned char>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The offset is in bytes but the count is in two-byte units: 31 units from 448 fill bytes 448 to
// 509.
void PutText(std::vector<unsigned char>& bytes, size_t offset, size_t count, char16_t c) {
    for (size_t i = 0; i < count; ++i) Put(bytes, offset + 2 * i, c);
}

TEST(PlatformDeviceInfo, FillsTheSdkRecordByteByByte) {
    FixedPlatform platform;
    _DeviceBaseInfo& r = platform.record;
    // Every text field full to its end, without a terminator.
    std::fill(std::begin(r.name), std::end(r.name), u'N');
    std::fill(std::begin(r.serial), std::end(r.serial), u'S');
    std::fill(std::begin(r.did), std::end(r.did), u'D');
    r.firmware[0] = 1, r.firmware[1] = 0, r.firmware[2] = 72, r.firmware[3] = 4;
    // The SDK record has no place for oemID and panel. They are set to nonzero values so that the
    // byte comparison would show them if they got in.
    r.oemID = 0x55;
    r.panel = 0x66;
    r.deviceModel = KZTCapture::DEVICE_MODEL_M710;
    r.orientation = 3;
    r.rotation = 180;
    r.offsetX = -12;
    r.offsetY = 34;
    r.streamTypes = 27;

    const KZTCapture::DeviceInfo info = platform.DeviceInfo(0x1000, 1, kiv::ClientType{2});
    EXPECT_EQ(platform.asked, (std::vector<int>{1, 0x1000, 2}));  // the module id in the OEM position

    // Starts as zeros, so bytes nothing is put into, such as those from 1072 to the end, are
    // checked to be zero as well.
    std::vector<unsigned char> expected(1120, 0);
    // The name has room for 224 units but only 223 are carried over. The last stays zero and ends
    // the text, though the source had no terminator; serial and did are likewise cut to 31 and
    // 255.
    PutText(expected, 0, 223, u'N');
    PutText(expected, 448, 31, u'S');
    PutText(expected, 512, 255, u'D');
    Put<int32_t>(expected, 1024, 1), Put<int32_t>(expected, 1028, 0), Put<int32_t>(expected, 1032, 72),
        Put<int32_t>(expected, 1036, 4);
    // The offsets are whole numbers in the device's record and become floats here.
    Put(expected, 1040, -12.0f);
    Put(expected, 1044, 34.0f);
    Put<int32_t>(expected, 1048, 0x20000F);
    Put<int32_t>(expected, 1052, 3);
    Put<int32_t>(expected, 1056, 27);
    Put<int32_t>(expected, 1060, 1);
    // The unique id is the module id plus the index times 16777216 (2 to the 24th): 4096 + 1 *
    // 16777216 = 16781312.
    Put<int32_t>(expected, 1064, 0x1000 + 16777216);
    Put<int32_t>(expected, 1068, 180);

    std::vector<unsigned char> actual(sizeof info);
    std::memcpy(actual.data(), &info, sizeof info);
    // Fatal on a mismatch, because the loop below indexes both buffers up to the size of the
    // actual one.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "byte " << i;
}

TEST(PlatformDeviceInfo, ShortTextsLeaveTheRestZeroAndTheUniqueIdWrapsIn32Bits) {
    FixedPlatform platform;
    // Eight bytes are three characters and the terminator.
    std::memcpy(platform.record.name, u"Cam", 8);
    std::memcpy(platform.record.serial, u"123", 8);
    platform.record.name[10] = u'x';  // past the terminator: not carried over
    const KZTCapture::DeviceInfo info = platform.DeviceInfo(0x7FFFFFFF, 255, kiv::ClientType{1});
    EXPECT_EQ(std::u16string(info.name), u"Cam");
    EXPECT_EQ(info.name[10], 0);
    EXPECT_EQ(std::u16string(info.serial), u"123");
    EXPECT_EQ(info.did[0], 0);
    EXPECT_EQ(info.deviceIndex, 255);
    // 255 * 0x1000000 is 0xFF000000. Added to 0x7FFFFFFF it gives 0x17EFFFFFF, and the low 32 bits
    // of that are 0x7EFFFFFF.
    EXPECT_EQ(static_cast<uint32_t>(info.deviceUniqueId), 0x7EFFFFFFu);
}

TEST(PlatformDeviceInfo, ComesFromTheDeviceThroughTheList) {
    kiv::Platform platform;
    RecordedDevice d;
    d.wrapper->name = u"Tavrix";
    d.wrapper->info.offsetX = 5;
    platform.AddDevice(d.device);
    const KZTCapture::DeviceInfo info = platform.DeviceInfo(7, 0, kiv::ClientType{1});
    EXPECT_EQ(std::u16string(info.name), u"Tavrix");
    EXPECT_EQ(info.offsetX, 5.0f);
    // Index 0 adds nothing, so the unique id is the module id itself.
    EXPECT_EQ(info.deviceUniqueId, 7);
    // The list's refusal of a bad index comes through DeviceInfo unchanged.
    EXPECT_THROW(platform.DeviceInfo(7, 1, kiv::ClientType{1}), std::out_of_range);
}

// ---- Pause and resume of every device ----------------------------------------------------------------

TEST(PlatformPower, PausesAndResumesEachDeviceInOrderSkippingNullSlots) {
    RecordedDevice a, b;
    kiv::Platform platform;
    platform.AddDevice(a.device);
    platform.AddDevice(nullptr);
    platform.AddDevice(b.device);
    // Drops whatever was logged up to now, so the logs below hold the calls of the pause alone.
    a.log->Take(), b.log->Take();
    platform.PauseDevices();
    for (RecordedDevice* d : {&a, &b}) EXPECT_EQ(d->log->Take(), (Calls{"PrepareSuspend", "pins.Pause", "SuspendDevice"}));
    platform.ResumeDevices();
    for (RecordedDevice* d : {&a, &b})
        EXPECT_EQ(d->log->Take(), (Calls{"ResumeDevice(0)", "RestoreProperties(0)", "pins.Resume", "pins.Resumed"}));
}

TEST(PlatformPower, AThrowingDeviceStopsTheWalkAndReleasesTheList) {
    RecordedDevice a, b;
    kiv::Platform platform;
    platform.AddDevice(a.device);
    platform.AddDevice(b.device);
    a.log->Take(), b.log->Take();
    a.log->ThrowAll(true);
    // The first device throws, so the walk ends there and b is never reached, which its empty log
    // confirms below.
    EXPECT_THROW(platform.ResumeDevices(), kiv::DeviceFailedException);
    EXPECT_THROW(platform.PauseDevices(), kiv::DeviceFailedException);
    a.log->ThrowAll(false);
    EXPECT_TRUE(b.log->Take().empty());
    // Would hang if the exception had left the list locked.
    EXPECT_EQ(platform.DeviceCount(0), 2);
}

// ---- Threads --------------------------------------------------------------------------------------

TEST(PlatformThreads, ConcurrentChangesQueriesAndSubscriptionsKeepTheListWhole) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<RecordedDevice> devices(kThreads);
    Listener reader, churner;
    kiv::Platform platform;
    std::atomic<int> badCounts{0};
    std::atomic<int> lastSeen{-1};
    // Runs while the workers change the list. A count outside 0 to 200 (4 threads times 50 adds)
    // would mean it was read in a broken state.
    reader.action = [&] {
        const int n = platform.DeviceCount(0);
        if (n < 0 || n > kThreads * kRounds) ++badCounts;
        lastSeen = n;
    };
    platform.Subscribe(Wrap(reader));

    std::vector<std::future<void>> work;
    for (int t = 0; t < kThreads; ++t) {
        work.push_back(std::async(std::launch::async, [&, t] {
            const auto mine = devices[t].device;
            for (int i = 0; i < kRounds; ++i) platform.AddDevice(mine);
            // Each thread removes as many entries as it added, matching its own device only. The
            // entries of the four threads are mixed in the list, yet each removal finds one of its
            // own, so the final count must be 0.
            for (int i = 0; i < kRounds; ++i)
                platform.RemoveDevices([&](std::shared_ptr<kiv::CaptureDevice>& d) { return d == mine; });
        }));
    }
    work.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < kThreads * kRounds; ++i) {
            // The count may be out of date by the next line, so an index that was valid can be
            // refused; anything else thrown fails the test through get().
            const int n = platform.DeviceCount(0);
            try {
                if (n > 0) platform.GetCaptureDevice(static_cast<unsigned>(n - 1), 0);
                if (n > 0) platform.DeviceBaseInfo(0, 0, kiv::ClientType{1});
            } catch (const std::out_of_range&) {
                // the list shrank between the two calls
            }
        }
    }));
    work.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Each pair must succeed while notices are going out: a subscription left behind would
            // make the next Subscribe throw as a duplicate.
            platform.Subscribe(Wrap(churner));
            platform.Unsubscribe(Wrap(churner));
        }
    }));
    // get() rethrows what a worker threw; without it such a failure would go unseen.
    for (auto& w : work) w.get();
    EXPECT_TRUE(platform.WaitNotified(kPatience));

    EXPECT_EQ(platform.DeviceCount(0), 0);
    // Changes that came while a notice waited were told with it: at most once each, and the last
    // notice came after the last change.
    EXPECT_GE(reader.calls, 1);
    // At most one notice for each add and each removal: 2 * 4 * 50 = 400.
    EXPECT_LE(reader.calls, 2 * kThreads * kRounds);
    EXPECT_EQ(lastSeen, 0);
    EXPECT_EQ(badCounts, 0);
    EXPECT_EQ(churner.refs, 0);
}

TEST(PlatformProcess, GetPlatformIsOneObject) {
    EXPECT_EQ(&kiv::GetPlatform(), &kiv::GetPlatform());
    // The other tests here use platforms of their own, so the shared one is still empty.
    EXPECT_EQ(kiv::GetPlatform().DeviceCount(0), 0);
}

// ---- Drivers ---------------------------------------------------------------------------------------

TEST(Drivers, TheM710DriverIsNoDriverAndTouchesNothing) {
    int status = 0;
    std::shared_ptr<kiv::IDrivers> drivers = std::make_shared<kiv::DriverM710>(&status);
    RecordedDevice d;
    // A second reference, to show afterwards that the device is the same one and that the driver
    // kept none: d.device and held make a use count of exactly 2.
    const auto held = d.device;
    drivers->Start();
    EXPECT_FALSE(drivers->IsDriverDevice(u"\\\\?\\USB#VID_1234&PID_5678#SERIALNUMBER-00000001#{guid}"));
    EXPECT_FALSE(drivers->IsDriverArrival(u"\\\\?\\USB#VID_1234&PID_5678#SERIALNUMBER-00000001#{guid}"));
    drivers->AddDriver(1, {kiv::ProfileInfo{}}, {{1u, KZTCapture::Device::PropertyInfo{}}});
    drivers->AttachDevice(d.device, 2, 1);
    // Both forms of attach and detach are called, with and without the last argument, and none may
    // change the device or the status.
    drivers->AttachDevice(d.device, 2);
    drivers->DetachDevice(1);
    drivers->DetachDevice();
    drivers->RemoveDriver(1);
    drivers->Stop();
    EXPECT_EQ(d.device, held);
    EXPECT_EQ(d.device.use_count(), 2);
    EXPECT_EQ(status, 0);
}

}  // namespace
