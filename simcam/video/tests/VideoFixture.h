/*
 * Drives a camera stream from enumeration to delivered frames and keeps what arrived. open() picks
 * a source by friendly name, finds a matching media type and builds a reader whose callback is a
 * Collector; start() then asks for the first sample. From there the Collector stores a delivery as
 * a Frame under its mutex and requests the next, until setReader(nullptr) or a failed status ends
 * the chain. Tests block in waitFor() and finish with close(), while VideoTest supplies the clock,
 * registry store and cameras around them.
 */
#pragma once
// Opens the simulated camera's streams through the Media Foundation stand-in the way the camera
// library does: enumerate, activate by camera-list position, pick the media type, read
// asynchronously with one request outstanding.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/clock.h"
#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/ks.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"
#include "platform/mfreadwrite.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace videotest {

using ATL::CComPtr;

struct Frame {
    HRESULT status = S_OK;
    DWORD flags = 0;
    bool null = true;
    // True only when Lock2D succeeded and reported exactly the pitch the Collector was built with;
    // padded rows leave it false.
    bool used2D = false;
    DWORD currentLength = 0;
    std::vector<uint8_t> bytes;  // the maximum length, as a reader that trusts the trailer sees it

    // memcpy lets offset be unaligned, but nothing checks bounds: offset must not be negative, and
    // offset + 4 must not exceed bytes.size().
    uint32_t word(int64_t offset) const {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
};

class Collector final : public platform::com::Object<IMFSourceReaderCallback> {
public:
    explicit Collector(LONG expectedPitch) : expectedPitch_(expectedPitch) {}

    HRESULT OnReadSample(HRESULT status, DWORD, DWORD flags, LONGLONG, IMFSample* sample) override {
        Frame f;
        f.status = status;
        f.flags = flags;
        if (sample) {
            f.null = false;
            CComPtr<IMFMediaBuffer> buffer;
            if (SUCCEEDED(sample->GetBufferByIndex(0, &buffer))) {
                BYTE* data = nullptr;
                DWORD max = 0, cur = 0;
                CComPtr<IMF2DBuffer> view;
                LONG pitch = 0;
                if (SUCCEEDED(buffer.QueryInterface(&view)) && SUCCEEDED(view->Lock2D(&data, &pitch))) {
                    if (pitch == expectedPitch_) f.used2D = true;
                    view->Unlock2D();
                }
                // The 2D lock above served only to compare the pitch; the contents come from this
                // second lock, which sets data afresh.
                buffer->Lock(&data, &max, &cur);
                f.bytes.assign(data, data + max);
                f.currentLength = cur;
                buffer->Unlock();
            }
        }
        // Takes its own reference under the mutex and uses it after the mutex is released, so a
        // delivery arriving during ReadSample can lock it, and a concurrent setReader(nullptr)
        // cannot free the reader mid-call.
        CComPtr<IMFSourceReader> again;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(f));
            again = reader_;
            changed_.notify_all();
        }
        // The next request goes out only after this delivery is stored, which keeps one
        // outstanding. A successful delivery without a sample continues the chain too.
        if (again && SUCCEEDED(status))
            again->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr);
        return S_OK;
    }
    HRESULT OnFlush(DWORD) override { return S_OK; }
    HRESULT OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }

    void setReader(IMFSourceReader* r) {
        std::lock_guard lock(mutex_);
        reader_ = r;
    }
    // Waits (real time, bounded) until `count` deliveries arrived.
    std::vector<Frame> waitFor(size_t count) {
        // A timeout is not reported: after ten seconds the frames so far are returned, so check
        // the size before indexing. The result is a copy that later deliveries do not change.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= count; });
        return frames_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    const LONG expectedPitch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    CComPtr<IMFSourceReader> reader_;
};

struct Source {
    std::string name, link;
    CComPtr<IMFActivate> activate;
};

inline std::vector<Source> enumerate() {
    std::vector<Source> out;
    CComPtr<IMFAttributes> query;
    MFCreateAttributes(&query, 1);
    query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** list = nullptr;
    UINT32 count = 0;
    if (FAILED(MFEnumDeviceSources(query, &list, &count))) return out;
    for (UINT32 i = 0; i < count; ++i) {
        Source s;
        WCHAR text[512];
        UINT32 len = 0;
        if (SUCCEEDED(list[i]->GetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, text, 512, &len)))
            s.name = platform::toUtf8(text);
        if (SUCCEEDED(list[i]->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, text, 512, &len)))
            s.link = platform::toUtf8(text);
        // Attach takes over the array's reference without adding one, so afterwards only the array
        // itself is left to free.
        s.activate.Attach(list[i]);
        out.push_back(std::move(s));
    }
    CoTaskMemFree(list);
    return out;
}

// One opened stream: the media source, its reader and the collector.
struct OpenStream {
    CComPtr<IMFMediaSource> source;
    CComPtr<IMFSourceReader> reader;
    CComPtr<Collector> collector;

    void start() {
        // Must come before the first request: a delivery that found no reader would be stored but
        // would not ask for the next.
        collector->setReader(reader);
        ASSERT_EQ(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr), S_OK);
    }
    void close() {
        // Stops new requests first, while the reader reference held here keeps the collector from
        // dropping the last one under its mutex. The source is then shut down explicitly, because
        // open() tells the reader not to do so.
        if (collector) collector->setReader(nullptr);
        reader.Release();
        if (source) source->Shutdown();
        source.Release();
    }
};

