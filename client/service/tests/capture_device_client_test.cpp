// The capture device client against a scripted device in this process: each operation's call and
// failure text, the records and arrays the service hands back (bad ones included), profiles, stream
// starts on their parked tasks, stream clients and streaming-status subscriptions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "ClientTestSupport.h"
#include "RecordingLogger.h"
#include "VideoFormats.h"
#include "client/service/ActiveStreamClient.h"
#include "client/service/CaptureDeviceClient.h"
#include "platform/comsafearray.h"
#include "service/common/Win32Exception.h"

using kiv::com::CaptureDeviceClient;
using quorin::win32::Win32Exception;

namespace {

// The default value, an empty text with code 0, means that nothing was thrown.
struct Thrown {
    std::string text;
    HRESULT code = 0;
    bool operator==(const Thrown&) const = default;
};

// Catches Win32Exception alone. Any other exception type passes through to the test, so cases that
// expect one need their own try block.
template <class F>
Thrown Failure(F&& f) {
    try {
        f();
    } catch (const Win32Exception& e) {
        return {e.Context(), static_cast<HRESULT>(e.Code())};
    }
    return {};
}

class DeviceClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Requires S_OK and not S_FALSE, which would mean that the thread had already been
        // initialised. The call is paired with CoUninitialize in TearDown.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        script_ = std::make_shared<clienttest::DeviceScript>();
        client_ = Make();
    }
    void TearDown() override {
        // The client holds the device's interface, so it has to go while COM is still initialised
        // on this thread.
        client_.reset();
        CoUninitialize();
    }
    // The scripted device comes with one reference for its caller, and the shared_ptr with its
    // Releaser takes that over. Clients made here share `script_`, so answers can be changed after
    // the client exists.
    std::shared_ptr<CaptureDeviceClient> Make() {
        CaptureDeviceClient::DeviceHolder holder;
        holder.reset(std::shared_ptr<IZt3dDevice>(clienttest::NewScriptedDevice(script_), kiv::Releaser{}));
        return std::make_shared<CaptureDeviceClient>(holder);
    }
    // Builds a valid start request around the given profiles. The request does not keep `handler_`
    // alive: once the fixture drops it, AddClient throws std::bad_weak_ptr. The `true` given to
    // the profile set is what the script later sees as `lastSync` 1.
    kiv::StreamStartParameters Request(std::vector<kiv::ProfileInfo> profiles) {
        kiv::StreamStartParameters request;
        request.clientType = static_cast<kiv::ClientType>(1);
        request.adaptiveness = kiv::ADAPTIVE;
        request.priority = static_cast<kiv::ClientPriorityType>(1);
        request.handler = handler_;
        request.clientId = 77;
        request.profileSet = kiv::ProfileSet::Of(std::move(profiles), true);
        return request;
    }

    std::shared_ptr<clienttest::DeviceScript> script_;
    std::shared_ptr<CaptureDeviceClient> client_;
    std::vector<_Zt3dBufferFlag> messages_;
    // Declared after `messages_`, which its first lambda appends to, so the list is built before
    // the handler and destroyed after it.
    std::shared_ptr<kiv::StreamClientHandler> handler_ = std::make_shared<kiv::StreamClientHandler>(
        [this](_Zt3dBufferFlag flag) { messages_.push_back(flag); }, [](IZt3dBuffer*, _ZtSampleMetaData*) {});
};

// This and kColour, in this order, are what the script's default profile list decodes to, so a
// change here must be matched in DeviceScript.
const kiv::ProfileInfo kDepth{0x20000, 2, 640, 480, 30, 0, static_cast<kiv::ClientType>(1)};
const kiv::ProfileInfo kColour{0x10000, 1, 1920, 1080, 30, 0, static_cast<kiv::ClientType>(1)};
// Equal to kColour but for the first field, the pixel format. 0x12345 has no wire format, so
// converting this profile throws before it can be sent.
const kiv::ProfileInfo kUnknownFormat{0x12345, 1, 1920, 1080, 30, 0, static_cast<kiv::ClientType>(1)};

// Each forwarding operation: the method it calls, and its text when that method fails or answers
// S_FALSE.
struct OperationCase {
    // Serves twice: as the key under which the script's answer is set, and as the prefix by which
    // the recorded calls are counted.
    const char* method;
    // Compared whole with the exception's context, so spaces and, where present, the source line
    // number count as well.
    std::string text;
    std::function<void(CaptureDeviceClient&)> run;
};

