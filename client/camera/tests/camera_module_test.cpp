// The module's objects in one process over a scripted service: the safe-execution conversions and
// their records, the table, the capture's tags, records and subscriptions, and the device's
// profile sets, validity and stream request. A real SDK session (private registry) supplies the
// metadata store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "Device.h"
#include "KztSafeExecute.h"
#include "Module.h"
#include "ProfileSets.h"
#include "RecordingLogger.h"
#include "ScriptedBackend.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTSession.h"

namespace {

namespace fs = std::filesystem;
using camtest::Throw;
using kiv::camera::Profile;
using Set = KZTCapture::Device::StreamProfileSet;

// Expected both as the implementation id in the module table and as the unique id of the device at
// index 0.
constexpr uint32_t kHX7C = KZTFourCC("HX7C");
constexpr uint32_t kTags = 0x87AD31F0;
constexpr uint32_t kUnblock = 0x75F307D1;
constexpr uint32_t RGB24 = 0x10003, DEPTH = 0x20000, Y8 = 0x10004;

// ---- Safe execution ------------------------------------------------------------------------------

struct SafeCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    Throw kind;
    // Wide enough to hold 0x800706BA as a positive number (2147944122), which a signed 32-bit
    // field could not.
    int64_t value;
    kztStatus status;  // of SafeExecuteEx
};

class ModuleSafeExecution : public ::testing::TestWithParam<SafeCase> {};

// The same exception goes through four wrappers. The status form translates it, while the value
// forms return their second template argument whatever was thrown: Win32 error 5 gives 0x80070005
// from the first and -1, 0 and null from the others.
TEST_P(ModuleSafeExecution, StatusFormValueFormsAndOneRecordEach) {
    const SafeCase& c = GetParam();
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    // Throws in every case, so the values returned after it (0, 5, &log) would only show up if a
    // wrapper had lost the exception.
    auto body = [&] { camtest::ThrowKind(c.kind, c.value, "failed here"); };
    EXPECT_EQ(kiv::SafeExecuteEx([&]() -> kztStatus {
                  body();
                  return 0;
              }),
              c.status);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // between the template arguments.
    EXPECT_EQ((kiv::SafeExecute<int, -1>([&]() -> int {
                  body();
                  return 5;
              })),
              -1);
    EXPECT_EQ((kiv::SafeExecute<int, 0>([&]() -> int {
                  body();
                  return 5;
              })),
              0);
    EXPECT_EQ((kiv::SafeExecute<void*, nullptr>([&]() -> void* {
                  body();
                  return &log;
              })),
              nullptr);
    const auto records = log.Records();
    // Asserted, not just expected, because the loop below indexes four records.
    ASSERT_EQ(records.size(), 4u);
    // In the order of the calls above. Return type and template arguments are part of the text,
    // which is what tells the record of the -1 form from that of the 0 form.
    const char* functions[] = {"kztStatus kiv::SafeExecuteEx(std::function<kztStatus ()>)",
                               "int kiv::SafeExecute<int, -1>(std::function<int ()>)",
                               "int kiv::SafeExecute<int, 0>(std::function<int ()>)",
                               "void *kiv::SafeExecute<void *, (void *)nullptr>(std::function<void *()>)"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].level, tqsdk::LOG_ERROR);
        EXPECT_EQ(records[i].function, functions[i]);
        EXPECT_EQ(records[i].file, "KztSafeExecute.h");
    }
}