// Opens the source named `name` (the n-th of that name) with the library's type rules.
inline OpenStream open(const std::string& name, const char* fourcc, uint32_t w, uint32_t h, double fps, int nth = 0) {
    // Failures return early with reader null although source may already be set, so reader is the
    // field that tells success.
    OpenStream st;
    for (auto& s : enumerate()) {
        // nth is lowered only for matching names, because the first test short-circuits: with nth
        // = 1 the first match is skipped (1 > 0) and the second is taken.
        if (s.name != name || nth-- > 0) continue;
        if (FAILED(s.activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&st.source)))) return st;
        break;
    }
    if (!st.source) return st;
    CComPtr<IMFPresentationDescriptor> pd;
    st.source->CreatePresentationDescriptor(&pd);
    CComPtr<IMFStreamDescriptor> sd;
    BOOL selected = FALSE;
    pd->GetStreamDescriptorByIndex(0, &selected, &sd);
    CComPtr<IMFMediaTypeHandler> handler;
    sd->GetMediaTypeHandler(&handler);
    GUID wanted = MFVideoSubtypeFromFourCC(DWORD(uint8_t(fourcc[0])) | DWORD(uint8_t(fourcc[1])) << 8 |
                                           DWORD(uint8_t(fourcc[2])) << 16 | DWORD(uint8_t(fourcc[3])) << 24);
    CComPtr<IMFMediaType> chosen;
    for (DWORD i = 0;; ++i) {
        CComPtr<IMFMediaType> t;
        if (FAILED(handler->GetMediaTypeByIndex(i, &t))) break;
        GUID sub{};
        UINT32 tw = 0, th = 0, n = 0, d = 0, an = 0, ad = 0, interlace = 0;
        t->GetGUID(MF_MT_SUBTYPE, &sub);
        MFGetAttributeSize(t, MF_MT_FRAME_SIZE, &tw, &th);
        MFGetAttributeRatio(t, MF_MT_FRAME_RATE, &n, &d);
        MFGetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, &an, &ad);
        t->GetUINT32(MF_MT_INTERLACE_MODE, &interlace);
        // The d test guards the division, and the tolerance admits fractional rates: 30000/1001 is
        // about 29.97, within 0.1 of 30. Equal aspect numbers mean square pixels, and interlace 2
        // is progressive.
        if (sub == wanted && an == ad && interlace == 2 && tw == w && th == h && d && std::abs(double(n) / d - fps) < 0.1) {
            chosen = t;
            break;
        }
    }
    if (!chosen) return st;
    uint32_t bits = std::string(fourcc) == "Y12i" ? 24 : std::string(fourcc) == "Y16i" ? 32
                    : std::string(fourcc) == "RW10"                                     ? 10
                                                                                        : 16;
    // The expected pitch is a row without padding: RW10 at width 1920 gives 10 * 1920 / 8 = 2400
    // bytes.
    st.collector.Attach(new Collector(LONG(bits * w / 8)));
    CComPtr<IMFAttributes> a;
    MFCreateAttributes(&a, 3);
    // Setting a callback makes the reader asynchronous, which is why ReadSample gets null outputs
    // and results come through OnReadSample.
    a->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, static_cast<IMFSourceReaderCallback*>(st.collector.p));
    a->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, 1);
    a->SetUINT32(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, 1);
    if (FAILED(MFCreateSourceReaderFromMediaSource(st.source, a, &st.reader))) return st;
    if (FAILED(st.reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, chosen)))
        st.reader.Release();
    return st;
}

inline const std::string kDepth = "Quorin(R) Tavrix(TM) 3D Camera (M710) Depth";
inline const std::string kLeftRight = "Quorin(R) Tavrix(TM) 3D Camera (M710) Left-Right";
inline const std::string kRgb = "Quorin(R) Tavrix(TM) 3D Camera (M710) RGB";

// A fake clock, Media Foundation started, and the host's cameras replaced by the test's own. The
// registry is a private one, so a driver transform plug-in registered for the user stays out of the
// camera's own streams.
class VideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HX_REGISTRY_PATH", store_.c_str(), 1);
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
        simcam::CameraRegistry::instance().clear();
    }
    void TearDown() override {
        simcam::CameraRegistry::instance().clear();
        MFShutdown();
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code ignored;
        std::filesystem::remove(store_, ignored);
        std::filesystem::remove(store_.string() + ".lock", ignored);
    }
    std::shared_ptr<simcam::Camera> attach(uint32_t serial, simcam::Timing timing = simcam::Timing::Stepped,
                                           std::string firmware = "1.0.72.0") {
        simcam::CameraConfig config;
        config.serial = serial;
        config.firmwareVersion = firmware;
        auto camera = simcam::Camera::create(config);
        simcam::VideoOptions options;
        options.timing = timing;
        // Options are set before the registry sees the camera, so it is attached with its timing
        // already chosen.
        simcam::VideoCamera::of(camera)->setOptions(options);
        EXPECT_TRUE(simcam::CameraRegistry::instance().attach(camera));
        return camera;
    }

    platform::FakeClockScope clock_;
    const std::filesystem::path store_ =
        std::filesystem::temp_directory_path() / ("simcam_video_" + std::to_string(::getpid()));
};

}  // namespace videotest
