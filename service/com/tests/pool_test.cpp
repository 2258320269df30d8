// The pools, sets and frame buffers within the service process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "pool_support.h"
#include "platform/shm.h"
#include "platform/strings.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace {

// Drives pool sets and single pools through their public calls and checks block layout, naming,
// growth, reference counts, lookup and lifetime. The usual path is Initialize on a set,
// GetFreeBuffer to take a locked block, PrepareBlock to write its header and get the image
// address, then UnLock to give it back. Small helpers turn the out parameters of a buffer into
// plain values, and the fixture picks the private runtime folder before a section is made. Takes
// and unlocks must balance, because a block still locked keeps its memory and section after its
// pool is released.
constexpr ULONG kImageBytes = 64;
// One block is the header followed by the image: 2112 + 64 = 2176 bytes. Sizes passed to
// Initialize include the header, so a pool of four such blocks spans 8704 bytes.
constexpr ULONG kBlock = kImageBytes + kZtBlockHeaderSize;

// The odd starting values are markers: ids start at 0 and the sizes used here are far above 7, so
// a field that GetContext left unwritten shows up in a comparison.
struct Context {
    int32_t bufId = -7;
    int32_t ctxId = -7;
    std::u16string name;
    uint32_t size = 7;
    uint32_t count = 7;
};

// The name comes back as a BSTR that the caller must free, so it is copied into the string first.
// A failed call is recorded but does not stop the test, since gtest's ASSERT macros cannot be used
// in a function that returns a value.
Context ContextOf(CZtBufferMavo* buffer) {
    Context c;
    BSTR name = nullptr;
    EXPECT_EQ(buffer->GetContext(&c.bufId, &c.ctxId, &name, &c.size, &c.count), S_OK);
    c.name = name ? std::u16string(name) : u"";
    SysFreeString(name);
    return c;
}

// Looks for the section's backing file, which Linux keeps under /dev/shm. The path is joined
// without a separator, so the converted name has to start with a slash. A name that cannot be
// converted, such as one that is no section name, counts as absent.
bool SectionExists(const std::u16string& name) {
    std::string posix;
    if (!platform::SectionPosixName(name, &posix)) return false;
    struct stat st {};
    return ::stat(("/dev/shm" + posix).c_str(), &st) == 0;
}

// Gives the start of the block, header included; the image lies kZtBlockHeaderSize bytes further
// on. The other four values are fetched just to satisfy the call.
BYTE* BlockOf(CZtBufferMavo* buffer) {
    BYTE* data = nullptr;
    int32_t index, ctxId;
    uint32_t dataSize, blockSize;
    EXPECT_EQ(buffer->GetBufferInfo(&data, &index, &ctxId, &dataSize, &blockSize), S_OK);
    return data;
}

class PoolTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the folder is in place before a section is
    // created.
    static void SetUpTestSuite() { UsePrivateRuntimeFolder(); }
    // gtest builds a new fixture for each test, so records of an earlier test cannot satisfy a
    // later search.
    kivtest::RecordingLogger log_;

    // Level and text must match exactly, so a trailing newline in the logged message has to be
    // part of the expected text.
    bool Logged(int32_t level, const std::string& message) {
        for (const auto& r : log_.Records())
            if (r.level == level && r.message == message) return true;
        return false;
    }
};

