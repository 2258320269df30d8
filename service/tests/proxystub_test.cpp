// The contract's proxies and stubs: every method of the nine interfaces against a recording object,
// in loopback (two run times in this process) and against the peer program in another process; the
// 16-bit enumerations, the metadata's nested shapes, [in, out] VARIANTs, interface pointers both
// ways, what the proxies refuse before sending, and a full client sequence with frames.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxystub_objects.h"

namespace {

namespace remote = platform::com::remote;

// Where the far side runs. SetUp picks a second run time or the peer program by it, and Lines
// needs it too, because in loopback one log of the process holds the calls of both sides, while
// with the peer there are two logs to merge.
enum class Mode { Loopback, Process };

// The returned text becomes the suffix of the test's name, as in EveryMethodRoundTrips/Loopback,
// so it must be unique per mode and made of letters, digits or underscores.
std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Loopback ? "Loopback" : "Process";
}

// Calls arrive on several threads and in two processes, so the order of log lines is not fixed.
// Sorting both sides of a comparison leaves order unchecked but still catches a missing, extra or
// repeated line.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Narrows each 16-bit unit to one char, which is lossless only for plain ASCII such as the log.
// Names with wider characters are compared as u16string instead. A null BSTR has length 0 and
// gives an empty string.
std::string Text(BSTR s) {
    std::string text;
    for (UINT i = 0; i < SysStringLen(s); ++i) text += static_cast<char>(s[i]);
    return text;
}

// The two VARIANTs own their arrays, nested ones included, so metadata built by MakeMetaData must
// end here. Clearing leaves both VT_EMPTY, so the same record can be filled again.
void ClearMeta(_ZtSampleMetaData* meta) {
    VariantClear(&meta->planes);
    VariantClear(&meta->frameProperties);
}

// Takes the pointer by reference so that it can null it. Null is accepted, which lets TearDown run
// after a SetUp that stopped before all the proxies were fetched.
template <class I>
void Drop(I*& p) {
    if (p) p->Release();
    p = nullptr;
}