// Camera statuses pass through unchanged, as does an error already in HRESULT form. A plain Win32
// code is combined with 0x80070000, so 0xFFFF becomes 0x8007FFFF. Zero would read as success and
// therefore becomes the general failure 0x80004005. Exceptions without a status of their own give
// -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleSafeExecution,
    ::testing::Values(SafeCase{"refused_client", Throw::CameraStatus, -203, -203},
                      SafeCase{"failed_device", Throw::CameraStatus, -201, -201},
                      SafeCase{"rpc_hresult", Throw::Win32, 0x800706BA, static_cast<kztStatus>(0x800706BAu)},
                      // A plain Win32 error would read as a warning: it goes out in its HRESULT form.
                      SafeCase{"win32_access_denied", Throw::Win32, 5, static_cast<kztStatus>(0x80070005u)},
                      SafeCase{"win32_largest", Throw::Win32, 0xFFFF, static_cast<kztStatus>(0x8007FFFFu)},
                      SafeCase{"win32_zero", Throw::Win32, 0, static_cast<kztStatus>(0x80004005u)},
                      SafeCase{"camera_exception", Throw::Camera, 0, -1},
                      SafeCase{"nullptr_exception", Throw::Nullptr, 0, -1},
                      SafeCase{"runtime_error", Throw::Runtime, 0, -1},
                      SafeCase{"out_of_memory", Throw::BadAlloc, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModuleSafeExecutionRecords, ResultsPassUntouchedTextsAreCutAndNothingIsWrittenWhileErrorIsOff) {
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    EXPECT_EQ(kiv::SafeExecuteEx([] { return 105; }), 105);
    // A negative result that the body returns is an answer, not an exception: it comes back as it
    // is and leaves no record.
    EXPECT_EQ(kiv::SafeExecuteEx([] { return -3; }), -3);
    EXPECT_EQ((kiv::SafeExecute<int, -1>([] { return 7; })), 7);
    // StatusBody adapts a body without a result; reaching its end counts as status 0.
    EXPECT_EQ(kiv::SafeExecuteEx(kiv::StatusBody([] {})), 0);
    EXPECT_TRUE(log.Records().empty());

    const std::string text(3000, 'x');
    EXPECT_EQ(kiv::SafeExecuteEx(kiv::StatusBody([&] { camtest::ThrowKind(Throw::Runtime, 0, text); })), -1);
    ASSERT_EQ(log.Records().size(), 1u);
    // Of the 3000 characters the record keeps the first 1023.
    EXPECT_EQ(log.Records()[0].message, std::string(1023, 'x'));

    log.SetLevel(tqsdk::LOG_FATAL);
    // Switching the level off silences only the record. The status is still translated, and the
    // record count stays at the 1 left by the long text above.
    EXPECT_EQ(
        kiv::SafeExecuteEx(kiv::StatusBody([] { camtest::ThrowKind(Throw::CameraStatus, -203, "busy"); })),
        -203);
    EXPECT_EQ(log.Records().size(), 1u);
}

// ---- Module table --------------------------------------------------------------------------------

TEST(ModuleTable, TheOneEntryAsStoredWithTheImplementationIdFilledAtLoad) {
    const KZTSessionService::DLLExportTable& t = KZTDLLExportTable;
    EXPECT_EQ(t.next, nullptr);
    EXPECT_EQ(t.createInstance, &kiv::CreateCapture);
    EXPECT_EQ(t.suid, 0x02454C44u);
    EXPECT_EQ(t.desc.group, 4u);
    EXPECT_EQ(t.desc.subgroup, 2u);
    EXPECT_EQ(t.desc.algorithm, 0u);
    EXPECT_EQ(t.desc.iuid, kHX7C);
    EXPECT_EQ(t.desc.version.major, 2);
    EXPECT_EQ(t.desc.version.minor, 1);
    EXPECT_EQ(t.desc.attributes, 0u);
    EXPECT_EQ(t.desc.merit, 301);
    EXPECT_EQ(t.desc.vendor, 0x2F5Eu);
    // One class id followed by zeros; the comparison covers all four places, so a stray second id
    // would fail it.
    const uint32_t cuids[4] = {0x83F72A50, 0, 0, 0};
    EXPECT_EQ(std::memcmp(t.desc.cuids, cuids, sizeof cuids), 0);
    char16_t name[256] = {};
    // At most 255 of the 256 characters are filled, so the zero-initialised array keeps its
    // terminator. Comparing the full array also requires the stored name's unused tail to be zero.
    std::u16string(u"Quorin(R) Tavrix(TM) Morvane M710").copy(name, 255);
    EXPECT_EQ(std::memcmp(t.desc.friendlyName, name, sizeof name), 0);
    for (uint32_t r : t.desc.reserved) EXPECT_EQ(r, 0u);
    EXPECT_EQ(t.padding, 0u);
}

// ---- Fixture with a session ----------------------------------------------------------------------

class WithSession : public ::testing::Test {
  protected:
    // The registry path has to be in the environment before the session is created, or the session
    // would not start on the private registry. Detaching the tag item lets each test count from an
    // empty list.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("camera_module_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ASSERT_EQ(KZTSession_Create(&session_), 0);
        metadata_ = static_cast<KZTMetadata*>(session_->QueryInstance(KZTMetadata::CUID));
        ASSERT_NE(metadata_, nullptr);
        metadata_->DetachMetadata(kTags);
        camera_ = kiv::camera::MakeCamera();
        platform_ = camtest::ScriptedPlatform(platformScript_);
    }
    void TearDown() override {
        // The session may be null if SetUp stopped early. Captures and devices are locals of the
        // test bodies, so they are gone before the session they were built on.
        if (session_) session_->Release();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::u16string Tags() {
        // Sizes are in bytes and an error is negative, so a missing item gives an empty string. An
        // item of 22 bytes gives 11 characters, the last being the stored terminator, which is why
        // the expected texts end in u'\0'.
        const int32_t n = metadata_->QueryBufferSize(kTags);
        std::u16string text(static_cast<size_t>(std::max(n, 0)) / 2, u'\0');
        if (n > 0) metadata_->QueryBuffer(kTags, reinterpret_cast<uint8_t*>(text.data()), n);
        return text;
    }
    // Constructing the capture is what appends the tags, so each call of this helper changes the
    // session's tag item, even if the result is dropped at once.
    std::unique_ptr<kiv::Capture> MakeCapture() {
        return std::make_unique<kiv::Capture>(platform_, camera_, *session_, nullptr);
    }

    fs::path dir_;
    KZTSession* session_ = nullptr;
    // Obtained from the session and not released separately; usable only while session_ is alive.
    KZTMetadata* metadata_ = nullptr;
    std::shared_ptr<kiv::ICamera> camera_;
    std::shared_ptr<camtest::PlatformScript> platformScript_ = std::make_shared<camtest::PlatformScript>();
    std::shared_ptr<kiv::PlatformBase> platform_;
};

// Two tags, each opened by '>', with U+0001 between them: 4 + 1 + 5 = 10 characters.
const std::u16string kOurTags = u">HX7\u0001>M710";

// ---- Capture: tags, unblock id, records, subscriptions -------------------------------------------

using ModuleCaptureTags = WithSession;

TEST_F(ModuleCaptureTags, EachCaptureAppendsTheCameraTagsAfterWhatIsThere) {
    auto first = MakeCapture();
    // Ten characters and a terminator, two bytes each.
    EXPECT_EQ(metadata_->QueryBufferSize(kTags), 22);
    EXPECT_EQ(Tags(), kOurTags + u'\0');
    auto second = MakeCapture();
    // The second append turns the old terminator into a separator and adds 10 characters with a
    // new terminator: 22 characters, 44 bytes.
    EXPECT_EQ(metadata_->QueryBufferSize(kTags), 44);
    EXPECT_EQ(Tags(), kOurTags + u'\u0001' + kOurTags + u'\0');
}

TEST_F(ModuleCaptureTags, TagsTheSessionWroteStayInFront) {
    const std::u16string own = u">SESSION";
    // The size counts the terminator too: 8 characters make 18 bytes. The capture has to replace
    // that terminator with a separator, or its own tags would sit behind the end of the text.
    metadata_->AttachBuffer(kTags, reinterpret_cast<const uint8_t*>(own.c_str()),
                            int32_t(own.size() * 2 + 2));
    auto capture = MakeCapture();
    EXPECT_EQ(Tags(), own + u'\u0001' + kOurTags + u'\0');
}

TEST_F(ModuleCaptureTags, AOneByteItemFailsTheCaptureAndStaysInTheSession) {
    const uint8_t odd = 0x41;
    metadata_->AttachBuffer(kTags, &odd, 1);
    // One byte cannot hold a UTF-16 character. Construction fails with an ordinary exception and
    // leaves the item alone, so the size is still 1 and the status form below reports -1.
    EXPECT_THROW(MakeCapture(), std::out_of_range);
    EXPECT_EQ(metadata_->QueryBufferSize(kTags), 1);
    EXPECT_EQ(kiv::SafeExecuteEx(kiv::StatusBody([&] { MakeCapture(); })), -1);
}

// Appending means reading the item, extending it and writing it back. Unless captures of one
// session take turns at this, two can read the same list and the later write drops the other's
// tags.
TEST_F(ModuleCaptureTags, CapturesMadeAtOnceLoseNoAppend) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Each capture is destroyed right away, yet its tags have to be counted at the end:
            // destruction does not take them out of the session.
            for (int i = 0; i < kEach; ++i) MakeCapture();
        });
    for (auto& t : threads) t.join();
    const std::u16string tags = Tags();
    size_t found = 0;
    // Stepping on by one character cannot count a tag pair twice, since no ending of the pair is
    // also its beginning.
    for (size_t at = tags.find(kOurTags); at != std::u16string::npos; at = tags.find(kOurTags, at + 1))
        ++found;
    // 4 threads with 25 captures each leave 100 pairs.
    EXPECT_EQ(found, size_t(kThreads * kEach));
}

