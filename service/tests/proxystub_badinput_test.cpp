// What a misbehaving peer can send through the contract's interfaces: malformed [in] values to this
// process's objects, malformed [out] values back to its proxies, and a message past the limit. Each
// fails with a clear code; no object sees a malformed argument, and the connection carries on.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "proxystub_hostile.h"
#include "proxystub_objects.h"

namespace {

namespace remote = platform::com::remote;

using IZtHostileDriver =
    HostileDriver<IZt3dBufferCb, IZt3dCamera, IZt3dDevice, IZt3dClientsStreamingStatusCb>;

// Runs a hostile peer as a child process on a socket pair and checks the contract's real stubs and
// proxies against it. In one direction the test calls the driver, the peer calls back into the
// recording object here with bad arguments, and the stub's verdict returns through the driver's
// last parameter. In the other the test takes real proxies to the peer's object and reads its bad
// answers. Whatever reaches the recording object is logged, and TakeLocalLog empties that log, so
// an empty log means the call was stopped earlier. SetUp registers the interfaces before
// attaching; TearDown closes the connection before it waits for the child.
class ProxyStubBadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterProxyStubTestInterfaces();
        // Static, so the driver is registered once and stays registered for all the tests in this
        // process.
        static remote::InterfaceRegistration<
            IZtHostileDriver, HostileDriverProxy<IZt3dBufferCb, IZt3dCamera, IZt3dDevice, IZt3dClientsStreamingStatusCb>>
            driver;
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The peer works on fds[1]. This process closes its own copy right after, since an open
        // copy here would keep the peer's exit from showing as the end of the stream on fds[0].
        pid_ = SpawnPeer(HX_PROXYSTUB_HOSTILE_PEER, fds[1]);
        ::close(fds[1]);
        ASSERT_GT(pid_, 0);
        runtime_ = std::make_unique<remote::Runtime>();
        // The client side offers no object of its own, hence the null; the peer attaches as the
        // server and supplies the object that GetPeerObject reaches.
        ASSERT_EQ(runtime_->Attach(fds[0], remote::Role::Client, nullptr, &conn_), S_OK);
        ASSERT_EQ(conn_->GetPeerObject(IID_IZtHostileDriver, reinterpret_cast<void**>(&driver_)), S_OK);
        target_ = new RecordingObject(1);
        // Drops anything logged so far, so each test starts from an empty log.
        TakeLocalLog();
    }

    void TearDown() override {
        // The proxy goes back while the connection is still open.
        if (driver_) driver_->Release();
        conn_->Close();
        EXPECT_TRUE(conn_->WaitClosed(10000));
        int status = 0;
        // This has no time limit of its own: it returns because the peer leaves its wait loop and
        // exits once the connection has closed.
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        conn_.reset();
        runtime_.reset();
        target_->Release();
        TakeLocalLog();
        CoUninitialize();
    }

    // Two results come back: the return value says whether the driver call worked, and hr holds
    // the outcome of the attacked call. The target is passed four times because it implements all
    // four interfaces.
    HRESULT Attack(HostileAttack which, int32_t* hr) {
        return driver_->Attack(which, target_, target_, target_, target_, hr);
    }

    pid_t pid_ = -1;
    std::unique_ptr<remote::Runtime> runtime_;
    std::shared_ptr<remote::Connection> conn_;
    IZtHostileDriver* driver_ = nullptr;
    RecordingObject* target_ = nullptr;
};

