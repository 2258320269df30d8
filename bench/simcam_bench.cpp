// The simulated camera producing all three streams at their highest rates: the cost of one frame
// tick (depth 628 x 469, left/right Y16i 640 x 481 at 60 fps, colour RAW10 1920 x 1081 every other
// tick), beside copying the same bytes once, which a camera that copied each frame would pay.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"
#include "simcam/Camera.h"
#include "simcam/VideoCamera.h"

namespace {

// One instance serves all three sources, so frames is their combined total. It counts and returns
// without taking a reference to the sample; calls that carry no sample are not counted.
class DropSink final : public platform::com::Object<IHXCaptureSink> {
public:
    void OnCaptureSample(HRESULT, DWORD, LONGLONG, IMFSample* sample) override { frames += sample != nullptr; }
    size_t frames = 0;
};

// Walks the stream's offered types by index until the lookup fails or one matches subtype, size
// and rate, and makes the match current before capture starts. Only the rate's numerator is
// compared, so 60 matches a type listed as 60/1.
ATL::CComPtr<IMFMediaSource> startSource(simcam::VideoCamera& video, simcam::SourceKind kind, const GUID& subtype,
                                         uint32_t w, uint32_t h, uint32_t fps, IHXCaptureSink* sink) {
    ATL::CComPtr<IUnknown> unknown;
    video.createSource(kind, &unknown);
    ATL::CComQIPtr<IMFMediaSource> source(unknown.p);
    ATL::CComPtr<IMFPresentationDescriptor> pd;
    source->CreatePresentationDescriptor(&pd);
    ATL::CComPtr<IMFStreamDescriptor> sd;
    BOOL selected = FALSE;
    pd->GetStreamDescriptorByIndex(0, &selected, &sd);
    ATL::CComPtr<IMFMediaTypeHandler> handler;
    sd->GetMediaTypeHandler(&handler);
    for (DWORD i = 0;; ++i) {
        ATL::CComPtr<IMFMediaType> t;
        if (FAILED(handler->GetMediaTypeByIndex(i, &t))) break;
        GUID sub{};
        UINT32 tw = 0, th = 0, n = 0, d = 0;
        t->GetGUID(MF_MT_SUBTYPE, &sub);
        MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &tw, &th);
        MFGetAttributeRatio(t, MF_MT_FRAME_RATE, &n, &d);
        if (sub == subtype && tw == w && th == h && n == fps) {
            handler->SetCurrentMediaType(t);
            break;
        }
    }
    // The same object is queried for a second interface: IMFMediaSource selects the format and
    // shuts down, IHXCaptureSource delivers to the sink.
    ATL::CComQIPtr<IHXCaptureSource> capture(unknown.p);
    capture->StartCapture(sink);
    return source;
}

void AllStreamsOneTick(benchmark::State& state) {
    MFStartup(MF_VERSION);
    auto camera = simcam::Camera::create();
    auto video = simcam::VideoCamera::of(camera);
    simcam::VideoOptions options;
    // Ticks come from the step() calls below, so the loop times the work of a tick.
    options.timing = simcam::Timing::Stepped;
    video->setOptions(options);
    ATL::CComPtr<DropSink> sink;
    // Attach takes over the new object's reference without adding another.
    sink.Attach(new DropSink());
    auto z = startSource(*video, simcam::SourceKind::Depth, simcam::subtypeOf(simcam::PixelFormat::Z16), 628, 469, 60,
                         sink);
    auto lr = startSource(*video, simcam::SourceKind::LeftRight, simcam::subtypeOf(simcam::PixelFormat::Y16i), 640,
                          481, 60, sink);
    // The RAW10 width is given in bytes: 1920 pixels at 10 bits are 1920 * 10 / 8 = 2400.
    auto rgb = startSource(*video, simcam::SourceKind::Third, simcam::subtypeOf(simcam::PixelFormat::RAW10), 2400,
                           1081, 30, sink);
    video->step(4);  // pools filled
    for (auto _ : state) video->step();
    state.counters["frames"] = benchmark::Counter(double(sink->frames), benchmark::Counter::kIsRate);
    // Share of one core the camera needs at 60 ticks per second.
    state.counters["core_share_at_60Hz"] =
        benchmark::Counter(state.iterations() / 60.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The sources are shut down while Media Foundation is still running, so this must come before
    // MFShutdown.
    z->Shutdown(), lr->Shutdown(), rgb->Shutdown();
    MFShutdown();
}
BENCHMARK(AllStreamsOneTick)->UseRealTime();

void CopyingTheSameBytes(benchmark::State& state) {
    // Bytes per tick: 589,064 depth + 1,231,360 left/right + 1,297,200 colour = 3,117,624. Colour
    // is halved because it arrives every other tick.
    const size_t bytes = 628 * 469 * 2 + 640 * 481 * 4 + 2400 * 1081 / 2;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
    }
    // Inverted rate: elapsed seconds * 60 / iterations, so 1 ms per copy gives 0.06 of a core.
    state.counters["core_share_at_60Hz"] =
        benchmark::Counter(state.iterations() / 60.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(CopyingTheSameBytes)->UseRealTime();

}  // namespace
