// The platform and device clients against the scripted service in its own process, reached through
// the real transport and started by activation of its registered class: every operation across the
// boundary, a server killed and started again, a server that cannot start, and one that dies in the
// middle of a call.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "ClientTestSupport.h"
#include "client/service/ActiveStreamClient.h"
#include "client/service/CaptureDeviceClient.h"
#include "client/service/PlatformClient.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/common/Win32Exception.h"

using hxtest::KillAndWait;
using hxtest::ServiceSandbox;
using kiv::com::PlatformClient;
using quorin::win32::Win32Exception;

namespace {

// What a call on a device gives here once its server process has gone, whether killed beforehand
// or lost during the call.
constexpr HRESULT kUnavailable = MakeHResult(0x800706BAu);

// Creates the key if needed and writes one string value; a null `name` writes the key's default
// value. A failed assertion leaves only this helper, so the caller runs on with the test already
// marked as failed.
void SetText(const std::u16string& key, const char16_t* name, const std::string& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const std::u16string text = platform::toUtf16(value);
    // The size is in bytes and counts the terminating null: "Scripted service" has 16 characters,
    // so 17 units or 34 bytes are written.
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

// Turns the outcome of `f` into a result that can be compared: the code a Win32Exception carries,
// or S_OK when nothing is thrown. Another exception type passes through and fails the test.
template <class F>
HRESULT Code(F&& f) {
    try {
        f();
    } catch (const Win32Exception& e) {
        return static_cast<HRESULT>(e.Code());
    }
    return S_OK;
}

class ScriptedServer : public ::testing::Test {
  protected:
    // The sandbox comes before Register, which writes to the registry, and the log's path is in
    // the environment before a test can make its client and so start a server.
    void SetUp() override {
        RegisterZtServiceMavoProxyStubs();
        sandbox_.emplace("hxclp-XXXXXX", ServiceSandbox::Scope::Process);
        ASSERT_TRUE(sandbox_->ok());
        dir_ = sandbox_->dir().string();
        ::setenv("HX_TEST_SERVER_LOG", (dir_ + "/server.log").c_str(), 1);
        Register(HX_CLIENT_TEST_SERVER);
    }
    void TearDown() override {
        // The log names each server that wrote to it, so a test that went through several leaves
        // none running. It is read before the sandbox is released, because it lies in the
        // sandbox's folder.
        for (const auto& [pid, line] : Log()) KillAndWait(pid);
        ::unsetenv("HX_TEST_SERVER_LOG");
        sandbox_.reset();
    }
    // Points the class at `program`, in both the default value and ServerExecutable. A second call
    // replaces the first registration, which is how a test makes later activations fail.
    void Register(const std::string& program) {
        const std::u16string key = u"CLSID\\" + platform::guidToU16String(clienttest::CLSID_ScriptedService);
        SetText(key, nullptr, "Scripted service");
        SetText(key + u"\\LocalServer32", nullptr, program);
        SetText(key + u"\\LocalServer32", u"ServerExecutable", program);
    }
    // The server's lines: pid and what it did.
    std::vector<std::pair<pid_t, std::string>> Log() const {
        std::vector<std::pair<pid_t, std::string>> lines;
        // Before a server has written anything there is no file to read, and the list is empty.
        std::ifstream file(dir_ + "/server.log");
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream words(line);
            pid_t pid = 0;
            words >> pid;
            std::string rest;
            // Skipping the blank after the pid makes the text start at its first word: "4321
            // created" gives 4321 and "created", which Created matches at position 0.
            std::getline(words >> std::ws, rest);
            lines.emplace_back(pid, rest);
        }
        return lines;
    }
    // Counts the class objects one server process reported, so that a needless reconnect to the
    // same process shows as 2.
    int Created(pid_t pid) const {
        int n = 0;
        for (const auto& [p, what] : Log())
            if (p == pid && what.rfind("created", 0) == 0) ++n;
        return n;
    }
    // The process that wrote last, which after a restart is the new server; 0 while the log is
    // empty.
    pid_t ServerPid() const {
        const auto lines = Log();
        return lines.empty() ? 0 : lines.back().first;
    }

    std::optional<ServiceSandbox> sandbox_;
    std::string dir_;
};

TEST_F(ScriptedServer, EveryOperationCrossesTheBoundary) {
    PlatformClient client(clienttest::CLSID_ScriptedService);
    EXPECT_EQ(client.DeviceCount(0), 1);
    EXPECT_EQ(std::u16string(client.DeviceBaseInfo(0, 0, static_cast<kiv::ClientType>(1)).serial),
              u"1000001");
    const auto device = client.GetCaptureDevice(0, 0);
    // Two requests for the same device give two separate objects.
    EXPECT_NE(device, client.GetCaptureDevice(0, 0));
    EXPECT_EQ(device->Name(kiv::ClientType{}), u"M710 test camera");
    const auto profiles =
        device->Profiles(false, static_cast<kiv::ClientPriorityType>(1), static_cast<kiv::ClientType>(1));
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[1].format, 0x10000u);
    device->SetProperty(3, 6.5f);
    EXPECT_EQ(device->QueryProperty(3), 6.5f);
    EXPECT_EQ(device->QueryPropertyInfo(3).defaultValue, 4);
    EXPECT_EQ(device->GetSerializedProjectionSize(), 2424u);
    EXPECT_EQ(device->GetSerializedProjectionData().size(), 2424u);
    EXPECT_EQ(device->QueryDeviceStreamingInfo().numOfStreams, 2);
    EXPECT_EQ(device->DeviceModel(kiv::ClientType{}), KZTCapture::DEVICE_MODEL_M710);
    EXPECT_TRUE(device->IsStreamProfileSetValid(kiv::ProfileSet::Of({profiles[0]}, false)));
    int reports = 0;
    const auto subscription = device->SubscribeClientStreamingUpdate([&](auto) { ++reports; });
    // The first report has already arrived when the subscription call returns.
    EXPECT_EQ(reports, 1);

