// The platform client against a scripted class object in this process: the reconnect rule on
// chosen codes, the forwarding operations, concurrent reconnects and the subscriptions a reconnect
// renews.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "RecordingLogger.h"
#include "client/service/CaptureDeviceClient.h"
#include "client/service/PlatformClient.h"
#include "service/common/Win32Exception.h"

using kiv::com::PlatformClient;
using quorin::win32::Win32Exception;

namespace {

// Drives PlatformClient over COM against class objects living in the test process, with the
// fixture's script_ choosing their answers and recording the calls they get. Class objects are
// numbered from 1 as they are made, so object 1 is the connection the constructor opens and object
// 2 the one a reconnect opens. Scripts go in before the client is built, because construction
// already activates object 1; a test that needs a healthy start flips an atomic flag later.
// Failure turns what the client throws into a context and a code to compare.
constexpr HRESULT kUnavailable = MakeHResult(0x800706BAu);
// Compared as a whole with the exception's context, so the signature, the 74 and the blank at the
// end must all match.
constexpr const char* kRetryText =
    "void kiv::com::PlatformClient::TryAgainIfRpcServerUnavaiable(std::function<long ()>) @ "
    "\"PlatformClient\"(74) ";

// The exception an operation throws; none gives an empty context and code 0.
template <class F>
std::pair<std::string, HRESULT> Failure(F&& f) {
    // Only Win32Exception becomes a result; an exception of another type passes through and fails
    // the test.
    try {
        f();
    } catch (const Win32Exception& e) {
        return {e.Context(), static_cast<HRESULT>(e.Code())};
    }
    return {"", 0};
}

// One row of the retry table. The number of class objects tells whether a reconnect took place: 1
// means the first answer was final, 2 that a second object was asked.
struct RetryCase {
    const char* name;
    HRESULT first;   // the first class object's answer
    HRESULT second;  // the next one's
    HRESULT thrown;  // 0: the call succeeds
    int objects;     // class objects made in all
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }


// ScriptedClass is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second ::testing::Test base.
class Retry : public clienttest::ScriptedClass, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retry, OneReconnectOnlyForServerUnavailable) {
    const RetryCase& c = GetParam();
    // Any object after the first gives the second answer, so a client that kept retrying would go
    // on meeting it and show up in the created count.
    script_->answer = [&](int object, const std::string&) { return object == 1 ? c.first : c.second; };
    PlatformClient client(clienttest::CLSID_ScriptedService);
    const auto [text, code] = Failure([&] { EXPECT_EQ(client.DeviceCount(0), 1); });
    EXPECT_EQ(code, c.thrown);
    EXPECT_EQ(text, c.thrown ? kRetryText : "");
    EXPECT_EQ(script_->created.load(), c.objects);
}

// The retry looks at the low 16 bits of the code: 0x800706BA and 0x800406BA both end in 0x06BA,
// which is 1722, and both lead to a second object. Success means exactly S_OK, so S_FALSE (1) is
// thrown although SUCCEEDED would accept it. With unavailable_twice the second refusal is thrown
// and no third object is made.
INSTANTIATE_TEST_SUITE_P(
    Codes, Retry,
    ::testing::Values(RetryCase{"unavailable_then_ok", kUnavailable, S_OK, 0, 2},
                      RetryCase{"unavailable_twice", kUnavailable, kUnavailable, kUnavailable, 2},
                      RetryCase{"code_1722_of_another_facility", MakeHResult(0x800406BAu), S_OK, 0, 2},
                      RetryCase{"access_denied", E_ACCESSDENIED, S_OK, E_ACCESSDENIED, 1},
                      RetryCase{"false_fails", S_FALSE, S_OK, S_FALSE, 1},
                      RetryCase{"disconnected_is_not_retried", RPC_E_DISCONNECTED, S_OK, RPC_E_DISCONNECTED,
                                1}),
    [](const auto& info) { return std::string(info.param.name); });

using PlatformClientTest = clienttest::ScriptedClass;

