// The COM object base and its exception mapping, the device object's checks, power and property
// methods, the profile enumerator and the profile set conversion, over a recording capture device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "comobjects_support.h"
#include "kiv/Exceptions.h"
#include "platform/comobject.h"
#include "platform/comsafearray.h"
#include "service/com/UnknownBase.h"
#include "service/com/ZtDataEnum.h"
#include "TestCallerPeer.h"
#include "service/com/ClientPeers.h"
#include "service/com/ZtDevice.h"

namespace {

using comtest::FakeDevice;
using comtest::VariantGuard;

// What a bad_weak_ptr turns into, as the "expired" row below checks. The device object answers it
// once its capture device has gone.
constexpr HRESULT kExpired = MakeHResult(0x80000037u);

// Copies the matching records in the order they were written, so front() is the oldest and back()
// the newest.
std::vector<kivtest::Record> AtLevel(kivtest::RecordingLogger& logger, int32_t level) {
    std::vector<kivtest::Record> out;
    for (const kivtest::Record& r : logger.Records())
        if (r.level == level) out.push_back(r);
    return out;
}

// ---- The mapping ------------------------------------------------------------------------------------

struct MappingRow {
    const char* name;
    // Throws anew at each call, so one row can be sent through several wrappers.
    std::function<void()> raise;
    HRESULT result;
    std::string text;  // the record's message
};

// Exceptions that carry a status keep it as the result, even a positive one such as 5, while a
// plain CameraException becomes E_FAIL. A safe array exception keeps a failure code, but a success
// code such as S_FALSE must not leave as if the call had worked and becomes E_FAIL too.
std::vector<MappingRow> MappingRows() {
    return {
        {"unsupported", [] { throw kiv::UnsupportedOperationException(); }, -2,
         "CameraException: Operation not supported (-2)"},
        {"positive status", [] { throw kiv::CameraStatusException("odd", 5); }, 5,
         "CameraException: odd (5)"},
        {"device failed", [] { throw kiv::DeviceFailedException("gone", -201); }, -201,
         "CameraException: gone (-201)"},
        {"null pointer", [] { throw kiv::nullptr_exception("where"); }, E_POINTER, "where"},
        {"invalid argument", [] { throw std::invalid_argument("bad"); }, E_INVALIDARG, "bad"},
        {"expired", [] { throw std::bad_weak_ptr(); }, kExpired, std::bad_weak_ptr().what()},
        {"win32", [] { throw quorin::win32::Win32Exception("Call", 5); }, E_FAIL,
         quorin::win32::Win32Exception("Call", 5).what()},
        {"camera exception", [] { throw kiv::CameraException("plain"); }, E_FAIL, "CameraException: plain"},
        {"allocation", [] { throw std::bad_alloc(); }, E_FAIL, std::bad_alloc().what()},
        {"out of range", [] { throw std::out_of_range("far"); }, E_FAIL, "far"},
        {"safe array", [] { ATL::AtlThrow(DISP_E_BADINDEX); }, DISP_E_BADINDEX,
         "safe array error 0x8002000B"},
        {"safe array success", [] { throw ATL::CAtlException(S_FALSE); }, E_FAIL,
         "safe array error 0x00000001"},
    };
}

TEST(ComMapping, EachKindGivesItsCodeAndOneErrorRecordThroughEveryWrapper) {
    kivtest::RecordingLogger logger;
    for (const MappingRow& row : MappingRows()) {
        SCOPED_TRACE(row.name);
        // Brings the three wrappers to one signature, so the same row can run through each. That
        // gives 12 rows times 3 wrappers, 36 calls.
        struct Wrapper {
            std::function<HRESULT(const std::function<void()>&)> run;
            const char* function;
        };
        const Wrapper wrappers[] = {
            {[](const std::function<void()>& f) {
                 // SafeExecuteEx wants a body with a result of its own, so the throwing function
                 // is wrapped in one. The S_OK is there for the signature, as f() throws first.
                 return kiv::com::SafeExecuteEx([&]() -> HRESULT {
                     f();
                     return S_OK;
                 });
             },
             "SafeExecuteEx("},
            {[](const std::function<void()>& f) { return kiv::com::SafeExecuteEx2(f); }, "SafeExecuteEx2("},
            {[](const std::function<void()>& f) { return kiv::com::SafeExecute(f); }, "SafeExecuteEx("},
        };
        for (const Wrapper& w : wrappers) {
            // The logger is shared by all the rows, so a call is judged by how far the list grew
            // and not by its length.
            const size_t before = logger.Records().size();
            EXPECT_EQ(w.run(row.raise), row.result) << w.function;
            const auto records = logger.Records();
            // An ASSERT, because the checks after it read the last record and would look at an
            // older one if nothing had been added.
            ASSERT_EQ(records.size(), before + 1) << w.function;
            EXPECT_EQ(records.back().level, tqsdk::LOG_ERROR);
            EXPECT_EQ(records.back().message, row.text);
            // SafeExecute is expected to report under SafeExecuteEx. The opening parenthesis in
            // the searched text matters: without it "SafeExecuteEx" would also be found in
            // "SafeExecuteEx2(".
            EXPECT_NE(records.back().function.find(w.function), std::string::npos) << records.back().function;
            EXPECT_NE(records.back().file.find("UnknownBase.cpp"), std::string::npos);
        }
    }
}

TEST(ComMapping, BodyResultsPassUnchangedWithoutRecords) {
    kivtest::RecordingLogger logger;
    // Lowered to DEBUG so that a record of a less serious kind would show up as well.
    logger.SetLevel(tqsdk::LOG_DEBUG);
    EXPECT_EQ(kiv::com::SafeExecuteEx([] { return S_FALSE; }), S_FALSE);
    // A failure code that the body returns is an ordinary answer, not an exception: it passes
    // through and leaves no record. Only throwing is logged.
    EXPECT_EQ(kiv::com::SafeExecuteEx([] { return E_NOTIMPL; }), E_NOTIMPL);
    EXPECT_EQ(kiv::com::SafeExecuteEx2([] {}), S_OK);
    EXPECT_EQ(kiv::com::SafeExecute([] {}), S_OK);
    EXPECT_TRUE(logger.Records().empty());
}

TEST(ComMapping, LongTextIsCutAt1023Characters) {
    kivtest::RecordingLogger logger;
    const std::string text(2000, 'x');
    // A runtime_error has no code of its own and ends as E_FAIL. Of its 2000 characters the record
    // keeps the first 1023, and the code is not affected by the cut.
    EXPECT_EQ(kiv::com::SafeExecute([&] { throw std::runtime_error(text); }), E_FAIL);
    ASSERT_EQ(logger.Records().size(), 1u);
    EXPECT_EQ(logger.Records()[0].message, text.substr(0, 1023));
}

TEST(ComMapping, NothingIsWrittenWhileErrorIsOff) {
    kivtest::RecordingLogger logger;
    // FATAL lies above ERROR, so the mapping's records are filtered out. The codes must still be
    // right, which means the mapping may not depend on logging being on.
    logger.SetLevel(tqsdk::LOG_FATAL);
    for (const MappingRow& row : MappingRows())
        EXPECT_EQ(kiv::com::SafeExecute(row.raise), row.result) << row.name;
    EXPECT_TRUE(logger.Records().empty());
}

TEST(ComMapping, LocationTextDoublesBackslashes) {
    // Read past the C++ escapes, the path C:\src\a.cpp comes out with two backslashes at each
    // separator, in quotes, followed by the line in parentheses and one trailing space. The null
    // pointer checks further down look for this same shape in the ERROR records.
    EXPECT_EQ(kiv::LocationText("void f()", "C:\\src\\a.cpp", 12),
              "void f() @ \"C:\\\\src\\\\a.cpp\"(12) ");
}

// ---- The object base --------------------------------------------------------------------------------

TEST(ComBase, AnswersUnknownAndItsInterfaceOnly) {
    // The fake is held here for the whole test, since the device object does not keep its capture
    // device alive.
    auto fake = std::make_shared<FakeDevice>();
    IZt3dDevice* device = new CZt3dDevice(fake);
    void* unknown = nullptr;
    void* typed = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_IUnknown, &unknown), S_OK);
    ASSERT_EQ(device->QueryInterface(IID_IZt3dDevice, &typed), S_OK);
    // COM tells objects apart by their IUnknown pointer, so the answer for IUnknown has to be the
    // same address as the object's own interface.
    EXPECT_EQ(unknown, typed);
    EXPECT_EQ(unknown, static_cast<void*>(device));
    void* other = reinterpret_cast<void*>(1);
    // A refused query nulls the out-pointer and takes no reference. The count of 4 just below
    // would be 5 if it did.
    EXPECT_EQ(device->QueryInterface(IID_IZt3dDataEnum, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(device->QueryInterface(IID_IZt3dDevice, nullptr), E_POINTER);
    EXPECT_EQ(device->AddRef(), 4u);  // 1 + two answered queries + this one
    EXPECT_EQ(device->Release(), 3u);
    EXPECT_EQ(device->Release(), 2u);
    EXPECT_EQ(device->Release(), 1u);
    // With one reference left the object is still attached. The detach belongs to the last
    // release, as the next two lines show.
    EXPECT_EQ(fake->Count("DetachClient"), 0);
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"AttachClient", "DetachClient"}));
}

