// The driver transform plug-in per frame: pass-through of a 4 MiB frame against a 1 KiB one (the
// frame's bytes are never copied, so its size costs nothing), pass-through in a source reader
// against a reader without the plug-in beside it, and a placeholder frame against a memcpy of its
// 921600 bytes. The targets are in bench/targets.py.

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mft0/Mft0.h"
#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/guid.h"
#include "platform/mfreadwrite.h"
#include "platform/registry.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"
#include "platform/process.h"
#include "platform/strings.h"

using ATL::CComPtr;

namespace {

constexpr DWORD kFrameBytes = 640 * 480 * 3;

// The plug-in module of this build, beside the benchmarks' folder.
HMODULE pluginModule() {
    static HMODULE module = [] {
        char self[4096] = {};
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::string path(self);
        path = path.substr(0, path.rfind('/'));
        path = path.substr(0, path.rfind('/')) + "/lib/QuorinTavrix3DcameraPlugin.so";
        return LoadLibraryW(platform::toUtf16(path).c_str());
    }();
    return module;
}

CComPtr<IMFTransform> makePlugin() {
    HMODULE module = pluginModule();
    if (!module) return nullptr;
    auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(module, "DllGetClassObject"));
    CComPtr<IClassFactory> factory;
    CComPtr<IMFTransform> plugin;
    if (!get || FAILED(get(CLSID_Mft0, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, hx_uuidof<IMFTransform>(), reinterpret_cast<void**>(&plugin))))
        return nullptr;
    return plugin;
}

struct Rig {
    CComPtr<IMFTransform> plugin;
    CComPtr<IMFSample> frame;
    bool ok = false;

    // A depth frame of width x height, two bytes a pixel.
    explicit Rig(bool passThrough, UINT32 width = 640, UINT32 height = 480, DWORD bytes = kFrameBytes) {
        plugin = makePlugin();
        if (!plugin) return;
        CComPtr<IMFMediaType> type;
        MFCreateMediaType(&type);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_D16);
        MFSetAttributeSize(type, MF_MT_FRAME_SIZE, width, height);
        MFSetAttributeRatio(type, MF_MT_FRAME_RATE, 30, 1);
        IMFMediaType* types[] = {type};
        CComPtr<IMFStreamDescriptor> sd;
        MFCreateStreamDescriptor(0, 1, types, &sd);
        CComPtr<IMFMediaTypeHandler> handler;
        sd->GetMediaTypeHandler(&handler);
        CComPtr<IMFAttributes> device, connected, input;
        MFCreateAttributes(&device, 1);
        device->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, u"\\\\?\\usb#vid_2f5e&pid_0a80&mi_02#x#{c}");
        CComPtr<IMFTransform> source;
        platform::mf::createSourceTransform(handler, device, &source);
        MFCreateAttributes(&connected, 2);
        connected->SetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, source);
        connected->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, PINNAME_VIDEO_CAPTURE);
        plugin->GetInputStreamAttributes(0, &input);
        input->SetUnknown(MFT_CONNECTED_STREAM_ATTRIBUTE, connected);
        CComPtr<IMFMediaType> output;
        plugin->GetInputAvailableType(0, 0, &output);
        output.Release();
        if (passThrough) {
            CComPtr<IMft0> mft;
            plugin->QueryInterface(hx_uuidof<IMft0>(), reinterpret_cast<void**>(&mft));
            mft->EnablePassThrough();
        }
        if (FAILED(plugin->GetOutputAvailableType(0, passThrough ? 0 : 1, &output))) return;
        if (FAILED(plugin->SetOutputType(0, output, 0))) return;
        MFCreateSample(&frame);
        CComPtr<IMFMediaBuffer> buffer;
        MFCreateMemoryBuffer(bytes, &buffer);
        buffer->SetCurrentLength(bytes);
        frame->AddBuffer(buffer);
        frame->SetSampleTime(1);
        frame->SetSampleDuration(333333);
        ok = true;
    }

    // One frame in, one out; the consumer looks at its first byte.
    bool run() {
        if (FAILED(plugin->ProcessInput(0, frame, 0))) return false;
        MFT_OUTPUT_DATA_BUFFER out{0, nullptr, 0, nullptr};
        DWORD status = 0;
        if (FAILED(plugin->ProcessOutput(0, 1, &out, &status))) return false;
        consume(out.pSample);
        out.pSample->Release();
        return true;
    }
    static void consume(IMFSample* sample) {
        CComPtr<IMFMediaBuffer> buffer;
        sample->GetBufferByIndex(0, &buffer);
        BYTE* data = nullptr;
        buffer->Lock(&data, nullptr, nullptr);
        benchmark::DoNotOptimize(data[0]);
        buffer->Unlock();
    }
};

