// The object model through libkztsession.so: status and interface names, faces, release and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTDefs.h"

namespace {

// Checks the library's two lookup tables and then the composition templates that turn several
// interfaces into one object. The small classes in the middle are built on those templates and
// report their destruction to a Lifetime that outlives them, so a test can still ask about an
// object after its last Release. The later tests look up faces by id, call through them, and
// release through different faces to show that one object and one count stand behind them all. The
// last test repeats this with many threads.
TEST(KZTStatusName, EveryCodeHasItsTextAndOthersAreUnknown) {
    struct Case {
        kztStatus status;
        const char* text;
    };
    // The last five rows probe the gaps: -4 follows -3, 100 and 105 enclose the warnings, -600
    // precedes -601, and INT32_MIN has no positive counterpart in 32 bits, which matters to a
    // lookup that negates its code.
    const Case cases[] = {
        {0, "KZT_STATUS_NO_ERROR"},
        {101, "KZT_STATUS_TIME_GAP (Warning - time gap in time stamps)"},
        {102, "KZT_STATUS_PARAM_INPLACE (Warning - the same parameters already defined)"},
        {103, "KZT_STATUS_DATA_NOT_CHANGED (Warning - Data not changed)"},
        {104, "KZT_STATUS_PROCESS_FAILED (Warning - Module failure during processing)"},
        {-1, "KZT_STATUS_FEATURE_UNSUPPORTED (Unsupported feature)"},
        {-2, "KZT_STATUS_PARAM_UNSUPPORTED (Unsupported parameter)"},
        {-3, "KZT_STATUS_ITEM_UNAVAILABLE (Item not found/not available)"},
        {-101, "KZT_STATUS_HANDLE_INVALID (Invalid session, algorithm instance, or pointer)"},
        {-102, "KZT_STATUS_ALLOC_FAILED (Memory allocation failure)"},
        {-201, "KZT_STATUS_DEVICE_FAILED (device failed due to malfunctioning)"},
        {-202, "KZT_STATUS_DEVICE_LOST (device failed due to unplug or unavailability)"},
        {-203, "KZT_STATUS_DEVICE_BUSY (device busy)"},
        {-301, "KZT_STATUS_EXEC_ABORTED (Execution aborted due to errors in upstream components)"},
        {-302, "KZT_STATUS_EXEC_INPROGRESS (Asynchronous operation is in execution)"},
        {-303, "KZT_STATUS_EXEC_TIMEOUT (Operation time out)"},
        {-401, "KZT_STATUS_FILE_WRITE_FAILED (Failure in open file in WRITE mode)"},
        {-402, "KZT_STATUS_FILE_READ_FAILED (Failure in open file in READ mode)"},
        {-403, "KZT_STATUS_FILE_CLOSE_FAILED (Failure in close a file handle)"},
        {-501, "KZT_STATUS_DATA_UNAVAILABLE (Data not available for MW model or processing)"},
        {-502, "KZT_STATUS_DATA_NOT_INITIALIZED (Data failed to initialize)"},
        {-503, "KZT_STATUS_INIT_FAILED (Module failure during initialization)"},
        {-601, "KZT_STATUS_STREAM_CONFIG_CHANGED"},
        {-701, "KZT_STATUS_POWER_UID_ALREADY_REGISTER"},
        {-702, "KZT_STATUS_POWER_UID_NOT_REGISTERED"},
        {-703, "KZT_STATUS_POWER_ILLEGAL_STATE"},
        {-704, "KZT_STATUS_POWER_PROVIDER_NOT_EXISTS"},
        {-801,
         "KZT_STATUS_CAPTURE_CONFIG_ALREADY_SET (parameter cannot be changed since configuration for capturing has "
         "been already set)"},
        {-4, "Unknown kztStatus code"},
        {100, "Unknown kztStatus code"},
        {105, "Unknown kztStatus code"},
        {-600, "Unknown kztStatus code"},
        {INT32_MIN, "Unknown kztStatus code"},
    };
    // Compares the characters, not the pointers, and prints the code because all rows share this
    // line.
    for (const Case& c : cases) EXPECT_STREQ(KZTStatusName(c.status), c.text) << c.status;
}

TEST(KZTInterfaceName, NamesItsEightIdsAndNoOther) {
    struct Case {
        uint32_t cuid;
        const char* name;
    };
    // Id 0 belongs to the common base. An id without an entry gives the text CUID_Unknown rather
    // than null, so callers can print the result directly.
    const Case cases[] = {
        {0, "KZTBase"},
        {0x20534553, "KZTSession"},
        {0x24740F76, "KZTImage"},
        {0x32484353, "KZTSchedulerService"},
        {0x32534553, "KZTSessionService"},
        {0x395A39C8, "KZTAudio"},
        {0x50534853, "KZTSyncPoint"},
        {0x83F72A50, "KZTCapture"},
        {0x492D6A23, "CUID_Unknown"},  // the allocator is not in the table
        {0x53534142, "CUID_Unknown"},
        {0x53455320, "CUID_Unknown"},  // 'SES ' stored the other way round
    };
    for (const Case& c : cases) EXPECT_STREQ(KZTInterfaceName(c.cuid), c.name) << std::hex << c.cuid;
    // The first character lands in the lowest byte: 'S' 0x53, 'E' 0x45, 'S' 0x53 and the space
    // 0x20 on top give 0x20534553. Reading the text in the other direction gives 0x53455320, which
    // the table above must not know.
    EXPECT_EQ(KZTFourCC("SES "), 0x20534553u);
    EXPECT_EQ(KZTFourCC("BASS"), 0x53534142u);
    EXPECT_EQ(kztCuid::KZTSyncPoint, 0x50534853u);
}

// Test interfaces, each with one operation of its own after the two KZTBase slots.
class IFirst : public KZTBase {
public:
    // One interface may answer to two ids. The face table test expects both to lead to the same
    // pointer, and the next value, 0x11110002, to lead nowhere.
    static constexpr uint32_t CUID = 0x11110000;
    static constexpr uint32_t CUID_EX = 0x11110001;
    virtual int First() = 0;
};
// Each Id makes a separate type, so one class can inherit several of these without repeating a
// direct base.
template <uint32_t Id>
class IOther : public KZTBase {
public:
    static constexpr uint32_t CUID = Id;
    // Returns the id of the face it was called through, so a lookup that hands out the wrong face
    // is noticed when the call is made.
    virtual uint32_t Which() { return Id; }
};

// Lives outside the object under test, because the count must be readable after the object is
// gone. It is atomic since the last Release may come from any thread.
struct Lifetime {
    std::atomic<int> destroyed{0};
};

// Every base brings its own KZTBase part, so the object has five different KZTBase addresses. A
// conversion to KZTBase* must first name the interface it goes through, or it is ambiguous.
class Five final : public KZTBaseImpl5<IFirst, IOther<2>, IOther<3>, IOther<4>, IOther<5>> {
public:
    explicit Five(Lifetime& life) : m_life(life) {}
    ~Five() override { ++m_life.destroyed; }
    int First() override { return 1; }

private:
    Lifetime& m_life;
};

// The wrapper adds the reference count and the KZTAddRef face to a composition of two interfaces,
// so this class need not write AddRef itself.
class Counted final : public KZTAddRefImpl<KZTBaseImpl2<IFirst, IOther<2>>> {
public:
    explicit Counted(Lifetime& life) : m_life(life) {}
    ~Counted() override { ++m_life.destroyed; }
    int First() override { return 1; }

private:
    Lifetime& m_life;
};

// A composition that counts its own references through a KZTAddRef face of its own.
class SelfCounting final : public KZTBaseImpl2<IFirst, KZTAddRef> {
public:
    int First() override { return 1; }
    // Starts from 1 for the creator, so the first call returns 2. The plain int is enough because
    // one thread uses it.
    int32_t AddRef() override { return ++m_count; }

private:
    int32_t m_count = 1;
};

TEST(KZTBaseImpl, EveryFaceAnswersTheSameTable) {
    Lifetime life;
    auto* object = new Five(life);
    // The order matters: faces[n] is the expected answer for the n-th interface in the table
    // below.
    KZTBase* faces[] = {static_cast<IFirst*>(object), static_cast<IOther<2>*>(object), static_cast<IOther<3>*>(object),
                        static_cast<IOther<4>*>(object), static_cast<IOther<5>*>(object)};
    struct Case {
        uint32_t cuid;
        void* face;
    };
    const Case cases[] = {
        {0, faces[0]},          {IFirst::CUID, faces[0]}, {IFirst::CUID_EX, faces[0]}, {2, faces[1]}, {3, faces[2]},
        {4, faces[3]},          {5, faces[4]},            {kztCuid::KZTAddRef, nullptr}, {6, nullptr},
        {0x11110002, nullptr},
    };
    // Five faces times ten ids give 50 lookups. Asking each face shows that the answer does not
    // depend on where the caller entered the object.
    for (KZTBase* face : faces)
        for (const Case& c : cases) EXPECT_EQ(face->QueryInstance(c.cuid), c.face) << std::hex << c.cuid;
    // The void* from QueryInstance must be cast to exactly the interface asked for; the call then
    // goes through that face's own table.
    EXPECT_EQ(static_cast<IOther<4>*>(faces[3]->QueryInstance(4))->Which(), 4u);
    EXPECT_EQ(life.destroyed, 0);
    // A plain composition is gone after one Release, through any face.
    faces[3]->Release();
    EXPECT_EQ(life.destroyed, 1);
}

TEST(KZTAddRefImpl, CountStartsAtOneAndTheLastReleaseDestroys) {
    Lifetime life;
    auto* object = new Counted(life);
    auto* addRef = static_cast<KZTAddRef*>(object->QueryInstance(kztCuid::KZTAddRef));
    ASSERT_NE(addRef, nullptr);
    EXPECT_EQ(object->QueryInstance(0), static_cast<IFirst*>(object));
    EXPECT_EQ(object->QueryInstance(2), static_cast<IOther<2>*>(object));
    // The answer 2 also shows that the three lookups above added no reference. From here the count
    // runs 2, 1, 2, 1, 0, and the object is destroyed at the last step.
    EXPECT_EQ(addRef->AddRef(), 2);
    static_cast<IOther<2>*>(object)->Release();  // any face acts on the one count
    EXPECT_EQ(life.destroyed, 0);
    EXPECT_EQ(addRef->AddRef(), 2);
    object->Release();
    EXPECT_EQ(life.destroyed, 0);
    object->Release();
    EXPECT_EQ(life.destroyed, 1);

    // Lives on the stack, so it must not be released: a Release on a plain composition deletes the
    // object.
    SelfCounting self;
    EXPECT_EQ(self.QueryInstance(kztCuid::KZTAddRef), static_cast<KZTAddRef*>(&self));
    EXPECT_EQ(static_cast<KZTAddRef*>(self.QueryInstance(kztCuid::KZTAddRef))->AddRef(), 2);
}

TEST(KZTAddRefImpl, HoldersOnManyThreadsDestroyExactlyOnce) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        Lifetime life;
        auto* object = new Counted(life);
        auto* addRef = static_cast<KZTAddRef*>(object->QueryInstance(kztCuid::KZTAddRef));
        // Creation gave one reference and this loop adds seven, so each of the eight holders has
        // one to give up.
        for (int i = 1; i < kThreads; ++i) addRef->AddRef();
        std::vector<std::thread> holders;
        for (int i = 0; i < kThreads; ++i) {
            holders.emplace_back([&, i] {
                // Raising before releasing keeps the count above zero here, as the holder still
                // has its own reference. Without that the object could vanish in the middle of the
                // loop.
                for (int k = 0; k < 200; ++k) {
                    addRef->AddRef();
                    object->Release();
                }
                // Odd threads give up their reference through the second face and even ones
                // through the first, so both paths race for the final release.
                if (i % 2)
                    static_cast<IOther<2>*>(object)->Release();
                else
                    static_cast<IFirst*>(object)->Release();
            });
        }
        // All threads must be done before the check, and before the locals they captured by
        // reference go out of scope.
        for (auto& t : holders) t.join();
        EXPECT_EQ(life.destroyed, 1);
    }
}

}  // namespace
