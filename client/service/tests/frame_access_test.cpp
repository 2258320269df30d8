// Frame access against a real pool in this process: the proxy's open, addressing and close, the
// reader's steps, the mappings it keeps across frames, and frames whose description from the
// service does not fit the pool.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "client/service/BufferProxy.h"
#include "client/service/FrameReader.h"
#include "pool_support.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace {

// Drives BufferProxy, PoolMappings and FrameReader directly, with no service process between them
// and the pool. The fixture takes all blocks of a real pool and marks each with its own letter, so
// a test can tell from the bytes which block was addressed. Each pool buffer is wrapped in a
// Buffer that counts calls and references and can lie about its context, while Metadata builds the
// description that goes with a frame. Tests pass both to the code under test, then compare its
// results, its error records and its call count with what the wrappers saw.
constexpr uint32_t kBlock = 1048576;
constexpr uint32_t kBlocks = 4;

// A pool's buffer as the service's proxy shows it, with what a test forges in its context.
class Buffer final : public IZt3dBuffer {
  public:
    explicit Buffer(CZtBufferMavo* real) : m_real(real) {}

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Counts only; no count deletes the object, which the fixture's vector owns. The first AddRef
    // makes held 1 and returns 2, the extra one standing for the test's own reference.
    ULONG AddRef() override { return ULONG(++held) + 1; }
    ULONG Release() override { return ULONG(--held) + 1; }
    HRESULT GetContext(int32_t* bufId, int32_t* ctxId, BSTR* name, uint32_t* size, uint32_t* count) override {
        // Counted before the forged failure is returned, so a failed call is also part of
        // CallsSeen.
        ++contextCalls;
        // A forged failure returns before the real buffer is asked and leaves the caller's outputs
        // untouched.
        if (FAILED(contextResult)) return contextResult;
        const HRESULT hr = m_real->GetContext(bufId, ctxId, name, size, count);
        // The name handed out belongs to the caller, so the real string is freed before the forged
        // one takes its place.
        if (forgedName) {
            SysFreeString(*name);
            *name = SysAllocString(forgedName->c_str());
        }
        if (forgedSize) *size = *forgedSize;
        if (forgedCount) *count = *forgedCount;
        return hr;
    }
    HRESULT Lock() override {
        ++locks;
        // The call goes on to the real buffer, so that its LockCount shows a lock the reader
        // failed to give back.
        return m_real->Lock();
    }
    HRESULT UnLock() override {
        ++unlocks;
        return m_real->UnLock();
    }

    CZtBufferMavo* const m_real;
    int contextCalls = 0, locks = 0, unlocks = 0;
    int held = 0;  // references taken beyond the test's own
    HRESULT contextResult = S_OK;
    std::optional<std::u16string> forgedName;
    std::optional<uint32_t> forgedSize, forgedCount;
};

// The metadata of one frame: one plane of `width` x `height` at 4 bytes a pixel.
struct Metadata {
    // The default plane is 256 bytes a row and 8 rows, 2048 bytes in all, which fits any block of
    // the fixture's pool.
    explicit Metadata(int32_t bufId, int32_t ctxId, uint32_t width = 64, uint32_t height = 8) {
        record.bufId = bufId;
        record.ctxId = ctxId;
        record.streamTypeScope = 1;
        VariantInit(&record.planes);
        VariantInit(&record.frameProperties);
        kiv::ImageInfo plane{};
        plane.width = width;
        plane.height = height;
        plane.pitch = width * 4;
        SetPlanes({plane});
    }
    ~Metadata() { VariantClear(&record.planes); }
    // Replaces the earlier planes and frees them first. An empty list gives an array of the right
    // type with no elements, which is not the same as an empty VARIANT.
    void SetPlanes(const std::vector<kiv::ImageInfo>& planes) {
        VariantClear(&record.planes);
        record.planes.vt = VT_ARRAY | VT_VARIANT;
        record.planes.parray = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(planes.size()));
        auto* items = static_cast<VARIANT*>(record.planes.parray->pvData);
        for (size_t i = 0; i < planes.size(); ++i) {
            items[i].vt = VT_ARRAY | VT_UI1;
            items[i].parray = SafeArrayCreateVector(VT_UI1, 0, sizeof planes[i]);
            std::memcpy(items[i].parray->pvData, &planes[i], sizeof planes[i]);
        }
    }
    _ZtSampleMetaData record{};
};