void BM_FrameWithoutPlugin(benchmark::State& state) {
    Rig rig(true);
    if (!rig.ok) return state.SkipWithError("the plug-in module does not load");
    for (auto _ : state) {
        // What the reader does with a frame when there is no plug-in: hands the sample on.
        IMFSample* sample = rig.frame;
        sample->AddRef();
        Rig::consume(sample);
        sample->Release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameWithoutPlugin);

// A depth frame of range(0) x range(1) pixels through the plug-in in pass-through.
void BM_FrameThroughPassThroughPlugin(benchmark::State& state) {
    const auto width = UINT32(state.range(0)), height = UINT32(state.range(1));
    Rig rig(true, width, height, DWORD(width * height * 2));
    if (!rig.ok) return state.SkipWithError("the plug-in module does not load");
    for (auto _ : state)
        if (!rig.run()) return state.SkipWithError("the frame did not pass");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameThroughPassThroughPlugin)->ArgNames({"width", "height"})->Args({32, 16})->Args({2048, 1024});

void BM_PlaceholderFrame(benchmark::State& state) {
    Rig rig(false);
    if (!rig.ok) return state.SkipWithError("the plug-in module does not load");
    for (auto _ : state)
        if (!rig.run()) return state.SkipWithError("no placeholder frame");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_PlaceholderFrame);

void BM_Memcpy921600(benchmark::State& state) {
    std::vector<BYTE> from(kFrameBytes, 7), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_Memcpy921600);

// ---- Frames through a source reader, with and without the plug-in ----

constexpr char16_t kHandLink[] =
    u"\\\\?\\usb#vid_2f5e&pid_0a80&mi_02#7&0000beef&0&0002#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";

// A device the benchmark pushes frames from by hand.
class HandSource final
    : public platform::com::Object<platform::com::Chain<IMFMediaSourceEx, IMFMediaSource>, IHXCaptureSource> {
public:
    HandSource() {
        MFCreateMediaType(&type);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_D16);
        MFSetAttributeSize(type, MF_MT_FRAME_SIZE, 640, 480);
        MFSetAttributeRatio(type, MF_MT_FRAME_RATE, 30, 1);
        IMFMediaType* types[] = {type};
        CComPtr<IMFStreamDescriptor> sd;
        MFCreateStreamDescriptor(0, 1, types, &sd);
        IMFStreamDescriptor* sds[] = {sd};
        MFCreatePresentationDescriptor(1, sds, &pd);
        MFCreateAttributes(&attributes, 1);
        attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, kHandLink);
    }
    HRESULT GetCharacteristics(DWORD* c) override {
        *c = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** out) override { return pd->Clone(out); }
    HRESULT Stop() override { return S_OK; }
    HRESULT Shutdown() override { return S_OK; }
    HRESULT GetSourceAttributes(IMFAttributes** out) override { return attributes.CopyTo(out); }
    HRESULT GetStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT SetD3DManager(IUnknown*) override { return E_NOTIMPL; }
    HRESULT StartCapture(IHXCaptureSink* s) override {
        std::lock_guard lock(mutex);
        sink = s;
        return S_OK;
    }
    HRESULT StopCapture() override {
        std::lock_guard lock(mutex);
        sink.Release();
        return S_OK;
    }
    CComPtr<IMFMediaType> type;
    CComPtr<IMFPresentationDescriptor> pd;
    CComPtr<IMFAttributes> attributes;
    std::mutex mutex;
    CComPtr<IHXCaptureSink> sink;
};

// Counts delivered frames and asks for the next at once, as the camera library does.
class Counter final : public platform::com::Object<IMFSourceReaderCallback> {
public:
    HRESULT OnReadSample(HRESULT, DWORD, DWORD, LONGLONG, IMFSample* sample) override {
        if (sample) Rig::consume(sample);
        {
            std::lock_guard lock(mutex);
            ++frames;
        }
        changed.notify_all();
        if (reader) reader->ReadSample(0, 0, nullptr, nullptr, nullptr, nullptr);
        return S_OK;
    }
    HRESULT OnFlush(DWORD) override { return S_OK; }
    HRESULT OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t frames = 0;
    IMFSourceReader* reader = nullptr;  // not held: the benchmark owns it
};

// A private registry in which the plug-in is registered and named for the hand source (or not).
void prepareRegistry(bool withPlugin) {
    static const std::string store = "/tmp/mft0_bench_registry_" + std::to_string(getpid());
    static const bool cleaned = std::atexit([] { ::unlink(store.c_str()); }) == 0;
    (void)cleaned;
    setenv("HX_REGISTRY_PATH", store.c_str(), 1);
    HMODULE module = pluginModule();
    if (module) reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"))();
    const std::u16string path = std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\" +
                                platform::mf::deviceInterfaceKeyName(kHandLink) + u"\\#GLOBAL\\Device Parameters";
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string clsid = platform::guidToU16String(CLSID_Mft0);
    if (withPlugin)
        RegSetValueExW(key, platform::mf::kPluginClsidValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                       DWORD((clsid.size() + 1) * 2));
    else
        RegDeleteValueW(key, platform::mf::kPluginClsidValue);
    RegCloseKey(key);
}

// A reader on its own hand source, with the plug-in in pass-through or without it.
struct ReaderRig {
    CComPtr<HandSource> source;
    CComPtr<Counter> counter;
    CComPtr<IMFSourceReader> reader;
    const char* error = nullptr;
    uint64_t sent = 0;