TEST_F(PoolTest, SharedPoolHasAFreshLowerCaseUuidNameAndTheFormulaLayout) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 4, 1), S_OK);
    std::vector<CZtBufferMavo*> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(set.GetFreeBuffer());
    ASSERT_TRUE(std::all_of(taken.begin(), taken.end(), [](auto* b) { return b != nullptr; }));

    const Context first = ContextOf(taken[0]);
    // The prefix "Global\" has 7 characters and a UUID in text form has 36, giving 43.
    ASSERT_EQ(first.name.size(), 7u + 36u);
    EXPECT_EQ(first.name.substr(0, 7), u"Global\\");
    for (size_t i = 7; i < first.name.size(); ++i) {
        const char16_t c = first.name[i];
        // A UUID has dashes at offsets 8, 13, 18 and 23; after the 7-character prefix these become
        // 15, 20, 25 and 30.
        if (i == 15 || i == 20 || i == 25 || i == 30) EXPECT_EQ(c, u'-');
        else EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')) << platform::toUtf8(first.name);
    }
    EXPECT_TRUE(SectionExists(first.name));
    EXPECT_EQ(first.ctxId, 0);
    EXPECT_EQ(first.size, kBlock);
    EXPECT_EQ(first.count, 4u);

    BYTE* base = BlockOf(taken[0]);
    std::set<uint32_t> tokens;
    for (int i = 0; i < 4; ++i) {
        const Context c = ContextOf(taken[i]);
        EXPECT_EQ(c.bufId, i);
        EXPECT_EQ(c.name, first.name);
        BYTE* image = nullptr;
        // The formula gives, for block 2, 2 x 2176 + 2112 = 6464 bytes from the base, which is
        // where its image must start.
        ASSERT_EQ(taken[i]->PrepareBlock(&image), S_OK);
        // base + bufId x ctxSize + dataOffset (0) + 2112
        EXPECT_EQ(image, base + static_cast<size_t>(c.bufId) * c.size + kZtBlockHeaderSize);
        EXPECT_EQ(BlockOf(taken[i]) + kZtBlockHeaderSize, image);
        uint32_t words[2];
        std::memcpy(words, image - kZtBlockHeaderSize, sizeof(words));
        EXPECT_EQ(words[0], 0u);
        EXPECT_EQ(words[1], 1u);
        uint32_t token;
        // The token sits 16 bytes before the image, that is at offset 2096 of the 2112-byte
        // header.
        std::memcpy(&token, image - 16, sizeof(token));
        EXPECT_EQ(token, taken[i]->Token());
        // The old 64-bit owner word is not the buffer's address; each block has its own token.
        uint64_t word;
        std::memcpy(&word, image - 16, sizeof(word));
        EXPECT_NE(word, reinterpret_cast<uintptr_t>(taken[i]));
        // Converting to a base class may shift the pointer, so the address of the object and that
        // of its interface are both ruled out.
        EXPECT_NE(word, reinterpret_cast<uintptr_t>(static_cast<IZt3dBuffer*>(taken[i])));
        // The insertion reports false for a value already in the set, which makes two blocks with
        // the same token fail.
        EXPECT_TRUE(tokens.insert(token).second);
        int32_t index, ctxId;
        uint32_t dataSize, blockSize;
        BYTE* data;
        ASSERT_EQ(taken[i]->GetBufferInfo(&data, &index, &ctxId, &dataSize, &blockSize), S_OK);
        EXPECT_EQ(dataSize, kBlock);  // the take recorded the block size
        EXPECT_EQ(blockSize, kBlock);
    }
    for (auto* b : taken) EXPECT_EQ(b->UnLock(), S_OK);
}

TEST_F(PoolTest, EveryTakeRewritesTheHeaderWords) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 1, 1), S_OK);
    CZtBufferMavo* buffer = set.GetFreeBuffer();
    BYTE* image = nullptr;
    ASSERT_EQ(buffer->PrepareBlock(&image), S_OK);
    // Overwrites the whole header, so the 0, the 1 and the token read further down can only come
    // from the second PrepareBlock.
    std::memset(image - kZtBlockHeaderSize, 0xAB, kZtBlockHeaderSize);  // a client cannot, but a frame might
    ASSERT_EQ(buffer->UnLock(), S_OK);
    CZtBufferMavo* again = set.GetFreeBuffer();
    // The cap would allow a second pool, so getting the same buffer back also shows that a free
    // block is preferred to growth.
    ASSERT_EQ(again, buffer);
    ASSERT_EQ(again->PrepareBlock(&image), S_OK);
    uint32_t words[2], token;
    std::memcpy(words, image - kZtBlockHeaderSize, sizeof(words));
    std::memcpy(&token, image - 16, sizeof(token));
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(token, again->Token());
    EXPECT_EQ((image - kZtBlockHeaderSize)[8], 0xAB);  // bytes not listed are the taker's business
    again->UnLock();
}