TEST_F(ModuleCaptureTags, UnblockIdOnlyFromAFourByteItem) {
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    // No such item exists yet, which gives id 0.
    EXPECT_EQ(MakeCapture()->UnblockOEMid(), 0);
    const uint8_t two[2] = {1, 2};
    metadata_->AttachBuffer(kUnblock, two, 2);
    EXPECT_EQ(MakeCapture()->UnblockOEMid(), 0);
    const int32_t id = 0x4D2;
    // The two-byte item has to go first, so that the query meets only the four-byte one.
    metadata_->DetachMetadata(kUnblock);
    metadata_->AttachBuffer(kUnblock, reinterpret_cast<const uint8_t*>(&id), 4);
    EXPECT_EQ(MakeCapture()->UnblockOEMid(), 0x4D2);
    // The real session's version is not fixed by the test, so the expectation is derived from it;
    // the bare sessions further down pin both sides of the limit.
    EXPECT_EQ(MakeCapture()->ClientType(), session_->QueryVersion().major > 6 ? 3 : 2);
    EXPECT_TRUE(log.Records().empty());  // an absent or short item is no failure
}

// A session of a given version without a metadata store.
// A metadata store whose items have sizes but cannot be read.
class UnreadableMetadata final : public KZTMetadata {
  public:
    void* QueryInstance(uint32_t) override { return this; }
    void Release() override {}
    uint32_t QueryUID() override { return 0; }
    uint32_t QueryMetadata(int32_t) override { return 0; }
    kztStatus DetachMetadata(uint32_t) override {
        // Removal and attachment share one counter, so a single zero shows that the store was left
        // alone.
        ++changes;
        return 0;
    }
    kztStatus AttachBuffer(uint32_t, const uint8_t*, int32_t) override {
        ++changes;
        return 0;
    }
    // Sizes that look right: 4 passes the length check for the unblock id and 8 stands for a
    // non-empty tag list of whole characters. Both therefore get as far as the read, which is what
    // fails.
    int32_t QueryBufferSize(uint32_t id) override { return id == kUnblock ? 4 : 8; }
    kztStatus QueryBuffer(uint32_t, uint8_t*, int32_t) override { return -3; }
    kztStatus AttachSerializable(uint32_t, KZTBase*) override { return -1; }
    kztStatus CreateSerializable(uint32_t, uint32_t, void**) override { return -1; }
    int changes = 0;
};

// Only the version and the metadata query matter to the capture here; the other calls give fixed
// answers. Tests keep it on the stack, so Release does nothing, and the metadata store is borrowed
// and must outlive it.
class BareSession final : public KZTSession {
  public:
    explicit BareSession(int16_t major, KZTMetadata* metadata = nullptr)
        : m_major(major), m_metadata(metadata) {}
    // Null by default, which is the case of a session that offers no metadata store.
    void* QueryInstance(uint32_t cuid) override { return cuid == KZTMetadata::CUID ? m_metadata : nullptr; }
    void Release() override {}
    ImplVersion QueryVersion() override { return {m_major, 0}; }
    kztStatus QueryImpl(const ImplDesc*, int32_t, ImplDesc*) override { return -3; }
    kztStatus CreateImpl(const ImplDesc*, uint32_t, uint32_t, void**) override { return -3; }
    kztStatus QueryModuleDesc(void*, ImplDesc*) override { return -3; }
    KZTImage* CreateImage(KZTImage::ImageInfo*, KZTImage::ImageData*) override { return nullptr; }
    KZTAudio* CreateAudio(KZTAudio::AudioInfo*, KZTAudio::AudioData*) override { return nullptr; }
    kztStatus LoadImplFromFile(const char16_t*) override { return -3; }
    kztStatus UnloadImplFromFile(const char16_t*) override { return -3; }
    kztStatus SetCoordinateSystem(CoordinateSystem) override { return 0; }
    CoordinateSystem QueryCoordinateSystem() override { return 0x101; }

  private:
    int16_t m_major;
    KZTMetadata* m_metadata;
};

TEST_F(ModuleCaptureTags, ClientTypeByTheSessionsMajorVersionAndNoMetadataNoTags) {
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    // Versions 6 and 7 lie on either side of the limit: 6 gives client type 2 and 7 gives 3.
    for (int16_t major : {6, 7}) {
        BareSession bare(major);
        kiv::Capture capture(platform_, camera_, bare, nullptr);
        EXPECT_EQ(capture.ClientType(), major > 6 ? 3 : 2) << major;
        EXPECT_EQ(capture.UnblockOEMid(), 0);
    }
    const auto records = log.Records();
    // One record for each of the two captures. A missing store is logged as an error but does not
    // stop construction.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              "failed to cast session to KZTMetadata while checking if this is Tirvo Request");
    EXPECT_EQ(records[0].function, "int <unnamed>::GetUnblockOEMid(KZTSession &)");
}