    explicit ReaderRig(bool withPlugin) {
        prepareRegistry(withPlugin);
        source.Attach(new HandSource());
        counter.Attach(new Counter());
        CComPtr<IMFAttributes> attributes;
        MFCreateAttributes(&attributes, 1);
        attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, static_cast<IMFSourceReaderCallback*>(counter.p));
        if (FAILED(MFCreateSourceReaderFromMediaSource(static_cast<IMFMediaSource*>(source.p), attributes, &reader))) {
            error = "no reader";
            return;
        }
        attributes->DeleteAllItems();
        CComPtr<IMFSourceReaderEx> ex;
        reader->QueryInterface(hx_uuidof<IMFSourceReaderEx>(), reinterpret_cast<void**>(&ex));
        CComPtr<IMFTransform> plugin;
        const bool hasPlugin = SUCCEEDED(ex->GetTransformForStream(0, 0, nullptr, &plugin));
        if (hasPlugin != withPlugin) {
            error = "the plug-in is not where it should be";
            return;
        }
        if (plugin) {
            CComPtr<IMft0> mft;
            plugin->QueryInterface(hx_uuidof<IMft0>(), reinterpret_cast<void**>(&mft));
            mft->EnablePassThrough();
        }
        if (FAILED(reader->SetCurrentMediaType(0, nullptr, source->type))) {
            error = "no type";
            return;
        }
        counter->reader = reader;
        reader->ReadSample(0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    ~ReaderRig() {
        if (counter) counter->reader = nullptr;
        reader.Release();
    }

    // One frame from the device to the application's callback, waited for.
    bool push(IMFSample* frame) {
        CComPtr<IHXCaptureSink> sink;
        {
            std::lock_guard lock(source->mutex);
            sink = source->sink;
        }
        if (!sink) return false;
        sink->OnCaptureSample(S_OK, 0, LONGLONG(sent), frame);
        ++sent;
        std::unique_lock lock(counter->mutex);
        counter->changed.wait(lock, [&] { return counter->frames >= sent; });
        return true;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Both readers live side by side and take blocks of frames in turn, the first of each pair
// alternating, so that a change of load falls on both alike; a block the machine stalls moves one
// ratio, not the median. Each frame is two thread hand-offs (device to the reader's worker,
// callback to this thread). A hand-off to a thread on another processor costs about twice one on
// the same, and the scheduler keeps each worker where it first ran, so the readers' threads share
// this thread's processor (the workers inherit its mask): else the figure says where each worker
// landed, not what the plug-in costs.
//   with_fps, without_fps   frames per second through the reader with the plug-in in
//                           pass-through and without it, medians of the blocks
//   ratio                   the median of the pairs' with / without; target at least 0.95
void BM_ReaderFramesPassThroughBesideWithout(benchmark::State& state) {
    constexpr int kBlock = 16;
    cpu_set_t before, one;
    const bool pinned = ::sched_getaffinity(0, sizeof before, &before) == 0;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    if (!pinned || ::sched_setaffinity(0, sizeof one, &one) != 0)
        return state.SkipWithError("this thread cannot be kept on one processor");
    MFStartup(MF_VERSION);
    {
        ReaderRig with(true), without(false);
        if (with.error || without.error) {
            state.SkipWithError(with.error ? with.error : without.error);
        } else {
            Rig frames(true);  // only for its frame
            using Clock = std::chrono::steady_clock;
            auto block = [&](ReaderRig& rig) {
                const auto a = Clock::now();
                for (int i = 0; i < kBlock; ++i)
                    if (!rig.push(frames.frame)) return -1.0;
                return double(kBlock) / std::chrono::duration<double>(Clock::now() - a).count();
            };
            // The first frames of each reader pay for its worker's start and first allocations.
            if (block(with) <= 0 || block(without) <= 0) state.SkipWithError("not capturing");
            std::vector<double> withRates, withoutRates, ratios;
            bool withFirst = true;
            for (auto _ : state) {
                const double first = withFirst ? block(with) : block(without);
                const double second = withFirst ? block(without) : block(with);
                const double w = withFirst ? first : second, o = withFirst ? second : first;
                withFirst = !withFirst;
                if (w <= 0 || o <= 0) {
                    state.SkipWithError("not capturing");
                    break;
                }
                withRates.push_back(w);
                withoutRates.push_back(o);
                ratios.push_back(w / o);
            }
            if (!state.error_occurred()) {
                state.counters["with_fps"] = median(withRates);
                state.counters["without_fps"] = median(withoutRates);
                state.counters["ratio"] = median(ratios);
                state.counters["blocks"] = double(ratios.size());
                state.SetItemsProcessed(int64_t(with.sent + without.sent));
            }
        }
    }
    MFShutdown();
    ::sched_setaffinity(0, sizeof before, &before);
}
BENCHMARK(BM_ReaderFramesPassThroughBesideWithout)->UseRealTime();

}  // namespace