// Most texts are the full signature of the client's method, as the compiler spells it, so changing
// a signature in the client means changing its text here. Profiles appears twice because it can
// fail at two points, when it gets the enumerator and when it reads from it, and each has its own
// short text.
std::vector<OperationCase> Operations() {
    return {
        {"QueryPlatformCameraInfo",
         "kztStatus kiv::com::CaptureDeviceClient::QueryPlatformCameraInfo(_ZtPlatformCameraInfo *)",
         [](CaptureDeviceClient& c) {
             _ZtPlatformCameraInfo info{};
             c.QueryPlatformCameraInfo(&info);
         }},
        {"SetPlatformCameraResolution",
         "kztStatus kiv::com::CaptureDeviceClient::SetPlatformCameraResolution(bool, _ZtResolution)",
         [](CaptureDeviceClient& c) {
             c.SetPlatformCameraResolution(true, {640, 480});
         }},
        {"GetPlatformCameraSerializedProjectionData",
         "std::vector<unsigned char, std::allocator<unsigned char>> "
         "kiv::com::CaptureDeviceClient::GetPlatformCameraSerializedProjectionData(int, int, bool)",
         [](CaptureDeviceClient& c) { c.GetPlatformCameraSerializedProjectionData(640, 480, false); }},
        {"GetName",
         "std::basic_string<__wchar_t, std::char_traits<__wchar_t>, std::allocator<__wchar_t>> "
         "kiv::com::CaptureDeviceClient::Name(kiv::ClientType) const",
         [](CaptureDeviceClient& c) { c.Name(static_cast<kiv::ClientType>(1)); }},
        {"GetDataEnum", "GetDataEnum",
         [](CaptureDeviceClient& c) { c.Profiles(false, kiv::ClientPriorityType{}, kiv::ClientType{}); }},
        {"GetNext", "pDataEnum->GetNext",
         [](CaptureDeviceClient& c) { c.Profiles(false, kiv::ClientPriorityType{}, kiv::ClientType{}); }},
        {"IsStreamProfileSetValid",
         "bool kiv::com::CaptureDeviceClient::IsStreamProfileSetValid(const kiv::ProfileSet &) @ "
         "\"CaptureDeviceClient\"(305) ",
         [](CaptureDeviceClient& c) { c.IsStreamProfileSetValid(kiv::ProfileSet::Of({kDepth}, false)); }},
        {"SubscribeClientStreamingUpdate",
         "std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> "
         "kiv::com::CaptureDeviceClient::SubscribeClientStreamingUpdate(std::function<void "
         "(kiv::ClientsNotification::DeviceStreamingInfo)>)",
         [](CaptureDeviceClient& c) { c.SubscribeClientStreamingUpdate([](auto) {}); }},
        {"QueryDeviceStreamingInfo",
         "kiv::ClientsNotification::DeviceStreamingInfo "
         "kiv::com::CaptureDeviceClient::QueryDeviceStreamingInfo()",
         [](CaptureDeviceClient& c) { c.QueryDeviceStreamingInfo(); }},
        {"GetDeviceInfo",
         "_DeviceBaseInfo kiv::com::CaptureDeviceClient::GetDeviceInfo(kiv::ClientType) const",
         [](CaptureDeviceClient& c) { c.GetDeviceInfo(kiv::ClientType{}); }},
        {"SetPowerState",
         "void kiv::com::CaptureDeviceClient::SetPowerState(unsigned __int64, KZTCapture::StreamType, "
         "KZTPowerState::State)",
         [](CaptureDeviceClient& c) { c.SetPowerState(1, KZTCapture::STREAM_TYPE_DEPTH, 1); }},
        {"QueryPowerState",
         "KZTPowerState::State kiv::com::CaptureDeviceClient::QueryPowerState(KZTCapture::StreamType)",
         [](CaptureDeviceClient& c) { c.QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH); }},
        {"AttachClient", "kztStatus kiv::com::CaptureDeviceClient::AttachClient()",
         [](CaptureDeviceClient& c) { c.AttachClient(); }},
        {"DetachClient", "kztStatus kiv::com::CaptureDeviceClient::DetachClient()",
         [](CaptureDeviceClient& c) { c.DetachClient(); }},
        {"QueryPropertyInfo",
         "KZTCapture::Device::PropertyInfo kiv::com::CaptureDeviceClient::QueryPropertyInfo(unsigned int)",
         [](CaptureDeviceClient& c) { c.QueryPropertyInfo(1); }},
        {"QueryProperty", "float kiv::com::CaptureDeviceClient::QueryProperty(unsigned int)",
         [](CaptureDeviceClient& c) { c.QueryProperty(1); }},
        {"QueryPropertyAuto",
         "std::pair<bool, float> kiv::com::CaptureDeviceClient::QueryPropertyAuto(unsigned int)",
         [](CaptureDeviceClient& c) { c.QueryPropertyAuto(1); }},
        {"SetPropertyAuto", "void kiv::com::CaptureDeviceClient::SetPropertyAuto(unsigned int, int, float)",
         [](CaptureDeviceClient& c) { c.SetPropertyAuto(1, 1, 2.0f); }},
        {"SetProperty", "void kiv::com::CaptureDeviceClient::SetProperty(unsigned int, float)",
         [](CaptureDeviceClient& c) { c.SetProperty(1, 2.0f); }},
        {"GetSerializedProjectionSize",
         "unsigned __int64 kiv::com::CaptureDeviceClient::GetSerializedProjectionSize()",
         [](CaptureDeviceClient& c) { c.GetSerializedProjectionSize(); }},
        {"GetSerializedProjectionData",
         "std::vector<unsigned char, std::allocator<unsigned char>> "
         "kiv::com::CaptureDeviceClient::GetSerializedProjectionData()",
         [](CaptureDeviceClient& c) { c.GetSerializedProjectionData(); }},
    };
}

