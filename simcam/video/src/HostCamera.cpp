// The simulated host camera: its media types, controls, frames and the list of present cameras.

#include "simcam/HostCamera.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/ks.h"
#include "platform/mfapi.h"
#include "platform/mfcaptureengine.h"
#include "platform/strings.h"
#include "simcam/VideoCamera.h"

namespace simcam {
namespace {

using platform::com::Object;
using ATL::CComPtr;

// ControlSet's answer for a property its table lacks. E_INVALIDARG is kept for a known property
// whose flag or value is refused.
constexpr HRESULT E_PROP_ID_UNSUPPORTED = MakeHResult(0x80070490u);

// One offered format. The rate stays a fraction because 30000/1001 has no exact decimal value.
struct Mode {
    GUID subtype;
    UINT32 width, height, numerator, denominator;
};

// The order here is the index order callers enumerate: subtype first, then size, then rate. For
// streams 0 and 1, index 0 is YUY2 1280x720 at 30/1, index 3 is YUY2 640x480 at 30000/1001 and
// index 4 starts NV12. Stream 2, the photo stream, has two modes.
std::vector<Mode> modesOf(DWORD stream) {
    std::vector<Mode> modes;
    if (stream == 2) {
        for (const GUID& subtype : {MFVideoFormat_YUY2, MFVideoFormat_NV12}) modes.push_back({subtype, 1920, 1080, 30, 1});
        return modes;
    }
    for (const GUID& subtype : {MFVideoFormat_YUY2, MFVideoFormat_NV12})
        for (auto [w, h] : {std::pair<UINT32, UINT32>{1280, 720}, {640, 480}})
            for (auto [n, d] : {std::pair<UINT32, UINT32>{30, 1}, {30000, 1001}}) modes.push_back({subtype, w, h, n, d});
    return modes;
}

// On success the caller owns the one reference handed over by Detach; on failure the output is
// left untouched.
HRESULT makeType(const Mode& mode, IMFMediaType** type) {
    CComPtr<IMFMediaType> t;
    HRESULT hr = MFCreateMediaType(&t);
    if (FAILED(hr)) return hr;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, mode.subtype);
    MFSetAttributeSize(t, MF_MT_FRAME_SIZE, mode.width, mode.height);
    MFSetAttributeRatio(t, MF_MT_FRAME_RATE, mode.numerator, mode.denominator);
    // Minimum and maximum equal the rate itself, since a mode has a single fixed rate. matchMode
    // reads the maximum first, so a type made here finds its own mode again.
    MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MIN, mode.numerator, mode.denominator);
    MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MAX, mode.numerator, mode.denominator);
    MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    // Stride is in bytes: YUY2 packs two bytes per pixel, so 1280 pixels give 2560, while a row of
    // NV12's luma plane is 1280.
    t->SetUINT32(MF_MT_DEFAULT_STRIDE, mode.subtype == MFVideoFormat_YUY2 ? mode.width * 2 : mode.width);
    t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    *type = t.Detach();
    return S_OK;
}

// The offered mode a requested type stands for: subtype and size, and the rate range's maximum
// (or the frame rate) when the request names one.
std::optional<Mode> matchMode(DWORD stream, IMFMediaType* type) {
    GUID subtype{};
    UINT32 w = 0, h = 0, n = 0, d = 0;
    // Subtype and size are mandatory; a null type or one lacking either matches nothing.
    if (!type || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)))
        return std::nullopt;
    // The frame rate is read only when the range maximum is absent. With neither, the first mode
    // of that subtype and size wins, which is 30/1.
    bool haveRate = SUCCEEDED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE_RANGE_MAX, &n, &d)) ||
                    SUCCEEDED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &n, &d));
    for (const Mode& mode : modesOf(stream)) {
        if (mode.subtype != subtype || mode.width != w || mode.height != h) continue;
        // Cross-multiplying compares the fractions without rounding: 60/2 equals 30/1 because 60*1
        // == 30*2, but 30/1 differs from 30000/1001 because 30*1001 is 30030. The products need 64
        // bits.
        if (haveRate && uint64_t(n) * mode.denominator != uint64_t(mode.numerator) * d) continue;
        return mode;
    }
    return std::nullopt;
}