TEST_F(ModuleCaptureTags, ItemsThatCannotBeReadGiveIdZeroAndStayAsTheyAre) {
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    UnreadableMetadata metadata;
    BareSession bare(7, &metadata);
    kiv::Capture capture(platform_, camera_, bare, nullptr);
    EXPECT_EQ(capture.UnblockOEMid(), 0);
    // Writing back a list that could not be read would lose what the session had stored, so the
    // capture must give up before detaching anything.
    EXPECT_EQ(metadata.changes, 0);  // the tag list was neither removed nor replaced
    const auto records = log.Records();
    // The tag list could not be read either, but only the unblock id's failure leaves a record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "failed Query KZT_METADATA_UNBLOCK_CAMERAS buffer");
}

using ModuleCaptureRecords = WithSession;

TEST_F(ModuleCaptureRecords, IndexesAreCheckedBeforeTheRecordAndTheRecordCarriesEveryField) {
    platformScript_->count = 2;
    auto capture = MakeCapture();
    // Compared through the interface pointer because callers receive that address, which need not
    // be the address of the whole object.
    EXPECT_EQ(capture->QueryInstance(0), static_cast<KZTCapture*>(capture.get()));
    EXPECT_EQ(capture->QueryInstance(0x83F72A50), static_cast<KZTCapture*>(capture.get()));
    EXPECT_EQ(capture->QueryInstance(0x83F72A51), static_cast<KZTCapture*>(capture.get()));
    // This id belongs to the device interface; the capture must not answer it.
    EXPECT_EQ(capture->QueryInstance(0x938401C4), nullptr);
    EXPECT_EQ(capture->QueryDeviceCount(), 2);

    KZTCapture::DeviceInfo info;
    // A pattern instead of zeros makes any write on a refused call visible, and later shows that
    // the zero parts of a good record were really written.
    std::memset(&info, 0x5A, sizeof info);
    const KZTCapture::DeviceInfo untouched = info;
    struct {
        int index;
        bool null;
        // Index -1 or 2 gives -3 even with a null record; -2 for the null record appears only once
        // the index is valid.
        kztStatus status;
    } cases[] = {{-1, true, -3}, {-1, false, -3}, {2, false, -3}, {2, true, -3}, {0, true, -2}};
    for (const auto& c : cases) {
        EXPECT_EQ(capture->QueryDeviceInfo(c.index, c.null ? nullptr : &info), c.status) << c.index;
        EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    }
    ASSERT_EQ(capture->QueryDeviceInfo(1, &info), 0);
    // The fields are read at fixed byte offsets and not by member name, so a moved or resized
    // member fails here even though the code would still compile.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&info);
    auto i32 = [&](size_t offset) {
        int32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    auto f32 = [&](size_t offset) {
        float v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes)), camtest::ScriptedName(1));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 448)),
              u"S" + camtest::ScriptedName(1));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 512)),
              u"D" + camtest::ScriptedName(1));
    // For the device at index 1 the four numbers run from 11 to 14.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(i32(1024 + 4 * k), 10 + k + 1);
    EXPECT_EQ(f32(1040), -7.0f);
    EXPECT_EQ(f32(1044), 12.0f);
    EXPECT_EQ(i32(1048), 0x20000F);
    EXPECT_EQ(i32(1052), 2);
    EXPECT_EQ(i32(1056), 0x1B);
    EXPECT_EQ(i32(1060), 1);
    // The second device's unique id differs from the first one's by 0x1000000; index 0 carries
    // kHX7C itself.
    EXPECT_EQ(static_cast<uint32_t>(i32(1064)), kHX7C + 0x1000000u);
    EXPECT_EQ(i32(1068), 180);
    // These bytes held 0x5A before the call, so zero means the capture cleared the tail of the
    // record.
    for (size_t k = 1072; k < 1120; ++k) EXPECT_EQ(bytes[k], 0) << k;
    // Unused parts of the text fields are zero.
    for (size_t k = 2 * camtest::ScriptedName(1).size(); k < 448; ++k) EXPECT_EQ(bytes[k], 0) << k;
}

// Its call does nothing; the tests that use it depend only on the handler's address, by which the
// capture tells subscriptions apart.
class Handler final : public KZTCapture::Handler {
  public:
    void OnDeviceListChanged() override {}
};

TEST_F(ModuleCaptureRecords, HandlersAreSubscribedOnceAndAllUnsubscribedWhenTheCaptureGoes) {
    Handler a, b;
    {
        auto capture = MakeCapture();
        EXPECT_EQ(capture->SubscribeCaptureCallbacks(nullptr), -101);
        EXPECT_EQ(capture->SubscribeCaptureCallbacks(&a), 0);
        // A second subscription of the same handler is refused before it reaches the service,
        // whose count stays at 1.
        EXPECT_EQ(capture->SubscribeCaptureCallbacks(&a), -101);
        EXPECT_EQ(platformScript_->subscriptions, 1);
        EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&a), 0);
        EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&a), -101);
        // This handler was not subscribed yet, which gets the same status as one that was already
        // removed.
        EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&b), -101);
        EXPECT_EQ(platformScript_->subscriptions, 0);
        EXPECT_EQ(capture->SubscribeCaptureCallbacks(&a), 0);
        EXPECT_EQ(capture->SubscribeCaptureCallbacks(&b), 0);
        EXPECT_EQ(platformScript_->subscriptions, 2);
    }
    // Two handlers were still subscribed when the block ended; the capture's destructor took both
    // off the service.
    EXPECT_EQ(platformScript_->subscriptions, 0);
}

TEST_F(ModuleCaptureRecords, AFailedUnsubscriptionIsLoggedAndTheWalkGoesOn) {
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    Handler a, b;
    {
        auto capture = MakeCapture();
        ASSERT_EQ(capture->SubscribeCaptureCallbacks(&a), 0);
        ASSERT_EQ(capture->SubscribeCaptureCallbacks(&b), 0);
        platformScript_->unsubscribeFails = true;
        // The service's own error is handed to the caller.
        EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&a), static_cast<kztStatus>(0x800706BAu));
        EXPECT_EQ(capture->SubscribeCaptureCallbacks(&a), -101);  // the entry stayed
    }
    // One call from the explicit attempt and two from the destructor, which goes on to the second
    // handler although the first one failed.
    EXPECT_EQ(platformScript_->unsubscribeCalls, 3);
    int failures = 0;
    for (const auto& r : log.Records()) failures += r.message == "Failed to unsubscribe capture callback";
    // Only the destructor's failures carry this text; the explicit attempt reported its own
    // through the status.
    EXPECT_EQ(failures, 2);
}