// The near side: a client run time of this process; the far side: a server run time of this process
// or the peer program, serving one recording object behind every interface.
class ProxyStubTest : public ::testing::TestWithParam<Mode> {
protected:
    // Interfaces are registered before a connection exists, the far side is attached before the
    // near side asks it for anything, and the proxies come last. A failed ASSERT here skips the
    // test body but TearDown still runs, so members keep their null or -1 defaults until their
    // step succeeds.
    void SetUp() override {
        RegisterProxyStubTestInterfaces();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        int fds[2];
        // fds[0] is the client end and fds[1] the server end. Close-on-exec keeps the peer program
        // from inheriting the client end; if it held a copy, it would not see the connection end
        // when the near side closes.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        if (GetParam() == Mode::Loopback) {
            far_ = std::make_unique<remote::Runtime>();
            auto* root = new RecordingObject(1);
            ASSERT_EQ(far_->Attach(fds[1], remote::Role::Server, root->Identity(), &farConn_), S_OK);
            // Gives up the creation reference, leaving the connection to keep the root alive. The
            // live count of 1 that the full sequence expects at its end relies on no extra
            // reference being kept here.
            root->Release();
        } else {
            pid_ = SpawnPeer(HX_PROXYSTUB_PEER, fds[1]);
            ::close(fds[1]);
            // SpawnPeer reports failure as -1. TearDown waits for a child only if pid_ is
            // positive, so a failed start does not lead to a wait.
            ASSERT_GT(pid_, 0);
        }
        near_ = std::make_unique<remote::Runtime>();
        ASSERT_EQ(near_->Attach(fds[0], remote::Role::Client, nullptr, &conn_), S_OK);
        // Ten interfaces of one and the same root object, each with a reference of its own that
        // TearDown has to give back.
        Get(&camera_);
        Get(&device_);
        Get(&enum_);
        Get(&stream_);
        Get(&buffer_);
        Get(&subscription_);
        Get(&bufferCb_);
        Get(&listCb_);
        Get(&statusCb_);
        Get(&control_);
        // Discards lines left in this process's log, so that the first comparison of a test sees
        // only its own calls.
        TakeLocalLog();
    }

    // Proxies are released while the connection is still open, then it is closed, then the far
    // side is waited for, and the run times go last. Waiting for the peer before closing would
    // hang, since the peer runs until its connection ends.
    void TearDown() override {
        Drop(camera_);
        Drop(device_);
        Drop(enum_);
        Drop(stream_);
        Drop(buffer_);
        Drop(subscription_);
        Drop(bufferCb_);
        Drop(listCb_);
        Drop(statusCb_);
        Drop(control_);
        if (conn_) {
            conn_->Close();
            EXPECT_TRUE(conn_->WaitClosed(10000));
        }
        if (pid_ > 0) {
            int status = 0;
            // This wait has no time limit; it relies on the Close above to end the peer's loop.
            // Exit code 0 means the peer served until the connection closed, while 2 stands for
            // bad arguments and 3 for a failed attach.
            EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // Set only in loopback. The server end is given time to notice the close before its
        // connection and run time are destroyed.
        if (farConn_) farConn_->WaitClosed(10000);
        conn_.reset();
        farConn_.reset();
        near_.reset();
        far_.reset();
        TakeLocalLog();
        CoUninitialize();
    }

    // The interface id follows from the pointer's type, so the member passed in decides what is
    // asked for. ASSERT_EQ returns from this helper only, not from the caller; after a failure in
    // SetUp the remaining proxies are still fetched, but the test body does not run.
    template <class I>
    void Get(I** p) {
        ASSERT_EQ(conn_->GetPeerObject(hx_uuidof<I>(), reinterpret_cast<void**>(p)), S_OK);
    }

    // Lines the far side's objects logged since the last look (in loopback: every object's).
    void FetchFar() {
        // Taking empties the far log, so the lines must be kept in pending_ until Lines hands them
        // out. A failed call leaves log null, which reads as no lines.
        BSTR log = nullptr;
        EXPECT_EQ(control_->TakeLog(&log), S_OK);
        const std::string all = Text(log);
        SysFreeString(log);
        // A line counts only once its newline is found. For "ab\ncd\n", at runs 0, 3, 6 and yields
        // "ab" and "cd"; at 6 no newline is left and the loop ends without adding an empty line.
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            pending_.push_back(all.substr(at, end - at));
    }

    // Every line the test objects of both sides logged since the last look, sorted.
    std::vector<std::string> Lines() {
        FetchFar();
        // Starts with the lines a previous WaitForFarLine already fetched, and leaves pending_
        // empty for the next look. There is no waiting here: a line logged after this take turns
        // up in the following comparison, so tests wait first for anything that happens
        // asynchronously.
        std::vector<std::string> lines = std::exchange(pending_, {});
        // With the peer, callbacks and buffers created by the test log in this process and have to
        // be added. In loopback the far take has already collected them from the shared log.
        if (GetParam() == Mode::Process)
            for (std::string& line : TakeLocalLog()) lines.push_back(std::move(line));
        return Sorted(std::move(lines));
    }

    // Waits (at most 10 s) for a far line that the far side will certainly log.
    bool WaitForFarLine(const std::string& line) {
        // 5000 rounds of 2 ms make the 10 s, not counting the calls themselves. The line found is
        // not removed from pending_, so the next Lines still returns it and the test must list it
        // among the expected ones.
        for (int i = 0; i < 5000; ++i) {
            FetchFar();
            if (std::find(pending_.begin(), pending_.end(), line) != pending_.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The count covers the whole process that serves the control interface. In loopback this
    // includes the test's own callbacks and buffers, so they must be released before a count is
    // compared. A failed call yields -1 and fails the test.
    int32_t FarLive() {
        int32_t live = -1;
        EXPECT_EQ(control_->Live(&live), S_OK);
        return live;
    }

    // far_ and farConn_ stay null when the peer program is used; pid_ stays -1 in loopback.
    std::unique_ptr<remote::Runtime> near_, far_;
    std::shared_ptr<remote::Connection> conn_, farConn_;
    pid_t pid_ = -1;
    IZt3dCamera* camera_ = nullptr;
    IZt3dDevice* device_ = nullptr;
    IZt3dDataEnum* enum_ = nullptr;
    IZt3dActiveStream* stream_ = nullptr;
    IZt3dBuffer* buffer_ = nullptr;
    IZt3dClientStreamingUpdatesSubscription* subscription_ = nullptr;
    IZt3dBufferCb* bufferCb_ = nullptr;
    IZt3dDeviceListChangedCallback* listCb_ = nullptr;
    IZt3dClientsStreamingStatusCb* statusCb_ = nullptr;
    IZtTestControl* control_ = nullptr;
    // Far lines fetched but not yet compared.
    std::vector<std::string> pending_;
};

// ---- Every method ---------------------------------------------------------------------------------------

TEST_P(ProxyStubTest, EveryMethodRoundTrips) {
    // One row of the table: a call with its checks, and the lines it must cause on both sides
    // together, in whatever order.
    struct Case {
        const char* name;
        std::function<void()> call;  // makes the call and checks what came back
        std::vector<std::string> lines;  // what the objects of both sides logged
    };
    // These objects outlive the table because rows share them: unsubscribing must pass the same
    // object that was subscribed, and the far side's "(same)" line shows it recognised the
    // pointer. A callback expected during a subscribe call must have run before that call returns,
    // since the comparison follows at once.
    auto* localList = new RecordingObject(60);
    auto* localStatus = new RecordingObject(61);
    auto* localBufferCb = new RecordingObject(62);
    IZt3dDevice* device1 = nullptr;
    _ZtProfileInfo profile = EnumeratedProfiles()[1];
    VARIANT profiles = List({Bytes(&profile, sizeof profile)});
    _ZtSampleMetaData meta;
    // Two planes and three property groups, the middle one empty, so a group without entries
    // crosses as well.
    MakeMetaData(&meta, 3, 2, {3, 0, 2});

    // Rows run in this order and depend on it: the subscription precedes its removal, and the
    // root's enumerator must still be at position 0 when its row comes. Expected lines that use
    // Describe are built together with the table, so profiles and meta have to be filled before
    // it.
    const Case cases[] = {
        // IZt3dCamera
        {"QueryDeviceNum",
         [&] {
             int32_t n = -1;
             EXPECT_EQ(camera_->QueryDeviceNum(-5, &n), S_OK);
             EXPECT_EQ(n, 2);
         },
         {"QueryDeviceNum(-5)"}},
        {"GetDevice hands out a new object",
         [&] {
             ASSERT_EQ(camera_->GetDevice(1, 3, &device1), S_OK);
             ASSERT_NE(device1, nullptr);
             EXPECT_NE(device1, device_);
             _DeviceBaseInfo info;
             ASSERT_EQ(device1->GetDeviceInfo(9, &info), S_OK);
             const _DeviceBaseInfo expected = ExpectedDeviceInfo(1, 9);
             EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
         },
         {"GetDevice(1,3)", "Device::GetDeviceInfo(9)"}},
        {"GetDevice failure leaves the out null",
         [&] {
             // A junk value instead of null proves that the failing call itself clears the out
             // pointer. The caller can then test or release it without knowing why the call
             // failed.
             IZt3dDevice* none = reinterpret_cast<IZt3dDevice*>(0x1);
             EXPECT_EQ(camera_->GetDevice(7, 0, &none), E_INVALIDARG);
             EXPECT_EQ(none, nullptr);
         },
         {"GetDevice(7,0)"}},
        {"Camera GetDeviceInfo",
         [&] {
             _DeviceBaseInfo info;
             // Filling the record first makes the byte comparison meaningful: a byte that the call
             // left unwritten would still be 0xAB.
             std::memset(&info, 0xAB, sizeof info);
             ASSERT_EQ(camera_->GetDeviceInfo(0, 1, 4, &info), S_OK);
             const _DeviceBaseInfo expected = ExpectedDeviceInfo(0, 4);
             EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
         },
         {"Camera::GetDeviceInfo(0,1,4)"}},
        {"SubscribeToDeviceListChanged calls back across",
         [&] { EXPECT_EQ(camera_->SubscribeToDeviceListChanged(localList), S_OK); },
         {"OnDeviceListChanged()", "SubscribeToDeviceListChanged -> 0x0"}},
        {"UnsubscribeToDeviceListChanged finds the same callback",
         [&] { EXPECT_EQ(camera_->UnsubscribeToDeviceListChanged(localList), S_OK); },
         {"UnsubscribeToDeviceListChanged(same)"}},
        // IZt3dDevice
        {"GetDataEnum",
         [&] {
             IZt3dDataEnum* e = nullptr;
             ASSERT_EQ(device_->GetDataEnum(1, 2, 3, &e), S_OK);
             _ZtProfileInfo p;
             ASSERT_EQ(e->GetNext(&p), S_OK);
             // A new enumerator starts at the first profile and keeps its own position. Reading
             // from it does not move the root's enumerator, which a later row also expects to
             // start at 0.
             const _ZtProfileInfo first = EnumeratedProfiles()[0];
             EXPECT_EQ(std::memcmp(&p, &first, sizeof p), 0);
             e->Release();
         },
         {"GetDataEnum(1,2,3)", "GetNext(0)"}},
        {"AddClient with a profile set and a callback, then Shutdown",
         [&] {
             IZt3dActiveStream* s = nullptr;
             // The eight bytes of the client id all differ, so a truncated or reordered 64-bit
             // value would show in the logged line.
             ASSERT_EQ(device_->AddClient(0x1122334455667788ull, 1, 0, profiles, localBufferCb, 5, 2, &s), S_OK);
             ASSERT_NE(s, nullptr);
             EXPECT_EQ(s->Shutdown(), S_OK);
             s->Release();
         },
         {"AddClient(0x1122334455667788,1,0," + Describe(profiles) + ",cb,5,2)", "Shutdown()"}},
        {"IsStreamProfileSetValid",
         [&] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_I4;
             v.lVal = 12;
             int32_t valid = -1;
             EXPECT_EQ(device_->IsStreamProfileSetValid(v, 1, &valid), S_OK);
             EXPECT_EQ(valid, 0);
             // An array without elements is not the same as an empty VARIANT. It has to arrive as
             // an array, logged as [] and answered with 1, while the VT_I4 before it is answered
             // with 0.
             VARIANT list = List({});
             EXPECT_EQ(device_->IsStreamProfileSetValid(list, 0, &valid), S_OK);
             EXPECT_EQ(valid, 1);
             VariantClear(&list);
         },
         {"IsStreamProfileSetValid(i4:12,1)", "IsStreamProfileSetValid([],0)"}},
        {"SetPowerState",
         [&] { EXPECT_EQ(device_->SetPowerState(~0ull, 4, 2), S_OK); },
         {"SetPowerState(0xffffffffffffffff,4,2)"}},
        {"QueryPowerState",
         [&] {
             uint32_t state = 0;
             // The argument and the answer, one higher, both have the top bit set. They must come
             // through as unsigned, which the decimal 4294967294 in the log confirms.
             EXPECT_EQ(device_->QueryPowerState(0xFFFFFFFEu, &state), S_OK);
             EXPECT_EQ(state, 0xFFFFFFFFu);
         },
         {"QueryPowerState(4294967294)"}},
        {"QueryPropertyInfo",
         [&] {
             float min = 0, max = 0, step = 0, def = 0;
             int32_t isAuto = -1;
             // The five answers differ from each other, so two swapped out parameters would be
             // noticed. The float values are exact in binary, which is why they can be compared
             // with ==.
             EXPECT_EQ(device_->QueryPropertyInfo(7, &min, &max, &step, &def, &isAuto), S_OK);
             EXPECT_EQ(min, -7.0f);
             EXPECT_EQ(max, 10.5f);
             EXPECT_EQ(step, 0.125f);
             EXPECT_EQ(def, 3.5f);
             EXPECT_EQ(isAuto, 1);
         },
         {"QueryPropertyInfo(7)"}},
        {"QueryProperty",
         [&] {
             float value = 0;
             EXPECT_EQ(device_->QueryProperty(-3, &value), S_OK);
             EXPECT_EQ(value, -2.75f);
         },
         {"QueryProperty(-3)"}},
        {"SetPropertyAuto",
         [&] { EXPECT_EQ(device_->SetPropertyAuto(5, 1, 0.5f), S_OK); },
         {"SetPropertyAuto(5,1,0.5)"}},
        {"QueryPropertyAuto",
         [&] {
             int32_t ifauto = -1;
             float value = 0;
             EXPECT_EQ(device_->QueryPropertyAuto(4, &ifauto, &value), S_OK);
             EXPECT_EQ(ifauto, 1);
             EXPECT_EQ(value, -4.5f);
         },
         {"QueryPropertyAuto(4)"}},
        {"SetProperty, and its failure comes back as it is",
         [&] {
             EXPECT_EQ(device_->SetProperty(2, 1e-3f), S_OK);
             // The object itself returns this failure, and the logged line proves that the call
             // reached it. The proxy has to pass the HRESULT on rather than replace it with a
             // transport error.
             EXPECT_EQ(device_->SetProperty(-1, 2.0f), E_INVALIDARG);
         },
         {"SetProperty(2,0.001)", "SetProperty(-1,2)"}},
        {"GetSerializedProjectionSize",
         [&] {
             int32_t size = 0;
             EXPECT_EQ(device_->GetSerializedProjectionSize(&size), S_OK);
             EXPECT_EQ(size, 2424);
         },
         {"GetSerializedProjectionSize()"}},
        {"GetSerializedProjectionData",
         [&] {
             int32_t size = 2424;
             VARIANT data;
             // The VARIANT is [in, out]: its value is sent along with the call, so it must be
             // initialised even when there is nothing to pass. The far side logs it as "empty".
             VariantInit(&data);
             ASSERT_EQ(device_->GetSerializedProjectionData(&size, &data), S_OK);
             EXPECT_EQ(size, 2424);
             ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
             ASSERT_EQ(data.parray->rgsabound[0].cElements, 2424u);
             // Byte i of the answer is i * 7 + 1 cut to eight bits. For i = 100 that is 701,
             // stored as 701 - 512 = 189.
             EXPECT_EQ(static_cast<unsigned char*>(data.parray->pvData)[100], static_cast<unsigned char>(701));
             VariantClear(&data);
         },
         {"GetSerializedProjectionData(2424,empty)"}},
        {"GetPlatformCameraSerializedProjectionData",
         [&] {
             int32_t size = 0;
             VARIANT data;
             VariantInit(&data);
             ASSERT_EQ(device_->GetPlatformCameraSerializedProjectionData(&size, &data, 640, 480, 1), S_OK);
             EXPECT_EQ(size, 2424);
             ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
             // The first byte depends on the arguments: 640 + 480 + 1 = 1121, stored as 1121 -
             // 1024 = 97. A lost or altered argument would change it.
             EXPECT_EQ(static_cast<unsigned char*>(data.parray->pvData)[0], static_cast<unsigned char>(1121));
             VariantClear(&data);
         },
         {"GetPlatformCameraSerializedProjectionData(0,empty,640,480,1)"}},
        {"GetName: null, empty and a text beyond ASCII",
         [&] {
             // Null and empty strings are different answers and must stay so across the
             // connection. The junk start value shows that null was really written.
             BSTR name = reinterpret_cast<BSTR>(0x1);
             EXPECT_EQ(device_->GetName(0, &name), S_OK);
             EXPECT_EQ(name, nullptr);
             EXPECT_EQ(device_->GetName(1, &name), S_OK);
             ASSERT_NE(name, nullptr);
             EXPECT_EQ(SysStringLen(name), 0u);
             SysFreeString(name);
             EXPECT_EQ(device_->GetName(2, &name), S_OK);
             // Compared in 16-bit units, because Text would cut the last character down to one
             // byte.
             EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"HX7 Depth Camera \u00e9\u4e2d");
             SysFreeString(name);
         },
         {"GetName(0)", "GetName(1)", "GetName(2)"}},
        {"Device GetDeviceInfo",
         [&] {
             _DeviceBaseInfo info;
             ASSERT_EQ(device_->GetDeviceInfo(3, &info), S_OK);
             EXPECT_EQ(info.deviceModel, 0x20000F);
             EXPECT_EQ(info.oemID, 3);
         },
         {"Device::GetDeviceInfo(3)"}},
        {"SubscribeClientStreamingUpdate: a callback by value, and the token's release ends it",
         [&] {
             IZt3dClientStreamingUpdatesSubscription* token = nullptr;
             ASSERT_EQ(device_->SubscribeClientStreamingUpdate(localStatus, &token), S_OK);
             ASSERT_NE(token, nullptr);
             // The count of 0 concerns the proxy on this side only. The far object learns of the
             // release later, hence the wait that follows; the awaited line stays in pending_ and
             // is compared with the row's other lines.
             EXPECT_EQ(token->Release(), 0u);
             // The far side ends the subscription when the release arrives.
             EXPECT_TRUE(WaitForFarLine("SubscriptionEnded(1001)"));
         },
         {"OnClientStreamingUpdate(model=0x20000f streams=3 tag=1 expected=1)",
          "SubscribeClientStreamingUpdate -> 0x0", "SubscriptionEnded(1001)"}},
        {"QueryDeviceStreamingInfo",
         [&] {
             _ZtDeviceStreamingInfo info;
             ASSERT_EQ(device_->QueryDeviceStreamingInfo(&info), S_OK);
             const _ZtDeviceStreamingInfo expected = ExpectedStreamingInfo(1);
             EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
         },
         {"QueryDeviceStreamingInfo()"}},
        {"QueryPlatformCameraInfo",
         [&] {
             _ZtPlatformCameraInfo info;
             ASSERT_EQ(device_->QueryPlatformCameraInfo(&info), S_OK);
             const _ZtPlatformCameraInfo expected = ExpectedPlatformCameraInfo();
             EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
         },
         {"QueryPlatformCameraInfo()"}},
        {"SetPlatformCameraResolution by value",
         [&] { EXPECT_EQ(device_->SetPlatformCameraResolution(1, _ZtResolution{1280, -720}), S_OK); },
         {"SetPlatformCameraResolution(1,1280x-720)"}},
        {"AttachClient", [&] { EXPECT_EQ(device_->AttachClient(), S_OK); }, {"AttachClient()"}},
        {"DetachClient", [&] { EXPECT_EQ(device_->DetachClient(), S_OK); }, {"DetachClient()"}},
        // IZt3dDataEnum: the root's own enumeration
        {"GetNext",
         [&] {
             _ZtProfileInfo p;
             ASSERT_EQ(enum_->GetNext(&p), S_OK);
             EXPECT_EQ(p.format, ZT_VIDEO_FORMAT_YUY2);
             EXPECT_EQ(p.width, 640u);
             EXPECT_EQ(p.clientType, 2);
         },
         {"GetNext(0)"}},
        // IZt3dActiveStream
        {"Shutdown", [&] { EXPECT_EQ(stream_->Shutdown(), S_OK); }, {"Shutdown()"}},
        // IZt3dBuffer
        {"GetContext",
         [&] {
             int32_t bufId = -1, ctxId = -1;
             BSTR name = nullptr;
             uint32_t size = 0, count = 0;
             ASSERT_EQ(buffer_->GetContext(&bufId, &ctxId, &name, &size, &count), S_OK);
             EXPECT_EQ(bufId, 1);
             EXPECT_EQ(ctxId, 7);
             EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"Local\\ZtPool-7");
             // 4096 + 2112 = 6208, the size that also appears in the frame lines of the full
             // client sequence.
             EXPECT_EQ(size, 4096u + 2112u);
             EXPECT_EQ(count, 4u);
             SysFreeString(name);
         },
         {"GetContext(1)"}},
        {"Lock", [&] { EXPECT_EQ(buffer_->Lock(), S_OK); }, {"Lock(1)"}},
        {"UnLock", [&] { EXPECT_EQ(buffer_->UnLock(), S_OK); }, {"UnLock(1)"}},
        // IZt3dClientStreamingUpdatesSubscription: identity only
        {"Subscription token answers its identity",
         [&] {
             // By the rules of COM, asking any interface of an object for IUnknown gives the same
             // pointer, so this is how two proxies are shown to stand for one far object. The
             // recording object logs nothing for it, so the row expects no lines.
             IUnknown* a = nullptr;
             IUnknown* b = nullptr;
             ASSERT_EQ(subscription_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
             ASSERT_EQ(camera_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
             EXPECT_EQ(a, b);
             a->Release();
             b->Release();
         },
         {}},
        // IZt3dBufferCb, with a buffer of this side going across
        {"OnBufferAvailable",
         [&] {
             // The root was created without the nested option, so it does not call back into this
             // buffer, and no Lock or GetContext line is expected.
             auto* buffer = new RecordingObject(9);
             EXPECT_EQ(bufferCb_->OnBufferAvailable(buffer, &meta), S_OK);
             buffer->Release();
         },
         {"OnBufferAvailable(" + Describe(meta) + ")"}},
        {"OnServiceMessage",
         [&] { EXPECT_EQ(bufferCb_->OnServiceMessage(ZT_3D_BUFFER_FLAG_PROFILES_LIST_UPDATE), S_OK); },
         {"OnServiceMessage(32)"}},
        // IZt3dDeviceListChangedCallback
        {"OnDeviceListChanged", [&] { EXPECT_EQ(listCb_->OnDeviceListChanged(), S_OK); }, {"OnDeviceListChanged()"}},
        // IZt3dClientsStreamingStatusCb
        {"OnClientStreamingUpdate by value",
         [&] { EXPECT_EQ(statusCb_->OnClientStreamingUpdate(ExpectedStreamingInfo(42)), S_OK); },
         {"OnClientStreamingUpdate(model=0x20000f streams=3 tag=42 expected=1)"}},
    };
    // An ASSERT that fails inside a row leaves only that row's lambda, and the loop goes on.
    // Comparing the log after each row ties a stray line to the call that caused it, or at the
    // latest to the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        EXPECT_EQ(Lines(), Sorted(c.lines));
    }
    Drop(device1);
    VariantClear(&profiles);
    ClearMeta(&meta);
    localList->Release();
    localStatus->Release();
    localBufferCb->Release();
}

// ---- Enumerations in 16 bits ------------------------------------------------------------------------------

TEST_P(ProxyStubTest, ProfileFormatsOverSixteenBitsFailAfterTheEnumeratorMovedOn) {
    const std::vector<_ZtProfileInfo> profiles = EnumeratedProfiles();
    struct Step {
        HRESULT hr;
        int32_t format;  // when it crossed
    };
    // One entry per GetNext call, by position. Positions 3 and 4 hold formats that do not fit, yet
    // position 5 succeeds with the sixth profile: a failed transfer does not make the enumerator
    // repeat or stop. Position 6 is the end.
    const Step steps[] = {
        {S_OK, ZT_VIDEO_FORMAT_YUY2},
        {S_OK, ZT_VIDEO_FORMAT_GRAY16},  // 0x1005, the largest member below the four-character codes
        {S_OK, 32767},
        {RPC_X_ENUM_VALUE_OUT_OF_RANGE, 0},  // 32768
        {RPC_X_ENUM_VALUE_OUT_OF_RANGE, 0},  // a four-character code
        {S_OK, ZT_VIDEO_FORMAT_DEPTH},
        {S_FALSE, 0},
    };
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        _ZtProfileInfo p;
        std::memset(&p, 0xCD, sizeof p);
        EXPECT_EQ(enum_->GetNext(&p), steps[i].hr);
        if (steps[i].hr == S_OK) {
            // The same index is used for the call and the profile, failures included, so this
            // would fail if the enumerator had stayed on a profile that could not be sent. S_FALSE
            // reaches neither branch, and the record's content is then not checked.
            EXPECT_EQ(std::memcmp(&p, &profiles[i], sizeof p), 0);
            EXPECT_EQ(p.format, steps[i].format);
        } else if (FAILED(steps[i].hr)) {
            const _ZtProfileInfo zero{};
            EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0);  // [out] cleared, nothing half-written
        }
        expected.push_back("GetNext(" + std::to_string(i) + ")");
    }
    EXPECT_EQ(Lines(), Sorted(expected));  // every call ran, the failed ones too
}