// When the reconnect itself cannot activate the class, the caller gets the activation's context
// and code in place of the server-unavailable code that led to it.
TEST_F(PlatformClientTest, FailedReconnectThrowsTheActivationError) {
    script_->answer = [](int, const std::string&) { return kUnavailable; };
    // The count includes the attempt that fails: n is 1 for the constructor and 2 for the
    // reconnect, hence the 2 expected below.
    script_->create = [](int n) { return n == 1 ? S_OK : CO_E_SERVER_EXEC_FAILURE; };
    PlatformClient client(clienttest::CLSID_ScriptedService);
    const auto [text, code] = Failure([&] { client.DeviceCount(0); });
    EXPECT_EQ(text, "CoCreateInstance");
    EXPECT_EQ(code, CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(script_->created.load(), 2) << "no further attempt";
}

// The constructor connects at once, so a class nobody registered shows as an exception from
// construction, not from the first operation.
TEST_F(PlatformClientTest, ConstructionFailsWithoutAClass) {
    const CLSID unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const auto [text, code] = Failure([&] { PlatformClient client(unknown); });
    EXPECT_EQ(text, "CoCreateInstance");
    EXPECT_EQ(code, REGDB_E_CLASSNOTREG);
}

TEST_F(PlatformClientTest, ForwardsArgumentsAndResults) {
    script_->count = 3;
    // These fields are filled to the last element with no terminator, so the client has to end the
    // strings itself: 255 characters remain of name and did, 31 of serial.
    clienttest::FillUnterminated(script_->info.name, u'n');
    clienttest::FillUnterminated(script_->info.serial, u's');
    clienttest::FillUnterminated(script_->info.did, u'd');
    script_->info.deviceModel = 0x20000F;
    PlatformClient client(clienttest::CLSID_ScriptedService);
    EXPECT_EQ(client.DeviceCount(42), 3);
    const _DeviceBaseInfo info = client.DeviceBaseInfo(2, 42, static_cast<kiv::ClientType>(3));
    EXPECT_EQ(std::u16string(info.name), std::u16string(255, u'n')) << "cut at the field's size";
    EXPECT_EQ(std::u16string(info.serial), std::u16string(31, u's'));
    EXPECT_EQ(std::u16string(info.did), std::u16string(255, u'd'));
    EXPECT_EQ(info.deviceModel, 0x20000F);
    // DeviceInfo takes the client id first and the device index second, the reverse of
    // DeviceBaseInfo, yet both reach the service as index, id, type: 5, 2, 3 here is recorded as
    // "2 5 3". The unique id carries the index above bit 24: 5 + (2 << 24) is 33554437.
    const KZTCapture::DeviceInfo sdk = client.DeviceInfo(5, 2, static_cast<kiv::ClientType>(3));
    EXPECT_EQ(sdk.deviceUniqueId, 5 + (2 << 24));
    EXPECT_EQ(script_->Calls(), (std::vector<std::string>{"1:QueryDeviceNum 42", "1:GetDeviceInfo 2 42 3",
                                                          "1:GetDeviceInfo 2 5 3"}));
}

// Two calls with equal arguments must not share a device, since letting go of one would then end
// the other.
TEST_F(PlatformClientTest, EveryGetCaptureDeviceMakesANewDevice) {
    PlatformClient client(clienttest::CLSID_ScriptedService);
    const auto first = client.GetCaptureDevice(0, 1);
    auto second = client.GetCaptureDevice(0, 1);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->QueryProperty(1), 2.5f);
    second.reset();
    EXPECT_EQ(first->QueryProperty(1), 2.5f) << "each has its own registration";
}

TEST_F(PlatformClientTest, RefusedDeviceIsTheRetryFailure) {
    // Only GetDevice is refused. E_INVALIDARG does not call for a reconnect, so it surfaces with
    // the retry wrapper's context.
    script_->answer = [](int, const std::string& method) {
        return method == "GetDevice" ? E_INVALIDARG : S_OK;
    };
    PlatformClient client(clienttest::CLSID_ScriptedService);
    const auto [text, code] = Failure([&] { client.GetCaptureDevice(9, 0); });
    EXPECT_EQ(text, kRetryText);
    EXPECT_EQ(code, E_INVALIDARG);
}

