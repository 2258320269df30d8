// The callback objects the service calls in the client process: their identities and counts, and
// the error mapping of what their targets throw.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "RecordingLogger.h"
#include "client/service/ActiveStreamClient.h"

namespace {

using BufferCb = kiv::com::CaptureDeviceClient::CZt3dBufferCb;

// Holds a function rather than a finished object, because suite parameters are built at
// registration; each test thus creates, and must release, its own object.
struct Maker {
    const char* name;
    struct Made (*make)();
};

// `object` carries the one reference the new object starts with, which the test has to release.
// `alive` only watches, so it does not prolong what it points to.
struct Made {
    IUnknown* object;
    IID own;
    std::weak_ptr<void> alive;  // what the object holds, gone when it is deleted
};

Made MakeBufferCb() {
    // The local `handler` goes away on return, which leaves the callback object as its only owner.
    // `alive` therefore expires exactly when that object is deleted.
    auto handler = std::make_shared<kiv::StreamClientHandler>([](_Zt3dBufferFlag) {},
                                                              [](IZt3dBuffer*, _ZtSampleMetaData*) {});
    return {static_cast<IZt3dBufferCb*>(new BufferCb(handler)), IID_IZt3dBufferCb, handler};
}

Made MakeStatusCb() {
    // The token lives only in the lambda's capture once this function returns, so deleting the
    // callback with its stored function frees it.
    auto token = std::make_shared<int>(0);
    return {static_cast<IZt3dClientsStreamingStatusCb*>(new CZt3dClientsStreamingStatusCb([token](auto) {})),
            IID_IZt3dClientsStreamingStatusCb, token};
}

class Callbacks : public ::testing::TestWithParam<Maker> {};

TEST_P(Callbacks, AnswerTheirIdentitiesAndDeleteOnceAtTheLastRelease) {
    const Made made = GetParam().make();
    for (const IID& iid : {IID_IUnknown, made.own}) {
        void* out = nullptr;
        ASSERT_EQ(made.object->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, made.object);
    }
    // Starts non-null, so the null check below proves that the refused query cleared it.
    void* out = &out;
    EXPECT_EQ(made.object->QueryInterface(IID_IZt3dDevice, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // 1 at creation + 2 answered queries + this AddRef = 4. A refused query that still counted
    // would give 5.
    EXPECT_EQ(made.object->AddRef(), 4u) << "created at 1, two answered queries";
    for (ULONG left : {3u, 2u, 1u}) EXPECT_EQ(made.object->Release(), left);
    // One reference is left here, so the held target must still exist; only the Release to 0 may
    // free it. `alive` belongs to `made`, so it can be read after the object is gone.
    EXPECT_FALSE(made.alive.expired());
    EXPECT_EQ(made.object->Release(), 0u);
    EXPECT_TRUE(made.alive.expired());
}

INSTANTIATE_TEST_SUITE_P(CallbackObjects, Callbacks,
                         ::testing::Values(Maker{"Buffer", &MakeBufferCb},
                                           Maker{"StreamingStatus", &MakeStatusCb}),
                         [](const auto& info) { return std::string(info.param.name); });

int Errors(kivtest::RecordingLogger& log) {
    int errors = 0;
    for (const auto& r : log.Records()) errors += r.level == tqsdk::LOG_ERROR;
    return errors;
}

TEST(CallbackErrors, WhatTheTargetsThrowBecomesTheMappedResultWithOneError) {
    struct Case {
        const char* what;
        std::function<void()> target;
        HRESULT expected;
    } cases[] = {
        {"returns", [] {}, S_OK},
        {"invalid argument", [] { throw std::invalid_argument("bad"); }, E_INVALIDARG},
        {"other exception", [] { throw std::runtime_error("bad"); }, E_FAIL},
        {"empty function", [] { std::function<void()>()(); }, E_FAIL},
    };
    for (const Case& c : cases) {
        // A fresh logger for each case lets the count start from zero.
        kivtest::RecordingLogger log;
        // Both lambdas refer to `c`, which is valid because the callback objects are released
        // before the iteration ends.
        auto handler = std::make_shared<kiv::StreamClientHandler>(
            [&](_Zt3dBufferFlag) { c.target(); }, [&](IZt3dBuffer*, _ZtSampleMetaData*) { c.target(); });
        auto* buffers = new BufferCb(handler);
        auto* status = new CZt3dClientsStreamingStatusCb([&](auto) { c.target(); });
        EXPECT_EQ(buffers->OnBufferAvailable(nullptr, nullptr), c.expected) << c.what;
        EXPECT_EQ(buffers->OnServiceMessage(ZT_3D_BUFFER_FLAG_ERROR), c.expected) << c.what;
        EXPECT_EQ(status->OnClientStreamingUpdate(_ZtDeviceStreamingInfo{}), c.expected) << c.what;
        // Each of the three calls above logs one error when its target throws, hence 3. The empty
        // function counts as a throw too, as calling it raises std::bad_function_call.
        EXPECT_EQ(Errors(log), c.expected == S_OK ? 0 : 3) << c.what;
        buffers->Release();
        status->Release();
    }
}

TEST(CallbackErrors, AStatusCallbackWithoutAFunctionFails) {
    kivtest::RecordingLogger log;
    // A null pointer makes an empty std::function, so the failure shows up at the call and not at
    // construction.
    auto* status = new CZt3dClientsStreamingStatusCb(nullptr);
    EXPECT_EQ(status->OnClientStreamingUpdate(_ZtDeviceStreamingInfo{}), E_FAIL);
    EXPECT_EQ(Errors(log), 1);
    status->Release();
}

TEST(CallbackErrors, TheStatusRecordFillsTheFrontAndZeroesTheRest) {
    kiv::ClientsNotification::DeviceStreamingInfo seen{};
    // Filled with a non-zero pattern so that zeroes seen later must come from the callback's
    // record and not from this variable's initial state.
    std::memset(&seen, 0x5A, sizeof seen);
    auto* status = new CZt3dClientsStreamingStatusCb([&](auto info) { seen = info; });
    _ZtDeviceStreamingInfo info{};
    info.kztDeviceModel = 0x20000F;
    info.numOfStreams = 2;
    info.streams[0] = {2, 3, 1};
    // Slot 3 lies beyond `numOfStreams` (2) but is expected to arrive, so the copy takes the slots
    // whatever the count says.
    info.streams[3] = {1, 7, 7};
    EXPECT_EQ(status->OnClientStreamingUpdate(info), S_OK);
    EXPECT_EQ(seen.deviceModel, 0x20000F);
    EXPECT_EQ(seen.numOfStreams, 2);
    EXPECT_EQ(seen.streams[0], (kiv::ClientsNotification::DeviceStreamingInfo::Stream{2, 3, 1}));
    EXPECT_EQ(seen.streams[3], (kiv::ClientsNotification::DeviceStreamingInfo::Stream{1, 7, 7}));
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(seen.streams[i], (kiv::ClientsNotification::DeviceStreamingInfo::Stream{}));
    status->Release();
}

}  // namespace