// A device object holds at most one attachment: repeated detaches give back only its own, an attach
// takes it again only after it was given back, and the last release drops only what it still holds.
TEST(ComBase, EachDeviceObjectHoldsAtMostOneAttachment) {
    auto fake = std::make_shared<FakeDevice>();
    IZt3dDevice* device = new CZt3dDevice(fake);
    // The fake's list shows that this call succeeds without going through to the capture device:
    // it holds one AttachClient, the one from construction.
    EXPECT_EQ(device->AttachClient(), S_OK);  // attached at construction already
    // The first of the ten detaches is passed on, and the other nine answer S_OK without reaching
    // the device. Passing them on would take away attachments that belong to other objects over
    // the same camera.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(device->DetachClient(), S_OK);
    EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"AttachClient", "DetachClient"}));
    device->Release();
    // Still 1 after the release, because the object had nothing left to give back.
    EXPECT_EQ(fake->Count("DetachClient"), 1);

    IZt3dDevice* again = new CZt3dDevice(fake);
    EXPECT_EQ(again->DetachClient(), S_OK);
    EXPECT_EQ(again->AttachClient(), S_OK);
    EXPECT_EQ(again->AttachClient(), S_OK);
    // Trace for this object: construction attaches (2 in total), the detach gives it back (2), the
    // first attach takes it again (3), the second does nothing, and this release detaches (3).
    again->Release();
    EXPECT_EQ(fake->Count("AttachClient"), 3);  // the first object's, then this one's twice
    EXPECT_EQ(fake->Count("DetachClient"), 3);
}

// ---- The device object ------------------------------------------------------------------------------

// Callbacks of a client that only count their references and calls.
class StatusCallback final : public platform::com::Object<IZt3dClientsStreamingStatusCb> {
  public:
    HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo) override {
        ++calls;
        return S_OK;
    }
    // Release returns the count that remains, so taking a reference and giving it back reads the
    // current number without changing it. The caller must hold a reference itself, or the Release
    // would destroy the object.
    ULONG Refs() {
        AddRef();
        return Release() ;
    }
    std::atomic<int> calls{0};
};

// The tests create one with a single reference and end with Release() expecting 0, which proves
// that the device object kept no reference after a refused or failed call.
class BufferCallback final : public platform::com::Object<IZt3dBufferCb> {
  public:
    HRESULT OnBufferAvailable(IZt3dBuffer*, _ZtSampleMetaData*) override { return S_OK; }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }
    ULONG Refs() {
        AddRef();
        return Release();
    }
};

// Gives each test a fresh logger, a fresh fake and one device object over it. The fixture's fake_
// is what keeps the capture device alive. A test that dropped it would get the expired code from
// the object.
class ComDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the object is made, so DEBUG records from construction onwards are kept while
        // VERBOSE traces are not asked for.
        logger_.SetLevel(tqsdk::LOG_DEBUG);
        device_ = new CZt3dDevice(fake_);
    }
    void TearDown() override {
        if (device_) device_->Release();
    }
    // Drops the first line, which is the AttachClient of the constructor. The list must not be
    // empty here, which holds because SetUp builds the object over a live fake.
    std::vector<std::string> CallsAfterAttach() {
        auto calls = fake_->Calls();
        calls.erase(calls.begin());
        return calls;
    }

    kivtest::RecordingLogger logger_;
    std::shared_ptr<FakeDevice> fake_ = std::make_shared<FakeDevice>();
    IZt3dDevice* device_ = nullptr;
};