// Whether a camera of that link is still attached (defined with the list below).
bool attached(const std::string& link);

// One property's limits and state. caps is a mask of the accepted modes and flags is the mode in
// force, with 1 for automatic and 2 for manual as in DirectShow.
struct Control {
    LONG min, max, step, def, caps, value, flags;
};

// Read each row in Control's field order. White balance runs from 2800 to 6500 in steps of 10 with
// default 4600, accepts both modes (3) and starts at 4600 in automatic (1); the other rows accept
// manual only.
std::map<LONG, Control> procAmpControls() {
    return {{VideoProcAmp_Brightness, {-64, 64, 1, 0, 2, 0, 2}},
            {VideoProcAmp_Contrast, {0, 95, 1, 32, 2, 32, 2}},
            {VideoProcAmp_Hue, {-2000, 2000, 1, 0, 2, 0, 2}},
            {VideoProcAmp_Saturation, {0, 100, 1, 64, 2, 64, 2}},
            {VideoProcAmp_Sharpness, {0, 7, 1, 2, 2, 2, 2}},
            {VideoProcAmp_Gamma, {100, 300, 1, 100, 2, 100, 2}},
            {VideoProcAmp_WhiteBalance, {2800, 6500, 10, 4600, 3, 4600, 1}},
            {VideoProcAmp_BacklightCompensation, {0, 2, 1, 1, 2, 1, 2}},
            {VideoProcAmp_Gain, {0, 100, 1, 0, 2, 0, 2}}};
}
// Both properties accept either mode and start in automatic. DirectShow counts exposure in powers
// of two of a second, so the default of -6 means 1/64 s.
std::map<LONG, Control> cameraControls() {
    return {{CameraControl_Exposure, {-11, -2, 1, -6, 3, -6, 1}}, {CameraControl_Focus, {0, 255, 1, 0, 3, 0, 1}}};
}

// A property table behind its own mutex, so control calls do not wait for the source's streaming
// lock. The set of properties is fixed at construction; only value and flags change later.
class ControlSet {
public:
    explicit ControlSet(std::map<LONG, Control> controls) : controls_(std::move(controls)) {}
    HRESULT range(LONG property, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) {
        // All five outputs are required, and none is written unless the property is found.
        if (!min || !max || !step || !def || !caps) return E_POINTER;
        std::lock_guard lock(mutex_);
        auto it = controls_.find(property);
        if (it == controls_.end()) return E_PROP_ID_UNSUPPORTED;
        *min = it->second.min, *max = it->second.max, *step = it->second.step, *def = it->second.def,
        *caps = it->second.caps;
        return S_OK;
    }
    HRESULT set(LONG property, LONG value, LONG flags) {
        std::lock_guard lock(mutex_);
        auto it = controls_.find(property);
        if (it == controls_.end()) return E_PROP_ID_UNSUPPORTED;
        Control& c = it->second;
        // Exactly one mode must be named: 3 is refused even where caps is 3. Brightness, with caps
        // 2, also refuses 1.
        if ((flags != 1 && flags != 2) || !(c.caps & flags)) return E_INVALIDARG;
        // The value counts only in manual mode. Switching to automatic ignores the argument and
        // keeps the last manual value, which get() goes on reporting.
        if (flags == 2 && (value < c.min || value > c.max)) return E_INVALIDARG;
        if (flags == 2) c.value = value;
        c.flags = flags;
        return S_OK;
    }
    HRESULT get(LONG property, LONG* value, LONG* flags) {
        if (!value || !flags) return E_POINTER;
        std::lock_guard lock(mutex_);
        auto it = controls_.find(property);
        if (it == controls_.end()) return E_PROP_ID_UNSUPPORTED;
        *value = it->second.value;
        *flags = it->second.flags;
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::map<LONG, Control> controls_;  // guarded by mutex_
};

// IAMCameraControl's methods collide with IAMVideoProcAmp's in one class; the camera control is a
// small object of its own that the source hands out.
class CameraControlFace final : public Object<IAMCameraControl> {
public:
    // The set must be a member of the object behind owner, because only that reference keeps it in
    // existence.
    explicit CameraControlFace(CComPtr<IUnknown> owner, ControlSet& set) : owner_(owner), set_(set) {}
    HRESULT GetRange(LONG p, LONG* a, LONG* b, LONG* c, LONG* d, LONG* e) override { return set_.range(p, a, b, c, d, e); }
    HRESULT Set(LONG p, LONG v, LONG f) override { return set_.set(p, v, f); }
    HRESULT Get(LONG p, LONG* v, LONG* f) override { return set_.get(p, v, f); }

private:
    CComPtr<IUnknown> owner_;  // keeps the set alive
    ControlSet& set_;
};

// A live source driven through IHXCaptureStreams. Streams 0 and 1 each run on a thread of their
// own and stream 2 delivers single photos from async tasks. A stream's media type must be set
// before StartStream or CapturePhoto, and all results arrive through the caller's sink.
class HostSource final : public Object<IMFMediaSource, IHXCaptureStreams, IAMVideoProcAmp> {
public:
    using Object::QueryInterface;
    // Every query for the camera control makes a new small object, but all of them work on the
    // same camera_ table, so a value set through one is seen through the others.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid != hx_uuidof<IAMCameraControl>()) return Object::QueryInterface(riid, object);
        if (!object) return E_POINTER;
        *object = new CameraControlFace(CComPtr<IUnknown>(Identity()), camera_);
        return S_OK;
    }
    explicit HostSource(HostCameraConfig config)
        : config_(std::move(config)), procAmp_(procAmpControls()), camera_(cameraControls()) {}
    // The stream threads and photo tasks use this object through a plain pointer, so they have to
    // end before its members are destroyed. A std::thread destroyed while joinable would also
    // terminate the program.
    ~HostSource() override { Shutdown(); }