TEST_F(PoolTest, ProcessMemoryPoolIsNamedMalloc) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 2, 0), S_OK);
    CZtBufferMavo* buffer = set.GetFreeBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ContextOf(buffer).name, u"malloc");
    BYTE* block = BlockOf(buffer);
    // The first take yields block 0, so this range covers both blocks of the pool. PrepareBlock
    // has not run yet, and the header is therefore still zero as well: taking a block does not
    // write it.
    EXPECT_TRUE(std::all_of(block, block + 2 * kBlock, [](BYTE b) { return b == 0; }));
    buffer->UnLock();
}

// Three pools of two blocks allow six takes without an unlock; the seventh has nowhere to go.
TEST_F(PoolTest, GrowsUnderBackPressureWithNextIdsAndFreshNamesUpToTheCap) {
    CZtBufferPoolMavoEx set(3);
    ASSERT_EQ(set.Initialize(kBlock, 2, 1), S_OK);
    std::vector<CZtBufferMavo*> held;
    std::set<std::u16string> names;
    for (int i = 0; i < 6; ++i) {
        CZtBufferMavo* buffer = set.GetFreeBuffer();  // a client that never unlocks
        ASSERT_NE(buffer, nullptr) << i;
        const Context c = ContextOf(buffer);
        // Blocks are handed out in order, pool by pool: take 5 is expected from pool 5 / 2 = 2 as
        // block 5 % 2 = 1.
        EXPECT_EQ(c.ctxId, i / 2);
        EXPECT_EQ(c.bufId, i % 2);
        EXPECT_EQ(c.count, 2u);
        names.insert(c.name);
        held.push_back(buffer);
    }
    EXPECT_EQ(names.size(), 3u);
    for (const auto& name : names) EXPECT_TRUE(SectionExists(name));
    EXPECT_EQ(set.PoolCount(), 3u);
    // At the cap: no more pools, and the taker hears "no free buffer".
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set.GetFreeBuffer(), nullptr);
    EXPECT_EQ(set.PoolCount(), 3u);
    // A block given back is taken again, from its own pool.
    ASSERT_EQ(held[3]->UnLock(), S_OK);
    // Entry 3 is block 1 of pool 1, the one free block among the six, so the set has to search its
    // older pools and not just the newest.
    EXPECT_EQ(set.GetFreeBuffer(), held[3]);
    // Entry 3 was unlocked and then taken again, so each of the six holds exactly one lock and one
    // UnLock apiece balances them.
    for (auto* b : held) b->UnLock();
}

TEST_F(PoolTest, CapComesFromTheSetting) {
    struct Case {
        const char* value;
        size_t cap;
    };
    // Values from 1 to 1024 are meant to be taken as they stand; the cases probe the upper edge.
    // Zero, 1025, trailing text and an empty value fall back to the default of 8, as does an unset
    // variable.
    for (const Case& c : {Case{nullptr, 8}, Case{"3", 3}, Case{"1024", 1024}, Case{"0", 8}, Case{"1025", 8},
                          Case{"4x", 8}, Case{"", 8}}) {
        if (c.value) ::setenv("HX_FRAME_POOLS_MAX", c.value, 1);
        else ::unsetenv("HX_FRAME_POOLS_MAX");
        // A set built without an argument takes its cap from the environment, so a new one is
        // constructed after each change of the variable.
        EXPECT_EQ(CZtBufferPoolMavoEx().MaxPools(), c.cap) << (c.value ? c.value : "unset");
    }
    ::unsetenv("HX_FRAME_POOLS_MAX");
}