// Device-list notifications that reach the capture while, or after, a handler is unsubscribed: the
// scripted service keeps every callback it was given, so a test can send one the service had
// already sent when it processed the unsubscription. The module answers the service at once and
// calls the handler on its own notification thread; calls are stepped with latches, never timed.

// Counts its calls and runs the test's step inside each.
class StepHandler final : public KZTCapture::Handler {
  public:
    void OnDeviceListChanged() override {
        // Runs without the mutex because a step may call Calls(), which locks it. The count rises
        // only after the step, so inside the first call Calls() still gives 0.
        if (step) step();
        finished = true;  // written after the step: touching a freed handler shows here
        // Notified under the lock: a waiter may free the handler as soon as it has the lock back.
        std::lock_guard lock(mutex);
        ++calls;
        called.notify_all();
    }
    // Waits until `n` calls have returned; 30 s only bound a module that never calls.
    bool AwaitCalls(int n) {
        std::unique_lock lock(mutex);
        // The condition is tested before waiting, so calls that returned earlier are not missed.
        // False means the time ran out.
        return called.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= n; });
    }
    int Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Read without a lock on the notification thread, so it has to be set before the first
    // notification is sent.
    std::function<void()> step;
    std::atomic<bool> finished{false};

  private:
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;  // GUARDED_BY(mutex)
};

using ModuleCaptureCallbacks = WithSession;

TEST_F(ModuleCaptureCallbacks, LateNotificationsReachOnlyTheHandlersStillSubscribed) {
    StepHandler a, b, c;
    auto capture = MakeCapture();
    ASSERT_EQ(capture->SubscribeCaptureCallbacks(&a), 0);
    ASSERT_EQ(capture->SubscribeCaptureCallbacks(&b), 0);
    ASSERT_EQ(capture->SubscribeCaptureCallbacks(&c), 0);
    ASSERT_EQ(capture->UnsubscribeCaptureCallbacks(&a), 0);
    // The script still holds the callback of the removed handler and sends to it too; the capture
    // is what must drop that one.
    camtest::SendDeviceListChanged(*platformScript_);
    EXPECT_TRUE(b.AwaitCalls(1));
    EXPECT_TRUE(c.AwaitCalls(1));
    // Read after the other two handlers were called for the same notification.
    EXPECT_EQ(a.Calls(), 0);

    // A refused unsubscription leaves the handler subscribed, and called.
    platformScript_->unsubscribeFails = true;
    EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&b), static_cast<kztStatus>(0x800706BAu));
    camtest::SendDeviceListChanged(*platformScript_);
    EXPECT_TRUE(b.AwaitCalls(2));
    EXPECT_TRUE(c.AwaitCalls(2));

    // Once the capture is gone none is called, not even those the service would not let go.
    capture.reset();
    // The service still refuses to unsubscribe, so the destructor could not lower the count: three
    // subscriptions less the one removed at the start.
    EXPECT_EQ(platformScript_->subscriptions, 2);
    camtest::SendDeviceListChanged(*platformScript_);
    EXPECT_EQ(a.Calls(), 0);
    EXPECT_EQ(b.Calls(), 2);
    EXPECT_EQ(c.Calls(), 2);
}

TEST_F(ModuleCaptureCallbacks, TheServiceIsAnsweredBeforeTheHandlerRunsAndEachNotificationIsDeliveredInTurn) {
    // The service cuts off a client that leaves its call unanswered: a handler that takes long (one
    // that reconnects its camera) must not hold the service's call.
    auto capture = MakeCapture();
    StepHandler handler;
    std::promise<void> answered;
    // Lets the step wait for the moment when the service's call has returned, without touching the
    // promise.
    std::shared_future<void> serviceAnswered = answered.get_future().share();
    std::latch release(1);
    std::atomic<bool> sawAnswer{false};
    handler.step = [&] {
        // Only the first call is held up; the next two return at once.
        if (handler.Calls() > 0) return;
        // If the handler ran inside the service's call, the send below could not return and the
        // promise would stay unset. The wait would then end after 30 s with false, which turns a
        // deadlock into a failed check.
        sawAnswer = serviceAnswered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (sawAnswer) release.wait();  // a call made inside the service's would never be released
    };
    ASSERT_EQ(capture->SubscribeCaptureCallbacks(&handler), 0);
    camtest::SendDeviceListChanged(*platformScript_);
    // Reached only when the send has returned, that is, when the service has its answer.
    answered.set_value();
    // Two more while the first call runs: each reaches the handler, one after the other.
    camtest::SendDeviceListChanged(*platformScript_);
    camtest::SendDeviceListChanged(*platformScript_);
    release.count_down();
    EXPECT_TRUE(handler.AwaitCalls(3));
    EXPECT_TRUE(sawAnswer);
    // Needed before the scope ends: the handler is declared after the capture and is therefore
    // destroyed first.
    EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&handler), 0);
    // Three sends, three calls: notifications that arrive during a running call are neither merged
    // nor dropped.
    EXPECT_EQ(handler.Calls(), 3);
}

TEST_F(ModuleCaptureCallbacks, AnUnsubscriptionEndsAfterTheCallUnderWaySoTheHandlerCanBeFreedAtOnce) {
    for (const bool releaseCapture : {false, true}) {
        SCOPED_TRACE(releaseCapture ? "capture released" : "handler unsubscribed");
        auto capture = MakeCapture();
        auto handler = std::make_unique<StepHandler>();
        // A latch opens only once, so each round makes its own pair.
        std::latch entered(1), resume(1);
        handler->step = [&] {
            entered.count_down();
            resume.wait();
        };
        ASSERT_EQ(capture->SubscribeCaptureCallbacks(handler.get()), 0);
        camtest::SendDeviceListChanged(*platformScript_);
        // From here on the handler is certainly inside its call, so the unsubscription below has
        // something to wait for.
        entered.wait();
        // The call goes on only once the unsubscription has reached the service.
        platformScript_->onUnsubscribe = [&] { resume.count_down(); };
        if (releaseCapture) {
            capture.reset();
        } else {
            EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(handler.get()), 0);
        }
        // The flag is set after the step returns. Finding it true straight after the
        // unsubscription shows that the module waited for the call; otherwise the next line would
        // free a handler still in use.
        EXPECT_TRUE(handler->finished);
        handler.reset();
        // The hook refers to this round's latch. The capture is declared before the latch and
        // outlives it, so a hook left in place could reach a dead object.
        platformScript_->onUnsubscribe = nullptr;
        camtest::SendDeviceListChanged(*platformScript_);  // the freed handler is not reached
        std::lock_guard lock(platformScript_->mutex);
        // The script keeps callbacks even after unsubscription; without this the next round's send
        // would also go to this round's.
        platformScript_->callbacks.clear();
    }
}