TEST_F(DeviceClientTest, EveryOperationThrowsItsTextOnAnyResultButSuccess) {
    for (const OperationCase& op : Operations()) {
        // S_FALSE is in the list because it is not negative: a check for negative results alone
        // would let it through, while these operations accept S_OK only.
        for (HRESULT answer : {E_FAIL, S_FALSE, MakeHResult(0x800706BAu)}) {
            // Here S_FALSE ends the loop over the profiles normally, so Profiles returns and there
            // is nothing to catch.
            if (answer == S_FALSE && std::string(op.method) == "GetNext") continue;  // the enumerator's end
            SCOPED_TRACE(std::string(op.method) + " " + std::to_string(answer));
            // Drops the answer of the previous case. A failure left on GetDataEnum, for example,
            // would stop Profiles before it ever reached GetNext.
            script_->answers.clear();
            script_->SetAnswer(op.method, answer);
            // The script's call list grows over all cases, so only entries from this position on
            // belong to the current one.
            const size_t before = script_->Calls().size();
            EXPECT_EQ(Failure([&] { op.run(*client_); }), (Thrown{op.text, answer}));
            const auto calls = script_->Calls();
            // Recorded calls may carry their arguments after the name, as in "SetPowerState
            // 12345678901234 4 1", so the name is matched as a prefix.
            EXPECT_EQ(std::count_if(calls.begin() + static_cast<long>(before), calls.end(),
                                    [&](const std::string& c) { return c.rfind(op.method, 0) == 0; }),
                      1)
                << "one call, no retry";
        }
    }
}

