// The device object's projection, information, streaming status and platform camera methods, and the
// active stream object, in this process over the real capture device, the camera adapter and a
// simulated camera.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <optional>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comstream_support.h"
#include "platform/strings.h"
#include "service/com/ClientPeers.h"
#include "service/com/ZtBufferPoolMavo.h"
#include "service/com/ZtDevice.h"

// The camera module library's log set-up frees through a mismatched pair; not ours to mend here.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace {

using comtest::StatusCallback;
using comtest::StreamCallback;
using comtest::VariantGuard;

constexpr HRESULT kExpired = MakeHResult(0x80000037u);
constexpr HRESULT kInvalidSet = MakeHResult(0xFFFFFFFDu);  // -3
constexpr HRESULT kRefused = MakeHResult(0xFFFFFF35u);     // -203

class ComStream : public comtest::CameraFixture {
  protected:
    void SetUp() override {
        CameraFixture::SetUp();
        offered_ = Offered();
        ASSERT_FALSE(offered_.empty());
    }
    // A stream of one profile; null with the result in `hr` when refused.
    IZt3dActiveStream* Start(const std::vector<_ZtProfileInfo>& profiles, StreamCallback* callback,
                             HRESULT* hr, int32_t isAdaptive = 0, uint32_t priority = 1,
                             uint64_t clientId = 1) {
        VariantGuard set{comtest::ProfilesVariant(profiles)};
        IZt3dActiveStream* stream = nullptr;
        *hr = device->AddClient(clientId, isAdaptive, 0, set.v, callback, priority, 1, &stream);
        return stream;
    }
    _ZtDeviceStreamingInfo Streaming() {
        _ZtDeviceStreamingInfo info{};
        EXPECT_EQ(device->QueryDeviceStreamingInfo(&info), S_OK);
        return info;
    }
    // Clients of the offered profiles' stream in the device's streaming status.
    int32_t Clients(const _ZtDeviceStreamingInfo& info) {
        for (int32_t i = 0; i < info.numOfStreams; ++i)
            if (static_cast<uint32_t>(info.streams[i].kztStreamType) == offered_.front().streamType)
                return info.streams[i].numOfClients;
        return 0;
    }
    // The status is recomputed on the core's own task after a client comes or goes.
    bool AwaitClients(int32_t n) {
        int32_t seen = -1;
        for (int i = 0; i < 6000; ++i) {
            if ((seen = Clients(Streaming())) == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "clients of the stream: " << seen << ", not " << n;
        return false;
    }
    // Two distinct profiles the camera offers.
    void TwoProfiles(_ZtProfileInfo* a, _ZtProfileInfo* b) {
        *a = offered_.front();
        auto other = std::find_if(offered_.begin(), offered_.end(), [&](const _ZtProfileInfo& p) {
            return p.streamType == a->streamType && (p.width != a->width || p.fps != a->fps);
        });
        ASSERT_NE(other, offered_.end());
        *b = *other;
    }

    std::vector<_ZtProfileInfo> offered_;
};

// ---- Projection, information, platform camera ------------------------------------------------------

TEST_F(ComStream, ProjectionBlobIsCopiedWholeIntoTheCallersArray) {
    int32_t size = 0;
    ASSERT_EQ(device->GetSerializedProjectionSize(&size), S_OK);
    EXPECT_EQ(size, 2424);
    const std::vector<unsigned char> expected = device_->GetSerializedProjectionData();
    ASSERT_EQ(expected.size(), 2424u);

    const std::vector<BYTE> fill(2500, 0xEE);
    for (ULONG room : {2424u, 2500u}) {
        SCOPED_TRACE(room);
        VariantGuard data{comtest::BytesVariant(fill.data(), room)};
        int32_t got = 12345;
        ASSERT_EQ(device->GetSerializedProjectionData(&got, &data.v), S_OK);
        EXPECT_EQ(got, 2424);
        EXPECT_EQ(data.v.parray->rgsabound[0].cElements, room);
        const BYTE* bytes = static_cast<const BYTE*>(data.v.parray->pvData);
        EXPECT_EQ(std::vector<BYTE>(bytes, bytes + 2424), expected);
        EXPECT_TRUE(std::all_of(bytes + 2424, bytes + room, [](BYTE b) { return b == 0xEE; }));
    }
    // One byte short: nothing copied, `size` as it was.
    VariantGuard shortArray{comtest::BytesVariant(fill.data(), 2423)};
    int32_t got = 7;
    EXPECT_EQ(device->GetSerializedProjectionData(&got, &shortArray.v), E_INVALIDARG);
    EXPECT_EQ(got, 7);
    const BYTE* bytes = static_cast<const BYTE*>(shortArray.v.parray->pvData);
    EXPECT_TRUE(std::all_of(bytes, bytes + 2423, [](BYTE b) { return b == 0xEE; }));
    EXPECT_EQ(device->GetPlatformCameraSerializedProjectionData(&got, &shortArray.v, 640, 480, 1),
              E_INVALIDARG);
    EXPECT_EQ(got, 7);
    VARIANT empty;
    VariantInit(&empty);
    EXPECT_EQ(device->GetSerializedProjectionData(&got, &empty), E_INVALIDARG);
    EXPECT_EQ(empty.vt, VT_EMPTY);
}

TEST_F(ComStream, NameAndInformationAreTheDevicesOwn) {
    for (uint32_t clientType : {1u, 2u}) {
        BSTR name = nullptr;
        ASSERT_EQ(device->GetName(clientType, &name), S_OK);
        EXPECT_EQ(std::u16string(name), device_->Name(kiv::ClientType(clientType)));
        SysFreeString(name);
        _DeviceBaseInfo info;
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(device->GetDeviceInfo(clientType, &info), S_OK);
        const _DeviceBaseInfo expected = device_->GetDeviceInfo(kiv::ClientType(clientType));
        EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
        EXPECT_EQ(platform::toUtf8(info.serial), "1000001");
    }
}

// With the camera closed (the last attach given back) the platform camera is gone: its record comes
// back zeroed with S_OK, and choosing a resolution fails with -202.
TEST_F(ComStream, PlatformCameraOfAnOpenAndOfAClosedCamera) {
    _ZtPlatformCameraInfo open;
    std::memset(&open, 0x5A, sizeof open);
    ASSERT_EQ(device->QueryPlatformCameraInfo(&open), S_OK);
    EXPECT_GE(open.numOfSupportedRectifiedResolutions, 0);
    EXPECT_LE(open.numOfSupportedRectifiedResolutions, 10);

    ASSERT_EQ(device->DetachClient(), S_OK);  // the object's own attach: the camera closes
    _ZtPlatformCameraInfo closed;
    std::memset(&closed, 0x5A, sizeof closed);
    EXPECT_EQ(device->QueryPlatformCameraInfo(&closed), S_OK);
    const _ZtPlatformCameraInfo zero{};
    EXPECT_EQ(std::memcmp(&closed, &zero, sizeof closed), 0);
    EXPECT_EQ(device->SetPlatformCameraResolution(1, _ZtResolution{640, 480}),
              MakeHResult(0xFFFFFF36u));  // -202
    ASSERT_EQ(device->AttachClient(), S_OK);
    std::memset(&closed, 0x5A, sizeof closed);
    EXPECT_EQ(device->QueryPlatformCameraInfo(&closed), S_OK);
    EXPECT_EQ(std::memcmp(&closed, &open, sizeof closed), 0);
}

// Any size, any rectified value: the blob is as long as the regular one, and only 1 means rectified.
TEST_F(ComStream, PlatformCameraBlobForAnyResolution) {
    const std::vector<BYTE> fill(2424, 0xEE);
    const auto blob = [&](int32_t width, int32_t height, int32_t rectified) {
        VariantGuard data{comtest::BytesVariant(fill.data(), 2424)};
        int32_t size = -1;
        EXPECT_EQ(device->GetPlatformCameraSerializedProjectionData(&size, &data.v, width, height, rectified),
                  S_OK);
        EXPECT_EQ(size, 2424);
        const BYTE* bytes = static_cast<const BYTE*>(data.v.parray->pvData);
        return std::vector<BYTE>(bytes, bytes + 2424);
    };
    for (auto [width, height] :
         {std::pair{-5, -5}, std::pair{0, 0}, std::pair{INT32_MAX, 1}, std::pair{1, INT32_MIN}})
        blob(width, height, 1);
    const std::vector<BYTE> plain = blob(640, 480, 0);
    EXPECT_EQ(blob(640, 480, 2), plain);
    EXPECT_EQ(blob(640, 480, -1), plain);
}

// ---- Streaming status -----------------------------------------------------------------------------

// The notification is made outside the device's locks: the subscriber may ask the device and end its
// own subscription from inside it.
TEST_F(ComStream, SubscriberMayCallTheDeviceAndUnsubscribeFromInsideANotification) {
    auto* status = new StatusCallback;
    IZt3dClientStreamingUpdatesSubscription* subscription = nullptr;
    ASSERT_EQ(device->SubscribeClientStreamingUpdate(status, &subscription), S_OK);
    std::atomic<HRESULT> queried{E_UNEXPECTED};
    status->CallInside([&] {
        _ZtDeviceStreamingInfo info{};
        queried = device->QueryDeviceStreamingInfo(&info);
        subscription->Release();
    });
    auto* callback = new StreamCallback;
    HRESULT hr;
    IZt3dActiveStream* stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(status->AwaitRecords(2));
    EXPECT_EQ(queried.load(), S_OK);
    for (int i = 0; i < 6000 && status->Refs() != 1u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status->Refs(), 1u);
    EXPECT_EQ(stream->Release(), 0u);
    ASSERT_TRUE(AwaitClients(0));
    EXPECT_EQ(status->Records().size(), 2u);
    status->Release();
    callback->Release();
}

TEST_F(ComStream, SubscriberGetsTheStatusBeforeItsCallReturnsAndEveryChangeAfter) {
    auto* status = new StatusCallback;
    IZt3dClientStreamingUpdatesSubscription* subscription = nullptr;
    ASSERT_EQ(device->SubscribeClientStreamingUpdate(status, &subscription), S_OK);
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(status->Records().size(), 1u);  // before the call returned
    EXPECT_EQ(status->Refs(), 2u);  // one AddRef, shared by the subscription object and the forwarder

    auto* callback = new StreamCallback;
    HRESULT hr;
    IZt3dActiveStream* stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(AwaitClients(1));
    ASSERT_TRUE(status->AwaitRecords(2));
    const _ZtDeviceStreamingInfo streaming = status->Records().back();
    EXPECT_EQ(Clients(streaming), 1);
    for (int i = streaming.numOfStreams; i < 4; ++i) {
        EXPECT_EQ(streaming.streams[i].kztStreamType, 0);
        EXPECT_EQ(streaming.streams[i].numOfClients, 0);
        EXPECT_EQ(streaming.streams[i].numSDKClient, 0);
    }
    const _ZtDeviceStreamingInfo queried = Streaming();
    EXPECT_EQ(std::memcmp(&queried, &streaming, sizeof queried), 0);

    // A failing subscriber stays subscribed.
    status->answer = E_FAIL;
    size_t seen = status->Records().size();
    EXPECT_EQ(stream->Shutdown(), S_OK);
    ASSERT_TRUE(AwaitClients(0));
    ASSERT_TRUE(status->AwaitRecords(seen + 1));
    EXPECT_EQ(Clients(status->Records().back()), 0);
    status->answer = RPC_S_SERVER_UNAVAILABLE_HR;
    EXPECT_EQ(stream->Release(), 0u);
    seen = status->Records().size();
    stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(AwaitClients(1));
    ASSERT_TRUE(status->AwaitRecords(seen + 1));
    EXPECT_EQ(Clients(status->Records().back()), 1);

    // The last release of the subscription: no more records, and the callback released once.
    EXPECT_EQ(subscription->Release(), 0u);
    EXPECT_EQ(status->Refs(), 1u);
    seen = status->Records().size();
    EXPECT_EQ(stream->Release(), 0u);
    ASSERT_TRUE(AwaitClients(0));
    EXPECT_EQ(status->Records().size(), seen);
    EXPECT_EQ(status->Release(), 0u);
    EXPECT_EQ(callback->Release(), 0u);
}

// The subscription outlives the device object, and the device's removal: it stays a valid object.
TEST_F(ComStream, SubscriptionOutlivesTheDeviceAndAGoneDeviceTakesNoReference) {
    auto* status = new StatusCallback;
    IZt3dClientStreamingUpdatesSubscription* subscription = nullptr;
    ASSERT_EQ(device->SubscribeClientStreamingUpdate(status, &subscription), S_OK);
    device->Release();
    device = nullptr;
    kiv::GetPlatform().RemoveAllDevices();
    IZt3dDevice* orphan = nullptr;
    {
        std::weak_ptr<kiv::CaptureDevice> weak = device_;
        orphan = new CZt3dDevice(device_);
        device_.reset();
        EXPECT_TRUE(weak.expired());
    }
    IZt3dClientStreamingUpdatesSubscription* none = nullptr;
    EXPECT_EQ(orphan->SubscribeClientStreamingUpdate(status, &none), kExpired);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(status->Refs(), 2u);  // the live subscription's only
    IUnknown* unknown = nullptr;
    EXPECT_EQ(subscription->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
    EXPECT_EQ(subscription->Release(), 0u);
    EXPECT_EQ(status->Refs(), 1u);
    orphan->Release();
    status->Release();
}

// ---- The active stream --------------------------------------------------------------------------------

TEST_F(ComStream, GrantedStreamDeliversFramesAndShutdownIsIdempotent) {
    logger_.SetLevel(tqsdk::LOG_VERBOSE);
    auto* callback = new StreamCallback;
    HRESULT hr;
    IZt3dActiveStream* stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(callback->Refs(), 2u);  // one AddRef, shared by the object and its handler
    ASSERT_TRUE(callback->AwaitFrames(3));
    EXPECT_TRUE(AwaitClients(1));
    // The request as the core received it, under the id the process-wide table gave client 1 of
    // this process (earlier tests of the program may have taken lower ones).
    const std::optional<uint64_t> scoped = kiv::com::ClientIds::Instance().Scoped(1, kiv::com::CallerPeer());
    ASSERT_TRUE(scoped.has_value());
    EXPECT_EQ(Count(tqsdk::LOG_INFO, "ClientId: " + std::to_string(*scoped) + "\n"), 1u);

    EXPECT_EQ(stream->Shutdown(), S_OK);
    ASSERT_TRUE(AwaitClients(0));
    const size_t frames = callback->Frames();
    EXPECT_EQ(stream->Shutdown(), S_OK);
    EXPECT_EQ(Count(tqsdk::LOG_VERBOSE, "virtual void kiv::ActiveStream::OnShutdown()"), 2u);  // one scope
    EXPECT_EQ(callback->Frames(), frames);
    EXPECT_EQ(callback->Refs(), 2u);  // held until the release
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(callback->Refs(), 1u);
    callback->Release();
}

TEST_F(ComStream, ReleaseWithoutShutdownDetachesOnceThenReleasesTheCallback) {
    logger_.SetLevel(tqsdk::LOG_VERBOSE);
    auto* callback = new StreamCallback;
    HRESULT hr;
    IZt3dActiveStream* stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(callback->AwaitFrames(1));
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_TRUE(AwaitClients(0));
    // One removal (its scope's two records), whichever thread ran it: a release during a delivery
    // leaves the removal to the core's queue.
    constexpr const char* kRemoval =
        "void kiv::StreamPinManagerBase::RemoveClient(const kiv::ActiveStreamClientBase &)";
    EXPECT_TRUE(AwaitRecord(tqsdk::LOG_VERBOSE, kRemoval, 2));
    EXPECT_EQ(Count(tqsdk::LOG_VERBOSE, kRemoval), 2u);
    for (int i = 0; i < 6000 && callback->Refs() != 1u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(callback->Refs(), 1u);
    callback->Release();
}

// Refusals pass the core's status through as the HRESULT and leave no reference on the callback.
TEST_F(ComStream, RefusedRequestsPassTheStatusAndKeepTheCallbacksCount) {
    _ZtProfileInfo a, b;
    TwoProfiles(&a, &b);
    auto* first = new StreamCallback;
    auto* second = new StreamCallback;
    HRESULT hr;

    // A profile the camera cannot stream.
    _ZtProfileInfo odd = a;
    odd.width = 0;
    EXPECT_EQ(Start({odd}, second, &hr), nullptr);
    EXPECT_EQ(hr, kInvalidSet);
    EXPECT_EQ(second->Refs(), 1u);

    // A non-adaptive client of equal priority holds the stream with another profile: an adaptive
    // newcomer is refused, and 2 counts as adaptive.
    IZt3dActiveStream* holder = Start({a}, first, &hr, 0);
    ASSERT_EQ(hr, S_OK);
    for (int32_t adaptive : {1, 2}) {
        EXPECT_EQ(Start({b}, second, &hr, adaptive, 1, 2), nullptr);
        EXPECT_EQ(hr, kRefused);
        EXPECT_EQ(second->Refs(), 1u);
    }
    EXPECT_GE(Count(tqsdk::LOG_ERROR, "(-203)"), 2u);
    // A non-adaptive one takes the stream over, and the holder hears that its data changed.
    IZt3dActiveStream* taker = Start({b}, second, &hr, 0, 1, 2);
    EXPECT_EQ(hr, S_OK);
    ASSERT_NE(taker, nullptr);
    EXPECT_TRUE(first->AwaitMessage(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED));
    EXPECT_EQ(taker->Release(), 0u);
    EXPECT_EQ(holder->Release(), 0u);

    // A profile set that is not in the VARIANT form.
    VARIANT notASet;
    VariantInit(&notASet);
    notASet.vt = VT_I4;
    IZt3dActiveStream* none = nullptr;
    EXPECT_EQ(device->AddClient(3, 0, 0, notASet, second, 1, 1, &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(second->Refs(), 1u);
    EXPECT_EQ(first->Refs(), 1u);
    first->Release();
    second->Release();
}

// The sixth SDK client of a stream is refused with -203.
TEST_F(ComStream, SixthSdkClientIsRefused) {
    std::vector<StreamCallback*> callbacks;
    std::vector<IZt3dActiveStream*> streams;
    HRESULT hr;
    for (uint64_t id = 1; id <= 5; ++id) {
        callbacks.push_back(new StreamCallback);
        streams.push_back(Start({offered_.front()}, callbacks.back(), &hr, 1, 1, id));
        ASSERT_EQ(hr, S_OK) << id;
    }
    auto* sixth = new StreamCallback;
    EXPECT_EQ(Start({offered_.front()}, sixth, &hr, 1, 1, 6), nullptr);
    EXPECT_EQ(hr, kRefused);
    EXPECT_EQ(sixth->Refs(), 1u);
    EXPECT_GE(Count(tqsdk::LOG_ERROR, "Cannot add more than 5 SDK clients."), 1u);
    for (auto* s : streams) s->Release();
    for (auto* c : callbacks) {
        EXPECT_TRUE(c->AwaitSoleReference());
        c->Release();
    }
    sixth->Release();
}

// Any answer but S_OK, S_FALSE too, drops the client; the others go on.
TEST_F(ComStream, ClientAnsweringOtherThanSOkIsDropped) {
    struct Row {
        const char* name;
        HRESULT answer;
    };
    for (const Row& row :
         {Row{"S_FALSE", S_FALSE}, Row{"E_FAIL", E_FAIL}, Row{"unavailable", RPC_S_SERVER_UNAVAILABLE_HR}}) {
        SCOPED_TRACE(row.name);
        auto* failing = new StreamCallback;
        auto* healthy = new StreamCallback;
        failing->frameAnswer = row.answer;
        HRESULT hr;
        const size_t died = Count(tqsdk::LOG_WARN, "Client died: ");
        IZt3dActiveStream* a = Start({offered_.front()}, failing, &hr, 1, 1, 1);
        ASSERT_EQ(hr, S_OK);
        IZt3dActiveStream* b = Start({offered_.front()}, healthy, &hr, 1, 1, 2);
        ASSERT_EQ(hr, S_OK);
        ASSERT_TRUE(AwaitRecord(tqsdk::LOG_WARN, "Client died: ", died + 1));
        ASSERT_TRUE(AwaitClients(1));
        // Once its removal has run nothing more reaches it.
        const size_t frames = failing->Frames();
        EXPECT_GE(frames, 1u);
        const size_t healthyFrames = healthy->Frames();
        ASSERT_TRUE(healthy->AwaitFrames(healthyFrames + 3));
        EXPECT_EQ(failing->Frames(), frames);
        // The dropped client still holds its object: Shutdown and release stay harmless.
        EXPECT_EQ(a->Shutdown(), S_OK);
        EXPECT_EQ(a->Release(), 0u);
        EXPECT_EQ(failing->Refs(), 1u);
        EXPECT_EQ(b->Release(), 0u);
        failing->Release();
        healthy->Release();
    }
    // The record carries the delivery function and the answer.
    bool found = false;
    for (const kivtest::Record& r : logger_.Records())
        found |= r.level == tqsdk::LOG_WARN && r.message.find("Client died: ") == 0 &&
                 r.message.find("DeliverBuffer") != std::string::npos &&
                 r.message.find("0x1)") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(ComStream, ClientFailingAMessageIsDropped) {
    _ZtProfileInfo a, b;
    TwoProfiles(&a, &b);
    auto* first = new StreamCallback;
    auto* second = new StreamCallback;
    first->messageAnswer = S_FALSE;
    HRESULT hr;
    IZt3dActiveStream* holder = Start({a}, first, &hr, 1);
    ASSERT_EQ(hr, S_OK);
    IZt3dActiveStream* taker = Start({b}, second, &hr, 0, 1, 2);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(first->AwaitMessage(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED));
    ASSERT_TRUE(AwaitRecord(tqsdk::LOG_WARN, "DeliverMessage"));
    ASSERT_TRUE(AwaitClients(1));
    const size_t frames = second->Frames();
    ASSERT_TRUE(second->AwaitFrames(frames + 2));
    EXPECT_EQ(holder->Release(), 0u);
    EXPECT_EQ(taker->Release(), 0u);
    EXPECT_TRUE(first->AwaitSoleReference());
    EXPECT_TRUE(second->AwaitSoleReference());
    first->Release();
    second->Release();
}

// The client lets go of its stream while a delivery to it is still running: the delivery keeps the
// callback, which is released once the delivery has returned.
TEST_F(ComStream, ReleaseDuringADeliveryKeepsTheCallbackUntilItReturns) {
    auto* callback = new StreamCallback;
    HRESULT hr;
    callback->Hold();
    IZt3dActiveStream* stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(callback->AwaitHeld());
    EXPECT_EQ(stream->Release(), 0u);  // does not wait for the delivery in progress
    EXPECT_GE(callback->Refs(), 2u);
    callback->Let();
    EXPECT_TRUE(callback->AwaitSoleReference());
    ASSERT_TRUE(AwaitClients(0));
    callback->Release();
}

// A buffer the client still holds locked after its stream went can be given back later.
TEST_F(ComStream, BufferLockedPastTheStreamIsGivenBackLater) {
    auto* callback = new StreamCallback;
    callback->keepLocked = true;
    HRESULT hr;
    IZt3dActiveStream* stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(callback->AwaitFrames(2));
    EXPECT_EQ(stream->Release(), 0u);
    ASSERT_TRUE(AwaitClients(0));
    std::vector<IZt3dBuffer*> kept = callback->TakeKept();
    ASSERT_FALSE(kept.empty());
    std::set<CZtBufferMavo*> blocks;
    for (IZt3dBuffer* buffer : kept) {
        if (auto* block = dynamic_cast<CZtBufferMavo*>(buffer)) blocks.insert(block);
        EXPECT_EQ(buffer->UnLock(), S_OK);
        buffer->Release();
    }
    // Nothing else holds them once the stream's last deliveries are done.
    for (int i = 0; i < 6000; ++i) {
        if (std::all_of(blocks.begin(), blocks.end(), [](CZtBufferMavo* b) { return b->LockCount() == 0; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (CZtBufferMavo* block : blocks) EXPECT_EQ(block->LockCount(), 0u);
    // The blocks are in use again: a new stream gets frames.
    callback->keepLocked = false;
    const size_t frames = callback->Frames();
    stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(callback->AwaitFrames(frames + 3));
    EXPECT_EQ(stream->Release(), 0u);
    callback->Release();
}

// A stream whose device went away: Shutdown and release stay harmless.
TEST_F(ComStream, ShutdownAfterTheDeviceIsGone) {
    auto* callback = new StreamCallback;
    HRESULT hr;
    IZt3dActiveStream* stream = Start({offered_.front()}, callback, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(callback->AwaitFrames(1));
    device->Release();
    device = nullptr;
    kiv::GetPlatform().RemoveAllDevices();
    device_.reset();  // the capture device goes: its clients hear that the device is lost
    EXPECT_TRUE(callback->AwaitMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST));
    EXPECT_EQ(stream->Shutdown(), S_OK);
    EXPECT_EQ(stream->Shutdown(), S_OK);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(callback->Refs(), 1u);
    callback->Release();
}

}  // namespace