// The accepted range is 0 to 32767, both ends included. -1 is refused although it would fit a
// signed 16-bit number. For a refused flag the expected log is empty, which shows that the check
// happens on the sending side.
TEST_P(ProxyStubTest, ServiceMessageFlagsOverSixteenBitsNeverLeave) {
    const struct {
        int32_t flag;
        HRESULT hr;
    } cases[] = {
        {ZT_3D_BUFFER_FLAG_OK, S_OK},
        {ZT_3D_BUFFER_FLAG_DEVICE_LOST, S_OK},
        {0x1005, S_OK},
        {32767, S_OK},
        {32768, RPC_X_ENUM_VALUE_OUT_OF_RANGE},
        {0x30305949, RPC_X_ENUM_VALUE_OUT_OF_RANGE},
        {-1, RPC_X_ENUM_VALUE_OUT_OF_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(bufferCb_->OnServiceMessage(static_cast<_Zt3dBufferFlag>(c.flag)), c.hr);
        std::vector<std::string> expected;
        if (c.hr == S_OK) expected.push_back("OnServiceMessage(" + std::to_string(c.flag) + ")");
        EXPECT_EQ(Lines(), expected);
    }
}

// ---- Frame metadata ----------------------------------------------------------------------------------------

TEST_P(ProxyStubTest, MetaDataCrossesWithItsNestedShapes) {
    // Covers no planes and no groups at all, a single group without entries, and groups of very
    // different lengths, so that counts are tested at each level of nesting.
    const struct {
        int planes;
        std::vector<int> groups;
    } cases[] = {
        {2, {3, 0, 2}},
        {0, {}},  // an image without planes still arrives
        {1, {0}},
        {4, {1, 1, 1, 1}},
        {3, {40, 7, 0}},
    };
    auto* buffer = new RecordingObject(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planes);
        _ZtSampleMetaData meta;
        MakeMetaData(&meta, -4, c.planes, c.groups);
        meta.dataOffset = 2112;
        EXPECT_EQ(bufferCb_->OnBufferAvailable(buffer, &meta), S_OK);
        // The far side describes what it received and this side what it sent; equal text means the
        // shapes and contents that Describe covers arrived as sent.
        EXPECT_EQ(Lines(), std::vector<std::string>{"OnBufferAvailable(" + Describe(meta) + ")"});
        ClearMeta(&meta);
    }
    buffer->Release();
}