class FrameAccess : public ::testing::Test {
  protected:
    // The folder is set once, before any test of the suite creates a pool.
    static void SetUpTestSuite() { UsePrivateRuntimeFolder(); }
    void SetUp() override {
        ASSERT_EQ(set_.Initialize(kBlock, kBlocks, 1), S_OK);
        for (uint32_t i = 0; i < kBlocks; ++i) {
            // All four blocks are taken and stay locked until TearDown, which is why an untouched
            // buffer has a LockCount of 1 in the tests.
            CZtBufferMavo* taken = set_.GetFreeBuffer();
            ASSERT_NE(taken, nullptr);
            BYTE* image = nullptr;
            ASSERT_EQ(taken->PrepareBlock(&image), S_OK);
            // Block 0 starts with 'a' and block 3 with 'd'. The tests rely on the pool handing out
            // its buffers in block order.
            std::memset(image, int('a' + i), 64);
            // The vector may move its elements while it grows, so addresses of buffers are taken
            // only after SetUp.
            buffers_.emplace_back(taken);
        }
    }
    void TearDown() override {
        for (Buffer& b : buffers_) b.m_real->UnLock();
    }
    int32_t PoolId() {
        int32_t bufId, ctxId;
        BSTR name = nullptr;
        uint32_t size, count;
        // Asks the real buffer and not its wrapper, so that looking up the id does not raise
        // contextCalls.
        buffers_[0].m_real->GetContext(&bufId, &ctxId, &name, &size, &count);
        SysFreeString(name);
        return ctxId;
    }
    // The calls the buffers received, which the reader's own count must equal.
    uint64_t CallsSeen() const {
        uint64_t calls = 0;
        for (const Buffer& b : buffers_) calls += uint64_t(b.contextCalls + b.locks + b.unlocks);
        return calls;
    }
    // Counts the errors since the test began; a test with several cases compares the count before
    // and after each.
    int Errors() {
        int errors = 0;
        for (const auto& r : log_.Records()) errors += r.level == tqsdk::LOG_ERROR;
        return errors;
    }

    kivtest::RecordingLogger log_;
    CZtBufferPoolMavoEx set_{2};
    std::vector<Buffer> buffers_;
};

TEST_F(FrameAccess, ProxyAddressesTheBlockPastItsHeaderAndOpensOnce) {
    kiv::BufferProxy proxy;
    EXPECT_EQ(proxy.GetData(0, 0), nullptr) << "closed";
    // Opening through the last buffer maps the whole pool, so blocks 0 and 3 can both be addressed
    // below.
    ASSERT_EQ(proxy.Open(&buffers_[3]), S_OK);
    EXPECT_EQ(proxy.ContextId(), PoolId());
    ASSERT_EQ(proxy.Open(&buffers_[3]), S_OK);
    EXPECT_EQ(buffers_[3].contextCalls, 1) << "a second Open asks nothing";
    const unsigned char* first = proxy.GetData(0, 0);
    const unsigned char* fourth = proxy.GetData(3, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth - first, 3 * 1048576);
    EXPECT_EQ(fourth[0], 'd');
    EXPECT_EQ(first[0], 'a');
    // The offset counts from the end of the block's header: 16 bytes in and 16 back is the first
    // image byte of block 1.
    EXPECT_EQ(proxy.GetData(1, 16)[-16], 'b');
    proxy.Close();
    EXPECT_EQ(proxy.GetData(0, 0), nullptr);
    EXPECT_EQ(proxy.ContextId(), -1);
}