TEST_F(PoolTest, ReinitialisingKeepsTheSameSizeAndNeverReusesIds) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 1, 1), S_OK);
    CZtBufferMavo* a = set.GetFreeBuffer();
    // The single block of pool 0 is still locked, which forces the growth and uses up id 1.
    CZtBufferMavo* b = set.GetFreeBuffer();  // grows to pool 1
    ASSERT_NE(b, nullptr);
    const std::u16string firstName = ContextOf(a).name;
    a->UnLock();
    b->UnLock();
    ASSERT_EQ(set.PoolCount(), 2u);

    // Same block size, other count and sharing: nothing changes.
    EXPECT_EQ(set.Initialize(kBlock, 5, 0), S_OK);
    EXPECT_TRUE(Logged(tqsdk::LOG_DEBUG, "Already initialized at the same size\n"));
    EXPECT_EQ(set.PoolCount(), 2u);
    CZtBufferMavo* c = set.GetFreeBuffer();
    // Had the new arguments been applied, the pool would live in process memory and be called
    // "malloc".
    EXPECT_EQ(ContextOf(c).name, firstName);
    c->UnLock();

    // Another size: every pool goes; the new pool takes the next id.
    EXPECT_EQ(set.Initialize(kBlock + 16, 1, 1), S_OK);
    EXPECT_EQ(set.PoolCount(), 1u);
    // Both blocks were unlocked beforehand, so nothing keeps the old section alive once its pool
    // goes.
    EXPECT_FALSE(SectionExists(firstName));
    CZtBufferMavo* d = set.GetFreeBuffer();
    // Ids 0 and 1 were used by the pools just dropped, so the counter goes on at 2; after the
    // release below it goes on at 3.
    EXPECT_EQ(ContextOf(d).ctxId, 2);
    EXPECT_EQ(ContextOf(d).size, kBlock + 16);
    d->UnLock();

    EXPECT_EQ(set.ReleasePools(), S_OK);
    EXPECT_EQ(set.GetFreeBuffer(), nullptr);
    EXPECT_EQ(set.Initialize(kBlock + 16, 1, 1), S_OK);  // released: initialised anew
    CZtBufferMavo* e = set.GetFreeBuffer();
    EXPECT_EQ(ContextOf(e).ctxId, 3);
    e->UnLock();
}

TEST_F(PoolTest, PoolEdgeCases) {
    // Initialize on an initialised pool keeps the old memory and name.
    CZtBufferPoolMavo pool;
    EXPECT_EQ(pool.PoolId(), -1);
    ASSERT_EQ(pool.Initialize(5, kBlock, 2, 1), S_OK);
    const std::u16string name = pool.Name();
    // The call succeeds although its arguments are ignored: id, size, count and sharing of the
    // first call stay in force.
    EXPECT_EQ(pool.Initialize(6, kBlock * 2, 3, 0), S_OK);
    EXPECT_EQ(pool.Name(), name);
    EXPECT_EQ(pool.PoolId(), 5);

    // Clone: shared exactly when the source is.
    CZtBufferPoolMavo* clone = nullptr;
    // The clone is a separate pool with its own section and the id given here; the caller owns it
    // and deletes it.
    ASSERT_EQ(pool.Clone(9, &clone), S_OK);
    EXPECT_EQ(clone->PoolId(), 9);
    EXPECT_NE(clone->Name(), name);
    EXPECT_EQ(clone->Name().substr(0, 7), u"Global\\");
    delete clone;
    CZtBufferPoolMavo heap;
    ASSERT_EQ(heap.Initialize(1, kBlock, 1, 0), S_OK);
    ASSERT_EQ(heap.Clone(2, &clone), S_OK);
    EXPECT_EQ(clone->Name(), u"malloc");
    delete clone;

    EXPECT_EQ(pool.Clone(1, nullptr), E_POINTER);
    EXPECT_TRUE(Logged(tqsdk::LOG_ERROR, "NULL pointer"));
    CZtBufferPoolMavo never;
    // A marker address that is never dereferenced: it shows that a failed Clone leaves the out
    // pointer alone.
    clone = reinterpret_cast<CZtBufferPoolMavo*>(0x1);
    EXPECT_EQ(never.Clone(1, &clone), E_FAIL);
    EXPECT_EQ(clone, reinterpret_cast<CZtBufferPoolMavo*>(0x1));

    // UnInitialize keeps the id and name; a new Initialize makes a new section.
    EXPECT_EQ(pool.UnInitialize(), S_OK);
    EXPECT_FALSE(pool.IsInitialized());
    EXPECT_EQ(pool.PoolId(), 5);
    EXPECT_EQ(pool.Name(), name);
    EXPECT_FALSE(SectionExists(name));
    ASSERT_EQ(pool.Initialize(7, kBlock, 1, 1), S_OK);
    EXPECT_NE(pool.Name(), name);
}