    auto handler = std::make_shared<kiv::StreamClientHandler>([](_Zt3dBufferFlag) {},
                                                              [](IZt3dBuffer*, _ZtSampleMetaData*) {});
    kiv::StreamStartParameters request;
    request.handler = handler;
    request.profileSet = kiv::ProfileSet::Of({profiles[0]}, false);
    auto stream = device->AddClient(request);
    ASSERT_TRUE(stream);
    stream->Shutdown();
    // The whole sequence above was served through a single class object.
    EXPECT_EQ(Created(ServerPid()), 1);
}

TEST_F(ScriptedServer, KilledServerIsReachedAgainWithOneReconnect) {
    PlatformClient client(clienttest::CLSID_ScriptedService);
    const auto device = client.GetCaptureDevice(0, 0);
    EXPECT_EQ(device->QueryProperty(1), 2.5f);
    const pid_t first = ServerPid();
    KillAndWait(first);
    // A device stays tied to the server that made it: its call fails, and only the platform client
    // starts a new server.
    EXPECT_EQ(Code([&] { device->QueryProperty(1); }), kUnavailable) << "old devices are not retried";
    EXPECT_EQ(client.DeviceCount(0), 1) << "the platform call reconnects";
    const pid_t second = ServerPid();
    EXPECT_NE(second, first);
    EXPECT_EQ(Created(second), 1) << "exactly one new class object";
    EXPECT_EQ(client.GetCaptureDevice(0, 0)->QueryProperty(1), 2.5f);
    // The reconnect does not revive the old device, and the count below, still 1, shows that its
    // failed call made no further class object.
    EXPECT_EQ(Code([&] { device->QueryProperty(1); }), kUnavailable);
    EXPECT_EQ(Created(second), 1);
}

TEST_F(ScriptedServer, ServerThatCannotStartGivesTheActivationError) {
    PlatformClient client(clienttest::CLSID_ScriptedService);
    // Constructing the client has already started a server, so there is a pid to kill. With that
    // process gone and the registration changed, the next call has to activate the class and
    // cannot.
    KillAndWait(ServerPid());
    Register(dir_ + "/missing-server");
    try {
        client.DeviceCount(0);
        FAIL() << "no exception";
    } catch (const Win32Exception& e) {
        // The context shows that the error comes from the new activation and not from the call
        // that found the server gone.
        EXPECT_EQ(e.Context(), "CoCreateInstance");
        EXPECT_EQ(static_cast<HRESULT>(e.Code()), CO_E_SERVER_EXEC_FAILURE);
    }
}

TEST_F(ScriptedServer, ServerDyingInTheMiddleOfACall) {
    PlatformClient client(clienttest::CLSID_ScriptedService);
    const auto device = client.GetCaptureDevice(0, 0);
    // Asking for property 666 makes the scripted server die before it answers; the caller gets an
    // error instead of waiting, and the platform call after it reaches a new server.
    EXPECT_EQ(Code([&] { device->QueryProperty(666); }), kUnavailable);
    EXPECT_EQ(client.DeviceCount(0), 1);
}

}  // namespace