// Checks the limits of GetData on an open proxy. The header takes 2112 bytes, so the largest image
// is 1048576 - 2112 = 1046464 bytes, and one byte more is refused.
TEST_F(FrameAccess, ProxyRefusesWhatDoesNotFitThePool) {
    struct Case {
        const char* what;
        int32_t bufId, offset;
        uint64_t length;
    } cases[] = {
        {"negative block", -1, 0, 0},
        {"block past the count", 4, 0, 0},
        {"huge block", std::numeric_limits<int32_t>::max(), 0, 0},
        {"negative offset", 0, -1, 0},
        {"offset past the block", 0, int32_t(kBlock), 0},
        {"image past the block", 3, 0, kBlock - 2112 + 1},
        {"huge image", 0, 0, std::numeric_limits<uint64_t>::max()},
    };
    kiv::BufferProxy proxy;
    ASSERT_EQ(proxy.Open(&buffers_[0]), S_OK);
    // The largest 64-bit length catches a check that adds before it compares: with the 2112 bytes
    // of the header the sum would wrap to 2111 and seem to fit.
    for (const Case& c : cases) EXPECT_EQ(proxy.GetData(c.bufId, c.offset, c.length), nullptr) << c.what;
    EXPECT_NE(proxy.GetData(3, 0, kBlock - 2112), nullptr) << "the whole image area";
}

// A failed Open must leave the proxy as if it had never been opened. In the last case 0x10000 *
// 0x10001 is 4295032832 bytes, but in 32 bits it wraps to 65536, which would pass as part of the 4
// MiB pool.
TEST_F(FrameAccess, ProxyOpenFailures) {
    struct Case {
        const char* what;
        HRESULT context;
        std::optional<std::u16string> name;
        std::optional<uint32_t> size, count;
        HRESULT expected;
    } cases[] = {
        {"GetContext fails", HRESULT(0x800706BA), {}, {}, {}, HRESULT(0x800706BA)},
        {"no such section", S_OK, u"Global\\00000000-0000-0000-0000-000000000000", {}, {}, E_FAIL},
        {"empty name", S_OK, u"", {}, {}, E_FAIL},
        {"block smaller than its header", S_OK, {}, 64, {}, E_FAIL},
        {"no blocks", S_OK, {}, {}, 0, E_FAIL},
        {"product wraps in 32 bits", S_OK, {}, 0x10000, 0x10001, E_FAIL},
    };
    for (const Case& c : cases) {
        Buffer& b = buffers_[0];
        // All four fields are set in each round, so nothing forged for one case carries over to
        // the next.
        b.contextResult = c.context;
        b.forgedName = c.name;
        b.forgedSize = c.size;
        b.forgedCount = c.count;
        // A new proxy for each case, without kept mappings, has to ask the buffer for its context.
        kiv::BufferProxy proxy;
        EXPECT_EQ(proxy.Open(&b), c.expected) << c.what;
        EXPECT_EQ(proxy.GetData(0, 0), nullptr) << c.what;
        EXPECT_EQ(proxy.ContextId(), -1) << c.what;
    }
}

TEST_F(FrameAccess, ReaderHandsTheFrameOnInPlaceAndUnlocks) {
    std::vector<std::string> seen;
    kiv::FrameReader reader(
        [&](const kiv::FrameView& f) { seen.emplace_back(reinterpret_cast<const char*>(f.data), 4); },
        [](_Zt3dBufferFlag) {});
    // Block 2 comes back after block 0, so the reader has to address by block number and not by
    // the order of arrival.
    for (int i : {2, 0, 2}) {
        Metadata m(i, PoolId());
        reader.OnBufferAvailable(&buffers_[size_t(i)], &m.record);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"cccc", "aaaa", "cccc"}));
    for (Buffer& b : buffers_) EXPECT_EQ(b.locks, b.unlocks);
    // The one lock left was taken when SetUp got the buffer from the pool.
    EXPECT_EQ(buffers_[2].m_real->LockCount(), 1u) << "the service's own lock only";
    EXPECT_EQ(reader.KeptMappings(), 1u) << "one mapping for the pool across frames";
    reader.EndStream();
    EXPECT_EQ(reader.KeptMappings(), 0u);
    EXPECT_EQ(Errors(), 0);
}