TEST_F(PoolTest, RefusesSizesPastThirtyTwoBits) {
    struct Case {
        ULONG blockSize;
        ULONG blockCount;
        HRESULT expected;
    };
    // The total size must fit in 32 bits. 0x10000 x 0x10000 would wrap to 0, and 0xFFFFFFFF x 2 to
    // 0xFFFFFFFE, which would look like a valid size. Zero blocks and zero-sized blocks are
    // refused too.
    const Case cases[] = {
        {0x10000, 0x10000, E_INVALIDARG},     // exactly 2^32
        {0xFFFFFFFFu, 2, E_INVALIDARG},
        {kBlock, 0, E_INVALIDARG},
        {0, 4, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CZtBufferPoolMavo pool;
        EXPECT_EQ(pool.Initialize(0, c.blockSize, c.blockCount, 1), c.expected) << c.blockSize << " x " << c.blockCount;
        EXPECT_FALSE(pool.IsInitialized());
        CZtBufferPoolMavoEx set(8);
        // The set is asked for process memory while the pool above is asked for a section, so the
        // refusal holds for both kinds.
        EXPECT_EQ(set.Initialize(c.blockSize, c.blockCount, 0), c.expected);
        EXPECT_EQ(set.GetFreeBuffer(), nullptr);
        EXPECT_EQ(set.PoolCount(), 0u);
    }
    // 0x80070057 is the value of E_INVALIDARG; the line break in the middle belongs to the logged
    // text.
    EXPECT_TRUE(Logged(tqsdk::LOG_ERROR, "Failed to initialize pool\n, hr = 0x80070057\n"));
}

TEST_F(PoolTest, GetContextWritesNothingOnFailure) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 1, 1), S_OK);
    CZtBufferMavo* buffer = set.GetFreeBuffer();
    // Each pass leaves out one of the five out pointers and expects the other four to keep their
    // markers, so the pointers must all be checked before the first write.
    for (int missing = 0; missing < 5; ++missing) {
        int32_t bufId = -7, ctxId = -7;
        BSTR name = reinterpret_cast<BSTR>(0x1);
        uint32_t size = 7, count = 7;
        EXPECT_EQ(buffer->GetContext(missing == 0 ? nullptr : &bufId, missing == 1 ? nullptr : &ctxId,
                                     missing == 2 ? nullptr : &name, missing == 3 ? nullptr : &size,
                                     missing == 4 ? nullptr : &count),
                  E_POINTER);
        EXPECT_EQ(bufId, -7);
        EXPECT_EQ(ctxId, -7);
        EXPECT_EQ(name, reinterpret_cast<BSTR>(0x1));
        EXPECT_EQ(size, 7u);
        EXPECT_EQ(count, 7u);
    }
    // No memory for the name: the name is null and nothing else is written.
    CZtBufferMavo::SetNameAllocatorForTesting([](const OLECHAR*, UINT) -> BSTR { return nullptr; });
    int32_t bufId = -7, ctxId = -7;
    BSTR name = reinterpret_cast<BSTR>(0x1);
    uint32_t size = 7, count = 7;
    EXPECT_EQ(buffer->GetContext(&bufId, &ctxId, &name, &size, &count), E_OUTOFMEMORY);
    // The replacement allocator is set on the class and not on one buffer, so it has to be removed
    // before any other name is requested.
    CZtBufferMavo::SetNameAllocatorForTesting(nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(bufId, -7);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(buffer->GetBufferInfo(nullptr, &bufId, &ctxId, &size, &count), E_POINTER);
    BYTE* image = nullptr;
    EXPECT_EQ(buffer->PrepareBlock(nullptr), E_POINTER);
    CZtBufferPoolMavoEx tiny(8);
    // A 16-byte block is smaller than the header, yet the pool accepts it and hands it out; the
    // shortage surfaces in PrepareBlock.
    ASSERT_EQ(tiny.Initialize(16, 1, 0), S_OK);
    CZtBufferMavo* small = tiny.GetFreeBuffer();
    EXPECT_EQ(small->PrepareBlock(&image), E_FAIL);  // no room for the header
    small->UnLock();
    buffer->UnLock();
}