// Each edit spoils one thing in otherwise valid metadata, so the result can be put down to that
// edit. The log is looked at once after all the refusals, and one ordinary call at the end shows
// that they did not harm the connection.
TEST_P(ProxyStubTest, MalformedArgumentsAreRefusedBeforeSending) {
    using Edit = std::function<void(_ZtSampleMetaData&)>;
    // Frees the old value and then takes over the new one by plain assignment, without a copy. The
    // caller must not clear what it passed in; ClearMeta frees it with the rest.
    auto replace = [](VARIANT& field, VARIANT value) {
        VariantClear(&field);
        field = value;
    };
    // Reads the array's storage directly and counts from 0, whatever its lower bound says. The
    // list must be an array of VARIANTs with more than i elements, as nothing is checked here.
    auto element = [](VARIANT& list, ULONG i) -> VARIANT& { return static_cast<VARIANT*>(list.parray->pvData)[i]; };
    const struct {
        const char* name;
        Edit edit;
        HRESULT hr;
    } cases[] = {
        {"planes empty", [&](auto& m) { replace(m.planes, VARIANT{}); }, E_INVALIDARG},
        {"planes a byte array", [&](auto& m) { replace(m.planes, Bytes("x", 1)); }, E_INVALIDARG},
        {"frameProperties a VT_I4",
         [&](auto& m) {
             VARIANT v{};
             v.vt = VT_I4;
             replace(m.frameProperties, v);
         },
         E_INVALIDARG},
        {"a plane not a byte array", [&](auto& m) { replace(element(m.planes, 1), List({})); }, E_INVALIDARG},
        {"a plane of 39 bytes", [&](auto& m) { replace(element(m.planes, 0), Bytes(std::string(39, 'x').data(), 39)); },
         E_INVALIDARG},
        {"a plane of no bytes", [&](auto& m) { replace(element(m.planes, 0), Bytes(nullptr, 0)); }, E_INVALIDARG},
        {"a property group a byte array",
         [&](auto& m) { replace(element(m.frameProperties, 1), Bytes("12345678", 8)); }, E_INVALIDARG},
        {"a property entry of 9 bytes",
         [&](auto& m) { replace(element(element(m.frameProperties, 0), 2), Bytes("123456789", 9)); }, E_INVALIDARG},
        {"planes with lower bound 1", [&](auto& m) { m.planes.parray->rgsabound[0].lLbound = 1; }, E_INVALIDARG},
        {"an entry with lower bound -1",
         [&](auto& m) { element(element(m.frameProperties, 0), 0).parray->rgsabound[0].lLbound = -1; },
         E_INVALIDARG},
        {"too many planes for one message",
         [&](auto& m) {
             // Only the planes are moved into m, so only the unused frameProperties is cleared.
             // Clearing big.planes as well would free the same array twice.
             _ZtSampleMetaData big;
             MakeMetaData(&big, 0, 5000, {});
             replace(m.planes, big.planes);
             VariantClear(&big.frameProperties);
         },
         RPC_X_INVALID_BOUND},
    };
    auto* buffer = new RecordingObject(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _ZtSampleMetaData meta;
        // Built afresh for each case, since the edits replace or damage parts of it. Indices used
        // by the edits rely on this shape: groups 0, 1 and 2 have three, no and two entries.
        MakeMetaData(&meta, 1, 2, {3, 0, 2});
        c.edit(meta);
        EXPECT_EQ(bufferCb_->OnBufferAvailable(buffer, &meta), c.hr);
        ClearMeta(&meta);
    }
    // Pointers the methods need.
    _ZtSampleMetaData meta;
    // Valid metadata, so that the null pointer is the only reason for the refusals below.
    MakeMetaData(&meta, 1, 1, {});
    EXPECT_EQ(bufferCb_->OnBufferAvailable(nullptr, &meta), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(bufferCb_->OnBufferAvailable(buffer, nullptr), RPC_X_NULL_REF_POINTER);
    ClearMeta(&meta);
    EXPECT_EQ(camera_->SubscribeToDeviceListChanged(nullptr), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(camera_->UnsubscribeToDeviceListChanged(nullptr), RPC_X_NULL_REF_POINTER);
    IZt3dClientStreamingUpdatesSubscription* token = nullptr;
    EXPECT_EQ(device_->SubscribeClientStreamingUpdate(nullptr, &token), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(device_->SubscribeClientStreamingUpdate(statusCb_, nullptr), RPC_X_NULL_REF_POINTER);
    VARIANT empty;
    VariantInit(&empty);
    IZt3dActiveStream* s = nullptr;
    EXPECT_EQ(device_->AddClient(1, 0, 0, empty, nullptr, 0, 0, &s), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(device_->GetDeviceInfo(0, nullptr), RPC_X_NULL_REF_POINTER);
    // A profile set too large for one message.
    std::vector<unsigned char> bytes(600 * 1024);
    VARIANT huge = Bytes(bytes.data(), static_cast<ULONG>(bytes.size()));
    int32_t valid = -1;
    EXPECT_EQ(device_->IsStreamProfileSetValid(huge, 0, &valid), RPC_X_INVALID_BOUND);
    VariantClear(&huge);
    buffer->Release();
    // Asking for the log is itself a call over the connection, so this also shows that refused
    // calls left it usable.
    EXPECT_EQ(Lines(), std::vector<std::string>{});  // nothing reached an object
    // The connection carries on.
    EXPECT_EQ(device_->AttachClient(), S_OK);
    EXPECT_EQ(Lines(), std::vector<std::string>{"AttachClient()"});
}

// ---- [in, out] VARIANTs ----------------------------------------------------------------------------------------

TEST_P(ProxyStubTest, InOutVariantsComeBackInFreshArrays) {
    // The caller's array is smaller than the answer: the answer lands in a new array.
    int32_t size = 4;
    // The expected line reads bytes(4,394): four bytes whose sum is 97 + 98 + 99 + 100 = 394.
    VARIANT data = Bytes("abcd", 4);
    ASSERT_EQ(device_->GetSerializedProjectionData(&size, &data), S_OK);
    EXPECT_EQ(size, 2424);
    ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
    ASSERT_EQ(data.parray->rgsabound[0].cElements, 2424u);
    const auto* bytes = static_cast<const unsigned char*>(data.parray->pvData);
    for (unsigned i = 0; i < 2424; ++i) ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    EXPECT_EQ(Lines(), std::vector<std::string>{"GetSerializedProjectionData(4,bytes(4,394))"});

    // An answer too large for one message is refused by the far side; the caller keeps its value.
    size = -1;
    // Both the array's address and its text are noted before the call. The unchanged address shows
    // that the proxy did not free or replace the caller's array when the answer failed, and the
    // text is what the far side must log, since here the call did reach the object.
    SAFEARRAY* mine = data.parray;
    const std::string described = Describe(data);
    EXPECT_EQ(device_->GetSerializedProjectionData(&size, &data), RPC_X_INVALID_BOUND);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(data.parray, mine);
    EXPECT_EQ(Lines(), std::vector<std::string>{"GetSerializedProjectionData(-1," + described + ")"});
    VariantClear(&data);

    // And the connection carries on.
    size = 0;
    ASSERT_EQ(device_->GetPlatformCameraSerializedProjectionData(&size, &data, 1, 2, 0), S_OK);
    EXPECT_EQ(size, 2424);
    VariantClear(&data);
    EXPECT_EQ(Lines(), std::vector<std::string>{"GetPlatformCameraSerializedProjectionData(0,empty,1,2,0)"});
}

TEST_P(ProxyStubTest, ValuesJustUnderTheMessageLimitStillCross) {
    // The senders' size check over-estimates: what it lets through fits one message.
    std::vector<unsigned char> bytes(440 * 1024, 3);
    VARIANT big = Bytes(bytes.data(), static_cast<ULONG>(bytes.size()));
    std::vector<VARIANT> tiny;
    for (int i = 0; i < 6000; ++i) tiny.push_back(Bytes("z", 1));
    VARIANT many = List(std::move(tiny));
    // Goes through pointers so that VariantClear empties big and many themselves. The description
    // is taken before the call, while the value is known to be intact.
    for (VARIANT* v : {&big, &many}) {
        int32_t valid = 0;
        const std::string described = Describe(*v);
        EXPECT_EQ(device_->IsStreamProfileSetValid(*v, 0, &valid), S_OK);
        EXPECT_EQ(valid, 1);
        EXPECT_EQ(Lines(), std::vector<std::string>{"IsStreamProfileSetValid(" + described + ",0)"});
        VariantClear(v);
    }
}

// ---- A client's whole sequence -------------------------------------------------------------------------------

TEST_P(ProxyStubTest, FullClientSequenceWithFrames) {
    // Activation: the class object the service offers on the connection.
    IZt3dCamera* camera = nullptr;
    ASSERT_EQ(conn_->GetPeerObject(IID_IZt3dCamera, reinterpret_cast<void**>(&camera)), S_OK);
    int32_t count = 0;
    ASSERT_EQ(camera->QueryDeviceNum(0, &count), S_OK);
    ASSERT_EQ(count, 2);
    _DeviceBaseInfo info;
    ASSERT_EQ(camera->GetDeviceInfo(0, 0, 2, &info), S_OK);
    IZt3dDevice* device = nullptr;
    ASSERT_EQ(camera->GetDevice(0, 0, &device), S_OK);

    IZt3dDataEnum* profiles = nullptr;
    ASSERT_EQ(device->GetDataEnum(0, 1, 2, &profiles), S_OK);
    std::vector<_ZtProfileInfo> offered;
    // Takes seven calls: four profiles are kept, two fail because their format does not fit and
    // are skipped, and S_FALSE ends the loop. A client must not take such a failure for the end,
    // or it would miss the profile behind it. Any other result ends the test, so the loop cannot
    // spin on a lasting error.
    for (;;) {
        _ZtProfileInfo p;
        const HRESULT hr = profiles->GetNext(&p);
        if (hr == S_FALSE) break;
        if (hr == S_OK) offered.push_back(p);
        ASSERT_TRUE(hr == S_OK || hr == RPC_X_ENUM_VALUE_OUT_OF_RANGE) << std::hex << hr;
    }
    profiles->Release();
    ASSERT_EQ(offered.size(), 4u);

    std::vector<VARIANT> set;
    for (const _ZtProfileInfo& p : offered) set.push_back(Bytes(&p, sizeof p));
    VARIANT request = List(std::move(set));
    const std::string requested = Describe(request);
    // With nesting on, the callback locks, reads and unlocks the buffer while the far side is
    // still waiting for OnBufferAvailable to return. Calls thus run in both directions at once,
    // and each side must serve incoming calls during its own.
    auto* callback = new RecordingObject(50, /*nested=*/true);
    IZt3dActiveStream* stream = nullptr;
    ASSERT_EQ(device->AddClient(77, 0, 1, request, callback, 3, 2, &stream), S_OK);
    VariantClear(&request);

    constexpr int kFrames = 5;
    ASSERT_EQ(control_->Deliver(kFrames, ZT_3D_BUFFER_FLAG_DEVICE_LOST), S_OK);
    // Deliver hands the frames to another thread, so its return says nothing about their arrival.
    // The service message is sent after the last frame, which makes its line the signal that all
    // five have been received. Waiting leaves the line in the log for the comparison below.
    ASSERT_TRUE(WaitForLocalLines("OnServiceMessage(", 1));
    EXPECT_EQ(stream->Shutdown(), S_OK);
    stream->Release();
    device->Release();
    camera->Release();
    callback->Release();

    std::vector<std::string> expected = {
        "QueryDeviceNum(0)", "Camera::GetDeviceInfo(0,0,2)", "GetDevice(0,0)", "GetDataEnum(0,1,2)",
        "AddClient(0x4d,0,1," + requested + ",cb,3,2)",
        "OnServiceMessage(4)", "Messaged(4) -> 0x0", "Shutdown()",
    };
    // Seven lines, 0 to 6: the two failed calls and the one that answered S_FALSE ran on the far
    // side as well.
    for (int i = 0; i <= 6; ++i) expected.push_back("GetNext(" + std::to_string(i) + ")");
    for (int i = 0; i < kFrames; ++i) {
        _ZtSampleMetaData meta;
        // Must have the same shape as the frames that Deliver builds, or the described lines would
        // differ.
        MakeMetaData(&meta, i, 2, {3, 0, 2});
        expected.push_back("OnBufferAvailable(" + Describe(meta) + ")");
        ClearMeta(&meta);
        const std::string n = std::to_string(i);
        // The size is 4096 + 2112 = 6208, and 14 is the length of Local\ZtPool-7: five letters, a
        // backslash and eight more characters. match=1 and the zero results show that the nested
        // calls reached the right buffer and succeeded.
        expected.push_back("Frame(bufId=" + n + " match=1 ctx=7 size=6208 count=4 name=14 hr=0x0 unlock=0x0)");
        expected.push_back("Lock(" + n + ")");
        expected.push_back("GetContext(" + n + ")");
        expected.push_back("UnLock(" + n + ")");
        expected.push_back("Delivered(" + n + ") -> 0x0");
    }
    EXPECT_EQ(Lines(), Sorted(expected));

    // Everything the client let go of is gone on the far side too, but the root.
    for (int i = 0; i < 2000 && FarLive() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Releases arrive after the near side's calls have returned, so the loop above allows 2000
    // rounds of 5 ms, about 10 s. Exactly 1 is required: more would be a leaked reference, and
    // less would mean that the root died while the fixture still holds proxies to it.
    EXPECT_EQ(FarLive(), 1);
}

// Runs each test once per mode, so expectations have to hold for a shared log as well as for two
// separate ones.
INSTANTIATE_TEST_SUITE_P(Both, ProxyStubTest, ::testing::Values(Mode::Loopback, Mode::Process), ModeName);

}  // namespace