TEST_F(FrameAccess, ReaderAsksEachBufferItsContextOncePerStream) {
    std::vector<char> seen;
    kiv::FrameReader reader([&](const kiv::FrameView& f) { seen.push_back(char(f.data[0])); },
                            [](_Zt3dBufferFlag) {});
    // Two buffers take turns, so a reader that remembered only the latest one would ask for the
    // context in every round.
    for (int round = 0; round < 3; ++round)
        for (int i : {1, 3}) {
            Metadata m(i, PoolId());
            reader.OnBufferAvailable(&buffers_[size_t(i)], &m.record);
        }
    EXPECT_EQ(seen, (std::vector<char>{'b', 'd', 'b', 'd', 'b', 'd'}));
    for (int i : {1, 3}) {
        EXPECT_EQ(buffers_[size_t(i)].contextCalls, 1) << i;
        EXPECT_EQ(buffers_[size_t(i)].locks, 3) << "still locked for every frame";
        EXPECT_EQ(buffers_[size_t(i)].held, 1) << "kept while the stream lasts";
    }
    reader.EndStream();
    for (const Buffer& b : buffers_) EXPECT_EQ(b.held, 0);
    // EndStream does not close the reader for good: the next frame starts afresh, with nothing
    // kept from before.
    Metadata m(1, PoolId());
    reader.OnBufferAvailable(&buffers_[1], &m.record);
    EXPECT_EQ(buffers_[1].contextCalls, 2) << "a new stream asks again";
    // Buffer 1 saw 2 context calls, 4 locks and 4 unlocks, buffer 3 saw 1, 3 and 3: 17 calls.
    // AddRef and Release are not part of this count.
    EXPECT_EQ(reader.BufferCalls(), CallsSeen());
    EXPECT_EQ(Errors(), 0);
}

TEST_F(FrameAccess, KeptBuffersAreBoundedByTheirPoolsBlockCount) {
    kiv::PoolMappings kept;
    // The proxy goes at the end of each call; what lasts from one call to the next is in the
    // shared PoolMappings.
    auto open = [&](Buffer& b) {
        kiv::BufferProxy proxy(kept);
        return proxy.Open(&b);
    };
    // A pool of two blocks as the service describes it: no more than two of its buffers are kept.
    for (Buffer& b : buffers_) b.forgedCount = 2;
    // The buffers are opened in order, so 0 and 1 take the two places and 2 and 3 are served
    // without being kept.
    for (Buffer& b : buffers_) ASSERT_EQ(open(b), S_OK);
    EXPECT_EQ(kept.Buffers(), 2u);
    EXPECT_EQ(buffers_[3].held, 0);
    ASSERT_EQ(open(buffers_[3]), S_OK);
    EXPECT_EQ(buffers_[3].contextCalls, 2) << "one not kept is asked every time";
    // A full set does not push out earlier buffers: buffer 0 is still known and not asked again.
    ASSERT_EQ(open(buffers_[0]), S_OK);
    EXPECT_EQ(buffers_[0].contextCalls, 1);
    kept.Clear();
    EXPECT_EQ(buffers_[0].held + buffers_[1].held, 0);
}