// The checks of the argument table: each null out-pointer, its level and text; the device is not called.
TEST_F(ComDevice, NullPointerChecks) {
    float f = 0;
    int32_t i = 0;
    uint32_t u = 0;
    IZt3dDataEnum* e = nullptr;
    // An empty VARIANT is neither a profile set nor a blob and would be refused with E_INVALIDARG.
    // That these rows answer E_POINTER instead shows that the null checks come before the VARIANT
    // is looked at.
    VARIANT empty;
    VariantInit(&empty);
    BSTR name = nullptr;
    _DeviceBaseInfo info{};
    _ZtDeviceStreamingInfo streaming{};
    IZt3dActiveStream* stream = nullptr;
    IZt3dClientStreamingUpdatesSubscription* subscription = nullptr;
    auto* statusCb = new StatusCallback;
    auto* bufferCb = new BufferCallback;
    struct Row {
        const char* name;
        std::function<HRESULT()> call;
        int32_t level;
        std::string text;  // the whole message, or for ERROR the start of the location text
    };
    // Two kinds of check appear here. Most write a DEBUG record with a fixed text, while three
    // methods write an ERROR record that holds a source location: QueryPowerState,
    // IsStreamProfileSetValid and QueryPlatformCameraInfo. Their text stays empty because the line
    // number in it changes with the source.
    const Row rows[] = {
        {"GetDataEnum", [&] { return device_->GetDataEnum(1, 1, 1, nullptr); }, tqsdk::LOG_DEBUG,
         "Invalid arg - null pointer"},
        {"QueryPropertyInfo min", [&] { return device_->QueryPropertyInfo(1, nullptr, &f, &f, &f, &i); },
         tqsdk::LOG_DEBUG, "Invalid arg - some or all null"},
        {"QueryPropertyInfo max", [&] { return device_->QueryPropertyInfo(1, &f, nullptr, &f, &f, &i); },
         tqsdk::LOG_DEBUG, "Invalid arg - some or all null"},
        {"QueryPropertyInfo step", [&] { return device_->QueryPropertyInfo(1, &f, &f, nullptr, &f, &i); },
         tqsdk::LOG_DEBUG, "Invalid arg - some or all null"},
        {"QueryPropertyInfo def", [&] { return device_->QueryPropertyInfo(1, &f, &f, &f, nullptr, &i); },
         tqsdk::LOG_DEBUG, "Invalid arg - some or all null"},
        {"QueryPropertyInfo isAuto", [&] { return device_->QueryPropertyInfo(1, &f, &f, &f, &f, nullptr); },
         tqsdk::LOG_DEBUG, "Invalid arg - some or all null"},
        {"QueryProperty", [&] { return device_->QueryProperty(1, nullptr); }, tqsdk::LOG_DEBUG,
         "Invalid arg"},
        {"QueryPropertyAuto ifauto", [&] { return device_->QueryPropertyAuto(1, nullptr, &f); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"QueryPropertyAuto value", [&] { return device_->QueryPropertyAuto(1, &i, nullptr); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"QueryPowerState", [&] { return device_->QueryPowerState(1, nullptr); }, tqsdk::LOG_ERROR, ""},
        {"IsStreamProfileSetValid", [&] { return device_->IsStreamProfileSetValid(empty, 0, nullptr); },
         tqsdk::LOG_ERROR, ""},
        {"GetSerializedProjectionSize", [&] { return device_->GetSerializedProjectionSize(nullptr); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"GetSerializedProjectionData size", [&] { return device_->GetSerializedProjectionData(nullptr, &empty); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"GetSerializedProjectionData data", [&] { return device_->GetSerializedProjectionData(&i, nullptr); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"GetPlatformCameraSerializedProjectionData size",
         [&] { return device_->GetPlatformCameraSerializedProjectionData(nullptr, &empty, 640, 480, 1); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"GetPlatformCameraSerializedProjectionData data",
         [&] { return device_->GetPlatformCameraSerializedProjectionData(&i, nullptr, 640, 480, 1); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"GetName", [&] { return device_->GetName(1, nullptr); }, tqsdk::LOG_DEBUG, "Invalid arg"},
        {"GetDeviceInfo", [&] { return device_->GetDeviceInfo(1, nullptr); }, tqsdk::LOG_DEBUG, "Invalid arg"},
        {"SubscribeClientStreamingUpdate callback",
         [&] { return device_->SubscribeClientStreamingUpdate(nullptr, &subscription); }, tqsdk::LOG_DEBUG,
         "Invalid arg"},
        {"SubscribeClientStreamingUpdate out",
         [&] { return device_->SubscribeClientStreamingUpdate(statusCb, nullptr); }, tqsdk::LOG_DEBUG,
         "Invalid arg"},
        {"QueryDeviceStreamingInfo", [&] { return device_->QueryDeviceStreamingInfo(nullptr); }, tqsdk::LOG_DEBUG,
         "Invalid arg"},
        {"QueryPlatformCameraInfo", [&] { return device_->QueryPlatformCameraInfo(nullptr); }, tqsdk::LOG_ERROR,
         ""},
        {"AddClient callback", [&] { return device_->AddClient(1, 0, 0, empty, nullptr, 1, 1, &stream); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
        {"AddClient out", [&] { return device_->AddClient(1, 0, 0, empty, bufferCb, 1, 1, nullptr); },
         tqsdk::LOG_DEBUG, "Invalid arg"},
    };
    (void)u;
    (void)e;
    (void)name;
    (void)info;
    (void)streaming;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = logger_.Records().size();
        // Set again for each row, so a value written by an earlier row cannot hide or cause a
        // failure in this one.
        f = 7;
        i = 7;
        EXPECT_EQ(row.call(), E_POINTER);
        std::vector<kivtest::Record> written;
        // Starts at the count taken before the call and passes over VERBOSE records, so entry and
        // exit traces do not count as answers to the null pointer.
        for (size_t k = before; k < logger_.Records().size(); ++k)
            if (logger_.Records()[k].level != tqsdk::LOG_VERBOSE) written.push_back(logger_.Records()[k]);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].level, row.level);
        if (row.level == tqsdk::LOG_DEBUG) {
            EXPECT_EQ(written[0].message, row.text);
            EXPECT_NE(written[0].function.find("CZt3dDevice::"), std::string::npos);
        } else {
            // The body's signature, then where it failed.
            EXPECT_NE(written[0].message.find(" @ \""), std::string::npos) << written[0].message;
            EXPECT_NE(written[0].message.find("ZtDevice.cpp\"("), std::string::npos) << written[0].message;
            // The location text ends in a space, and nothing is appended after it.
            EXPECT_EQ(written[0].message.back(), ' ');
        }
        EXPECT_EQ(f, 7);
        EXPECT_EQ(i, 7);
    }
    // All the refusals happened before the capture device was reached, so the construction's
    // attach is its only call.
    EXPECT_TRUE(CallsAfterAttach().empty());
    // No reference was taken on the callbacks, and nothing was handed out.
    EXPECT_EQ(statusCb->Release(), 0u);
    // Zero means that the refused AddClient calls left the count at the single reference made by
    // new.
    EXPECT_EQ(bufferCb->Release(), 0u);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(subscription, nullptr);
}

TEST_F(ComDevice, PropertiesForwardTheirValues) {
    // In order: minimum, maximum, step, default and the automatic flag. The values all differ, so
    // two swapped out-pointers would show.
    fake_->info = {-1.5f, 9.5f, 0.5f, 2.f, 1, {}};
    float min = 0, max = 0, step = 0, def = 0;
    int32_t isAuto = 0;
    EXPECT_EQ(device_->QueryPropertyInfo(3, &min, &max, &step, &def, &isAuto), S_OK);
    EXPECT_EQ(std::vector<float>({min, max, step, def}), std::vector<float>({-1.5f, 9.5f, 0.5f, 2.f}));
    EXPECT_EQ(isAuto, 1);

    fake_->value = 4.25f;
    float value = 0;
    // The id is signed in the interface and unsigned in the core. It is converted, not checked: -1
    // arrives as 4294967295, and the -2 further down as 4294967294.
    EXPECT_EQ(device_->QueryProperty(-1, &value), S_OK);
    EXPECT_EQ(value, 4.25f);

    // Starts at 5, a value the call cannot give, so both the 1 and the 0 below are known to have
    // been written.
    int32_t ifauto = 5;
    fake_->autoAnswer = {true, 1.5f};
    EXPECT_EQ(device_->QueryPropertyAuto(7, &ifauto, &value), S_OK);
    EXPECT_EQ(ifauto, 1);
    EXPECT_EQ(value, 1.5f);
    fake_->autoAnswer = {false, 2.5f};
    EXPECT_EQ(device_->QueryPropertyAuto(7, &ifauto, &value), S_OK);
    EXPECT_EQ(ifauto, 0);
    EXPECT_EQ(value, 2.5f);

    // On the way in the automatic flag is not reduced to 0 or 1: the 2 reaches the capture device
    // as 2. On the way out it comes from a bool and is 0 or 1.
    EXPECT_EQ(device_->SetPropertyAuto(7, 2, 3.f), S_OK);
    EXPECT_EQ(device_->SetProperty(-2, 0.5f), S_OK);
    EXPECT_EQ(CallsAfterAttach(),
              (std::vector<std::string>{"QueryPropertyInfo 3", "QueryProperty 4294967295",
                                        "QueryPropertyAuto 7", "QueryPropertyAuto 7",
                                        "SetPropertyAuto 7 2 3.000000", "SetProperty 4294967294 0.500000"}));
}

TEST_F(ComDevice, FailedCallsLeaveOutValuesUntouched) {
    // Set after the object was built, so its attach went through. The hook stays in place during
    // TearDown, where the detach of the last release throws too and must not escape from the
    // object.
    fake_->fail = [](const std::string&) { throw kiv::DeviceFailedException("camera gone", -201); };
    float a = 7, b = 7, c = 7, d = 7;
    int32_t i = 7;
    uint32_t u = 7;
    EXPECT_EQ(device_->QueryPropertyInfo(1, &a, &b, &c, &d, &i), -201);
    EXPECT_EQ(device_->QueryProperty(1, &a), -201);
    EXPECT_EQ(device_->QueryPropertyAuto(1, &i, &a), -201);
    EXPECT_EQ(device_->QueryPowerState(1, &u), -201);
    EXPECT_EQ(device_->SetProperty(1, 1), -201);
    EXPECT_EQ(device_->SetPropertyAuto(1, 1, 1), -201);
    // All four floats must still hold 7, including a, which was passed to three of the failing
    // calls. A caller may therefore keep its earlier values when a call fails.
    EXPECT_EQ(std::vector<float>({a, b, c, d}), std::vector<float>(4, 7.f));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 7u);
    // Six failing calls, one record each.
    EXPECT_EQ(AtLevel(logger_, tqsdk::LOG_ERROR).size(), 6u);
}

// The id the capture device knows this process's client `own` by.
std::string CoreId(uint64_t own) {
    // Asking again for the same id and process gives the same answer, so it does not matter
    // whether a test calls this before or after the device call. value() throws if the id was
    // refused.
    return std::to_string(kiv::com::ClientIds::Instance().Scoped(own, kiv::com::CallerPeer()).value());
}

TEST_F(ComDevice, SetPowerStateSucceedsWithoutRestore) {
    // The state in force before the call. It differs from the requested 1, so a restore would
    // appear as a line ending in 4.
    fake_->power = 4;
    EXPECT_EQ(device_->SetPowerState(9, 2, 1), S_OK);
    // The old state is read before the new one is set, because a failed set must be able to go
    // back to it. After a success there is no third call.
    EXPECT_EQ(CallsAfterAttach(), (std::vector<std::string>{"QueryPowerState 2", "SetPowerState " + CoreId(9) + " 2 1"}));
    const auto debug = AtLevel(logger_, tqsdk::LOG_DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    // The result is written in signed decimal, so the refused call in the next test ends in -3 and
    // not in a hex code.
    EXPECT_EQ(debug[0].message, "CZt3dDevice::SetPowerState RETURN: 0");
    uint32_t state = 0;
    EXPECT_EQ(device_->QueryPowerState(2, &state), S_OK);
    EXPECT_EQ(state, 1u);
}

TEST_F(ComDevice, RefusedSetPowerStateRestoresThePreviousState) {
    fake_->power = 4;
    fake_->fail = [](const std::string& call) {
        // Matches just the line for state 1. The restore's line ends in 4 and goes through, so the
        // test sees a refused change followed by a working restore.
        if (call == "SetPowerState " + CoreId(9) + " 2 1") throw kiv::ItemUnavailableException("busy", -3);
    };
    // The caller gets the reason for the refusal, not the result of the restore, which succeeded.
    EXPECT_EQ(device_->SetPowerState(9, 2, 1), -3);
    EXPECT_EQ(CallsAfterAttach(),
              (std::vector<std::string>{"QueryPowerState 2", "SetPowerState " + CoreId(9) + " 2 1",
                                        "SetPowerState " + CoreId(9) + " 2 4"}));
    const auto debug = AtLevel(logger_, tqsdk::LOG_DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].message, "CZt3dDevice::SetPowerState RETURN: -3");
}

TEST_F(ComDevice, FailedPowerQueryRestoresStateZero) {
    fake_->power = 4;
    fake_->fail = [](const std::string& call) {
        // Only the query fails, so the restore can still be recorded.
        if (call.rfind("QueryPowerState", 0) == 0) throw std::runtime_error("no answer");
    };
    EXPECT_EQ(device_->SetPowerState(9, 2, 1), E_FAIL);
    // The previous state was never learned, so the restore sends 0 and not the fake's 4. The
    // requested state 1 does not reach the device at all.
    EXPECT_EQ(CallsAfterAttach(), (std::vector<std::string>{"QueryPowerState 2", "SetPowerState " + CoreId(9) + " 2 0"}));
}

// Every method of the object over a device that has gone answers 0x80000037 with one ERROR record.
TEST(ComDeviceGone, EveryMethodAnswersExpired) {
    kivtest::RecordingLogger logger;
    struct Case {
        const char* name;
        bool empty;  // made from an empty pointer rather than one that expired
    };
    for (const Case& c : {Case{"expired", false}, Case{"empty", true}}) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeDevice>();
        IZt3dDevice* device = new CZt3dDevice(c.empty ? nullptr : fake);
        // Ends the fake's life in the first case, as the object holds it weakly. In the second
        // case the object was given nothing, and this just drops an unused fake.
        fake.reset();
        float f = 7;
        int32_t i = 7;
        uint32_t u = 7;
        IZt3dDataEnum* e = nullptr;
        VariantGuard set{comtest::ProfilesVariant({})};
        const unsigned char fill[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        // A recognisable fill, here and in the two records below, so that a single byte written by
        // a failing call would be noticed.
        VariantGuard blob{comtest::BytesVariant(fill, sizeof fill)};
        BSTR name = nullptr;
        _DeviceBaseInfo info;
        std::memset(&info, 0x5A, sizeof info);
        const _DeviceBaseInfo untouchedInfo = info;
        _ZtPlatformCameraInfo platformInfo;
        std::memset(&platformInfo, 0x5A, sizeof platformInfo);
        const _ZtPlatformCameraInfo untouchedPlatform = platformInfo;
        _ZtDeviceStreamingInfo streaming{};
        streaming.numOfStreams = 7;
        IZt3dClientStreamingUpdatesSubscription* subscription = nullptr;
        IZt3dActiveStream* stream = nullptr;
        auto* statusCb = new StatusCallback;
        auto* bufferCb = new BufferCallback;
        // Counted after construction, because an object made from an empty pointer already writes
        // an ERROR record there.
        const size_t before = AtLevel(logger, tqsdk::LOG_ERROR).size();
        // A braced list is evaluated from left to right, so the calls run in the order shown. The
        // failing AttachClient and DetachClient in the middle must not change what the later
        // methods answer.
        const std::vector<HRESULT> results = {
            device->GetDataEnum(1, 1, 1, &e),
            device->IsStreamProfileSetValid(set.v, 0, &i),
            device->SetPowerState(1, 1, 1),
            device->QueryPowerState(1, &u),
            device->QueryPropertyInfo(1, &f, &f, &f, &f, &i),
            device->QueryProperty(1, &f),
            device->SetPropertyAuto(1, 1, 1),
            device->QueryPropertyAuto(1, &i, &f),
            device->SetProperty(1, 1),
            device->AttachClient(),
            device->DetachClient(),
            device->GetSerializedProjectionSize(&i),
            device->GetSerializedProjectionData(&i, &blob.v),
            device->GetPlatformCameraSerializedProjectionData(&i, &blob.v, 640, 480, 1),
            device->GetName(1, &name),
            device->GetDeviceInfo(1, &info),
            device->SubscribeClientStreamingUpdate(statusCb, &subscription),
            device->QueryDeviceStreamingInfo(&streaming),
            device->QueryPlatformCameraInfo(&platformInfo),
            device->SetPlatformCameraResolution(1, _ZtResolution{640, 480}),
            device->AddClient(1, 0, 0, set.v, bufferCb, 1, 1, &stream),
        };
        // Arguments that are all valid pointers matter here: a null one would give E_POINTER
        // before the missing device was noticed.
        for (HRESULT hr : results) EXPECT_EQ(hr, kExpired);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(subscription, nullptr);
        EXPECT_EQ(std::memcmp(&info, &untouchedInfo, sizeof info), 0);
        EXPECT_EQ(std::memcmp(&platformInfo, &untouchedPlatform, sizeof platformInfo), 0);
        EXPECT_EQ(streaming.numOfStreams, 7);
        EXPECT_EQ(blob.v.parray->pvData ? static_cast<BYTE*>(blob.v.parray->pvData)[0] : 0, 0x5A);
        // The references the subscription and the stream took went back with the failure.
        EXPECT_EQ(statusCb->Release(), 0u);
        // AddClient needs the callback beyond the call if it succeeds and so takes a reference.
        // Zero here shows that the failure path gave it back.
        EXPECT_EQ(bufferCb->Release(), 0u);
        // SetPowerState's restore fails the same way and adds a second record.
        EXPECT_EQ(AtLevel(logger, tqsdk::LOG_ERROR).size() - before, results.size() + 1);
        // The 21 calls make 22 records, the extra one coming from SetPowerState's failed restore.
        // The out-values checked from here on must be as they were before the calls.
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(f, 7);
        EXPECT_EQ(i, 7);
        // Losing the capture device does not affect the object's own count: it lives on until its
        // client releases it.
        EXPECT_EQ(device->AddRef(), 2u);
        EXPECT_EQ(device->Release(), 1u);
        EXPECT_EQ(device->Release(), 0u);
    }
}

TEST(ComDeviceGone, EmptyPointerConstructsWithOneErrorRecord) {
    kivtest::RecordingLogger logger;
    IZt3dDevice* device = new CZt3dDevice(nullptr);
    // A constructor has no HRESULT to return, so the failed attach shows only in the log. The
    // object is still made, and later calls report the missing device.
    const auto errors = AtLevel(logger, tqsdk::LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, std::bad_weak_ptr().what());
    device->Release();
}

// ---- Projection blobs, the platform camera, the streaming status record -------------------------------

// The caller's VARIANT for a blob: anything but a byte array with room answers E_INVALIDARG, and
// neither the array nor `size` changes.
TEST_F(ComDevice, ProjectionDataGoesOnlyIntoAByteArrayWithRoom) {
    // Six bytes are the measure for the rows: arrays of 6 and 8 have room, while 5 and 0 do not.
    fake_->projection = {1, 2, 3, 4, 5, 6};
    struct Row {
        const char* name;
        // A function and not a value, since each run needs a VARIANT of its own: a successful call
        // changes the bytes, and the guard frees the array afterwards.
        std::function<VARIANT()> make;
        HRESULT result;
        int32_t size;  // what `size` holds after the call (it starts at -1)
        std::vector<BYTE> bytes;  // the array's bytes after the call
    };
    // The source of the fill for the byte arrays. It holds 8 bytes, so no row may ask bytes() for
    // more than 8.
    const std::vector<BYTE> fill(8, 0xEE);
    const auto bytes = [&](ULONG n, LONG lbound = 0) {
        return [&fill, n, lbound] { return comtest::BytesVariant(fill.data(), n, lbound); };
    };
    // Where the array is larger than the blob, it is not shrunk: of 8 bytes the last two keep
    // 0xEE, and size says that 6 count. A lower bound of 3 is accepted too, because it changes the
    // indices and not where the data begins.
    const Row rows[] = {
        {"exact", bytes(6), S_OK, 6, {1, 2, 3, 4, 5, 6}},
        {"larger, bounds kept", bytes(8), S_OK, 6, {1, 2, 3, 4, 5, 6, 0xEE, 0xEE}},
        {"lower bound 3", bytes(6, 3), S_OK, 6, {1, 2, 3, 4, 5, 6}},
        {"short", bytes(5), E_INVALIDARG, -1, std::vector<BYTE>(5, 0xEE)},
        {"no elements", bytes(0), E_INVALIDARG, -1, {}},
        {"empty", [] {
             VARIANT v;
             VariantInit(&v);
             return v;
         },
         E_INVALIDARG, -1, {}},
        {"integer", [] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_I4;
             // Equal to the blob's length, so only the type can be the reason for the refusal.
             v.lVal = 6;
             return v;
         },
         E_INVALIDARG, -1, {}},
        {"array of VARIANT", [] { return comtest::SetVariant({}); }, E_INVALIDARG, -1, {}},
        {"null array", [] {
             VARIANT v;
             VariantInit(&v);
             // The tag is right but there is no array behind it, so the tag alone is not enough to
             // go by before reading parray.
             v.vt = VT_ARRAY | VT_UI1;
             return v;
         },
         E_INVALIDARG, -1, {}},
        {"array of words", [] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_ARRAY | VT_UI1;
             // The tag says bytes while the array holds 8 four-byte integers. Its 32 bytes would
             // have room, so the refusal has to come from the array's own element type or size.
             v.parray = SafeArrayCreateVector(VT_I4, 0, 8);
             return v;
         },
         E_INVALIDARG, -1, {}},
        {"two dimensions", [] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_ARRAY | VT_UI1;
             // Four by four is 16 bytes, again enough room in total. It is the second dimension
             // that is refused.
             SAFEARRAYBOUND bounds[2] = {{4, 0}, {4, 0}};
             v.parray = SafeArrayCreate(VT_UI1, 2, bounds);
             return v;
         },
         E_INVALIDARG, -1, {}},
    };
    for (const Row& row : rows) {
        // Both blob methods must follow the same rules, so each row runs through both.
        for (bool platform : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (platform ? " platform" : ""));
            VariantGuard data{row.make()};
            // No row expects -1 after a success, so a size that was written can be told from one
            // left alone.
            int32_t size = -1;
            const HRESULT hr = platform ? device_->GetPlatformCameraSerializedProjectionData(&size, &data.v, 1, 2, 1)
                                        : device_->GetSerializedProjectionData(&size, &data.v);
            EXPECT_EQ(hr, row.result);
            EXPECT_EQ(size, row.size);
            // Looks at the bytes only where the array really is a flat run of bytes. For the other
            // rows the code and the untouched size are the check.
            if (data.v.vt == (VT_ARRAY | VT_UI1) && data.v.parray && data.v.parray->cDims == 1 &&
                data.v.parray->cbElements == 1) {
                const BYTE* p = static_cast<const BYTE*>(data.v.parray->pvData);
                EXPECT_EQ(std::vector<BYTE>(p, p + data.v.parray->rgsabound[0].cElements), row.bytes);
                // A lock left behind would make the caller's own VariantClear fail, after a
                // refusal just as after a success.
                EXPECT_EQ(data.v.parray->cLocks, 0u);
            }
        }
    }
}

TEST_F(ComDevice, EmptyBlobGivesZeroAndLeavesTheArray) {
    const std::vector<BYTE> fill(4, 0xEE);
    // Two starting values, so a result of 0 is known to have been written and not just left over
    // from before.
    for (int32_t initial : {0, 99}) {
        VariantGuard data{comtest::BytesVariant(fill.data(), 4)};
        int32_t size = initial;
        // The fake's projection is empty by default. A blob of no bytes is a success with size 0,
        // not an error.
        EXPECT_EQ(device_->GetSerializedProjectionData(&size, &data.v), S_OK);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(data.v.parray->pvData),
                                    static_cast<BYTE*>(data.v.parray->pvData) + 4),
                  fill);
        size = initial;
        EXPECT_EQ(device_->GetSerializedProjectionSize(&size), S_OK);
        EXPECT_EQ(size, 0);
    }
}

