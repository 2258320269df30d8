// Session metadata: buffers, reserved ids, attached and saved objects.
#include <cstring>
#include <thread>

#include "SessionFixture.h"
#include "kzt/KZTMetadata.h"

namespace {

using namespace sdktest;
using ProfileInfo = KZTSerializableService::ProfileInfo;

// Objects that save a text, one plain and one counted.
struct SavedState {
    // Kept outside the objects that save it, so a test can change or read the text, the refusal
    // and the query count while the store holds the object.
    std::string state;
    uint32_t iuid = KZTFourCC("SERZ");
    // Any nonzero value is answered by QueryProfile before it fills in anything, which plays an
    // object that cannot be saved.
    kztStatus refuse = 0;
    int queries = 0;
};
// Does no reference counting, so a holder cannot extend its life. The store therefore has to take
// its bytes during the attach instead of keeping the pointer.
class PlainSaved final : public KZTBaseImpl<KZTSerializableService> {
public:
    explicit PlainSaved(SavedState& s) : m_s(s) {}
    // Serves a two-call protocol: with null data it answers the size, then the caller passes a
    // buffer of at least that size to be filled. One save thus counts as two queries. Nothing here
    // checks the buffer's length.
    kztStatus QueryProfile(ProfileInfo* p, uint8_t* data) override {
        ++m_s.queries;
        if (m_s.refuse) return m_s.refuse;
        p->implDesc = {};
        p->implDesc.iuid = m_s.iuid;
        p->dataSize = static_cast<uint32_t>(m_s.state.size());
        if (data) std::memcpy(data, m_s.state.data(), m_s.state.size());
        return 0;
    }
    kztStatus SetProfile(ProfileInfo* p, uint8_t* data) override {
        // Takes exactly dataSize bytes, so the text may contain NULs and the previous state is
        // replaced whole.
        m_s.state.assign(reinterpret_cast<char*>(data), p->dataSize);
        return 0;
    }

private:
    SavedState& m_s;
};
// Adds counting around a PlainSaved that does the work. It is created with new and deletes itself
// on the last Release, so it must not live on the stack.
class CountedSaved final : public KZTAddRefImpl<KZTBaseImpl<KZTSerializableService>> {
public:
    explicit CountedSaved(SavedState& s) : m_plain(s) {}
    kztStatus QueryProfile(ProfileInfo* p, uint8_t* data) override { return m_plain.QueryProfile(p, data); }
    kztStatus SetProfile(ProfileInfo* p, uint8_t* data) override { return m_plain.SetProfile(p, data); }
    // Reads the count by raising it for a moment: with two holds AddRef answers 3, and 3 - 1 is
    // the count before the call.
    int32_t count() {
        const int32_t n = AddRef();
        Release();
        return n - 1;
    }

private:
    PlainSaved m_plain;
};

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A serializable implementation listed from this test's memory whose creation waits for another
// thread reading the session's store, as a module's creation function run by another thread's
// creation would: the session holds its implementation lock across creation functions.
SavedState g_readerState;
// The creation function has a fixed signature with no room for test data, so it finds the store,
// and leaves the size it read, in globals.
KZTMetadata* g_store = nullptr;
int32_t g_readSize = -1;
kztStatus CreateAfterAReadOfTheStore(KZTSession*, KZTSchedulerService*, KZTAccelerator*,
                                     const KZTSessionService::DLLExportTable*, uint32_t, KZTBase** instance) {
    // The join makes the creation wait for the read to finish. If the calling thread held the
    // store's lock, neither thread could go on and the test would hang.
    std::thread([] { g_readSize = g_store->QueryBufferSize(1); }).join();
    *instance = new CountedSaved(g_readerState);
    return 0;
}

using Metadata = SessionWorld;

TEST_F(Metadata, BuffersAndReservedIds) {
    Session s;
    // QueryInstance answers a void pointer, so the cast has to name exactly the interface whose
    // CUID was asked for. The internal interface further down is fetched separately for the same
    // reason.
    KZTMetadata& md = *static_cast<KZTMetadata*>(s.QueryInstance(KZTMetadata::CUID));
    EXPECT_EQ(md.QueryMetadata(0), 0u);
    EXPECT_EQ(md.QueryUID(), 0x81001u);
    // Reserving an id takes it out of the pool even before a buffer arrives, so a second call
    // moves on to the next one.
    EXPECT_EQ(md.QueryUID(), 0x81002u);
    const auto hello = bytesOf("hello");
    EXPECT_EQ(md.AttachBuffer(0x81001, hello.data(), 5), 0);  // a reserved id takes its buffer
    EXPECT_EQ(md.AttachBuffer(0x81001, hello.data(), 5), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(md.DetachMetadata(0x81001), 0);
    // The lowest free id is handed out: detaching 0x81001 makes it available again ahead of
    // 0x81003. Detaching an id that was not there also succeeds.
    EXPECT_EQ(md.QueryUID(), 0x81001u);
    EXPECT_EQ(md.DetachMetadata(0x12345), 0);

    EXPECT_EQ(md.AttachBuffer(7, hello.data(), 5), 0);
    EXPECT_EQ(md.AttachBuffer(7, bytesOf("other").data(), 5), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(md.AttachBuffer(8, nullptr, 5), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(md.AttachBuffer(8, hello.data(), 0), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(md.AttachBuffer(8, hello.data(), -1), KZT_STATUS_HANDLE_INVALID);
    // The first two come from ids that already had a buffer, 0x81001 and 7, and the rest from the
    // null pointer and the sizes 0 and -1. Existing content is not overwritten.
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR),
              (std::vector<std::string>{"failed on findBuffer(id) == NULL", "failed on findBuffer(id) == NULL",
                                        "failed on buffer", "failed on size", "failed on size"}));
    EXPECT_EQ(md.QueryBufferSize(7), 5);
    EXPECT_EQ(md.QueryBufferSize(8), 0);
    // The argument is a position, not an id, and the ids come in ascending order, so 7 leads
    // although it was attached last. Reserved ids without a buffer are listed too. Positions past
    // the end or below zero answer 0.
    EXPECT_EQ(md.QueryMetadata(0), 7u);
    EXPECT_EQ(md.QueryMetadata(1), 0x81001u);
    EXPECT_EQ(md.QueryMetadata(2), 0x81002u);
    EXPECT_EQ(md.QueryMetadata(3), 0u);
    EXPECT_EQ(md.QueryMetadata(-1), 0u);

    struct Case {
        int32_t size;
        kztStatus status;
    };
    // Five bytes are stored, so 5 and 6 are enough and 4 is not. The negative sizes show that the
    // comparison is signed; taken as unsigned, -1 would look like ample room.
    for (const Case c : {Case{5, 0}, Case{6, 0}, Case{4, KZT_STATUS_HANDLE_INVALID}, Case{-1, KZT_STATUS_HANDLE_INVALID},
                         Case{INT32_MIN, KZT_STATUS_HANDLE_INVALID}}) {
        SCOPED_TRACE(c.size);
        logger_.Clear();
        // The filler is longer than the stored text and differs from it, so even a partial copy
        // before a refusal would show.
        std::vector<uint8_t> out(8, 0xEE);
        EXPECT_EQ(md.QueryBuffer(7, out.data(), c.size), c.status);
        if (c.status == 0) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
        } else {
            EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE)) << "nothing copied";
            EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), (std::vector<std::string>{"failed on size >= md->size"}));
        }
    }
    uint8_t one = 0;
    EXPECT_EQ(md.QueryBuffer(9, &one, 1), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(md.QueryBuffer(7, nullptr, 5), KZT_STATUS_HANDLE_INVALID);

    auto& internal = *static_cast<KZTMetadataInternal*>(s.QueryInstance(KZTMetadataInternal::CUID));
    const uint8_t* data = nullptr;
    int32_t size = 0;
    EXPECT_EQ(internal.QueryInternalBuffer(7, &data, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "hello");
    // This id is reserved and appears in the enumeration, but it has no buffer to point at.
    EXPECT_EQ(internal.QueryInternalBuffer(0x81002, &data, &size), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(internal.QueryInternalBuffer(7, nullptr, &size), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(internal.QueryInternalBuffer(7, &data, nullptr), KZT_STATUS_HANDLE_INVALID);
    internal.DetachAll();
    EXPECT_EQ(md.QueryMetadata(0), 0u);
}

TEST_F(Metadata, AttachedObjectsAreSavedOnFirstReadOnly) {
    Session s;
    SavedState state{"state"};
    // Starts with the test's own hold. Attaching adds the store's, which gives the 2 below, and
    // asks the object for nothing yet.
    auto* counted = new CountedSaved(state);
    EXPECT_EQ(s.AttachSerializable(3, counted), 0);
    EXPECT_EQ(counted->count(), 2);
    EXPECT_EQ(state.queries, 0);
    // A saved object is a 640-byte header followed by its data, here 640 + 5 = 645. This first
    // read makes the snapshot, with one query for the size and one for the bytes.
    EXPECT_EQ(s.QueryBufferSize(3), 640 + 5);
    EXPECT_EQ(state.queries, 2);
    EXPECT_EQ(s.QueryBufferSize(3), 645);
    EXPECT_EQ(state.queries, 2) << "a snapshot, not asked again";
    std::vector<uint8_t> saved(645);
    ASSERT_EQ(s.QueryBuffer(3, saved.data(), 645), 0);
    EXPECT_EQ(std::string(saved.begin() + 640, saved.end()), "state");
    ProfileInfo header;
    // Copied out rather than cast, since a byte vector does not hold a ProfileInfo object to refer
    // to.
    std::memcpy(&header, saved.data(), sizeof header);
    EXPECT_EQ(header.dataSize, 5u);
    EXPECT_EQ(header.implDesc.iuid, KZTFourCC("SERZ"));

    // CreateSerializable answers the attached object with a new hold.
    void* again = nullptr;
    EXPECT_EQ(s.CreateSerializable(3, KZTSerializableService::CUID, &again), 0);
    EXPECT_EQ(again, static_cast<KZTSerializableService*>(counted));
    EXPECT_EQ(counted->count(), 3);
    counted->Release();

    // A plain object is saved at once, and its state pushed into the object already attached.
    SavedState plainState{"plain"};
    PlainSaved plain(plainState);
    // Id 3 already has the counted object, so its text turns from "state" into "plain". Both have
    // five letters, which keeps the size at 645.
    EXPECT_EQ(s.AttachSerializable(3, &plain), 0);
    EXPECT_EQ(state.state, "plain");
    EXPECT_EQ(s.QueryBufferSize(3), 645);
    plainState.refuse = KZT_STATUS_DEVICE_FAILED;
    EXPECT_EQ(s.AttachSerializable(4, &plain), KZT_STATUS_DEVICE_FAILED);
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR).back(),
              "Error KZT_STATUS_DEVICE_FAILED (device failed due to malfunctioning) calling "
              "SerializeObject(id, instance->QueryInstance<KZTSerializableService>())");
    EXPECT_EQ(s.AttachSerializable(4, nullptr), KZT_STATUS_HANDLE_INVALID);

    counted->Release();  // the test's own hold; the store keeps one
    // Drops the store's hold, the last one, so the counted object may not be touched after this.
    EXPECT_EQ(s.DetachMetadata(3), 0);
    EXPECT_EQ(s.QueryBufferSize(3), 0);
}

// CreateSerializable calls the session's query and creation without the store's lock: held, the
// reader above would wait for it while the creation waits for the reader.
TEST_F(Metadata, CreateSerializableLeavesTheStoreFreeWhileTheSessionCreates) {
    Session& s = start();
    // The iuid has to equal the one in the entry below: it is written into the saved header, and
    // CreateSerializable finds the implementation to create by it.
    g_readerState = SavedState{"free", KZTFourCC("LOKR"), 0, 0};
    g_store = static_cast<KZTMetadata*>(s.QueryInstance(KZTMetadata::CUID));
    ASSERT_NE(g_store, nullptr);
    // Zero-filling leaves next null, so this is a chain of one. The session's records point at
    // this local, which is why it is unloaded before the test returns.
    KZTSessionService::DLLExportTable entry{};
    entry.createInstance = &CreateAfterAReadOfTheStore;
    entry.suid = KZTSessionService::DLLExportTable::SUID;
    entry.desc.group = 8;
    entry.desc.subgroup = 1;
    entry.desc.iuid = KZTFourCC("LOKR");
    entry.desc.version = {1, 0};
    entry.desc.cuids[0] = KZTSerializableService::CUID;
    ASSERT_EQ(s.LoadImplFromTable(&entry), 0);
    PlainSaved original(g_readerState);
    ASSERT_EQ(s.AttachSerializable(1, &original), 0);
    std::vector<uint8_t> saved(static_cast<size_t>(s.QueryBufferSize(1)));
    ASSERT_EQ(saved.size(), 644u);
    ASSERT_EQ(s.QueryBuffer(1, saved.data(), 644), 0);
    // Id 2 receives the raw bytes, 640 + 4 for "free", with no object attached, so
    // CreateSerializable has to create one. The other thread reads id 1 meanwhile, hence the 644
    // it reports.
    ASSERT_EQ(s.AttachBuffer(2, saved.data(), 644), 0);

    void* restored = nullptr;
    ASSERT_EQ(s.CreateSerializable(2, KZTSerializableService::CUID, &restored), 0);
    EXPECT_EQ(g_readSize, 644) << "the other thread read the store during the creation";
    ProfileInfo check{};
    uint8_t out[4] = {};
    ASSERT_EQ(static_cast<KZTSerializableService*>(restored)->QueryProfile(&check, out), 0);
    EXPECT_EQ(std::string(out, out + 4), "free");
    static_cast<KZTBase*>(restored)->Release();
    EXPECT_EQ(s.DetachMetadata(1), 0);
    EXPECT_EQ(s.DetachMetadata(2), 0);
    EXPECT_EQ(s.UnloadImplFromTable(&entry), 0);
}

TEST_F(Metadata, ASavedStateRoundTripsThroughAFixtureModule) {
    const std::string module = install("core", "m/libkzt_fixture_core.so");
    Session& s = start();
    ASSERT_EQ(s.LoadImplFromFile(wide(module).c_str()), 0);
    void* made = nullptr;
    ASSERT_EQ(s.CreateImpl(nullptr, KZTFourCC("SERZ"), KZTSerializableService::CUID, &made), 0);
    auto* original = static_cast<KZTSerializableService*>(made);
    ProfileInfo header{};
    uint8_t text[] = {'r', 'o', 'u', 'n', 'd'};
    // SetProfile learns the length of the text from the header, so this has to be filled in before
    // the call.
    header.dataSize = 5;
    ASSERT_EQ(original->SetProfile(&header, text), 0);
    ASSERT_EQ(s.AttachSerializable(1, original), 0);
    // Gives up the test's hold. What the store keeps under id 1 is enough to produce the 645 bytes
    // afterwards.
    original->Release();
    std::vector<uint8_t> saved(static_cast<size_t>(s.QueryBufferSize(1)));
    ASSERT_EQ(saved.size(), 645u);
    ASSERT_EQ(s.QueryBuffer(1, saved.data(), 645), 0);

    ASSERT_EQ(s.AttachBuffer(2, saved.data(), 645), 0);
    void* restored = nullptr;
    ASSERT_EQ(s.CreateSerializable(2, KZTSerializableService::CUID, &restored), 0);
    ASSERT_NE(restored, original);
    ProfileInfo check{};
    uint8_t out[5] = {};
    ASSERT_EQ(static_cast<KZTSerializableService*>(restored)->QueryProfile(&check, out), 0);
    EXPECT_EQ(std::string(out, out + 5), "round");
    // Kept under the id: the next call answers the same object.
    void* same = nullptr;
    ASSERT_EQ(s.CreateSerializable(2, KZTSerializableService::CUID, &same), 0);
    EXPECT_EQ(same, restored);
    // Each successful CreateSerializable call gave a hold of its own, even for the same object, so
    // two releases are due.
    static_cast<KZTBase*>(same)->Release();
    static_cast<KZTBase*>(restored)->Release();

    // An interface the restored object does not offer.
    ASSERT_EQ(s.AttachBuffer(3, saved.data(), 645), 0);
    // Starts as a non-null value to show that a failed call clears the caller's pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(s.CreateSerializable(3, 0x0BADFACE, &none), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(none, nullptr);

    // Headers that no listed implementation accepts, and buffers too short for their header.
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> change;
        kztStatus status;
        std::string error;
    };
    // Byte 12 lies in the description that selects an implementation, and byte 640 is the first
    // data byte, which the fixture rejects; both end when no further candidate is found. 639 is
    // one short of the header and 644 one short of header plus data. The last case sets dataSize
    // to 0xFFFFFFFF: added to 640 in 32 bits it would wrap to 639 and seem to fit in 645.
    const std::vector<Case> cases = {
        {"no such implementation", [](std::vector<uint8_t>& b) { b[12] = 'Q'; }, KZT_STATUS_ITEM_UNAVAILABLE,
         "Error KZT_STATUS_ITEM_UNAVAILABLE (Item not found/not available) calling "
         "session->QueryImpl(&profile->implDesc, i, &fullDesc)"},
        {"state refused by every candidate", [](std::vector<uint8_t>& b) { b[640] = '!'; }, KZT_STATUS_ITEM_UNAVAILABLE,
         "Error KZT_STATUS_ITEM_UNAVAILABLE (Item not found/not available) calling "
         "session->QueryImpl(&profile->implDesc, i, &fullDesc)"},
        {"shorter than its header", [](std::vector<uint8_t>& b) { b.resize(639); }, KZT_STATUS_ITEM_UNAVAILABLE,
         "failed on it->second.size >= sizeof(*profile)"},
        {"shorter than its data", [](std::vector<uint8_t>& b) { b.resize(644); }, KZT_STATUS_ITEM_UNAVAILABLE,
         "failed on it->second.size >= sizeof(*profile) + profile->dataSize"},
        {"a data size that would wrap", [](std::vector<uint8_t>& b) { std::memset(b.data() + 608, 0xFF, 4); },
         KZT_STATUS_ITEM_UNAVAILABLE, "failed on it->second.size >= sizeof(*profile) + profile->dataSize"},
    };
    uint32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> bytes = saved;
        c.change(bytes);
        // Each case uses a fresh id, 11 to 15, because an id that already has a buffer refuses
        // another.
        ASSERT_EQ(s.AttachBuffer(++id, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
        logger_.Clear();
        void* instance = nullptr;
        EXPECT_EQ(s.CreateSerializable(id, KZTSerializableService::CUID, &instance), c.status);
        EXPECT_EQ(instance, nullptr);
        // Looks at the last line, the one that ended the search, since candidates tried earlier
        // may have logged their own.
        EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR).back(), c.error);
    }
    void* instance = nullptr;
    EXPECT_EQ(s.CreateSerializable(999, KZTSerializableService::CUID, &instance), KZT_STATUS_ITEM_UNAVAILABLE);
    // A missing place for the result gets the same status as an unknown id, even though id 1
    // exists.
    EXPECT_EQ(s.CreateSerializable(1, KZTSerializableService::CUID, nullptr), KZT_STATUS_ITEM_UNAVAILABLE);
}

}  // namespace