TEST_F(ModuleCaptureCallbacks, AHandlerEndingItsSubscriptionFromItsCallIsNotWaitedForAndHearsNoMore) {
    for (const bool releaseCapture : {false, true}) {
        SCOPED_TRACE(releaseCapture ? "capture released" : "handler unsubscribed");
        auto capture = MakeCapture();
        StepHandler handler;
        ASSERT_EQ(capture->SubscribeCaptureCallbacks(&handler), 0);
        std::latch entered(1), resume(1), ended(1);
        // Starts at a value that is not success, so a call that never stored its result is
        // noticed.
        kztStatus status = 1;
        // The subscription is ended from inside the handler's own call. Waiting for that call to
        // finish, as is done for other threads, would here mean waiting for itself and never
        // returning.
        handler.step = [&] {
            entered.count_down();
            resume.wait();
            if (releaseCapture)
                capture.reset();
            else
                status = capture->UnsubscribeCaptureCallbacks(&handler);
            ended.count_down();
        };
        camtest::SendDeviceListChanged(*platformScript_);
        entered.wait();
        // Queued behind the call that ends the subscription: never delivered.
        camtest::SendDeviceListChanged(*platformScript_);
        // Released only after the second notification was sent, so that one is waiting when the
        // subscription ends.
        resume.count_down();
        // The step writes status on the notification thread; passing this latch makes it visible
        // here. It opens before the handler returns, hence the separate wait for the finished call
        // below.
        ended.wait();
        if (!releaseCapture) {
            EXPECT_EQ(status, 0);
        }
        EXPECT_TRUE(handler.AwaitCalls(1));
        camtest::SendDeviceListChanged(*platformScript_);
        // Does nothing in the round that already released the capture. In the other round the
        // capture goes before the final count is read.
        capture.reset();
        // Three notifications were sent, but only the call that ended the subscription ever ran.
        EXPECT_EQ(handler.Calls(), 1);
        std::lock_guard lock(platformScript_->mutex);
        platformScript_->callbacks.clear();
    }
}

// ---- Device --------------------------------------------------------------------------------------

Profile P(uint32_t stream, uint32_t format, uint32_t w, uint32_t h, uint32_t fps, int32_t options = 0,
          int32_t clientType = 1) {
    // The structure takes the format before the stream, the reverse of the parameters. Both are
    // plain integers, so a mix-up would compile unnoticed.
    return {format, stream, w, h, fps, options, clientType};
}

class ModuleDevice : public WithSession {
  protected:
    void SetUp() override {
        WithSession::SetUp();
        // Colour and depth have two entries each and stream 8 has one. Stream 4 is left out on
        // purpose of the tests that expect nothing for its mask. Only the 1280x720 colour entry
        // carries option 0x10000.
        script_->profiles = {P(1, RGB24, 640, 480, 30), P(1, RGB24, 1280, 720, 30, 0x10000),
                             P(2, DEPTH, 640, 480, 30), P(2, DEPTH, 640, 480, 60), P(8, Y8, 640, 480, 30)};
        platformScript_->devices.push_back(script_);
    }
    std::unique_ptr<kiv::Device> MakeDevice() {
        KZTCapture::DeviceInfo info{};
        // Everything else in the record stays zero, which the byte comparison in the information
        // test relies on.
        info.deviceIndex = 0;
        info.deviceUniqueId = static_cast<int32_t>(kHX7C);
        // Built directly, without a capture. The 3 is the client type that the service later sees
        // in validity questions and stream requests.
        return std::make_unique<kiv::Device>(camera_, camtest::ScriptedDevice(script_), info, *session_,
                                             nullptr, 3);
    }
    static Set Request(std::initializer_list<Profile> profiles, std::optional<float> rate = {},
                       std::optional<int32_t> options = {}) {
        Set set{};
        for (const Profile& p : profiles) {
            // Each profile goes to the slot of its stream type, so the order of the list does not
            // matter, and a second profile of the same stream would overwrite the first. Slots not
            // named stay zero.
            auto& s = set.profiles[kiv::camera::SlotOf(p.streamType)];
            s.width = int32_t(p.width);
            s.height = int32_t(p.height);
            s.format = int32_t(p.format);
            // Lower and upper rate are always equal here. A given rate or option value replaces
            // that of every profile in the list.
            s.frameRateMin = s.frameRateMax = rate.value_or(float(p.fps));
            s.options = options.value_or(p.options);
        }
        return set;
    }
    int ValidityCalls() {
        std::lock_guard lock(script_->mutex);
        return script_->validityCalls;
    }

    std::shared_ptr<camtest::DeviceScript> script_ = std::make_shared<camtest::DeviceScript>();
};

TEST_F(ModuleDevice, LookupAndInformation) {
    auto device = MakeDevice();
    for (uint32_t id : {0u, 0x938401C4u, 0x938401C5u})
        EXPECT_EQ(device->QueryInstance(id), static_cast<KZTCapture::Device*>(device.get())) << id;
    for (uint32_t id : {0x83F72A50u, 0x12345678u}) EXPECT_EQ(device->QueryInstance(id), nullptr) << id;
    // A null record is accepted quietly by the device, whereas the capture refuses one.
    EXPECT_EQ(device->QueryDeviceInfo(nullptr), 0);
    KZTCapture::DeviceInfo info;
    std::memset(&info, 0x77, sizeof info);
    device->QueryDeviceInfo(&info);
    KZTCapture::DeviceInfo want{};
    want.deviceUniqueId = static_cast<int32_t>(kHX7C);
    // The whole record is compared after being filled with 0x77, so the device has to overwrite
    // every byte and not just the fields that are set.
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
}

