// Implementation queries and creation.
#include <cstring>
#include <tuple>

#include "SessionFixture.h"
#include "kzt/KZTImage.h"
#include "kzt/KZTMetadata.h"

namespace {

using namespace sdktest;

// Gives each Chain entry a non-null createInstance, since a query passes over entries without one
// and logs "!itr->table->createInstance". The query tests read descriptions and create nothing, so
// this clears the out pointer and refuses.
kztStatus dummyCreate(KZTSession*, KZTSchedulerService*, KZTAccelerator*, const DLLExportTable*, uint32_t,
                      KZTBase** instance) {
    *instance = nullptr;
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

// The description fields in which the query tests' entries differ; Chain gives the remaining ones
// the same value for all rows. A name has to be shorter than friendlyName, because the copy takes
// its length from the name alone.
struct Row {
    uint32_t iuid;
    uint32_t group;
    int32_t merit;
    int16_t major;
    int16_t minor;
    const char16_t* name;
};

// Builds a linked list of export tables inside one vector. The next pointers lead into that
// vector, so a copied Chain would still point at the entries of its source, and the Chain has to
// outlive its registration with a session.
struct Chain {
    std::vector<DLLExportTable> entries;
    // The vector gets its full size before any address is taken; growing it in the loop would move
    // the entries and leave next pointing at freed memory.
    explicit Chain(const std::vector<Row>& rows) : entries(rows.size()) {
        for (size_t i = 0; i < rows.size(); ++i) {
            DLLExportTable& e = entries[i];
            e.suid = DLLExportTable::SUID;
            e.createInstance = &dummyCreate;
            e.desc.iuid = rows[i].iuid;
            e.desc.group = rows[i].group;
            // Shares no bit with subgroup 1, which a later case relies on to fail the subgroup
            // test.
            e.desc.subgroup = 2;
            e.desc.merit = rows[i].merit;
            e.desc.version = {rows[i].major, rows[i].minor};
            e.desc.vendor = 0x2F5E;
            e.desc.cuids[0] = kztCuid::KZTCapture;
            // Sits in slot 2, while the "second interface" case asks for 0x77 in slot 1 of its
            // template. That case matches only if a requested interface is looked for in all the
            // entry's slots, not just the same one.
            e.desc.cuids[2] = 0x77;
            std::u16string_view name(rows[i].name);
            std::copy(name.begin(), name.end(), e.desc.friendlyName);
            // The null in the last entry ends the walk: three rows link 0 to 1, 1 to 2, and 2 to
            // nothing.
            e.next = i + 1 < rows.size() ? &entries[i + 1] : nullptr;
        }
    }
    const DLLExportTable* first() const { return entries.data(); }
};

// The iuids of every match of `templat`, in order.
std::vector<uint32_t> matches(Session& s, const ImplDesc* templat) {
    std::vector<uint32_t> found;
    ImplDesc desc{};
    // The index counts matches, not registered entries, so raising it by one steps through the
    // results. Whatever status other than success comes first ends the list, so a query that fails
    // outright looks like one without matches.
    for (int32_t i = 0; s.QueryImpl(templat, i, &desc) == KZT_STATUS_NO_ERROR; ++i) found.push_back(desc.iuid);
    return found;
}

using Queries = SessionWorld;

TEST_F(Queries, TemplatesMatchByTheirFieldsInMeritOrder) {
    Session s;
    // The rows stand in the merit order 900, 301, 302, 302, 100, so results handed out in chain
    // order would fail. Iuids 3 and 4 tie at 302 and must keep their order in the chain.
    Chain chain({{1, 0x80000000u, 900, 1, 0, u"Core thing"},
                 {2, 4, 301, 2, 1, u"Quorin Tavrix camera"},
                 {3, 4, 302, 3, 0, u"Other camera"},
                 {4, 0x10, 302, 2, 0, u"Projection"},
                 {5, 4, 100, 1, 9, u"Old camera"}});
    ASSERT_EQ(s.LoadImplFromTable(chain.first()), KZT_STATUS_NO_ERROR);
    struct Case {
        const char* label;
        std::function<void(ImplDesc&)> set;
        std::vector<uint32_t> expected;
    };
    // The group mask 0x14 is 0x10 | 4: it takes iuid 4 through 0x10 and iuids 2, 3 and 5 through
    // 4. With 0x80000010 the core entry stays out although it shares the top bit; only the exact
    // core value lets it in. A version needs the same major and at least the asked minor, so 2.0
    // accepts 2.0 and 2.1 but not 3.0.
    const std::vector<Case> cases = {
        {"any but the core group; 302 before 301, first registered first", [](ImplDesc&) {}, {3, 4, 2, 5}},
        {"exactly the core group matches all", [](ImplDesc& t) { t.group = 0x80000000u; }, {1, 3, 4, 2, 5}},
        {"group mask", [](ImplDesc& t) { t.group = 0x14; }, {3, 4, 2, 5}},
        {"core bit cleared from a mask", [](ImplDesc& t) { t.group = 0x80000010u; }, {4}},
        {"version 2.0", [](ImplDesc& t) { t.version = {2, 0}; }, {4, 2}},
        {"version 2.1", [](ImplDesc& t) { t.version = {2, 1}; }, {2}},
        {"version 1.9 and 3.0", [](ImplDesc& t) { t.version = {1, 9}; }, {5}},
        {"merit at least 302", [](ImplDesc& t) { t.merit = 302; }, {3, 4}},
        {"friendly name part", [](ImplDesc& t) { std::memcpy(t.friendlyName, u"camera", 12); }, {3, 2, 5}},
        {"second interface", [](ImplDesc& t) { t.cuids[1] = 0x77; }, {3, 4, 2, 5}},
        {"interface nobody offers", [](ImplDesc& t) { t.cuids[3] = 0x78; }, {}},
        {"vendor", [](ImplDesc& t) { t.vendor = 0x2F5F; }, {}},
        {"iuid", [](ImplDesc& t) { t.iuid = 5; }, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A zero field is no criterion, so a fresh zeroed template leaves the field set by the
        // case as the only one tested. The zeros also end the friendly name: 12 bytes are the six
        // 16-bit units of "camera" without a terminator.
        ImplDesc templat{};
        c.set(templat);
        EXPECT_EQ(matches(s, &templat), c.expected);
    }
    // No template at all gives the same list as an empty one, the core group left out here too.
    EXPECT_EQ(matches(s, nullptr), (std::vector<uint32_t>{3, 4, 2, 5}));
    ImplDesc desc{};
    // The list is 3, 4, 2, 5, so index 1 is iuid 4, which the fourth row made; hence entries[3] in
    // the byte comparison below.
    EXPECT_EQ(s.QueryImpl(nullptr, 1, &desc), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(desc.iuid, 4u);
    EXPECT_EQ(std::memcmp(&desc, &chain.entries[3].desc, sizeof desc), 0);
    // A negative index gets the same status that ends a walk past the last match. A null desc is a
    // different error, and that one is logged.
    EXPECT_EQ(s.QueryImpl(nullptr, -1, &desc), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(s.QueryImpl(nullptr, 0, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on desc"));
    // The entry and spare slot of the service face.
    const DLLExportTable* entry = nullptr;
    void** slot = nullptr;
    // On this call a null template does not leave out the core group: index 0 is entries[0] with
    // iuid 1, where QueryImpl starts at iuid 3. The entry handed back is the caller's own table,
    // not a copy.
    EXPECT_EQ(s.QueryImplEntry(nullptr, 0, &entry, &slot), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(entry, &chain.entries[0]);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);
    // The chain is declared after the session and so destroyed before it. Unloading here keeps the
    // session from ending with pointers to freed entries.
    EXPECT_EQ(s.UnloadImplFromTable(chain.first()), KZT_STATUS_NO_ERROR);
}

TEST_F(Queries, EachFailedTestIsLoggedInOrder) {
    Session s;
    Chain chain({{7, 4, 10, 1, 0, u"Camera"}});
    s.LoadImplFromTable(chain.first());
    // cuid is the separate argument of QueryImplCUID, tested in addition to the template's own
    // cuids. text is the source text of the failed condition as it is logged, so rewording such a
    // condition in the implementation changes what has to stand here.
    struct Case {
        std::function<void(ImplDesc&)> set;
        uint32_t cuid;
        std::string text;
    };
    // Each case misses the single entry by one criterion: groups 8 and 4 share no bit, merit 10 is
    // below 11, version 1.0 is below 1.1. The name search minds case, so "camera" is not found in
    // "Camera". The last template passes every test, and only the separate cuid 5 fails.
    const std::vector<Case> cases = {
        {[](ImplDesc& t) { t.group = 8; }, 0,
         "!(itr->table->desc.group & templat->group) && templat->group != IMPL_GROUP_ANY"},
        {[](ImplDesc& t) { t.subgroup = 1; }, 0,
         "!(itr->table->desc.subgroup & templat->subgroup) && templat->subgroup != IMPL_SUBGROUP_ANY"},
        {[](ImplDesc& t) { t.algorithm = 1; }, 0, "itr->table->desc.algorithm != templat->algorithm && templat->algorithm"},
        {[](ImplDesc& t) { t.iuid = 1; }, 0, "itr->table->desc.iuid != templat->iuid && templat->iuid"},
        {[](ImplDesc& t) { t.vendor = 1; }, 0, "itr->table->desc.vendor != templat->vendor && templat->vendor"},
        {[](ImplDesc& t) { t.cuids[0] = 1; }, 0,
         "templat->cuids[0] && INTERFACE_NOT_SUPPORTED(itr->table->desc, templat->cuids[0])"},
        {[](ImplDesc& t) { t.cuids[3] = 1; }, 0,
         "templat->cuids[3] && INTERFACE_NOT_SUPPORTED(itr->table->desc, templat->cuids[3])"},
        {[](ImplDesc& t) { t.merit = 11; }, 0, "itr->table->desc.merit<templat->merit && templat->merit"},
        {[](ImplDesc& t) { t.version = {1, 1}; }, 0,
         "itr->table->desc.version.major != templat->version.major || "
         "itr->table->desc.version.minor<templat->version.minor"},
        {[](ImplDesc& t) { std::memcpy(t.friendlyName, u"camera", 12); }, 0,
         "!wcsstr(itr->table->desc.friendlyName,templat->friendlyName)"},
        {[](ImplDesc&) {}, 5, "cuid && INTERFACE_NOT_SUPPORTED(itr->table->desc, cuid)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ImplDesc templat{};
        // The entry's own group, so that the group test, first in the sequence, passes and the
        // case's criterion is reached. It has to be set before c.set, because the first case
        // replaces it.
        templat.group = 4;
        c.set(templat);
        // The comparison below takes the whole verbose list, so messages from loading and from the
        // previous case must go first.
        logger_.Clear();
        EXPECT_EQ(s.QueryImplCUID(&templat, 0, nullptr, c.cuid, nullptr), KZT_STATUS_ITEM_UNAVAILABLE);
        // Room enough: 26 characters of text, two hex numbers of up to 8 digits, a space and the
        // terminator make 44.
        char first[64];
        std::snprintf(first, sizeof first, "QueryImpl, requested CUID %x %x", templat.cuids[0], c.cuid);
        EXPECT_EQ(logger_.Messages(tqsdk::LOG_VERBOSE),
                  (std::vector<std::string>{first, "QueryImpl, iterating module Camera", c.text}));
    }
    s.UnloadImplFromTable(chain.first());
}

TEST_F(Queries, CoordinateSystemKeepsItsTwoParts) {
    Session s;
    EXPECT_EQ(s.QueryCoordinateSystem(), 0x101u);
    struct Step {
        uint32_t cs;
        kztStatus status;
        uint32_t after;
    };
    // The hundreds digit and the lowest digit are judged separately, and zero means keep the
    // present one. From 0x201, 0x100 changes the first part to 1 and keeps the lower 1, giving
    // 0x101. 0x300 and 0x2 each hold a refused part and change nothing. In 0x10200 the bit above
    // both parts is ignored, which leaves 0x201.
    const std::vector<Step> steps = {{0x201, 0, 0x201}, {0x100, 0, 0x101}, {0x300, -2, 0x101}, {0x2, -2, 0x101},
                                     {0, 0, 0x101},     {0x10200, 0, 0x201}, {0x301, -2, 0x201}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.cs);
        EXPECT_EQ(s.SetCoordinateSystem(step.cs), step.status);
        EXPECT_EQ(s.QueryCoordinateSystem(), step.after);
    }
    // The first two errors belong to the steps 0x300 and 0x2, in that order. The positions count
    // from the start of the log, so creating the session must not log an error.
    const auto errors = logger_.Messages(tqsdk::LOG_ERROR);
    EXPECT_EQ(errors[0], "failed on (cs & COORDINATE_SYSTEM_REAR) == COORDINATE_SYSTEM_REAR_DEFAULT || (cs & "
                         "COORDINATE_SYSTEM_REAR) == COORDINATE_SYSTEM_REAR_OPENCV");
    EXPECT_EQ(errors[1], "failed on (cs & COORDINATE_SYSTEM_FRONT) == COORDINATE_SYSTEM_FRONT_DEFAULT");
}

TEST_F(Queries, VersionIsEightUnlessATestSetsAnother) {
    Session s;
    EXPECT_EQ(s.QueryVersion().major, 8);
    EXPECT_EQ(s.QueryVersion().minor, 0);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_DEBUG), "version.major = 8"));
    // Each call replaces the version set before it, so one session can pass through several.
    for (int16_t major : {2, 6, 7}) {
        s.SetVersionForTesting({major, 1});
        EXPECT_EQ(s.QueryVersion().major, major);
    }
}

// Installs the fixture module and starts a session but does not load the module. Tests of the
// built-in implementations leave out load() and so run without it.
class Creation : public SessionWorld {
protected:
    void SetUp() override {
        SessionWorld::SetUp();
        module_ = install("core", "m/libkzt_fixture_core.so");
        start();
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
    // failed but goes on.
    void load() { ASSERT_EQ(session_->LoadImplFromFile(wide(module_).c_str()), KZT_STATUS_NO_ERROR); }
    std::string module_;
};

TEST_F(Creation, DefaultsAreMadeOnFirstNeedAndSharedWithAHoldEach) {
    load();
    Session& s = *session_;
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(s.CreateImpl(nullptr, 0, kztCuid::KZTSchedulerService, &first), KZT_STATUS_NO_ERROR);
    ASSERT_EQ(s.CreateImpl(nullptr, 0, kztCuid::KZTSchedulerService, &second), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(first, second);
    // Looking up the default gives no hold of its own; the count below would be one higher if it
    // did.
    EXPECT_EQ(s.QueryInstance(kztCuid::KZTSchedulerService), first);
    auto* counted = static_cast<KZTAddRef*>(static_cast<KZTBase*>(first)->QueryInstance(KZTAddRef::CUID));
    EXPECT_EQ(counted->AddRef(), 4);  // the session's, two creations', this one
    // Gives back the two creations and the AddRef. The session's own hold remains, so first can
    // still be used below.
    for (int i = 0; i < 3; ++i) static_cast<KZTBase*>(first)->Release();

    ImplDesc desc{};
    ASSERT_EQ(s.QueryModuleDesc(first, &desc), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(desc.iuid, KZTFourCC("FSCH"));
    // The lookup goes by the address of the object; the address of desc belongs to no instance the
    // session knows.
    EXPECT_EQ(s.QueryModuleDesc(&desc, &desc), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(s.QueryModuleDesc(first, nullptr), KZT_STATUS_HANDLE_INVALID);

    // Images come from the default allocator, one hold for the caller.
    KZTImage* image = s.CreateImage(nullptr, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->QueryInstance(KZTImage::CUID), nullptr);
    image->Release();
    // Missing info is fatal for audio but not for images, where the default allocator still hands
    // one out.
    EXPECT_EQ(s.CreateAudio(nullptr, nullptr), nullptr);

    // The session itself, with a hold.
    void* self = nullptr;
    ASSERT_EQ(s.CreateImpl(nullptr, 0, KZTSession::CUID, &self), KZT_STATUS_NO_ERROR);
    // The pointer handed out is that of the KZTSession face, whose address may differ from that of
    // the Session object. It therefore has to be cast back to KZTSession before Release.
    EXPECT_EQ(self, static_cast<KZTSession*>(&s));
    static_cast<KZTSession*>(self)->Release();
    EXPECT_EQ(s.CreateImpl(nullptr, 0, KZTSession::CUID, nullptr), KZT_STATUS_HANDLE_INVALID);
}

TEST_F(Creation, StatusesAndTextsOfEachWayACreationEnds) {
    load();
    Session& s = *session_;
    struct Case {
        // A reference to exactly five characters lets only four-letter literals compile, the fifth
        // being the terminator.
        const char (&iuid)[5];
        uint32_t cuid;
        kztStatus status;
        std::string error;
    };
    // The status alone does not tell the endings apart: NONE and ABSN both give
    // KZT_STATUS_ITEM_UNAVAILABLE, and only the error text shows whether the object or the
    // implementation was lacking.
    const std::vector<Case> cases = {
        {"FAIL", 0, KZT_STATUS_DEVICE_BUSY, "Function Session::CreateImpl2 returned sts = KZT_STATUS_DEVICE_BUSY (device busy)"},
        {"NONE", 0, KZT_STATUS_ITEM_UNAVAILABLE, "failed on pObject"},
        {"LACK", 0x12345678, KZT_STATUS_FEATURE_UNSUPPORTED, "failed on *instance"},
        {"ZLXC", 0, KZT_STATUS_HANDLE_INVALID, "failed on capture"},
        {"ABSN", 0, KZT_STATUS_ITEM_UNAVAILABLE,
         "Error KZT_STATUS_ITEM_UNAVAILABLE (Item not found/not available) calling QueryImplCUID(&desc2, 0, &impl, cuid, 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iuid);
        logger_.Clear();
        // Starts non-null, so that a null found by the "failed on *instance" check has to come
        // from the call itself.
        void* instance = reinterpret_cast<void*>(1);
        EXPECT_EQ(s.CreateImpl(nullptr, KZTFourCC(c.iuid), c.cuid, &instance), c.status);
        // Comparing the whole list also demands that a failed creation logs one error and no more.
        EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), (std::vector<std::string>{c.error}));
    }
    // A capture of another implementation id is handed out unwrapped.
    void* capture = nullptr;
    ASSERT_EQ(s.CreateImpl(nullptr, KZTFourCC("ZLXD"), kztCuid::KZTCapture, &capture), KZT_STATUS_NO_ERROR);
    const auto debug = logger_.Messages(tqsdk::LOG_DEBUG);
    EXPECT_TRUE(contains(debug, "iuid = " + std::to_string(KZTFourCC("ZLXD"))));
    EXPECT_TRUE(contains(debug, "cuid = KZTCapture"));
    EXPECT_TRUE(contains(debug, "desc->cuids[0] = KZTCapture"));
    EXPECT_TRUE(contains(debug, "module_desc->version.minor = 3"));
    EXPECT_TRUE(contains(debug, "module_desc->friendlyName = Old capture with face"));
    char line[128];
    // Contains the address itself, so the logged instance must be the very pointer the caller
    // received.
    std::snprintf(line, sizeof line, "CreateImpl 'Old capture with face' instance = %p", capture);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_INFO), line));
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_VERBOSE),
                         "Function Session::CreateImpl2 returned sts = KZT_STATUS_NO_ERROR"));
    static_cast<KZTBase*>(capture)->Release();
    EXPECT_EQ(s.CreateImpl2(nullptr, 0, 0, nullptr), KZT_STATUS_HANDLE_INVALID);
}

TEST_F(Creation, TheBuiltInSchedulerAndAllocatorAreMadeOnceAndKept) {
    Session& s = *session_;
    KZTImage::ImageInfo info{16, 4, KZTImage::PIXEL_FORMAT_YUY2, 0};
    KZTImage* image = s.CreateImage(&info, nullptr);
    ASSERT_NE(image, nullptr);
    image->Release();
    void* scheduler = s.QueryInstance(kztCuid::KZTSchedulerService);
    EXPECT_NE(scheduler, nullptr);
    // Messages from the first use are dropped, so the empty error list at the end speaks for the
    // second image alone, made while the scheduler already exists.
    logger_.Clear();
    image = s.CreateImage(&info, nullptr);
    ASSERT_NE(image, nullptr);
    image->Release();
    EXPECT_EQ(s.QueryInstance(kztCuid::KZTSchedulerService), scheduler);
    EXPECT_TRUE(logger_.Messages(tqsdk::LOG_ERROR).empty());
}

TEST_F(Creation, TheBuiltInAudioConverterResamplesTheSessionsBuffers) {
    Session& s = *session_;
    void* made = nullptr;
    ASSERT_EQ(s.CreateImpl(nullptr, KZTFourCC("ACON"), kztCuid::KZTAudioConversion, &made), KZT_STATUS_NO_ERROR);
    auto* conversion = static_cast<KZTAudioConversion*>(made);
    KZTAudio::AudioInfo info{};
    // Counted in samples over both channels: 960 samples are 480 stereo frames, or 10 ms at 48000
    // Hz.
    info.bufferSize = 960;
    info.format = KZTAudio::AUDIO_FORMAT_PCM;
    info.sampleRate = 48000;
    info.nchannels = 2;
    KZTAudio* source = s.CreateAudio(&info, nullptr);
    ASSERT_NE(source, nullptr);
    KZTAudio::AudioData data{};
    ASSERT_EQ(source->AcquireAccess(KZTAudio::ACCESS_WRITE, KZTAudio::AUDIO_FORMAT_PCM, 0, &data), 0);
    std::memset(data.samples, 0, 960 * sizeof(int16_t));
    // Has to be filled in before ReleaseAccess, which receives this structure and ends the write
    // access.
    data.sampleCount = 960;
    source->ReleaseAccess(&data);
    KZTAudio::AudioInfo mono = info;
    mono.sampleRate = 16000;
    mono.nchannels = 1;
    KZTAudio* result = nullptr;
    EXPECT_EQ(conversion->ConvertAudio(source, mono, &result), KZT_STATUS_NO_ERROR);
    ASSERT_NE(result, nullptr);
    // The source holds 48000 * 2 = 96000 samples a second, so its 960 samples become 16000 * 960 /
    // 96000 = 160 mono samples; the buffer has 32 more, 192 in all.
    EXPECT_EQ(result->QueryInfo().bufferSize, 16000 * 960 / 96000 + 32);
    result->Release();
    source->Release();
    conversion->Release();
}

TEST_F(Creation, RegistryDescriptionsLoadTheirModuleOnFirstUse) {
    // The session made by SetUp goes first; its successor is created only after the modules and
    // registry entries are in place.
    session_.reset();
    const std::string module = install("core", "Quorin/TQKIV/libkzt_fixture_core.so");
    // One by iuid (its registry name differs), one by friendly name (its iuid differs).
    setDispatch(8, u"byiuid", {.iuid = KZTFourCC("SERZ"), .cuid = kztCuid::KZTSerializableService, .merit = 3,
                               .name = u"registry name", .path = wide(module), .group = 8, .subgroup = 1});
    setDispatch(8, u"byname", {.iuid = 0x4242, .cuid = kztCuid::KZTCapture, .merit = 2,
                               .name = u"Old capture with face", .path = wide(module)});
    const std::string notable = install("notable", "Quorin/TQKIV/libkzt_fixture_notable.so");
    // With merit 9 this entry comes before the other two, which is why the notable module heads
    // the expected events.
    setDispatch(8, u"notable", {.iuid = 0x99, .cuid = kztCuid::KZTCapture, .merit = 9, .name = u"no table",
                                .path = wide(notable)});
    session_.reset(new Session(Session::kDeveloperMode, {.libraryFolder = wide(dir_.string() + "/lib/")}));
    session_->Init();
    // Init alone loads no module; the first query does.
    EXPECT_EQ(events(), "");
    ImplDesc templat{};
    templat.group = 0xC;
    // The module without a table does not count; the others load once.
    EXPECT_EQ(matches(*session_, &templat), (std::vector<uint32_t>{KZTFourCC("SERZ"), 0x4242}));
    EXPECT_EQ(events(), "load:notable init:notable load:core init:core");
    const auto warnings = logger_.Messages(tqsdk::LOG_WARN);
    EXPECT_TRUE(contains(warnings, "!!! Different values in DLL description table and registry : merit = '40' vs '3'"));
    EXPECT_TRUE(contains(warnings, "!!! Different values in DLL description table and registry : friendlyName = "
                                   "'Saved state' vs 'registry name'"));
    EXPECT_TRUE(contains(warnings, "!!! Different values in DLL description table and registry : iuid = '" +
                                       std::to_string(KZTFourCC("ZLXD")) + "' vs '16962'"));
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_VERBOSE), "!itr->table->createInstance"));

    void* object = nullptr;
    // Creation accepts the registry's iuid as well, not just the one in the module's table.
    ASSERT_EQ(session_->CreateImpl2(nullptr, 0x4242, 0, &object), KZT_STATUS_NO_ERROR);
    static_cast<KZTBase*>(object)->Release();
    // Unloading the module leaves the descriptions listed, to be loaded again when used.
    EXPECT_EQ(session_->UnloadImplFromFile(u"libkzt_fixture_core.so"), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(matches(*session_, &templat).size(), 2u);
}

}  // namespace