TEST_F(FrameAccess, KeptMappingIsReplacedWhenThePoolsNameChanges) {
    kiv::PoolMappings kept;
    const unsigned char* before = nullptr;
    {
        kiv::BufferProxy proxy(kept);
        ASSERT_EQ(proxy.Open(&buffers_[1]), S_OK);
        // Kept for comparison of addresses only; it is not read through, since the view may be
        // gone by the end of the test.
        before = proxy.GetData(0, 0);
    }
    {
        kiv::BufferProxy proxy(kept);
        // A different buffer of the same pool has to find the mapping that the first one opened.
        ASSERT_EQ(proxy.Open(&buffers_[2]), S_OK);
        EXPECT_EQ(proxy.GetData(0, 0), before) << "the same view";
    }
    EXPECT_EQ(kept.Size(), 1u);
    EXPECT_EQ(buffers_[1].held + buffers_[2].held, 2) << "both buffers kept with the pool";
    // Another pool under the same id: the stale name is dropped and the new one opened.
    CZtBufferPoolMavoEx other(1);
    ASSERT_EQ(other.Initialize(kBlock, 1, 1), S_OK);
    CZtBufferMavo* foreign = other.GetFreeBuffer();
    ASSERT_NE(foreign, nullptr);
    int32_t bufId, ctxId;
    BSTR name = nullptr;
    uint32_t size, count;
    ASSERT_EQ(foreign->GetContext(&bufId, &ctxId, &name, &size, &count), S_OK);
    // Only the name is forged; the id still comes from the fixture's pool. The kept entry is thus
    // found by its id but no longer matches by name.
    buffers_[0].forgedName = std::u16string(name);
    // The other pool has one block, so the real count of 4 would describe more than its section
    // holds.
    buffers_[0].forgedCount = 1;
    SysFreeString(name);
    {
        kiv::BufferProxy proxy(kept);
        ASSERT_EQ(proxy.Open(&buffers_[0]), S_OK);
        EXPECT_NE(proxy.GetData(0, 0), before);
    }
    EXPECT_EQ(kept.Size(), 1u);
    EXPECT_EQ(buffers_[1].held + buffers_[2].held, 0) << "the old pool's buffers go with its mapping";
    EXPECT_EQ(buffers_[0].held, 1);
    EXPECT_EQ(kept.Buffers(), 1u);
    kept.Clear();
    EXPECT_EQ(buffers_[0].held, 0);
    // Gives back the lock taken with GetFreeBuffer, as TearDown does for the fixture's own
    // buffers.
    foreign->UnLock();
}

// Each case starts from a frame that fits and spoils either its metadata or the buffer's context.
// In all of them the reader has to write one error, deliver nothing and leave no lock behind.
TEST_F(FrameAccess, ReaderDropsAFrameThatDoesNotFitWithOneErrorAndUnlocks) {
    struct Case {
        const char* what;
        std::function<void(Metadata&, Buffer&)> forge;
    } cases[] = {
        {"negative block", [](Metadata& m, Buffer&) { m.record.bufId = -5; }},
        {"huge block", [](Metadata& m, Buffer&) { m.record.bufId = std::numeric_limits<int32_t>::max(); }},
        {"negative offset",
         [](Metadata& m, Buffer&) { m.record.dataOffset = std::numeric_limits<int32_t>::min(); }},
        {"huge offset",
         [](Metadata& m, Buffer&) { m.record.dataOffset = std::numeric_limits<int32_t>::max(); }},
        {"another pool's id", [](Metadata& m, Buffer&) { m.record.ctxId += 1; }},
        {"plane larger than the block",
         [](Metadata& m, Buffer&) {
             // 4096 bytes by 257 rows is 1052672, one row more than the whole block of 1048576
             // even before its header is taken off.
             kiv::ImageInfo plane{};
             plane.width = 1024;
             plane.pitch = 4096;
             plane.height = 257;
             m.SetPlanes({plane});
         }},
        {"plane offset past the block",
         [](Metadata& m, Buffer&) {
             // In 32 bits the row size times the height wraps to 1, and adding the offset gives 0,
             // which would pass as an empty plane. In 64 bits the sum is 0xFFFFFFFF00000000.
             kiv::ImageInfo plane{};
             plane.offset = 0xFFFFFFFF;
             plane.pitch = 0xFFFFFFFF;
             plane.height = 0xFFFFFFFF;
             m.SetPlanes({plane});
         }},
        {"planes not an array",
         [](Metadata& m, Buffer&) {
             VariantClear(&m.record.planes);
             // A plain integer owns no memory, so the destructor's VariantClear has nothing to
             // free.
             m.record.planes.vt = VT_I4;
         }},
        {"no planes", [](Metadata& m, Buffer&) { m.SetPlanes({}); }},
        {"a plane of the wrong size",
         [](Metadata& m, Buffer&) {
             // The element is still a byte array, but its 8 bytes are too few for an ImageInfo.
             // The old array is destroyed first because the element owns it.
             auto* items = static_cast<VARIANT*>(m.record.planes.parray->pvData);
             SafeArrayDestroy(items[0].parray);
             items[0].parray = SafeArrayCreateVector(VT_UI1, 0, 8);
         }},
        {"pool gone",
         [](Metadata&, Buffer& b) { b.forgedName = u"Global\\00000000-0000-0000-0000-000000000001"; }},
        {"service died", [](Metadata&, Buffer& b) { b.contextResult = HRESULT(0x800706BE); }},
        {"count wraps",
         [](Metadata&, Buffer& b) {
             // 0x80000000 blocks of 0x10000 bytes are 2 to the power of 47, which is 0 in 32 bits.
             b.forgedCount = 0x80000000u;
             b.forgedSize = 0x10000;
         }},
    };
    int delivered = 0;
    kiv::FrameReader reader([&](const kiv::FrameView&) { ++delivered; }, [](_Zt3dBufferFlag) {});
    for (const Case& c : cases) {
        Buffer& b = buffers_[1];
        // Undoes the previous case, as all cases share buffer 1.
        b.contextResult = S_OK;
        b.forgedName.reset();
        b.forgedSize.reset();
        b.forgedCount.reset();
        // Drops the kept buffer and mapping. Otherwise the reader would not ask for the context
        // again, and the cases that forge it would go unnoticed.
        reader.EndStream();
        Metadata m(1, PoolId());
        c.forge(m, b);
        const int before = Errors();
        reader.OnBufferAvailable(&b, &m.record);
        EXPECT_EQ(Errors() - before, 1) << c.what;
        // Both counters run on through all cases, so a lock missed in an earlier case would show
        // here as well.
        EXPECT_EQ(b.locks, b.unlocks) << c.what;
        EXPECT_EQ(reader.BufferCalls(), CallsSeen()) << c.what;
    }
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(buffers_[1].m_real->LockCount(), 1u);
}

