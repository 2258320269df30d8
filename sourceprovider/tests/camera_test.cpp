// The component against the real service program on the simulated camera: what it registers with
// the perception host when activated, and what Close unregisters, in order.
#include <signal.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "hxtest/ServiceSandbox.h"
#include "capture_logger.h"
#include "platform/perception_host.h"
#include "platform/winrt_threading.h"

extern "C" HRESULT DllGetActivationFactory(HSTRING classId, IActivationFactory** factory);
extern "C" HRESULT DllCanUnloadNow();

namespace {

using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using platform::winrt::PerceptionHost;

// Each test gets its own installed and running service. The order matters: the sandbox comes
// first, then the service in it, and last an emptied perception host, because the test compares
// the host's event list from its very first entry.
class ComponentOnTheService : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time out of each
        // other's sandbox.
        sandbox_.emplace("sourceprovider_camera_" + std::to_string(::getpid()));
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(hxtest::ServiceSandbox::Install(), 0);
        ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
        PerceptionHost::Instance().Reset();
    }
    void TearDown() override {
        // Work still queued on the thread pool has to finish while the host and the service are
        // there.
        platform::winrt::WaitThreadPoolIdle();
        PerceptionHost::Instance().Reset();
        // The pid is read before Stop, so a service that does not stop can still be killed. The
        // test for pid > 0 matters, as kill with 0 would signal the test's own process group.
        if (const pid_t pid = hxtest::ServicePid(); pid > 0 && hxtest::ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
        sandbox_.reset();
    }
    // Optional, so that SetUp can create it and TearDown can destroy it at a chosen point, after
    // the service has ended.
    std::optional<hxtest::ServiceSandbox> sandbox_;
};

TEST_F(ComponentOnTheService, RegistersCorrelationProvidersAndControlGroupThenCloseUnregistersThem) {
    sourceprovider_test::CaptureScope capture(20000);
    ATL::CComPtr<IActivationFactory> factory;
    ASSERT_EQ(DllGetActivationFactory(HString(u"TavrixCam.TavrixSourceProvider").Get(), &factory), S_OK);
    ATL::CComPtr<IInspectable> instance;
    ASSERT_EQ(factory->ActivateInstance(&instance), S_OK);
    factory.Release();
    const std::vector<std::u16string> ids = PerceptionHost::Instance().ProviderIds();
    // Any other number of ids is sorted out before the assertion below: one known log message
    // turns the test into a skip, and otherwise the captured records are reported as failures to
    // show the cause.
    if (ids.size() != 3u) {
        // Without the client camera module's device extensions the wrapper cannot connect.
        for (const auto& r : capture.logger.Snapshot())
            if (r.message == "Unable to Get IClientPriority handle") {
                // GTEST_SKIP returns from the test at once, so the instance is closed first.
                ATL::CComQIPtr<IClosable>(instance.p)->Close();
                GTEST_SKIP() << "the client camera module offers no client priority yet";
            }
        for (const auto& r : capture.logger.Snapshot()) ADD_FAILURE() << r.file << ": " << r.message;
    }
    ASSERT_EQ(ids.size(), 3u) << "the camera was not connected";
    // Colour, depth, infrared by their frame kinds' names at the end of the ids.
    const char16_t* kinds[] = {u"Color", u"Depth", u"Infrared"};
    // Compares only the end of each id. For "Color" that is the last five characters; what stands
    // before them is left open.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ids[i].substr(ids[i].size() - std::u16string(kinds[i]).size()), kinds[i]) << i;
    const std::u16string c = ids[0], d = ids[1], ir = ids[2];
    // The correlation group comes before the single providers and the control group after them.
    // The control group lists infrared before depth, unlike the correlation group.
    EXPECT_EQ(PerceptionHost::Instance().Events(),
              (std::vector<std::u16string>{u"RegisterCorrelationGroup " + c + u"," + d + u"," + ir,
                                           u"RegisterFrameProviderInfo " + c, u"RegisterFrameProviderInfo " + d,
                                           u"RegisterFrameProviderInfo " + ir,
                                           u"RegisterControlGroup " + c + u"," + ir + u"," + d}));
    ATL::CComPtr<IPerceptionFrameProvider> colour;
    EXPECT_EQ(PerceptionHost::Instance().GetFrameProvider(c, &colour), S_OK);
    // A provider still held here would be a live object of the component and could keep
    // DllCanUnloadNow from answering S_OK at the end.
    colour.Release();

    // Marks where the registrations end, so that only what Close adds is compared.
    const size_t registered = PerceptionHost::Instance().Events().size();
    ATL::CComQIPtr<IClosable>(instance.p)->Close();
    instance.Release();
    const auto events = PerceptionHost::Instance().Events();
    // Unregistering is not the reverse of registering: the providers go first, in their original
    // order, then the correlation group, then the control group.
    EXPECT_EQ(std::vector<std::u16string>(events.begin() + registered, events.end()),
              (std::vector<std::u16string>{u"UnregisterFrameProviderInfo " + c, u"UnregisterFrameProviderInfo " + d,
                                           u"UnregisterFrameProviderInfo " + ir,
                                           u"UnregisterCorrelationGroup " + c + u"," + d + u"," + ir,
                                           u"UnregisterControlGroup " + c + u"," + ir + u"," + d}));
    // Pool work may still hold objects of the component, so it has to finish before the unload
    // check.
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