// A buffer carries one reference for its pool and one for each lock, so AddRef's return value
// reveals both counts.
TEST_F(PoolTest, LockCountsAndAnUnmatchedUnLock) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 1, 0), S_OK);
    CZtBufferMavo* buffer = set.GetFreeBuffer();
    EXPECT_EQ(buffer->LockCount(), 1u);
    EXPECT_EQ(buffer->AddRef(), 3u);  // the pool's, the take's, this one
    buffer->Release();
    EXPECT_EQ(buffer->Lock(), S_OK);
    EXPECT_EQ(buffer->LockCount(), 2u);
    EXPECT_EQ(buffer->UnLock(), S_OK);
    EXPECT_EQ(buffer->UnLock(), S_OK);
    EXPECT_EQ(buffer->LockCount(), 0u);
    // Without a lock: refused, and the pool's own reference stays.
    EXPECT_EQ(buffer->UnLock(), E_UNEXPECTED);
    EXPECT_EQ(buffer->LockCount(), 0u);
    // The pool's reference plus this one make 2; had the refused UnLock released something, the
    // result would be 1.
    EXPECT_EQ(buffer->AddRef(), 2u);
    buffer->Release();
    EXPECT_EQ(set.GetFreeBuffer(), buffer);
    buffer->UnLock();
}