// Only 1 asks for the rectified blob.
TEST_F(ComDevice, RectifiedCountsOnlyWhenOne) {
    // An array without elements is accepted here because the fake's blob is empty too. With a blob
    // of six bytes the same array is refused.
    VariantGuard data{comtest::BytesVariant(nullptr, 0)};
    int32_t size = 0;
    for (int32_t rectified : {1, 0, 2, -1})
        EXPECT_EQ(device_->GetPlatformCameraSerializedProjectionData(&size, &data.v, 320, 240, rectified), S_OK);
    // The last number is the flag as the capture device got it: 1 stays 1, while 0, 2 and -1 all
    // arrive as 0. Non-zero does not mean true here.
    EXPECT_EQ(CallsAfterAttach(), (std::vector<std::string>{"GetPlatformCameraSerializedProjectionData 320 240 1",
                                                            "GetPlatformCameraSerializedProjectionData 320 240 0",
                                                            "GetPlatformCameraSerializedProjectionData 320 240 0",
                                                            "GetPlatformCameraSerializedProjectionData 320 240 0"}));
}

// The record has room for 4 streams, the core's status for 8.
TEST(ComStreamingInfo, ConvertsAtMostFourStreamsAndZeroesTheRest) {
    struct Row {
        const char* name;
        int32_t streams;  // numOfStreams of the core's status, whose 8 entries are all filled
        int32_t filled;
    };
    // The count is held to the range 0 to 4 before it is used: 5, 8 and 9 all give 4, and -1 gives
    // 0. The 9 and the -1 would otherwise lead outside the arrays.
    for (const Row& row : {Row{"none", 0, 0}, Row{"two", 2, 2}, Row{"four", 4, 4}, Row{"five", 5, 4},
                           Row{"eight", 8, 4}, Row{"past the core's room", 9, 4}, Row{"negative", -1, 0}}) {
        SCOPED_TRACE(row.name);
        kiv::ClientsNotification::DeviceStreamingInfo core{};
        core.deviceModel = 0x20000F;
        core.numOfStreams = row.streams;
        // All eight entries get values of their own, so an entry copied by mistake shows. For k =
        // 2 they are 4, 12 and 22.
        for (int k = 0; k < 8; ++k) core.streams[k] = {1u << k, 10 + k, 20 + k};
        const _ZtDeviceStreamingInfo out = kiv::com::ConvertDeviceStreamingInfo(core);
        EXPECT_EQ(out.kztDeviceModel, 0x20000F);
        EXPECT_EQ(out.numOfStreams, row.filled);
        for (int k = 0; k < 4; ++k) {
            // With two streams, entry 2 must be zero although the core's entry 2 holds 4, 12 and
            // 22: entries past the count are not data and must not be passed on.
            const bool used = k < row.filled;
            EXPECT_EQ(out.streams[k].kztStreamType, used ? 1 << k : 0);
            EXPECT_EQ(out.streams[k].numOfClients, used ? 10 + k : 0);
            EXPECT_EQ(out.streams[k].numSDKClient, used ? 20 + k : 0);
        }
    }
}