// Threads that meet the dead class object at once: one reconnects, the others use its connection.
TEST_F(PlatformClientTest, ConcurrentCallersReconnectOnce) {
    // Object 1 is dead from the first call, so several threads can hold its failure at the same
    // time. A thread that comes to reconnect late has to notice that the connection was already
    // replaced, or created would exceed 2.
    script_->answer = [](int object, const std::string&) { return object == 1 ? kUnavailable : S_OK; };
    PlatformClient client(clienttest::CLSID_ScriptedService);
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j)
                if (client.DeviceCount(0) == 1) ++succeeded;
        });
    for (auto& t : threads) t.join();
    // 8 threads with 10 calls each; a call lost to the reconnect would leave the sum below 80.
    EXPECT_EQ(succeeded.load(), 80);
    EXPECT_EQ(script_->created.load(), 2);
}

// A device-list callback that tells itself apart by what it answers.
class ListCallback final : public platform::com::Object<IZt3dDeviceListChangedCallback> {
  public:
    // The ids are positive values and therefore success codes, so answering with one does not look
    // like a failed callback.
    explicit ListCallback(HRESULT id) : m_id(id) {}
    HRESULT OnDeviceListChanged() override { return m_id; }

  private:
    HRESULT m_id;
};

// The shared_ptr takes over the reference the new object starts with, and the Releaser deleter
// ends it in place of a plain delete.
std::shared_ptr<IZt3dDeviceListChangedCallback> Callback(HRESULT id) {
    return {new ListCallback(id), kiv::Releaser{}};
}

TEST_F(PlatformClientTest, ReconnectRenewsTheSubscriptionsOnceEach) {
    // Turned on only after the subscriptions have been made on object 1, so that the next call is
    // the one that finds it dead.
    std::atomic<bool> dead{false};
    script_->answer = [&](int object, const std::string&) {
        return object == 1 && dead ? kUnavailable : S_OK;
    };
    PlatformClient client(clienttest::CLSID_ScriptedService);
    const auto kept = Callback(0x100), dropped = Callback(0x200), again = Callback(0x300);
    client.Subscribe(kept);
    client.Subscribe(dropped);
    client.Subscribe(again);
    client.Unsubscribe(dropped);
    dead = true;
    client.Unsubscribe(again);  // meets the dead object: reconnects, then unsubscribes on the new one
    EXPECT_EQ(client.DeviceCount(0), 1);
    std::vector<std::string> second;
    // Keeps the calls object 2 received, by the "2:" at the start of each record.
    for (const std::string& call : script_->Calls())
        if (call.rfind("2:", 0) == 0) second.push_back(call);
    // Must stop the test on a shorter list, because the sort below reaches two elements in. 0x100
    // and 0x300 are recorded as 256 and 768. The second is renewed too, as its removal had not yet
    // succeeded when the reconnect came; 0x200 was removed before and must not return.
    ASSERT_EQ(second.size(), 4u);
    std::sort(second.begin(), second.begin() + 2);  // renewed in no particular order
    EXPECT_EQ(second, (std::vector<std::string>{"2:Subscribe 256", "2:Subscribe 768", "2:Unsubscribe 768",
                                                "2:QueryDeviceNum 0"}));
}

TEST_F(PlatformClientTest, RenewalFailureIsLoggedAndTheCallGoesOn) {
    kivtest::RecordingLogger logger;
    std::atomic<bool> dead{false};
    script_->answer = [&](int object, const std::string& method) {
        // Object 2 refuses the renewal but answers everything else, so the device count can still
        // succeed after the reconnect.
        if (object == 1) return dead ? kUnavailable : S_OK;
        return method == "Subscribe" ? E_ACCESSDENIED : S_OK;
    };
    PlatformClient client(clienttest::CLSID_ScriptedService);
    client.Subscribe(Callback(0x100));
    dead = true;
    EXPECT_EQ(client.DeviceCount(0), 1);
    int warnings = 0;
    // 0x80070005 is E_ACCESSDENIED, the renewal's refusal. There is one subscription, so one
    // warning is expected.
    for (const auto& r : logger.Records())
        if (r.level == tqsdk::LOG_WARN && r.message.find("0x80070005") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1);
}

}  // namespace
