// One frame handed from the producing thread to 1, 2 and 5 clients until every client's callback has
// returned, beside memcpy of the frame's block (a 1920x1080 YUY2 image behind the 2112-byte block
// header) in the same run. Target: the hand-over to 5 clients costs less than 0.1 of one copy; the
// "vs_memcpy" counter of each hand-over row is its time over the copy's, measured in the same process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/optional.hpp>

#include "kiv/ClientManager.h"
#include "platform/oleauto.h"

namespace {

constexpr size_t kBlockBytes = 2112 + 1920 * 1080 * 2;

// A buffer whose last UnLock of a frame tells the producer that every client is done with it.
class CountingBuffer final : public IZt3dBuffer {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetContext(int32_t*, int32_t*, BSTR*, uint32_t*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT Lock() override { return S_OK; }
    HRESULT UnLock() override {
        if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.notify_one();
        return S_OK;
    }
    void AwaitAll() {
        for (int v = pending.load(std::memory_order_acquire); v != 0; v = pending.load(std::memory_order_acquire))
            pending.wait(v);
    }
    std::atomic<int> pending{0};
};

// The record a stream pin builds for a three-plane frame with one capability list of three entries.
VARIANT ByteArray(size_t n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
    return v;
}

VARIANT VariantArray(std::vector<VARIANT> items) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        SafeArrayPutElement(v.parray, &i, &items[i]);
        VariantClear(&items[i]);
    }
    return v;
}

_ZtSampleMetaData FrameRecord() {
    _ZtSampleMetaData m{};
    m.bufId = 1;
    m.dataOffset = 2112;
    m.streamTypeScope = 2 | 8 | 16;
    m.planes = VariantArray({ByteArray(40), ByteArray(40), ByteArray(40)});
    m.frameProperties = VariantArray({VariantArray({ByteArray(8), ByteArray(8), ByteArray(8)})});
    return m;
}

double SecondsPerCopy() {
    std::vector<unsigned char> from(kBlockBytes, 1), to(kBlockBytes, 0);
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), kBlockBytes);
        benchmark::ClobberMemory();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + 10, times.end());
    return times[10];
}

void BM_MemcpyBlock(benchmark::State& state) {
    std::vector<unsigned char> from(kBlockBytes, 1), to(kBlockBytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBlockBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}
BENCHMARK(BM_MemcpyBlock)->UseRealTime();

void BM_HandOver(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    auto idQueue = std::make_shared<kiv::ClientManager::ClientIdRemovalQueue>([](boost::optional<uint64_t>) {});
    std::shared_ptr<kiv::ClientManager::ClientRemovalQueue> removalQueue;
    auto manager = std::make_unique<kiv::ClientManager>(idQueue, nullptr);
    removalQueue = std::make_shared<kiv::ClientManager::ClientRemovalQueue>(
        [&](std::reference_wrapper<kiv::ActiveStream> s) { manager->RemoveClient(s.get()); });
    auto handler = std::make_shared<kiv::StreamClientHandler>(
        [](_Zt3dBufferFlag) {}, [](IZt3dBuffer* b, _ZtSampleMetaData* m) { benchmark::DoNotOptimize(b + m->bufId); });
    std::vector<kiv::ProfileInfo> profiles{{0x10000, 2, 1920, 1080, 30, 0, kiv::ClientType{1}}};
    std::vector<std::shared_ptr<kiv::ActiveStream>> streams;
    for (int i = 0; i < clients; ++i)
        streams.push_back(manager->AddClient(
            kiv::StreamStartParameters::FromRequest(1, 0, 1, handler, static_cast<uint64_t>(i + 1), profiles, 0),
            removalQueue));
    std::vector<unsigned char> block(kBlockBytes, 1);  // the frame stays where it is
    CountingBuffer buffer;
    _ZtSampleMetaData record = FrameRecord();
    const double copy = SecondsPerCopy();

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        buffer.pending.store(clients, std::memory_order_release);
        manager->SendBuffer(KZTCapture::STREAM_TYPE_DEPTH, &buffer, &record);
        buffer.AwaitAll();
    }
    const double perFrame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    state.counters["vs_memcpy"] = perFrame / copy;
    state.counters["memcpy_us"] = copy * 1e6;

    for (auto& s : streams) s->Shutdown();
    streams.clear();
    removalQueue->Stop();
    idQueue->Stop();
    manager.reset();
    VariantClear(&record.planes);
    VariantClear(&record.frameProperties);
}
BENCHMARK(BM_HandOver)->Arg(1)->Arg(2)->Arg(5)->UseRealTime();

}  // namespace
