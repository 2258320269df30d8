// The driver transform plug-in per frame: pass-through against handing the frame on directly
// (target: at least 0.95 of the frames per second), and a placeholder frame against a memcpy of
// its 921600 bytes (target: within 1.25 times).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "mft0/Mft0.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"
#include "platform/process.h"
#include "platform/strings.h"

using ATL::CComPtr;

namespace {

constexpr DWORD kFrameBytes = 640 * 480 * 3;

// The plug-in module of this build, beside the benchmarks' folder.
CComPtr<IMFTransform> makePlugin() {
    char self[4096] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self);
    path = path.substr(0, path.rfind('/'));
    path = path.substr(0, path.rfind('/')) + "/lib/QuorinTavrix3DcameraPlugin.so";
    HMODULE module = LoadLibraryW(platform::toUtf16(path).c_str());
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

    explicit Rig(bool passThrough) {
        plugin = makePlugin();
        if (!plugin) return;
        CComPtr<IMFMediaType> type;
        MFCreateMediaType(&type);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_D16);
        MFSetAttributeSize(type, MF_MT_FRAME_SIZE, 640, 480);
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
        MFCreateMemoryBuffer(kFrameBytes, &buffer);
        buffer->SetCurrentLength(kFrameBytes);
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

void BM_FrameThroughPassThroughPlugin(benchmark::State& state) {
    Rig rig(true);
    if (!rig.ok) return state.SkipWithError("the plug-in module does not load");
    for (auto _ : state)
        if (!rig.run()) return state.SkipWithError("the frame did not pass");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameThroughPassThroughPlugin);

void BM_PlaceholderFrame(benchmark::State& state) {
    Rig rig(false);
    if (!rig.ok) return state.SkipWithError("the plug-in module does not load");
    for (auto _ : state)
        if (!rig.run()) return state.SkipWithError("no placeholder frame");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_PlaceholderFrame);

void BM_Memcpy921600(benchmark::State& state) {
    std::vector<BYTE> from(kFrameBytes, 7);
    for (auto _ : state) {
        // A new buffer per frame, as the placeholder frame gets.
        std::vector<BYTE> to(kFrameBytes);
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_Memcpy921600);

}  // namespace