TEST_F(PoolTest, InterfacesShareOneIdentity) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 1, 0), S_OK);
    CZtBufferMavo* buffer = set.GetFreeBuffer();
    IUnknown* unknown = nullptr;
    IZt3dBuffer* frame = nullptr;
    IZt3dBufferInternal* internal = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ASSERT_EQ(buffer->QueryInterface(IID_IZt3dBuffer, reinterpret_cast<void**>(&frame)), S_OK);
    ASSERT_EQ(frame->QueryInterface(IID_IZt3dBufferInternal, reinterpret_cast<void**>(&internal)), S_OK);
    // Both interfaces derive from IUnknown, so the object has more than one such base. COM
    // requires a single IUnknown pointer per object, and here it is the one reached through the
    // frame interface.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(frame));
    EXPECT_EQ(static_cast<IZt3dBuffer*>(buffer), frame);
    EXPECT_EQ(static_cast<IZt3dBufferInternal*>(buffer), internal);
    IUnknown* back = nullptr;
    ASSERT_EQ(internal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    // Asking through the second interface must lead to the same IUnknown, or callers could not
    // tell whether two pointers mean one object.
    EXPECT_EQ(back, unknown);
    EXPECT_EQ(internal->DeliveryDone(), 0);
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(buffer->QueryInterface(IID_IZt3dBufferCb, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Each of the four successful queries added a reference, returned here before the take itself
    // ends; the refused query added none.
    back->Release();
    internal->Release();
    frame->Release();
    unknown->Release();
    buffer->UnLock();
}

TEST_F(PoolTest, BufferOutlivingItsPoolKeepsTheBytesAndAnswersEFail) {
    std::u16string name;
    CZtBufferMavo* held = nullptr;
    BYTE* image = nullptr;
    {
        CZtBufferPoolMavoEx set(8);
        ASSERT_EQ(set.Initialize(kBlock, 2, 1), S_OK);
        held = set.GetFreeBuffer();  // locked, as a taker or a client would hold it
        name = ContextOf(held).name;
        ASSERT_EQ(held->PrepareBlock(&image), S_OK);
        // The release succeeds while a block is locked; that lock is what keeps the block and its
        // section in place.
        EXPECT_EQ(set.ReleasePools(), S_OK);
        // A released pool's block is still found from its image while it is held.
        EXPECT_EQ(set.FindByImage(image), held);
    }  // the set is gone too
    int32_t bufId, ctxId;
    BSTR ctxName = reinterpret_cast<BSTR>(0x1);
    uint32_t size, count;
    // The buffer can no longer reach its pool, so the call fails and leaves the caller's name
    // pointer as it was.
    EXPECT_EQ(held->GetContext(&bufId, &ctxId, &ctxName, &size, &count), E_FAIL);
    EXPECT_EQ(ctxName, reinterpret_cast<BSTR>(0x1));
    // The bytes are still mapped for the one who still writes or reads them.
    std::memset(image, 0x5A, kImageBytes);
    EXPECT_TRUE(SectionExists(name));
    EXPECT_EQ(held->UnLock(), S_OK);  // the last reference: bytes and section go
    EXPECT_FALSE(SectionExists(name));
}

TEST_F(PoolTest, FindByImageLooksUpBlocksInServiceMemory) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 3, 1), S_OK);
    std::vector<CZtBufferMavo*> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(set.GetFreeBuffer());  // the fourth grows a second pool
    ASSERT_NE(taken[3], nullptr);
    BYTE* first = BlockOf(taken[0]);
    BYTE* last = BlockOf(taken[2]);
    BYTE* second = BlockOf(taken[3]);
    struct Case {
        const BYTE* address;
        CZtBufferMavo* expected;
    };
    // A block covers its start up to but excluding its start + 2176, header included, so the first
    // byte past one block belongs to the next. The address just past the first pool depends on
    // where the system mapped the second, which may follow directly; the expected result allows
    // for that.
    const Case cases[] = {
        {first + kZtBlockHeaderSize, taken[0]},
        {first, taken[0]},
        {first + kBlock - 1, taken[0]},
        {first + kBlock, taken[1]},
        {last + kZtBlockHeaderSize, taken[2]},
        {last + kBlock - 1, taken[2]},
        {second + kZtBlockHeaderSize, taken[3]},
        {first - 1, nullptr},
        {last + kBlock, second == last + kBlock ? taken[3] : nullptr},
        {nullptr, nullptr},
        {reinterpret_cast<const BYTE*>(&set), nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(set.FindByImage(c.address), c.expected);
    for (auto* b : taken) b->UnLock();
    set.ReleasePools();
    // The address serves as a lookup key only; its memory is no longer used.
    EXPECT_EQ(set.FindByImage(first + kZtBlockHeaderSize), nullptr);  // released and not held
}

TEST_F(PoolTest, TracesTheSignatures) {
    {
        CZtBufferPoolMavoEx set(8);
        ASSERT_EQ(set.Initialize(kBlock, 1, 0), S_OK);
        // The inner scope ends before the log is searched, because the destructor traces are
        // written only when the set goes.
        CZtBufferMavo* b = set.GetFreeBuffer();
        b->UnLock();
    }
    for (const char* text : {"CZtBufferPoolMavoEx::CZtBufferPoolMavoEx()", "CZtBufferPoolMavoEx::~CZtBufferPoolMavoEx()",
                             "long CZtBufferPoolMavoEx::Initialize(unsigned long, unsigned long, int)",
                             "CZtBufferPoolMavo::CZtBufferPoolMavo()", "CZtBufferPoolMavo::~CZtBufferPoolMavo()",
                             "long CZtBufferPoolMavo::Initialize(long, unsigned long, unsigned long, int)",
                             "long CZtBufferPoolMavo::UnInitialize()", "CZtBufferMavo::CZtBufferMavo(CZtBufferPoolMavo *, long)",
                             "CZtBufferMavo::~CZtBufferMavo()"})
        EXPECT_TRUE(Logged(tqsdk::LOG_VERBOSE, text)) << text;
}

TEST_F(PoolTest, TakersOnSeveralThreadsNeverShareABlock) {
    // Keeps the 4 x 2000 takes from filling the recorder with trace records.
    log_.SetLevel(tqsdk::LOG_ERROR);
    CZtBufferPoolMavoEx set(4);
    ASSERT_EQ(set.Initialize(kBlock, 2, 0), S_OK);
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                CZtBufferMavo* buffer = set.GetFreeBuffer();
                if (!buffer) continue;  // all eight blocks out at this moment
                BYTE* image = nullptr;
                buffer->PrepareBlock(&image);
                // Each thread marks its block with its own number and loop counter and reads both
                // back; another taker of the same block could overwrite them in between. The
                // counter is cut to a byte on both sides, so pass 300 writes and expects 44.
                image[0] = static_cast<BYTE>(t);
                image[1] = static_cast<BYTE>(i);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (image[0] != t || image[1] != static_cast<BYTE>(i)) ++clashes;
                // The lookup runs while other threads take, release and possibly grow pools, so it
                // also exercises the set's own locking.
                if (set.FindByImage(image) != buffer) ++clashes;
                buffer->UnLock();
            }
        });
    }
    // The threads use the set and the counter by reference, so they must end before the result is
    // read and the set is destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_LE(set.PoolCount(), 4u);
}

}  // namespace