TEST_F(DeviceClientTest, ForwardsValues) {
    EXPECT_EQ(client_->Name(kiv::ClientType{}), u"M710 test camera");
    const auto info = client_->QueryPropertyInfo(3);
    // The four numbers are the script's fixed answer. As they all differ, a mix-up between two
    // fields would show.
    EXPECT_EQ((std::vector<float>{info.min, info.max, info.step, info.defaultValue}),
              (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(info.isAutoCapable, 1);
    EXPECT_EQ(client_->QueryPropertyAuto(3), std::make_pair(true, 1.5f));
    client_->SetProperty(4, 9.0f);
    // The script's property starts at 2.5, so reading 9 back shows that SetProperty's value
    // reached the device.
    EXPECT_EQ(client_->QueryProperty(4), 9.0f);
    client_->SetPropertyAuto(5, 1, 0.5f);
    // The first argument needs more than 32 bits, so a cut to 32 bits on the way would change the
    // number in the recorded call checked below.
    client_->SetPowerState(12345678901234ull, KZTCapture::STREAM_TYPE_IR, 1);
    EXPECT_EQ(client_->QueryPowerState(KZTCapture::STREAM_TYPE_IR), 7u);
    EXPECT_EQ(client_->AttachClient(), 0);
    EXPECT_EQ(client_->DetachClient(), 0);
    EXPECT_EQ(client_->SetPlatformCameraResolution(false, {1280, 720}), 0);
    EXPECT_EQ(client_->GetPlatformCameraSerializedProjectionData(1280, 720, true).size(), 2424u);
    EXPECT_EQ(client_->DeviceModel(kiv::ClientType{}), KZTCapture::DEVICE_MODEL_M710);
    // Setters return little or nothing to compare, so their arguments are checked through the text
    // the script recorded. Floats appear there with six decimals and booleans as 0 or 1.
    const auto calls = script_->Calls();
    for (const char* expected :
         {"SetPropertyAuto 5 1 0.500000", "SetPowerState 12345678901234 4 1",
          "SetPlatformCameraResolution 0 1280x720", "GetPlatformCameraSerializedProjectionData 1280 720 1"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
}

TEST_F(DeviceClientTest, RecordsFromTheServiceAreMadeSafe) {
    // With no terminator in the field, reading it as a string would run on into whatever follows
    // it in the record.
    clienttest::FillUnterminated(script_->info.name, u'x');
    clienttest::FillUnterminated(script_->info.did, u'y');
    const _DeviceBaseInfo info = client_->GetDeviceInfo(kiv::ClientType{});
    // The client gives up the field's last character for a terminator, which leaves 255 of the
    // fill characters. The serial, which was terminated already, comes through unchanged.
    EXPECT_EQ(std::u16string(info.name), std::u16string(255, u'x'));
    EXPECT_EQ(std::u16string(info.did), std::u16string(255, u'y'));
    EXPECT_EQ(std::u16string(info.serial), u"1000001");

    kiv::ClientsNotification::DeviceStreamingInfo streaming = client_->QueryDeviceStreamingInfo();
    EXPECT_EQ(streaming.deviceModel, 0x20000F);
    EXPECT_EQ(streaming.numOfStreams, 2);
    EXPECT_EQ(streaming.streams[1], (kiv::ClientsNotification::DeviceStreamingInfo::Stream{1, 2, 1}));
    // The service's record has four slots and the client's has eight; the last four must be zero
    // and not leftover memory.
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(streaming.streams[i], (kiv::ClientsNotification::DeviceStreamingInfo::Stream{}));
    // The count is brought into the range of the slots received: -1 becomes 0 and 9 becomes 4. A
    // caller that loops up to `numOfStreams` thus stays within the slots that were filled.
    for (int32_t count : {-1, 9}) {
        script_->streaming.numOfStreams = count;
        streaming = client_->QueryDeviceStreamingInfo();
        EXPECT_EQ(streaming.numOfStreams, count < 0 ? 0 : 4);
    }
}

TEST_F(DeviceClientTest, DeviceModelNeverThrows) {
    script_->SetAnswer("GetDeviceInfo", E_FAIL);
    script_->info.deviceModel = 0;
    EXPECT_EQ(client_->DeviceModel(kiv::ClientType{}), 0);
    // A default-made holder has no device, so this failure arises before any call to the service.
    // It must end in 0 just like the failed GetDeviceInfo above.
    const CaptureDeviceClient unregistered{CaptureDeviceClient::DeviceHolder()};
    EXPECT_EQ(unregistered.DeviceModel(kiv::ClientType{}), 0) << "a holder failure as well";
}

// Projection arrays: the size offered, what the service says it wrote, and the shape it returns.
struct ProjectionCase {
    // Names the case in the test's name and in failure output.
    const char* name;
    // Becomes the script's answer to GetSerializedProjectionSize, from which the client sizes the
    // array it passes for the data.
    int32_t offered;
    // What the data calls claim to have written. It may exceed the array or be negative, so the
    // client cannot use it as a length unchecked.
    int32_t written;
    bool wrongShape;
    size_t bytes;    // the result's length when nothing is thrown
    // 0 means that the case returns data; only then does `bytes` apply.
    HRESULT thrown;  // Win32Exception's code, or the array library's for `atl`
    bool atl;
};
// GoogleTest finds this by argument lookup and prints the name; otherwise it would dump the
// parameter's raw bytes.
void PrintTo(const ProjectionCase& c, std::ostream* os) { *os << c.name; }


// Adds only the parameter interface, because the fixture already derives from ::testing::Test and
// TestWithParam would bring in a second one.
class Projection : public DeviceClientTest, public ::testing::WithParamInterface<ProjectionCase> {};

// The expected length is the reported size limited to the range from 0 to the array's length. With
// 2424 offered, a report of 5000 gives 2424, 100 gives 100 and -5 gives 0; with 0 offered, a
// report of 2424 gives 0.
TEST_P(Projection, CopiesAtMostTheArray) {
    const ProjectionCase& c = GetParam();
    script_->projectionSize = c.offered;
    script_->writtenSize = c.written;
    script_->wrongShape = c.wrongShape;
    // An offer of -1 is widened with its sign, so it comes out as the largest size_t and not as
    // 4294967295. The size query itself does not refuse it; the failure comes when an array of
    // that size is to be made.
    EXPECT_EQ(client_->GetSerializedProjectionSize(), static_cast<size_t>(static_cast<int64_t>(c.offered)))
        << "sign-extended";
    // The same script fields drive both data calls, so each case has to give the same outcome for
    // either source.
    for (bool platform : {false, true}) {
        SCOPED_TRACE(platform ? "platform camera" : "depth");
        auto run = [&] {
            return platform ? client_->GetPlatformCameraSerializedProjectionData(640, 480, true)
                            : client_->GetSerializedProjectionData();
        };
        // A failed array allocation leaves as ATL's own exception type, which Failure does not
        // catch, so it is handled here.
        if (c.atl) {
            try {
                run();
                ADD_FAILURE() << "no exception";
            } catch (const ATL::CAtlException& e) {
                EXPECT_EQ(static_cast<HRESULT>(e), c.thrown);
            }
        } else if (c.thrown) {
            // Only the code is compared. For a VT_I4 in place of the bytes it is
            // DISP_E_TYPEMISMATCH, although the service call itself answered S_OK.
            EXPECT_EQ(Failure(run).code, c.thrown);
        } else {
            const std::vector<unsigned char> data = run();
            ASSERT_EQ(data.size(), c.bytes);
            // The script writes each byte as the low eight bits of its index, so byte 300 is 44. A
            // shifted or reordered copy would fail at the first wrong byte.
            for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], i & 0xFF);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Projection,
    ::testing::Values(ProjectionCase{"whole", 2424, 2424, false, 2424, 0, false},
                      ProjectionCase{"written_beyond_the_array", 2424, 5000, false, 2424, 0, false},
                      ProjectionCase{"written_less", 2424, 100, false, 100, 0, false},
                      ProjectionCase{"written_negative", 2424, -5, false, 0, 0, false},
                      ProjectionCase{"nothing_offered", 0, 2424, false, 0, 0, false},
                      ProjectionCase{"negative_offer", -1, 2424, false, 0, E_OUTOFMEMORY, true},
                      ProjectionCase{"wrong_shape", 2424, 2424, true, 0, DISP_E_TYPEMISMATCH, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceClientTest, ProfilesComeInTheEnumeratorsOrder) {
    const auto profiles =
        client_->Profiles(true, static_cast<kiv::ClientPriorityType>(2), static_cast<kiv::ClientType>(1));
    // The vector comparison includes the order, so the client may neither sort nor regroup the
    // profiles.
    EXPECT_EQ(profiles, (std::vector<kiv::ProfileInfo>{kDepth, kColour}));
    script_->profiles.clear();
    EXPECT_TRUE(client_->Profiles(false, kiv::ClientPriorityType{}, kiv::ClientType{}).empty());
    // The fourth field is the wire format, and 0x7777 has no pixel format. The whole call then
    // throws; the profile is not skipped.
    script_->profiles = {{640, 480, 30, static_cast<_ZtVideoFormat>(0x7777), 2, 0, 1}};
    try {
        client_->Profiles(false, kiv::ClientPriorityType{}, kiv::ClientType{});
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // The lookup from wire to pixel format has its own message, unlike the opposite lookup,
        // which reports "invalid map<K, T> key". Both are std::out_of_range and not
        // Win32Exception.
        EXPECT_STREQ(e.what(), "ZtVideoFormat no found.");
    }
}

TEST_F(DeviceClientTest, UnknownFormatIsRefusedBeforeAnyServiceCall) {
    for (auto run : std::vector<std::function<void()>>{
             [&] {
                 // The good profile comes first on purpose: the whole set must be converted before
                 // the service is called, or a part of it could be sent.
                 client_->AddClient(Request({kDepth, kUnknownFormat}));
             },
             [&] { client_->IsStreamProfileSetValid(kiv::ProfileSet::Of({kUnknownFormat}, false)); }}) {
        try {
            run();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
    // Covers both operations, since neither may have reached the device by now.
    EXPECT_TRUE(script_->Calls().empty());
}

TEST_F(DeviceClientTest, IsStreamProfileSetValidSendsTheSet) {
    // Given in the reverse of the enumerator's order, to show that the caller's order is what gets
    // sent.
    EXPECT_TRUE(client_->IsStreamProfileSetValid(kiv::ProfileSet::Of({kColour, kDepth}, true)));
    // The device's calls write these fields, so they are read under the script's mutex.
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->lastProfileSet, (std::vector<kiv::ProfileInfo>{kColour, kDepth}));
    EXPECT_EQ(script_->lastSync, 1);
}

TEST_F(DeviceClientTest, RefusedStartLeavesNothingBehind) {
    // Taken before any start, as the baseline to which the thread count has to return. The process
    // may have other threads, so no absolute number is assumed.
    const int threads = clienttest::ThreadCount();
    const HRESULT busy = MakeHResult(0x8007000Fu);
    script_->SetAnswer("AddClient", busy);
    EXPECT_EQ(
        Failure([&] { client_->AddClient(Request({kDepth})); }),
        (Thrown{"lambda []()-><unknown-type>::operator()()-><unknown-type> @ \"CaptureDeviceClient\"(259) ",
                busy}));
    // Waits for the count to fall, as a thread may still be on its way out when AddClient throws.
    EXPECT_TRUE(clienttest::ThreadsComeDownTo(threads)) << "no task stays parked";
    // The script still answers `busy` to AddClient, so getting std::bad_weak_ptr below shows that
    // the missing handler is noticed before the service's answer counts. This path must not leave
    // a parked task either.
    handler_.reset();
    EXPECT_THROW(client_->AddClient(Request({kDepth})), std::bad_weak_ptr);
    EXPECT_TRUE(clienttest::ThreadsComeDownTo(threads));
}

TEST_F(DeviceClientTest, StartedStreamHoldsATaskUntilItsOwnerLetsGo) {
    const int threads = clienttest::ThreadCount();
    // Starting a stream is more lenient than the forwarding operations, which throw on S_FALSE:
    // here only a negative result is a refusal.
    script_->SetAnswer("AddClient", S_FALSE);  // a non-negative answer is a start
    std::shared_ptr<kiv::ActiveStreamClientBase> stream = client_->AddClient(Request({kDepth, kColour}));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Priority(), 1);
    EXPECT_EQ(stream->Adaptiveness(), kiv::ADAPTIVE);
    {
        std::lock_guard lock(script_->mutex);
        EXPECT_EQ(script_->lastProfileSet, (std::vector<kiv::ProfileInfo>{kDepth, kColour}));
        EXPECT_EQ(script_->lastSync, 1);
        ASSERT_NE(script_->bufferCallback, nullptr);
        // Calls back as the service would, through the reference the script kept from AddClient.
        // The mutex is held meanwhile, which works because the handler only appends to `messages_`
        // and never enters the script.
        EXPECT_EQ(script_->bufferCallback->OnServiceMessage(ZT_3D_BUFFER_FLAG_DEVICE_BUSY), S_OK);
    }
    EXPECT_EQ(messages_, std::vector<_Zt3dBufferFlag>{ZT_3D_BUFFER_FLAG_DEVICE_BUSY});
    // A successful start leaves its task parked for as long as the stream client lives, unlike a
    // refused one, which has to end it at once.
    EXPECT_EQ(clienttest::ThreadCount(), threads + 2) << "the start task and the stream holder's worker";
    // After an explicit Shutdown the destructor must not send another, so the count checked below
    // stays at 1.
    stream->Shutdown();
    stream.reset();
    EXPECT_EQ(script_->shutdowns.load(), 1) << "the owner's Shutdown only";
    // `client_` is still alive here, so it is the stream's release that ends the parked task.
    EXPECT_TRUE(clienttest::ThreadsComeDownTo(threads)) << "the task ended with its stream client";
    EXPECT_EQ(script_->liveStreams.load(), 0);
}

TEST_F(DeviceClientTest, DeviceClientGoesFirstAndTheStreamStillEnds) {
    std::shared_ptr<kiv::ActiveStreamClientBase> stream = client_->AddClient(Request({kDepth}));
    // Ending the task must not shut the stream down, since the caller still owns it; the count
    // therefore stays at 0 until `stream` is released.
    client_.reset();  // ends the parked task
    EXPECT_EQ(script_->shutdowns.load(), 0);
    stream.reset();
    // No one called Shutdown explicitly, so this one comes from the stream client's destruction,
    // which has to work without the device client.
    EXPECT_EQ(script_->shutdowns.load(), 1);
    EXPECT_EQ(script_->liveStreams.load(), 0);
}

TEST_F(DeviceClientTest, FailedShutdownThrowsOnlyWhenNegativeAndTheDestructorLogs) {
    // Declared before the streams, so it is destroyed after them and is still there for what their
    // destructors log.
    kivtest::RecordingLogger logger;
    auto stream = client_->AddClient(Request({kDepth}));
    script_->SetAnswer("Shutdown", S_FALSE);
    // S_FALSE is not negative, so this returns without throwing and still counts as a shutdown.
    stream->Shutdown();
    EXPECT_EQ(script_->shutdowns.load(), 1);
    auto second = client_->AddClient(Request({kDepth}));
    script_->SetAnswer("Shutdown", MakeHResult(0x800706BAu));
    // The destructor makes the Shutdown call itself. Its negative answer cannot leave as an
    // exception, so it may only show up in the log.
    second.reset();
    int warnings = 0;
    for (const auto& r : logger.Records())
        if (r.level == tqsdk::LOG_WARN && r.line == 19 && r.file == "ActiveStreamClient" &&
            r.message.find("void kiv::com::ActiveStreamClient::OnShutdown()") != std::string::npos)
            ++warnings;
    // Exactly one, from `second`: the S_FALSE of the first stream is no failure and must not be
    // logged as this warning.
    EXPECT_EQ(warnings, 1);
}

TEST_F(DeviceClientTest, SubscriptionLastsWhileItsHandleIsHeld) {
    std::vector<kiv::ClientsNotification::DeviceStreamingInfo> reports;
    auto handle = client_->SubscribeClientStreamingUpdate([&](auto info) { reports.push_back(info); });
    // The first report arrives during the subscribe call itself, so a subscriber must be ready to
    // be called before it has its handle.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].numOfStreams, 2);
    EXPECT_EQ(script_->liveSubscriptions.load(), 1);
    // Dropping the handle is the only way used here to unsubscribe, so a caller that ignores the
    // returned value would lose its subscription at once.
    handle.reset();
    EXPECT_EQ(script_->liveSubscriptions.load(), 0);

    // The lambda below holds a second reference. If the refused callback object leaked, its copy
    // of the lambda would keep the count above 1.
    const auto sentinel = std::make_shared<int>(0);
    script_->SetAnswer("SubscribeClientStreamingUpdate", E_ACCESSDENIED);
    EXPECT_EQ(Failure([&] { client_->SubscribeClientStreamingUpdate([sentinel](auto) {}); }).code,
              E_ACCESSDENIED);
    EXPECT_EQ(sentinel.use_count(), 1) << "the refused callback object is gone";
}

// ---- Format lookups at process exit ------------------------------------------------------------

// Registered as an exit handler before the lookups' first use, so that it runs after anything that
// use left to be destroyed at exit, as a work item still running while the process ends would.
void LookUpFormats() {
    // Checks one format in each direction. A failure ends the process through std::_Exit, because
    // this also runs as an exit handler, where std::exit must not be called again; code 3 sets it
    // apart from the normal 0.
    if (kiv::com::WireFormatOf(0x10003) != ZT_VIDEO_FORMAT_RGB24 ||
        kiv::com::PixelFormatOf(ZT_VIDEO_FORMAT_GRAY16) != 0x40000)
        std::_Exit(3);
}

TEST(VideoFormatsAtExit, LookUpsStillAnswerWhileTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where nothing looked up a format yet
    // The child runs LookUpFormats twice, once directly, which is the lookups' first use, and once
    // during std::exit. Code 0 is reached only if both passes get the right formats; a wrong
    // answer in either gives 3, and a crash gives no normal exit at all.
    EXPECT_EXIT(
        {
            std::atexit(LookUpFormats);
            LookUpFormats();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