TEST_F(ModuleDevice, ABackEndThatCannotListItsProfilesGivesNoDevice) {
    script_->profilesFail = true;
    // The constructor lets the failure out as an exception; the capture's CreateDevice turns the
    // same failure into a null pointer, as it does for an index out of range.
    EXPECT_THROW(MakeDevice(), std::exception);
    auto capture = MakeCapture();
    EXPECT_EQ(capture->CreateDevice(0), nullptr);
    EXPECT_EQ(capture->CreateDevice(-1), nullptr);
    EXPECT_EQ(capture->CreateDevice(1), nullptr);
}

TEST_F(ModuleDevice, ProfileSetsByExactMaskAsTheCameraFilesThem) {
    auto device = MakeDevice();
    std::map<uint32_t, std::vector<Profile>> groups = kiv::camera::GroupByStream(script_->profiles);
    const kiv::camera::ProfileTable table = kiv::camera::BuildProfileSets(*camera_, groups);
    ASSERT_FALSE(table.empty());
    // The streams present combine to at most 1 + 2 + 8 = 11. Going on to 39 also covers masks with
    // streams the camera lacks, which must count zero sets.
    for (uint32_t mask = 0; mask < 40; ++mask) {
        const auto entry = table.find(mask);
        const size_t count = entry == table.end() ? 0 : entry->second.size();
        EXPECT_EQ(device->QueryStreamProfileSetCount(KZTCapture::StreamType(mask)), int(count)) << mask;
        for (size_t i = 0; i < count; ++i) {
            Set set;
            // The set is not initialised beforehand, so the comparison below also proves that the
            // device zeroes the slots of streams outside the combination.
            ASSERT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(mask), int(i), &set), 0);
            const kiv::camera::Combination& c = entry->second[i];
            Set want{};
            for (const Profile& p : c) {
                auto& w = want.profiles[kiv::camera::SlotOf(p.streamType)];
                w.width = int32_t(p.width);
                w.height = int32_t(p.height);
                w.format = int32_t(p.format);
                w.frameRateMin = w.frameRateMax = float(p.fps);
                w.options = p.options;
            }
            EXPECT_EQ(std::memcmp(&set, &want, sizeof set), 0) << mask << " " << i;
        }
    }
    // Colour plus depth counts only the combinations holding both.
    EXPECT_GT(device->QueryStreamProfileSetCount(KZTCapture::StreamType(3)), 0);
    EXPECT_EQ(device->QueryStreamProfileSetCount(KZTCapture::StreamType(4)), 0);
}

TEST_F(ModuleDevice, ReadingOneSetChecksItsArgumentsInOrder) {
    auto device = MakeDevice();
    Set set;
    std::memset(&set, 0x33, sizeof set);
    const Set untouched = set;
    EXPECT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(1), 0, nullptr), -101);
    // Index -1 has a meaning of its own, so -2 is the first negative one to be refused.
    EXPECT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(1), -2, &set), -3);
    // A scope without any stream is a bad parameter (-2), while a scope for which the camera has
    // no sets is an unavailable item (-3).
    EXPECT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(0), 0, &set), -2);
    EXPECT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(4), 0, &set), -3);
    const int count = device->QueryStreamProfileSetCount(KZTCapture::StreamType(1));
    // Indexes run from 0 to count - 1, so the count itself is the first one too many.
    EXPECT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(1), count, &set), -3);
    EXPECT_EQ(std::memcmp(&set, &untouched, sizeof set), 0);
    // Index -1 before any accepted set: all zero, whatever the scope.
    EXPECT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(0), -1, &set), 0);
    const Set zero{};
    EXPECT_EQ(std::memcmp(&set, &zero, sizeof set), 0);
}

struct MatchCase {
    const char* name;
    float rate;
    int32_t options;
    bool valid;
};