TEST_F(ComDevice, StreamingQueryConvertsTheCoresStatus) {
    fake_->streaming.deviceModel = 3;
    fake_->streaming.numOfStreams = 6;
    for (int k = 0; k < 8; ++k) fake_->streaming.streams[k] = {1u << k, 1, 1};
    _ZtDeviceStreamingInfo info;
    // Filled first so that the comparison at the end also catches any part of the record that the
    // call did not write.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(device_->QueryDeviceStreamingInfo(&info), S_OK);
    _ZtDeviceStreamingInfo expected{};
    expected.kztDeviceModel = 3;
    // The core reports 6 streams and the record has room for 4, so the first four are given and
    // the other two are dropped.
    expected.numOfStreams = 4;
    for (int k = 0; k < 4; ++k) expected.streams[k] = {1 << k, 1, 1};
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
}

// ---- The video format table and the profile set ------------------------------------------------------

TEST(ComFormats, NinePairsBothWays) {
    const std::pair<KZTImage::PixelFormat, _ZtVideoFormat> pairs[] = {
        {0x10000, ZT_VIDEO_FORMAT_YUY2},        {0x10001, ZT_VIDEO_FORMAT_NV12},
        {0x10002, ZT_VIDEO_FORMAT_RGB32},       {0x10003, ZT_VIDEO_FORMAT_RGB24},
        {0x10004, ZT_VIDEO_FORMAT_GRAY},        {0x20000, ZT_VIDEO_FORMAT_DEPTH},
        {0x20001, ZT_VIDEO_FORMAT_DEPTH_RAW},   {0x40000, ZT_VIDEO_FORMAT_GRAY16},
        {0x80000, ZT_VIDEO_FORMAT_RELATIVE_IR},
    };
    // Checking both directions on the same pairs shows that they are inverses, so a profile sent
    // back by a client names the format it was offered with.
    for (auto [core, zt] : pairs) {
        EXPECT_EQ(kiv::com::ToZtVideoFormat(core), zt) << core;
        EXPECT_EQ(kiv::com::FromZtVideoFormat(zt), core) << zt;
    }
    for (_ZtVideoFormat zt : {ZT_VIDEO_FORMAT_VERTICES, ZT_VIDEO_FORMAT_I420, ZT_VIDEO_FORMAT_UNKNOWN,
                              ZT_VIDEO_FORMAT_ZELTA_YUY2, ZT_VIDEO_FORMAT_MAVO_INFO}) {
        // Written out instead of EXPECT_THROW because the text matters as well: it becomes the
        // message of the ERROR record when a profile set is refused.
        try {
            kiv::com::FromZtVideoFormat(zt);
            ADD_FAILURE() << zt;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "ZtVideoFormat no found.");
        }
    }
    // Values near valid ones: 0x10005 directly follows the last of the 0x1000x formats, and
    // 0x30000 is the sum of two valid ones. The lookup must not round or mask.
    for (KZTImage::PixelFormat core : {0u, 0x10005u, 0x30000u})
        EXPECT_THROW(kiv::com::ToZtVideoFormat(core), std::out_of_range) << core;
}