TEST_F(FrameAccess, ReaderWithoutBufferOrOutsideItsStreams) {
    int delivered = 0;
    std::vector<_Zt3dBufferFlag> messages;
    kiv::FrameReader reader([&](const kiv::FrameView&) { ++delivered; },
                            [&](_Zt3dBufferFlag f) { messages.push_back(f); });
    auto handler = reader.Handler();
    Metadata m(0, PoolId());
    // A missing buffer gives an error record and no delivery; the reader must not touch the
    // pointer.
    handler->onBuffer(nullptr, &m.record);
    EXPECT_EQ(Errors(), 1);
    // The frame's stream scope is 1, which shares no bit with 2, so it is passed over before the
    // buffer is locked. With 3 the same frame is delivered.
    reader.SetActiveStreams(2);
    handler->onBuffer(&buffers_[0], &m.record);
    EXPECT_EQ(buffers_[0].locks, 0) << "no stream of the frame is active";
    reader.SetActiveStreams(3);
    handler->onBuffer(&buffers_[0], &m.record);
    EXPECT_EQ(delivered, 1);
    handler->onMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST);
    EXPECT_EQ(messages, std::vector<_Zt3dBufferFlag>{ZT_3D_BUFFER_FLAG_DEVICE_LOST});
}

TEST_F(FrameAccess, ReaderWithoutKeptMappingsMapsEveryFrame) {
    // The last argument turns off keeping: each frame opens the pool and closes it again, at the
    // price of one context call a frame.
    kiv::FrameReader reader([](const kiv::FrameView&) {}, [](_Zt3dBufferFlag) {}, false);
    Metadata m(0, PoolId());
    reader.OnBufferAvailable(&buffers_[0], &m.record);
    reader.OnBufferAvailable(&buffers_[0], &m.record);
    EXPECT_EQ(reader.KeptMappings(), 0u);
    EXPECT_EQ(buffers_[0].locks, buffers_[0].unlocks);
    EXPECT_EQ(buffers_[0].contextCalls, 2) << "asked for every frame";
    // Two frames with a context call, a lock and an unlock each make 6 calls.
    EXPECT_EQ(reader.BufferCalls(), CallsSeen());
}

}  // namespace