TEST_F(ProxyStubBadInputTest, MalformedArgumentsFromAPeerNeverReachTheObject) {
    // Values of a wrong shape or length give RPC_X_BAD_STUB_DATA, and a null interface where one
    // is required gives RPC_X_NULL_REF_POINTER.
    const struct {
        HostileAttack attack;
        const char* name;
        HRESULT hr;
    } cases[] = {
        {kMetaNotAList, "metadata a VT_I4", RPC_X_BAD_STUB_DATA},
        {kMetaTwoElements, "metadata of two parts", RPC_X_BAD_STUB_DATA},
        {kMetaHeaderOf12Bytes, "a header of 12 bytes", RPC_X_BAD_STUB_DATA},
        {kMetaPlanesNotVariants, "planes 0x2011", RPC_X_BAD_STUB_DATA},
        {kMetaPlaneNotBytes, "a plane 0x2003 of 40 bytes", RPC_X_BAD_STUB_DATA},
        {kMetaPlaneOf39Bytes, "a plane of 39 bytes", RPC_X_BAD_STUB_DATA},
        {kMetaPlaneEmpty, "an empty plane", RPC_X_BAD_STUB_DATA},
        {kMetaPlanesLowerBound1, "planes from 1", RPC_X_BAD_STUB_DATA},
        {kMetaPlaneLowerBound1, "a plane from 1", RPC_X_BAD_STUB_DATA},
        {kMetaGroupNotVariants, "a property group 0x2011", RPC_X_BAD_STUB_DATA},
        {kMetaEntryNotBytes, "a property entry 0x200C", RPC_X_BAD_STUB_DATA},
        {kMetaEntryOf7Bytes, "a property entry of 7 bytes", RPC_X_BAD_STUB_DATA},
        {kMetaNullBuffer, "no buffer", RPC_X_NULL_REF_POINTER},
        {kSubscribeNull, "device-list callback null", RPC_X_NULL_REF_POINTER},
        {kUnsubscribeNull, "device-list callback null on removal", RPC_X_NULL_REF_POINTER},
        {kAddClientNullCallback, "buffer callback null", RPC_X_NULL_REF_POINTER},
        {kSubscribeStreamingNull, "streaming-status callback null", RPC_X_NULL_REF_POINTER},
        {kResolutionOf6Bytes, "a resolution of 6 bytes", RPC_X_BAD_STUB_DATA},
        {kStreamingInfoOf52Bytes, "streaming information of 52 bytes", RPC_X_BAD_STUB_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from success means that a result that was never filled in fails the comparison
        // below.
        int32_t hr = 0;
        ASSERT_EQ(Attack(c.attack, &hr), S_OK);
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(TakeLocalLog(), std::vector<std::string>{});
    }
    // The same peer's well-formed metadata arrives.
    int32_t hr = -1;
    // Without this control, the empty logs above could also mean that no call ever gets through.
    ASSERT_EQ(Attack(kMetaWellFormed, &hr), S_OK);
    EXPECT_EQ(hr, S_OK);
    const std::vector<std::string> log = TakeLocalLog();
    ASSERT_EQ(log.size(), 1u);
    // The peer fills its metadata with 0x5A, so each header integer is 0x5A5A5A5A = 1515870810,
    // and the byte sums are 40 * 90 = 3600 and 8 * 90 = 720.
    EXPECT_EQ(log[0], "OnBufferAvailable(bufId=1515870810 ctxId=1515870810 offset=1515870810 scope=0x5a5a5a5a "
                      "planes=[bytes(40,3600)] props=[[bytes(8,720)]])");
}

TEST_F(ProxyStubBadInputTest, MalformedAnswersFromAPeerFailAtTheProxy) {
    IZt3dCamera* camera = nullptr;
    ASSERT_EQ(conn_->GetPeerObject(IID_IZt3dCamera, reinterpret_cast<void**>(&camera)), S_OK);
    _DeviceBaseInfo info;
    // The fill differs from zero, so the comparison below proves that the proxy cleared the
    // record.
    std::memset(&info, 0x77, sizeof info);
    EXPECT_EQ(camera->GetDeviceInfo(0, 0, 0, &info), RPC_X_BAD_STUB_DATA);  // 1000 bytes for 1136
    const _DeviceBaseInfo zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);  // nothing of the answer kept
    camera->Release();

    IZt3dDevice* device = nullptr;
    ASSERT_EQ(conn_->GetPeerObject(IID_IZt3dDevice, reinterpret_cast<void**>(&device)), S_OK);
    _ZtDeviceStreamingInfo streaming;
    EXPECT_EQ(device->QueryDeviceStreamingInfo(&streaming), RPC_X_BAD_STUB_DATA);  // 52 bytes for 56
    device->Release();

    IZt3dDataEnum* profiles = nullptr;
    ASSERT_EQ(conn_->GetPeerObject(IID_IZt3dDataEnum, reinterpret_cast<void**>(&profiles)), S_OK);
    _ZtProfileInfo p;
    // The peer counts its calls, so these three have to stay in this order. 40000 does not fit a
    // signed 16-bit value, which ends at 32767.
    EXPECT_EQ(profiles->GetNext(&p), RPC_X_ENUM_VALUE_OUT_OF_RANGE);  // a 16-bit format of 40000
    EXPECT_EQ(profiles->GetNext(&p), RPC_X_BAD_STUB_DATA);            // 28 bytes: the memory layout
    ASSERT_EQ(profiles->GetNext(&p), S_OK);
    EXPECT_EQ(p.format, ZT_VIDEO_FORMAT_GRAY16);
    EXPECT_EQ(p.width, 640u);
    profiles->Release();
    EXPECT_TRUE(conn_->IsConnected());
}

// The RPC library will not send a message past the reader's limit, so an oversize call fails at the
// peer that makes it (frames past the limit written by hand are the transport's own tests).
TEST_F(ProxyStubBadInputTest, AMessagePastTheLimitNeverReachesTheObject) {
    int32_t hr = 0;
    // The driver call still succeeds; only the oversize call nested inside it fails.
    ASSERT_EQ(Attack(kMetaTooLarge, &hr), S_OK);
    EXPECT_EQ(hr, RPC_S_CALL_FAILED_HR);
    EXPECT_EQ(TakeLocalLog(), std::vector<std::string>{});
    ASSERT_EQ(Attack(kMetaWellFormed, &hr), S_OK);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(TakeLocalLog().size(), 1u);
}

}  // namespace