TEST(ComProfileSet, ConvertsInArrayOrder) {
    const std::vector<_ZtProfileInfo> records = {
        {640, 480, 30, ZT_VIDEO_FORMAT_YUY2, 1, 0, 1},
        {320, 240, 60, ZT_VIDEO_FORMAT_DEPTH, 2, 2, 3},
    };
    VariantGuard set{comtest::ProfilesVariant(records)};
    // The two structures order their fields differently: the core puts the format and the stream
    // type first, the record puts the dimensions first. The second row ends in 2 and 3, so a swap
    // of its last two fields would show.
    const std::vector<kiv::ProfileInfo> want = {
        {0x10000, 1, 640, 480, 30, 0, static_cast<kiv::ClientType>(1)},
        {0x20000, 2, 320, 240, 60, 2, static_cast<kiv::ClientType>(3)},
    };
    EXPECT_EQ(kiv::com::ProfileInfoListFromVariant(set.v), want);
    // An array without elements is a valid set of no profiles, not an error.
    VariantGuard none{comtest::ProfilesVariant({})};
    EXPECT_TRUE(kiv::com::ProfileInfoListFromVariant(none.v).empty());
}

class ComProfileSetCheck : public ComDevice {};

TEST_F(ComProfileSetCheck, ValidSetReachesTheDevice) {
    VariantGuard set{comtest::ProfilesVariant(
        {{640, 480, 30, ZT_VIDEO_FORMAT_YUY2, 1, 0, 1}, {640, 480, 30, ZT_VIDEO_FORMAT_DEPTH, 2, 0, 1}})};
    int32_t valid = 7;
    // Any non-zero value such as this 5 gives sync, and 0 does not. This differs from the adaptive
    // and rectified arguments, where just 1 counts.
    EXPECT_EQ(device_->IsStreamProfileSetValid(set.v, 5, &valid), S_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_TRUE(fake_->lastSet.sync);
    // The stream types are bits: types 1 and 2 together make 3, and the empty set below makes 0.
    EXPECT_EQ(fake_->lastSet.streams, 3u);
    EXPECT_EQ(fake_->lastSet.profiles.size(), 2u);

    fake_->setValid = false;
    VariantGuard none{comtest::ProfilesVariant({})};
    EXPECT_EQ(device_->IsStreamProfileSetValid(none.v, 0, &valid), S_OK);
    // A set that is well formed but not supported is a successful call with the answer 0. Error
    // codes are kept for sets that cannot be read.
    EXPECT_EQ(valid, 0);
    EXPECT_FALSE(fake_->lastSet.sync);
    EXPECT_EQ(fake_->lastSet.streams, 0u);
}

// Bad sets: each answers its code, the device is not asked and the caller's VARIANT stays as it was.
TEST_F(ComProfileSetCheck, BadSetsAreRefused) {
    const _ZtProfileInfo good{640, 480, 30, ZT_VIDEO_FORMAT_YUY2, 1, 0, 1};
    // One byte more than the 28 of a record. With the 27-byte row it shows that the length must
    // match exactly, not just be large enough.
    unsigned char longer[29] = {};
    std::memcpy(longer, &good, sizeof good);
    struct Row {
        const char* name;
        std::function<VARIANT()> make;
        HRESULT result;
    };
    const Row rows[] = {
        {"not an array",
         [] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_I4;
             v.lVal = 1;
             return v;
         },
         E_INVALIDARG},
        {"by reference",
         [&] {
             VARIANT v = comtest::ProfilesVariant({good});
             // Adds the flag while the union still holds the array itself and not a pointer to
             // one. The flag must therefore be refused before the union is followed.
             v.vt |= VT_BYREF;
             return v;
         },
         E_INVALIDARG},
        {"null array",
         [] {
             VARIANT v;
             VariantInit(&v);
             v.vt = VT_ARRAY | VT_VARIANT;
             return v;
         },
         E_INVALIDARG},
        {"array of bytes", [] { return comtest::SetVariant({comtest::BytesVariant("a", 1)}, 0, VT_UI1); },
         E_INVALIDARG},
        {"lower bound 1", [&] { return comtest::SetVariant({comtest::BytesVariant(&good, sizeof good)}, 1); },
         E_INVALIDARG},
        {"element not bytes",
         [] {
             VARIANT e;
             VariantInit(&e);
             // The outer array is right, but one element is an integer, so each element's type has
             // to be checked and not just the type of the outer array.
             e.vt = VT_I4;
             return comtest::SetVariant({e});
         },
         E_INVALIDARG},
        {"element of 27 bytes", [&] { return comtest::SetVariant({comtest::BytesVariant(&good, 27)}); },
         E_INVALIDARG},
        {"element of 29 bytes", [&] { return comtest::SetVariant({comtest::BytesVariant(longer, 29)}); },
         E_INVALIDARG},
        {"element lower bound 1",
         [&] { return comtest::SetVariant({comtest::BytesVariant(&good, sizeof good, 1)}); }, E_INVALIDARG},
        {"vertices",
         [&] {
             _ZtProfileInfo vertices = good;
             // The bad format comes second, after an element that converts, so one wrong profile
             // refuses the whole set. The code is E_FAIL because it comes from the format table's
             // out_of_range and not from a check of the VARIANT.
             vertices.format = ZT_VIDEO_FORMAT_VERTICES;
             return comtest::ProfilesVariant({good, vertices});
         },
         E_FAIL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VARIANT made = row.make();
        // A bitwise copy for comparing later, sharing the array with the original. It must not be
        // cleared, or the array would be freed twice.
        const VARIANT before = made;
        int32_t valid = 7;
        const size_t errors = AtLevel(logger_, tqsdk::LOG_ERROR).size();
        EXPECT_EQ(device_->IsStreamProfileSetValid(made, 0, &valid), row.result);
        EXPECT_EQ(valid, 7);
        // One refusal, one record, whatever the kind of fault.
        EXPECT_EQ(AtLevel(logger_, tqsdk::LOG_ERROR).size(), errors + 1);
        EXPECT_EQ(std::memcmp(&before, &made, sizeof made), 0);
        // VariantClear does not free what a by-reference VARIANT points to. The flag is removed so
        // that the array made by this row is released.
        if ((made.vt & VT_BYREF) != 0) made.vt &= static_cast<VARTYPE>(~VT_BYREF);
        EXPECT_EQ(VariantClear(&made), S_OK);  // still whole and unlocked
    }
    EXPECT_EQ(fake_->Count("IsStreamProfileSetValid"), 0);
    const auto errors = AtLevel(logger_, tqsdk::LOG_ERROR);
    // These two depend on the order of the rows: the first row is a VARIANT of the wrong type, and
    // the last has the format without a counterpart.
    EXPECT_EQ(errors.front().message, "invalid variant type.");
    EXPECT_EQ(errors.back().message, "ZtVideoFormat no found.");
}

// ---- The profile enumerator -------------------------------------------------------------------------

class ComEnumerator : public ComDevice {
  protected:
    // Asks with priority 4 and client type 3, which the fake then records as "Profiles 1 4 3". The
    // 4 arrives unchanged because the caller counts as the service's own user; another user's
    // would be cut to 1. The caller releases what it gets.
    IZt3dDataEnum* Open(int32_t adaptive = 1) {
        IZt3dDataEnum* e = nullptr;
        EXPECT_EQ(device_->GetDataEnum(adaptive, 4, 3, &e), S_OK);
        return e;
    }
};

TEST_F(ComEnumerator, AdaptiveOnlyForOne) {
    for (int32_t adaptive : {1, 0, 2, -1}) {
        IZt3dDataEnum* e = Open(adaptive);
        ASSERT_NE(e, nullptr);
        // Zero shows that the device object keeps no reference to the enumerators it hands out.
        EXPECT_EQ(e->Release(), 0u);
    }
    // As with the rectified flag, 2 and -1 count as 0.
    EXPECT_EQ(CallsAfterAttach(), (std::vector<std::string>{"Profiles 1 4 3", "Profiles 0 4 3",
                                                            "Profiles 0 4 3", "Profiles 0 4 3"}));
}

TEST_F(ComEnumerator, EmptyListEndsAtOnceAndStaysEnded) {
    IZt3dDataEnum* e = Open();
    // Asked three times, because the end must be lasting: a client that calls once more gets
    // S_FALSE again and a zeroed record, not an error.
    for (int k = 0; k < 3; ++k) {
        _ZtProfileInfo record;
        std::memset(&record, 0xAB, sizeof record);
        EXPECT_EQ(e->GetNext(&record), S_FALSE);
        const _ZtProfileInfo zero{};
        EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
    }
    // Null is still refused after the end has been reached, and the next line shows that this
    // refusal writes no ERROR record.
    EXPECT_EQ(e->GetNext(nullptr), E_POINTER);
    EXPECT_TRUE(AtLevel(logger_, tqsdk::LOG_ERROR).empty());
    e->Release();
}

TEST_F(ComEnumerator, SkipsAProfileWithoutVideoFormat) {
    // The middle profile has a pixel format that the table does not know, and its neighbours are
    // fine.
    fake_->profiles = {{0x10000, 1, 640, 480, 30, 0, static_cast<kiv::ClientType>(1)},
                       {0x12345, 2, 1, 1, 1, 0, static_cast<kiv::ClientType>(1)},
                       {0x20001, 2, 320, 240, 60, 6, static_cast<kiv::ClientType>(3)}};
    IZt3dDataEnum* e = Open();
    fake_->profiles.clear();  // the enumerator keeps its own copy
    _ZtProfileInfo record{};
    ASSERT_EQ(e->GetNext(&record), S_OK);
    EXPECT_EQ(record.format, ZT_VIDEO_FORMAT_YUY2);
    EXPECT_EQ(record.width, 640u);
    const _ZtProfileInfo first = record;
    // The call fails and leaves the record as it was, unlike the end of the list, which zeroes it.
    // The position has moved on all the same, so the next call gives the third profile instead of
    // failing here for ever.
    EXPECT_EQ(e->GetNext(&record), E_FAIL);
    EXPECT_EQ(std::memcmp(&record, &first, sizeof record), 0);
    EXPECT_EQ(AtLevel(logger_, tqsdk::LOG_ERROR).size(), 1u);
    ASSERT_EQ(e->GetNext(&record), S_OK);
    const _ZtProfileInfo third{320, 240, 60, ZT_VIDEO_FORMAT_DEPTH_RAW, 2, 6, 3};
    EXPECT_EQ(std::memcmp(&record, &third, sizeof record), 0);
    EXPECT_EQ(e->GetNext(&record), S_FALSE);
    EXPECT_EQ(e->GetNext(&record), S_FALSE);
    e->Release();
}

TEST_F(ComEnumerator, ConcurrentCallersGetEachProfileOnceInOrder) {
    constexpr uint32_t kCount = 2000;
    // The width carries the profile's number, which lets the checks below tell which ones were
    // handed out.
    for (uint32_t k = 0; k < kCount; ++k)
        fake_->profiles.push_back({0x10000, 1, k, 1, 1, 0, static_cast<kiv::ClientType>(1)});
    IZt3dDataEnum* e = Open();
    // Sized before any thread starts. Each thread holds a reference to its own vector, and growing
    // the outer one would invalidate it.
    std::vector<std::vector<uint32_t>> seen(4);
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
        // The threads use the enumerator without a reference of their own, so they have to be
        // joined before the test's Release.
        threads.emplace_back([e, &mine] {
            _ZtProfileInfo record{};
            while (e->GetNext(&record) == S_OK) mine.push_back(record.width);
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<uint32_t> all;
    for (const auto& mine : seen) {
        // A thread may miss numbers that others took, but those it gets must rise, since the
        // shared position only moves forward.
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kCount);
    // With the size known to be 2000, a profile given twice would mean another one missing, and
    // some all[k] would differ from k.
    for (uint32_t k = 0; k < kCount; ++k) EXPECT_EQ(all[k], k);
    e->Release();
}

TEST_F(ComEnumerator, CoreErrorsAreMapped) {
    fake_->fail = [](const std::string&) { throw kiv::UnsupportedOperationException(); };
    // A marker and not a real object, so it must not be released.
    IZt3dDataEnum* e = reinterpret_cast<IZt3dDataEnum*>(1);
    EXPECT_EQ(device_->GetDataEnum(1, 1, 1, &e), -2);
    // On failure the out-pointer is left as it was, unlike QueryInterface, which nulls it. A
    // caller has to look at the result before using the pointer.
    EXPECT_EQ(e, reinterpret_cast<IZt3dDataEnum*>(1));
}

}  // namespace

// ---- Client ids and priorities bound to the caller's peer --------------------------------------------

namespace {

using kiv::com::ClientIds;
using kiv::com::Peer;

// The user this test runs as stands for the service's user, and adding 1 gives a different user.
// No such account needs to exist, because the peers are just numbers here.
const DWORD kServiceUser = static_cast<DWORD>(::geteuid());

// Every call of the test runs as `peer`.
class AsPeer {
  public:
    // The answering function keeps its own share of the peer, so it stays valid on whichever
    // thread asks, even while this object is being destroyed.
    explicit AsPeer(const Peer& peer) : m_peer(std::make_shared<Peer>(peer)) {
        kivtest::AnswerCallerPeer([p = m_peer] { return *p; });
    }
    // Goes back to the transport's record and not to a previous answer, so two of these must not
    // be alive at once.
    ~AsPeer() { kivtest::AnswerCallerPeer(nullptr); }
    // Changes the shared value in place, so the next call already runs as the new peer without
    // setting the answer again.
    void Become(const Peer& peer) { *m_peer = peer; }

  private:
    std::shared_ptr<Peer> m_peer;  // read only by this test's own thread
};

}  // namespace

TEST(ClientPeers, AnIdIsScopedByItsProcessUntilItsConnectionsEnd) {
    // One table for the whole process, shared with the other tests. The tests here therefore use
    // ids and connection numbers of their own and end their connections when they finish.
    ClientIds& ids = ClientIds::Instance();
    // The fields are the process, its user and the connection. a1 and a2 are one process on two
    // connections, and b is another process under another user.
    const Peer a1{101, kServiceUser, 9001}, a2{101, kServiceUser, 9002}, b{202, kServiceUser + 1, 9003};
    const uint64_t id = 0xA1000001;
    const std::optional<uint64_t> first = ids.Scoped(id, a1);
    ASSERT_TRUE(first);
    EXPECT_NE(*first, 0u);
    EXPECT_EQ(ids.Scoped(id, a1), first);
    EXPECT_EQ(ids.Scoped(id, a2), first);  // the same process on another connection
    const std::optional<uint64_t> other = ids.Scoped(id, b);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);  // another process's client, though it uses the same number
    EXPECT_NE(ids.Scoped(id + 1, a1), first);
    // The scope belongs to the process and not to one connection, so its ids stay as long as a
    // connection that used them remains.
    ids.ConnectionEnded(a1.connection);
    EXPECT_EQ(ids.Scoped(id, a2), first);  // a2 still names it
    ids.ConnectionEnded(a2.connection);
    const std::optional<uint64_t> again = ids.Scoped(id, a1);
    ASSERT_TRUE(again);
    // The process number and the id are the same as before, yet the scoped id is new. A process
    // that happens to get an old number back cannot reach its predecessor's client.
    EXPECT_NE(*again, *first);  // its process's connections have gone: a new client
    EXPECT_EQ(ids.Scoped(id, b), other);
    ids.ConnectionEnded(a1.connection);
    ids.ConnectionEnded(b.connection);
    ids.ConnectionEnded(b.connection);  // twice changes nothing
}

TEST(ClientPeers, OneProcessNamesABoundedNumberOfIds) {
    ClientIds& ids = ClientIds::Instance();
    const Peer flood{303, kServiceUser + 1, 9101};
    // Uses up the whole allowance of one process, and each of these new ids must still be
    // accepted.
    for (uint64_t i = 0; i < ClientIds::kIdsPerProcess; ++i) EXPECT_TRUE(ids.Scoped(0xB2000000 + i, flood)) << i;
    // One id more gives an empty answer. The limit counts different ids and not calls, as the next
    // line shows by asking for the first one again.
    EXPECT_FALSE(ids.Scoped(0xB2000000 + ClientIds::kIdsPerProcess, flood));
    EXPECT_TRUE(ids.Scoped(0xB2000000, flood));  // its own ids still answer
    // The allowance is kept per process: another process of the same user still gets the id that
    // was refused above.
    EXPECT_TRUE(ids.Scoped(0xB2000000 + ClientIds::kIdsPerProcess, Peer{304, kServiceUser + 1, 9102}));
    ids.ConnectionEnded(flood.connection);
    // Ending the connection gives the whole allowance back, so the id refused before is accepted
    // now.
    EXPECT_TRUE(ids.Scoped(0xB2000000 + ClientIds::kIdsPerProcess, flood));
    ids.ConnectionEnded(flood.connection);
    ids.ConnectionEnded(9102);
}

TEST(ClientPeers, PrioritiesAboveOneOnlyForTheServicesUser) {
    const Peer same{1, kServiceUser, 1}, other{2, kServiceUser + 1, 2};
    // The columns are the priority asked for, what the service's own user gets and what another
    // user gets. Asking for 4 gives 4 to the first and 1 to the second, while 0 and 1 pass for
    // both.
    const struct {
        uint32_t asked;
        uint32_t same, other;
    } cases[] = {
        {0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {4, 4, 1}, {5, 5, 1},
        // Negative as the core reads them: left for its range check to refuse.
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0x80000000u, 0x80000000u, 0x80000000u},
    };
    for (const auto& c : cases) {
        // The comparison has to be signed. 0xFFFFFFFF is -1 and passes unchanged, whereas read as
        // unsigned it would be above 1 and turn into a valid 1 for the other user.
        EXPECT_EQ(kiv::com::AdmittedPriority(c.asked, same), c.same) << c.asked;
        EXPECT_EQ(kiv::com::AdmittedPriority(c.asked, other), c.other) << c.asked;
    }
}

// The device object hands the capture device the caller's id scoped by its process (two processes'
// same number are two clients), and offers an untrusted caller's profiles for priority 1.
TEST(ClientPeers, TheDeviceObjectScopesTheCallersIdAndChecksItsPriority) {
    auto fake = std::make_shared<FakeDevice>();
    // In place before the first call, because the object asks who the caller is during each call
    // and not once at construction.
    AsPeer as(Peer{404, kServiceUser, 9201});
    IZt3dDevice* device = new CZt3dDevice(fake);
    const uint64_t id = 0xC3000001;
    EXPECT_EQ(device->SetPowerState(id, 2, 1), S_OK);
    // The same object now serves another process under another user, which sends the same number
    // as its client id.
    as.Become(Peer{505, kServiceUser + 1, 9202});
    EXPECT_EQ(device->SetPowerState(id, 2, 0), S_OK);
    // Exactly the two requested changes: neither failed, so there is no restore among them.
    EXPECT_EQ(fake->Count("SetPowerState"), 2);
    // Asks the table for the ids that the two calls were given. Scoped answers the existing ones,
    // so these are the numbers the fake must have recorded.
    const std::optional<uint64_t> own = ClientIds::Instance().Scoped(id, Peer{404, kServiceUser, 9201});
    const std::optional<uint64_t> other = ClientIds::Instance().Scoped(id, Peer{505, kServiceUser + 1, 9202});
    ASSERT_TRUE(own && other);
    EXPECT_EQ(fake->Count("SetPowerState " + std::to_string(*own) + " 2 1"), 1);
    EXPECT_EQ(fake->Count("SetPowerState " + std::to_string(*other) + " 2 0"), 1);
    IZt3dDataEnum* profiles = nullptr;
    ASSERT_EQ(device->GetDataEnum(0, 4, 1, &profiles), S_OK);
    profiles->Release();
    // The caller is now the other user, so the priority 4 it asked for reaches the capture device
    // as 1.
    EXPECT_EQ(fake->Count("Profiles 0 1 1"), 1);
    as.Become(Peer{404, kServiceUser, 9201});
    ASSERT_EQ(device->GetDataEnum(0, 4, 1, &profiles), S_OK);
    profiles->Release();
    // Back as the service's user, the same request keeps its 4, so the cut depends on the caller
    // and leaves no trace in the object.
    EXPECT_EQ(fake->Count("Profiles 0 4 1"), 1);
    device->Release();
    // Both connections are ended by hand because no transport stands behind these peers. Their ids
    // would otherwise stay in the shared table.
    ClientIds::Instance().ConnectionEnded(9201);
    ClientIds::Instance().ConnectionEnded(9202);
}