class ModuleRequestMatching : public ModuleDevice, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(ModuleRequestMatching, OneColourProfileAgainstTheStoredThirtyFrames) {
    const MatchCase& c = GetParam();
    auto device = MakeDevice();
    Set set = Request({P(1, RGB24, 640, 480, 30)}, c.rate, c.options);
    // The rate is cut to a whole number before comparing: 30.9 becomes 30 and matches, 29.9
    // becomes 29 and does not. Option 0x0100 is ignored, but 0x10000 has to agree with the stored
    // profile.
    EXPECT_EQ(device->IsStreamProfileSetValid(&set), c.valid ? 1 : 0);
    EXPECT_EQ(ValidityCalls(), 0);  // a single profile without the sync bit needs no service call
    if (!c.valid) {
        // Choosing a set applies the same matching, so an unmatched request is refused as a bad
        // parameter.
        EXPECT_EQ(device->SetStreamProfileSet(&set), -2);
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Not-a-number, infinity and 1e10 have no 32-bit integer value, and converting them would be
// undefined in C++. They have to be turned down before the rate is cut to a whole number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleRequestMatching,
    ::testing::Values(MatchCase{"exact", 30.0f, 0, true}, MatchCase{"truncated_down", 30.9f, 0, true},
                      MatchCase{"just_below", 29.9f, 0, false},
                      MatchCase{"low_option_bits_ignored", 30.0f, 0x0100, true},
                      MatchCase{"high_option_bit_differs", 30.0f, 0x10000, false},
                      MatchCase{"not_a_number", kNaN, 0, false}, MatchCase{"negative", -30.0f, 0, false},
                      MatchCase{"infinite", std::numeric_limits<float>::infinity(), 0, false},
                      MatchCase{"beyond_32_bits", 1e10f, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleDevice, ValidityAsksTheServiceOnlyForMatchedSyncedOrMultiStreamSets) {
    auto device = MakeDevice();
    EXPECT_EQ(device->IsStreamProfileSetValid(nullptr), 0);
    Set empty{};
    EXPECT_EQ(device->IsStreamProfileSetValid(&empty), 0);
    // A profile the camera does not have.
    Set unknown = Request({P(1, RGB24, 320, 240, 30)});
    EXPECT_EQ(device->IsStreamProfileSetValid(&unknown), 0);
    // Only the slots of streams 1 to 16 count.
    Set high = Request({P(1, RGB24, 640, 480, 30)});
    // Stray values in slots 5 and 7 must not turn the request into a multi-stream one, nor make it
    // fail as an unknown profile.
    high.profiles[5].width = 99;
    high.profiles[7].format = 5;
    EXPECT_EQ(device->IsStreamProfileSetValid(&high), 1);
    // Mixed sync bits.
    Set mixed = Request({P(1, RGB24, 640, 480, 30), P(2, DEPTH, 640, 480, 30)});
    // Slot 0 is the colour stream. It now has the sync bit 0x2 while depth does not, and such a
    // request is refused without asking the service.
    mixed.profiles[0].options = 0x2;
    EXPECT_EQ(device->IsStreamProfileSetValid(&mixed), 0);
    EXPECT_EQ(ValidityCalls(), 0);

    Set synced = Request({P(1, RGB24, 640, 480, 30)}, {}, 0x2);
    // One stream, but with the sync bit set, is enough for the service to be asked. The bit plays
    // no part in matching, since the stored profile has options 0.
    EXPECT_EQ(device->IsStreamProfileSetValid(&synced), 1);
    EXPECT_EQ(ValidityCalls(), 1);
    EXPECT_TRUE(script_->validitySync);
    Set both = Request({P(1, RGB24, 640, 480, 30), P(2, DEPTH, 640, 480, 30)});
    script_->backendValid = false;
    // Both profiles match stored ones, so the 0 here is the service's refusal.
    EXPECT_EQ(device->IsStreamProfileSetValid(&both), 0);
    EXPECT_EQ(ValidityCalls(), 2);
    EXPECT_FALSE(script_->validitySync);
    // The service is asked with the request's profiles (client type the device's), not the stored ones.
    ASSERT_EQ(script_->validityProfiles.size(), 2u);
    EXPECT_EQ(script_->validityProfiles[0].clientType, 3);
    EXPECT_EQ(script_->validityProfiles[1].streamType, 2u);
}

TEST_F(ModuleDevice, ChoosingASetSendsTheStoredProfilesAndHoldsOneStreamClient) {
    auto device = MakeDevice();
    EXPECT_EQ(device->SetStreamProfileSet(nullptr), -101);
    // Differs from the stored profile in two ways that matching overlooks: 30.5 is cut to 30, and
    // bit 0x40 is ignored. That makes it possible to tell below which version went to the service
    // and which was kept.
    Set set = Request({P(1, RGB24, 1280, 720, 30, 0x10000)}, 30.5f, 0x10000 | 0x40);
    ASSERT_EQ(device->SetStreamProfileSet(&set), 0);
    {
        std::lock_guard lock(script_->mutex);
        EXPECT_EQ(script_->addClientCalls, 1);
        const kiv::camera::StreamRequest& r = script_->lastRequest;
        EXPECT_EQ(r.clientId, kiv::camera::ClientIdentity(session_));
        EXPECT_EQ(r.clientType, 3);
        EXPECT_EQ(r.priority, 1);
        EXPECT_FALSE(r.adaptive);
        EXPECT_FALSE(r.sync);
        ASSERT_EQ(r.profiles.size(), 1u);
        EXPECT_EQ(r.profiles[0], P(1, RGB24, 1280, 720, 30, 0x10000, 1));  // the stored entry, client type 1
    }
    Set current;
    ASSERT_EQ(device->QueryStreamProfileSet(KZTCapture::StreamType(0), -1, &current), 0);
    // Index -1 gives back the set as the caller wrote it, with 30.5 and 0x40, although the service
    // received the stored profile.
    EXPECT_EQ(std::memcmp(&current, &set, sizeof set), 0);
    // A device holds one stream client at a time. Further requests get -203 without reaching the
    // service, so its call count stays at 1.
    EXPECT_EQ(device->SetStreamProfileSet(&set), -203);
    EXPECT_EQ(script_->addClientCalls, 1);
    device.reset();
    // Destroying the device shuts down its stream client, exactly once.
    EXPECT_EQ(script_->shutdowns, 1);
}

TEST_F(ModuleDevice, ARefusedStreamRequestLeavesNoClientAndTheNextCallRetries) {
    auto device = MakeDevice();
    Set set = Request({P(2, DEPTH, 640, 480, 60)});
    script_->addClientFailure = 0x800706BA;  // the service went away during the request
    EXPECT_EQ(device->SetStreamProfileSet(&set), static_cast<kztStatus>(0x800706BAu));
    // A plain Win32 code this time, which reaches the caller in HRESULT form.
    script_->addClientFailure = 5;
    EXPECT_EQ(device->SetStreamProfileSet(&set), static_cast<kztStatus>(0x80070005u));
    // Nothing in the test clears the failure in between, so a scripted one lasts for a single
    // request. Success now shows that the two refusals left no half-made client behind, which
    // would have given -203.
    EXPECT_EQ(device->SetStreamProfileSet(&set), 0);
    // Both failures and the success reached the service; the refusal that follows comes from the
    // client now held.
    EXPECT_EQ(script_->addClientCalls, 3);
    EXPECT_EQ(device->SetStreamProfileSet(&set), -203);
}

// Device creation through the capture hands the record to the device.
TEST_F(ModuleDevice, TheCaptureMakesDevicesWithTheirRecords) {
    auto capture = MakeCapture();
    KZTCapture::Device* device = capture->CreateDevice(0);
    ASSERT_NE(device, nullptr);
    KZTCapture::DeviceInfo info{};
    device->QueryDeviceInfo(&info);
    EXPECT_EQ(std::u16string(info.name), camtest::ScriptedName(0));
    // Index 0 adds nothing to the base id.
    EXPECT_EQ(static_cast<uint32_t>(info.deviceUniqueId), kHX7C);
    EXPECT_GT(device->QueryStreamProfileSetCount(KZTCapture::StreamType(1)), 0);
    // CreateDevice hands over a reference that the caller has to release; here that happens before
    // the capture goes.
    device->Release();
}

}  // namespace