    // IMFMediaSource
    HRESULT GetCharacteristics(DWORD* c) override { return c ? (*c = MFMEDIASOURCE_IS_LIVE, S_OK) : E_POINTER; }
    HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** pd) override {
        if (pd) *pd = nullptr;
        return E_NOTIMPL;  // opened through the capture engine only
    }
    // Covers the two threaded streams only; photos under way are waited for in Shutdown.
    HRESULT Stop() override {
        StopStream(0);
        StopStream(1);
        return S_OK;
    }
    HRESULT Shutdown() override {
        // Comes before the lock, since StopStream takes the same non-recursive mutex and then
        // joins a thread that needs it.
        Stop();
        std::vector<std::future<void>> photos;
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
            // Moved out so that the waiting happens without the lock, and a sink that calls back
            // into the source during its delivery can still get in.
            photos.swap(photos_);
        }
        photos.clear();  // each waits for its delivery
        return S_OK;
    }

    // IHXCaptureStreams
    HRESULT GetStreamMediaType(DWORD stream, DWORD index, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        if (stream > 2) return MF_E_INVALIDSTREAMNUMBER;
        auto modes = modesOf(stream);
        // Callers enumerate by raising the index from 0 until this code comes back.
        if (index >= modes.size()) return MF_E_NO_MORE_TYPES;
        return makeType(modes[index], type);
    }
    HRESULT SetStreamMediaType(DWORD stream, IMFMediaType* type) override {
        if (stream > 2) return MF_E_INVALIDSTREAMNUMBER;
        auto mode = matchMode(stream, type);
        if (!mode) return MF_E_INVALIDMEDIATYPE;
        std::lock_guard lock(mutex_);
        if (shutdown_) return MF_E_SHUTDOWN;
        // A running stream keeps the copy of the mode it started with; the new one takes effect at
        // the next StartStream or CapturePhoto.
        streams_[stream].mode = mode;
        return S_OK;
    }
    HRESULT GetCurrentStreamMediaType(DWORD stream, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        if (stream > 2) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard lock(mutex_);
        if (!streams_[stream].mode) return MF_E_NOT_INITIALIZED;
        return makeType(*streams_[stream].mode, type);
    }
    HRESULT StartStream(DWORD stream, IHXCaptureSink* sink) override {
        if (!sink) return E_POINTER;
        if (stream > 1) return MF_E_INVALIDSTREAMNUMBER;
        // Starting a running stream restarts it. The old thread is ended before the lock is taken,
        // because StopStream locks for itself.
        StopStream(stream);
        std::lock_guard lock(mutex_);
        if (shutdown_) return MF_E_SHUTDOWN;
        Stream& s = streams_[stream];
        if (!s.mode) return MF_E_NOT_INITIALIZED;
        s.stop = false;
        // The thread gets its own copy of the mode and its own reference to the sink, so neither a
        // later type change nor the caller's release affects it.
        s.thread = std::thread([this, stream, mode = *s.mode, keep = CComPtr<IHXCaptureSink>(sink)] {
            run(stream, mode, keep);
        });
        return S_OK;
    }
    HRESULT StopStream(DWORD stream) override {
        if (stream > 1) return MF_E_INVALIDSTREAMNUMBER;
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            Stream& s = streams_[stream];
            s.stop = true;
            // Taking the thread out under the lock leaves an empty slot, so a second stop finds
            // nothing to join and still succeeds. The join itself must wait until the lock is
            // released, since run() needs it to see the stop flag.
            thread.swap(s.thread);
        }
        cv_.notify_all();
        if (thread.joinable()) {
            // A thread cannot join itself; join() would throw here.
            if (thread.get_id() == std::this_thread::get_id()) thread.detach();  // stopped from its own sink
            else thread.join();
        }
        return S_OK;
    }
    // Returns before the picture exists: the sample, or the failure code, reaches the sink later
    // from another thread.
    HRESULT CapturePhoto(IHXCaptureSink* sink) override {
        if (!sink) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (shutdown_) return MF_E_SHUTDOWN;
        if (!streams_[2].mode) return MF_E_NOT_INITIALIZED;
        Mode mode = *streams_[2].mode;
        // Drops the photos already finished, so the list does not grow with every capture. The
        // zero wait only polls.
        std::erase_if(photos_, [](std::future<void>& photo) {
            return photo.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        // The async policy forces a thread at once; a deferred task would not run until someone
        // waited for it. The future is stored because destroying it here would block until the
        // photo was delivered.
        photos_.push_back(std::async(std::launch::async, [this, mode, keep = CComPtr<IHXCaptureSink>(sink)] {
            CComPtr<IMFSample> sample;
            HRESULT hr = frame(mode, photoCount_++, &sample);
            keep->OnCaptureSample(hr, 0, 0, SUCCEEDED(hr) ? sample.p : nullptr);
        }));
        return S_OK;
    }

    // IAMVideoProcAmp / IAMCameraControl share their method names; the two tables stay apart.
    HRESULT GetRange(LONG p, LONG* a, LONG* b, LONG* c, LONG* d, LONG* e) override { return procAmp_.range(p, a, b, c, d, e); }
    HRESULT Set(LONG p, LONG v, LONG f) override { return procAmp_.set(p, v, f); }
    HRESULT Get(LONG p, LONG* v, LONG* f) override { return procAmp_.get(p, v, f); }

private:
    // Slot 2 uses only the mode, as photos have no lasting thread.
    struct Stream {
        std::optional<Mode> mode;
        std::thread thread;
        bool stop = true;
    };

    // Draws one picture into a new buffer and stamps it with counter and time. The output is
    // written only on success.
    HRESULT frame(const Mode& mode, uint64_t counter, IMFSample** out) {
        const bool nv12 = mode.subtype == MFVideoFormat_NV12;
        CComPtr<IMFMediaBuffer> buffer;
        HRESULT hr = MFCreate2DMediaBuffer(mode.width, mode.height, nv12 ? MFMakeFourCC("NV12") : MFMakeFourCC("YUY2"),
                                           config_.bottomUp, &buffer);
        if (FAILED(hr)) return hr;
        BYTE* data = nullptr;
        DWORD length = 0;
        buffer->Lock(&data, nullptr, &length);
        // A bar that moves one column per frame over a grey ramp.
        const DWORD rowBytes = nv12 ? mode.width : mode.width * 2;
        // The bar advances eight pixels per frame: at width 1280, frame 1 starts at column 8 and
        // frame 160 is back at 0.
        const DWORD bar = DWORD(counter * 8 % mode.width);
        for (DWORD y = 0; y < mode.height; ++y) {
            BYTE* row = data + size_t(y) * rowBytes;
            // At height 720 the ramp gives 0 for row 0, 127 for row 360 and 254 for the last row.
            std::memset(row, int(y * 255 / mode.height), rowBytes);
            // x is a byte offset, so YUY2 doubles it, and its 16 bytes again cover eight pixels.
            // The minimum keeps the bar within its row.
            const DWORD x = nv12 ? bar : bar * 2;
            std::memset(row + x, 235, std::min<DWORD>(nv12 ? 8 : 16, rowBytes - x));
        }
        // What follows the luma rows is the interleaved chroma plane, and 128 is neutral. For
        // 1280x720 that is 460800 bytes after 921600 of luma.
        if (nv12) std::memset(data + size_t(mode.height) * rowBytes, 128, length - size_t(mode.height) * rowBytes);
        // Written after the drawing, which would otherwise paint over it: the first eight bytes
        // carry the frame counter in the machine's byte order.
        std::memcpy(data, &counter, sizeof counter);
        buffer->Unlock();
        // Only the stated length is halved; the drawn bytes stay in the buffer.
        if (config_.shortBuffer) buffer->SetCurrentLength(length / 2);
        CComPtr<IMFSample> sample;
        hr = MFCreateSample(&sample);
        if (FAILED(hr)) return hr;
        sample->AddBuffer(buffer);
        const auto since = platform::clock()->now().time_since_epoch() + config_.phase;
        // Media Foundation counts time in units of 100 ns, so one second is 10,000,000. The same
        // value serves as sample time and device timestamp.
        const LONGLONG time = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
        sample->SetSampleTime(time);
        sample->SetUINT64(MFSampleExtension_DeviceTimestamp, UINT64(time));
        *out = sample.Detach();
        return S_OK;
    }

    // Body of a stream thread. It ends when stop is set, or after reporting the loss of the device
    // once.
    void run(DWORD stream, Mode mode, CComPtr<IHXCaptureSink> sink) {
        auto clock = platform::clock();
        // 30/1 gives 33,333,333 ns and 30000/1001 gives 33,366,666 ns.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * mode.denominator / mode.numerator);
        auto next = clock->now() + period;
        for (uint64_t counter = 0;; ++counter) {
            {
                // The lock covers only the wait. Drawing and delivery run without it, so
                // StopStream and the type calls are not held up by a slow sink.
                std::unique_lock lock(mutex_);
                if (clock->waitUntil(lock, cv_, next, [&] { return streams_[stream].stop; })) return;
            }
            // Stepping from the planned time and not from now keeps delays from adding up; after a
            // slow frame the next waits are shorter.
            next += period;
            // Unplugged: the stream fails as a removed device's does. The description file is
            // looked at here too, since nothing else may be watching it while a stream runs.
            VideoHost::refresh();
            // With errorAfter at 3, counters 0, 1 and 2 deliver and the fourth period reports the
            // loss; zero or less turns this off.
            if (!attached(config_.link) || (config_.errorAfter > 0 && counter >= uint64_t(config_.errorAfter))) {
                sink->OnCaptureSample(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, 0, 0, nullptr);
                // The finished thread stays in its slot until StopStream joins it, which
                // StartStream also does first.
                return;
            }
            CComPtr<IMFSample> sample;
            HRESULT hr = frame(mode, counter, &sample);
            LONGLONG time = 0;
            // When drawing failed there is no sample, and the sink gets the error code with time
            // 0.
            if (sample) sample->GetSampleTime(&time);
            sink->OnCaptureSample(hr, 0, time, sample);
        }
    }

    // A copy of its own: replacing the entry through HostCameras::attach does not alter a source
    // already open.
    const HostCameraConfig config_;
    ControlSet procAmp_;
    ControlSet camera_;
    std::mutex mutex_;
    // Shared by both stream threads, hence notify_all; each wakes and checks its own stop flag.
    std::condition_variable_any cv_;
    Stream streams_[3];               // guarded by mutex_ (threads joined outside it)
    std::vector<std::future<void>> photos_;  // guarded by mutex_
    bool shutdown_ = false;            // guarded by mutex_
    // Atomic because several photo tasks may draw at once, and they count without holding mutex_.
    std::atomic<uint64_t> photoCount_{0};
};

std::mutex gHostMutex;
std::vector<HostCameraConfig> gHostCameras;  // guarded by gHostMutex

// Links compare without regard to ASCII case. The sizes are checked first because std::equal reads
// as many characters of b as a has, and the casts are needed because tolower is undefined for
// negative values.
bool sameLink(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool attached(const std::string& link) {
    std::lock_guard lock(gHostMutex);
    return std::any_of(gHostCameras.begin(), gHostCameras.end(),
                       [&](const HostCameraConfig& c) { return sameLink(c.link, link); });
}

}  // namespace

// The caller receives the reference to the new source. Exceptions stop here, as they must not
// cross a COM boundary.
HRESULT CreateHostCameraSource(const HostCameraConfig& config, IUnknown** source) {
    if (!source) return E_POINTER;
    try {
        *source = (new HostSource(config))->Identity();
        return S_OK;
    } catch (const std::exception&) {
        *source = nullptr;
        return E_OUTOFMEMORY;
    }
}

platform::mf::CaptureDevice HostCameraDevice(const HostCameraConfig& config) {
    platform::mf::CaptureDevice device;
    device.friendlyName = platform::toUtf16(config.name);
    device.symbolicLink = platform::toUtf16(config.link);
    // Each activation builds a separate source from the captured copy of the configuration. The
    // local reference goes on return, so a source that lacks the requested interface is destroyed
    // again.
    device.activate = [config](REFIID riid, void** object) -> HRESULT {
        CComPtr<IUnknown> source;
        HRESULT hr = CreateHostCameraSource(config, &source);
        if (FAILED(hr)) return hr;
        return source->QueryInterface(riid, object);
    };
    return device;
}

std::vector<uint8_t> HostCameraLocation(int panel) {
    std::vector<uint8_t> pld(20, 0);
    pld[0] = 0x82;                                  // revision 2, colour field ignored
    // Panel 3 gives 3 << 3 = 24, and with the visible bit 25 (0x19). The mask keeps a larger
    // number out of the neighbouring bits.
    pld[8] = uint8_t(0x01 | ((panel & 7) << 3));    // user-visible, panel in bits 3 to 5
    return pld;
}

void HostCameras::attach(const HostCameraConfig& config) {
    std::lock_guard lock(gHostMutex);
    auto it = std::find_if(gHostCameras.begin(), gHostCameras.end(),
                           [&](const HostCameraConfig& c) { return sameLink(c.link, config.link); });
    // One entry per link: attaching a known link replaces its settings in place and keeps its
    // position in the list.
    if (it != gHostCameras.end()) *it = config;
    else gHostCameras.push_back(config);
}

// Streams of this camera are not stopped here; their threads miss the link at their next period
// and report the loss. An unknown link changes nothing.
void HostCameras::detach(const std::string& link) {
    std::lock_guard lock(gHostMutex);
    std::erase_if(gHostCameras, [&](const HostCameraConfig& c) { return sameLink(c.link, link); });
}

void HostCameras::detachAll() {
    std::lock_guard lock(gHostMutex);
    gHostCameras.clear();
}

std::vector<HostCameraConfig> HostCameras::present() {
    std::lock_guard lock(gHostMutex);
    return gHostCameras;
}

std::optional<std::vector<uint8_t>> HostCameras::locationOf(const std::u16string& link) {
    const std::string wanted = platform::toUtf8(link);
    std::lock_guard lock(gHostMutex);
    for (const auto& c : gHostCameras)
        if (sameLink(c.link, wanted)) return HostCameraLocation(c.panel);
    return std::nullopt;
}

}  // namespace simcam
