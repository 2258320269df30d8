// The video engine of one camera, its media sources and its frame buffers.

#include "simcam/VideoCamera.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/ks.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfreadwrite.h"
#include "platform/strings.h"
#include "simcam/FactoryImage.h"
#include "simcam/VideoScene.h"

using ATL::CComPtr;

namespace simcam {
namespace {

// The one code for a missing camera, used both when a start or open is refused and when a running
// stream is cut off.
constexpr HRESULT kDeviceGone = MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;

// Writes the low byte first whatever the host's byte order, so 0x11223344 becomes 44 33 22 11. The
// target need not be aligned.
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// Pictures are rendered once per scene and mode and shared by every camera that films them.
std::shared_ptr<const std::vector<uint8_t>> pictureFor(uint32_t seed, Stream stream, const VideoMode& mode,
                                                       bool rectified) {
    // Entries are never evicted, so each distinct picture stays in memory until the program ends.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> cache;  // guarded by mutex
    char key[96];
    // The frame rate is left out, so modes that differ only in rate share a picture. The rectified
    // flag counts for left/right alone; for the other streams it would only store duplicates.
    std::snprintf(key, sizeof key, "%u/%d/%d/%ux%u/%d", seed, int(stream), int(mode.format), mode.width, mode.height,
                  rectified && stream == Stream::LeftRight ? 1 : 0);
    {
        std::lock_guard lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    // Rendered without the lock, so other cameras can use the cache meanwhile. Two threads may
    // render the same key at once; emplace keeps the first result and both return it.
    // Engine::start relies on that, since it compares picture pointers to decide whether its pool
    // still fits.
    auto made = std::make_shared<const std::vector<uint8_t>>(
        renderImage(Scene::standard(seed), factoryCalibration(), stream, mode, rectified));
    std::lock_guard lock(mutex);
    return cache.emplace(key, made).first->second;
}

// Frame storage of one stream mode: each storage holds the picture once; a frame only rewrites its
// trailer (or embedded number), so storages are reused without copying the picture again.
struct Pool {
    FrameLayout layout;
    std::shared_ptr<const std::vector<uint8_t>> picture;
    std::mutex mutex;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free;  // guarded by mutex

    // Does not block: when every storage is in use, a new one is made.
    std::unique_ptr<std::vector<uint8_t>> take() {
        {
            std::lock_guard lock(mutex);
            if (!free.empty()) {
                auto s = std::move(free.back());
                free.pop_back();
                return s;
            }
        }
        // Zeroed first because the picture may be shorter than the frame; the minimum also covers
        // a picture that is longer.
        auto s = std::make_unique<std::vector<uint8_t>>(layout.frameBytes, uint8_t(0));
        std::memcpy(s->data(), picture->data(), std::min<size_t>(picture->size(), s->size()));
        return s;
    }
    void give(std::unique_ptr<std::vector<uint8_t>> s) {
        std::lock_guard lock(mutex);
        // At most 16 idle storages are kept and further ones are freed. A returned storage still
        // carries its last trailer or number, which deliverLocked overwrites.
        if (free.size() < 16) free.push_back(std::move(s));
    }
};

// Owns one storage for its lifetime and hands it back when the last reference goes. It also holds
// the pool, so a consumer may release a frame after the stream has changed mode or the engine has
// gone.
class FrameBuffer final : public platform::com::Object<IMFMediaBuffer, IMF2DBuffer> {
public:
    FrameBuffer(std::shared_ptr<Pool> pool, std::unique_ptr<std::vector<uint8_t>> bytes, DWORD current, LONG pitch,
                bool offer2D)
        : pool_(std::move(pool)), bytes_(std::move(bytes)), current_(current), pitch_(pitch), offer2D_(offer2D) {}
    ~FrameBuffer() override { pool_->give(std::move(bytes_)); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Short frames are offered as a plain buffer only, so the consumer has to go by the
        // current length and not by rows and pitch.
        if (!offer2D_ && riid == IID_IMF2DBuffer) {
            if (ppv) *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return Object::QueryInterface(riid, ppv);
    }
    HRESULT Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) override {
        if (!buffer) return E_POINTER;
        *buffer = bytes_->data();
        if (maxLength) *maxLength = DWORD(bytes_->size());
        if (currentLength) *currentLength = current_;
        // Lock and Lock2D share this count, and either unlock call takes one off it.
        ++locks_;
        return S_OK;
    }
    HRESULT Unlock() override { return unlock(); }
    HRESULT GetCurrentLength(DWORD* length) override {
        if (!length) return E_POINTER;
        *length = current_;
        return S_OK;
    }
    HRESULT SetCurrentLength(DWORD length) override {
        // Keeps current_ within the storage, which ContiguousCopyTo relies on when it copies that
        // many bytes.
        if (length > bytes_->size()) return E_INVALIDARG;
        current_ = length;
        return S_OK;
    }
    HRESULT GetMaxLength(DWORD* length) override {
        if (!length) return E_POINTER;
        *length = DWORD(bytes_->size());
        return S_OK;
    }
    HRESULT Lock2D(BYTE** scanline0, LONG* pitch) override {
        if (!scanline0 || !pitch) return E_POINTER;
        *scanline0 = bytes_->data();
        *pitch = pitch_;
        ++locks_;
        return S_OK;
    }
    HRESULT Unlock2D() override { return unlock(); }
    HRESULT GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override {
        if (!scanline0 || !pitch) return E_POINTER;
        // The pointer is given out only while some lock is held.
        if (locks_.load() == 0) return MF_E_INVALIDREQUEST;
        *scanline0 = bytes_->data();
        *pitch = pitch_;
        return S_OK;
    }
    HRESULT IsContiguousFormat(BOOL* contiguous) override {
        if (!contiguous) return E_POINTER;
        *contiguous = TRUE;
        return S_OK;
    }
    HRESULT GetContiguousLength(DWORD* length) override {
        if (!length) return E_POINTER;
        *length = current_;
        return S_OK;
    }
    HRESULT ContiguousCopyTo(BYTE* destination, DWORD length) override {
        if (!destination) return E_POINTER;
        if (length < current_) return E_INVALIDARG;
        std::memcpy(destination, bytes_->data(), current_);
        return S_OK;
    }
    HRESULT ContiguousCopyFrom(const BYTE*, DWORD) override { return E_ACCESSDENIED; }  // a capture buffer

private:
    HRESULT unlock() {
        int seen = locks_.load();
        // Takes one lock off only while the count is positive; a plain decrement would let an
        // unmatched unlock push it below zero. A failed exchange reloads seen. If two threads
        // unlock with the count at 1, one gets S_OK and the other sees 0 and gets
        // MF_E_INVALIDREQUEST.
        while (seen > 0 && !locks_.compare_exchange_weak(seen, seen - 1)) {
        }
        return seen > 0 ? S_OK : MF_E_INVALIDREQUEST;
    }

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<std::vector<uint8_t>> bytes_;
    std::atomic<DWORD> current_;
    // The pitch reported to callers; a PitchMismatch fault makes it differ from the real row
    // length.
    const LONG pitch_;
    const bool offer2D_;
    std::atomic<int> locks_{0};
};

// Frames still to be spoiled, per kind of fault, each counted down as it is used. stall may also
// be negative, which lasts until resume().
struct Faults {
    int badMagic = 0, badFrameStatus = 0, badModuleStatus = 0, badVdfStatus = 0;
    int drop = 0, repeat = 0, shortBuffer = 0, pitchMismatch = 0, nullSample = 0, stall = 0;
};

// Stream values index Engine::streams directly, and tickLocked casts the index back, so the three
// must stay numbered 0 to 2.
int streamIndex(Stream s) { return int(s); }

}  // namespace

// Produces the frames of one camera's three streams. A source's start fills a StreamState; ticks,
// from the ticker thread or from VideoCamera::step, then build samples and pass them to the sinks.
// One mutex guards the shared state, and methods ending in Locked expect the caller to hold it.
// The camera is held weakly, and its absence ends the streams.
struct VideoCamera::Engine : std::enable_shared_from_this<VideoCamera::Engine> {
    struct StreamState {
        bool running = false;
        VideoMode mode;
        FrameLayout layout;
        CComPtr<IHXCaptureSink> sink;  // guarded by Engine::mutex
        std::shared_ptr<Pool> pool;
        Faults faults;
        // The number of the last delivered frame, which a RepeatFrames fault sends again.
        uint32_t lastNumber = 0;
        uint64_t delivered = 0;
        // The stream delivers on every tick whose counter is a multiple of this.
        uint32_t divisor = 1;
    };

    std::weak_ptr<Camera> camera;
    uint32_t serial = 0;
    std::string firmware;
    std::shared_ptr<platform::Clock> clock = platform::clock();
    // Sample times count from the engine's creation.
    platform::Clock::TimePoint epoch = platform::clock()->now();

    mutable std::mutex mutex;
    std::condition_variable_any wake;
    // Guarded by mutex:
    VideoOptions options;
    StreamState streams[3];
    // One count for all three streams, so frames of the same tick carry the same number and a
    // slower stream skips numbers.
    uint32_t counter = 0;
    // The highest rate among the running streams, which sets the tick; 0 when none runs.
    double masterFps = 0;
    platform::Clock::TimePoint nextTick{};
    // Ends the ticker's wait early so that it looks at rates and options again; run() clears it.
    bool scheduleChanged = false;
    bool quit = false;
    int sources = 0;  // media sources made and neither shut down nor released
    std::thread ticker;

    // A source made, or one shut down or released: the first and the last are traced.
    void sourceOpened() {
        std::lock_guard lock(mutex);
        // With two sources open, only the first writes a line, and only the closing of the second
        // writes the other.
        if (sources++ == 0) traceLocked("opened\n");
    }
    void sourceClosed() {
        std::lock_guard lock(mutex);
        if (--sources == 0) traceLocked("closed\n");
    }
    void traceLocked(const char* line) {
        if (options.trace.empty()) return;
        // Opened and closed for each line, so a line is handed to the file before the call
        // returns. A file that cannot be opened is ignored.
        if (std::FILE* f = std::fopen(options.trace.c_str(), "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }

    // The ticker holds the engine while it runs; VideoCamera's destructor ends it.
    void endTicker() {
        {
            std::lock_guard lock(mutex);
            quit = true;
            // The lock is released before the join below, because run() must take it again to see
            // quit.
            wake.notify_all();
        }
        if (ticker.joinable()) {
            // The last reference to the camera's video side may be dropped on the ticker itself,
            // which cannot join itself.
            if (ticker.get_id() == std::this_thread::get_id())
                ticker.detach();
            else
                ticker.join();
        }
    }

    // Bit n stands for stream n, so streams 0 and 2 running give 5.
    uint32_t runningBitsLocked() const {
        uint32_t bits = 0;
        for (int s = 0; s < 3; ++s)
            if (streams[s].running) bits |= 1u << s;
        return bits;
    }

    // Finds the fastest rate first and then each stream's share of it: with 90 and 30 fps running,
    // the tick is 90 and the divisors are 1 and 3. It must run after every change to a running
    // flag or mode. The lower bound of 1 keeps the modulo in tickLocked from dividing by zero.
    void rescheduleLocked() {
        masterFps = 0;
        for (auto& s : streams)
            if (s.running) masterFps = std::max(masterFps, s.mode.fps());
        for (auto& s : streams)
            if (s.running) s.divisor = std::max<uint32_t>(1, uint32_t(std::lround(masterFps / s.mode.fps())));
        scheduleChanged = true;
        wake.notify_all();
    }

    // Checks the mode first, then the camera, then its firmware, and changes nothing when one of
    // them fails. Starting a stream that already runs replaces its sink and mode.
    HRESULT start(Stream stream, const VideoMode& mode, IHXCaptureSink* sink) {
        FrameLayout layout = frameLayout(stream, mode);
        if (layout.frameBytes == 0 || mode.fps() <= 0) return MF_E_INVALIDMEDIATYPE;
        auto cam = camera.lock();
        if (!cam || !cam->present()) return kDeviceGone;
        if (!cam->runsFirmware()) return MF_E_HW_MFT_FAILED_START_STREAMING;  // no firmware booted
        uint32_t bits;
        uint32_t seed;
        {
            std::lock_guard lock(mutex);
            if (quit) return kDeviceGone;
            // Copied because the options may change while the picture is rendered without the
            // lock.
            seed = options.sceneSeed;
        }
        {
            // May take a while: outside the lock.
            auto picture = pictureFor(seed, stream, mode, cam->rectifiesLeftRight());
            std::lock_guard lock(mutex);
            StreamState& s = streams[streamIndex(stream)];
            // Has to be read before this stream is marked running.
            bool wasIdle = runningBitsLocked() == 0;
            // The pointer comparison suffices because pictureFor returns one object per picture. A
            // replaced pool lives on until its outstanding frames are released.
            if (!s.pool || s.mode != mode || s.pool->picture != picture) {
                s.pool = std::make_shared<Pool>();
                s.pool->layout = layout;
                s.pool->picture = picture;
            }
            s.mode = mode;
            s.layout = layout;
            s.sink = sink;
            s.running = true;
            // A start clears pending faults, so inject() has to come after it. The delivered count
            // and last number carry over.
            s.faults = Faults{};
            rescheduleLocked();
            // Only the first stream sets the beat. One that joins later falls in with the ticks
            // already running, which keeps the frame numbers aligned.
            if (wasIdle) {
                clock = platform::clock();  // the clock installed now, which a test may have replaced
                nextTick = clock->now() + period();
            }
            // Made at the first free-running start and kept through later stops, when it idles.
            // With other timing no thread is made here and step() drives the engine.
            if (options.timing == Timing::FreeRunning && !ticker.joinable()) {
                ticker = std::thread([self = shared_from_this()] { run(self); });
            }
            bits = runningBitsLocked();
        }
        cam->setStreaming(bits);
        return S_OK;
    }

    // Does nothing when the stream has already ended, for instance through failStreamsLocked.
    void stop(Stream stream) {
        CComPtr<IHXCaptureSink> released;
        uint32_t bits;
        {
            std::lock_guard lock(mutex);
            StreamState& s = streams[streamIndex(stream)];
            if (!s.running && !s.sink) return;
            s.running = false;
            // Moves the reference into a variable that outlives the locked block, so a final
            // release, and whatever the sink's destructor does, runs without the mutex.
            released.Attach(s.sink.Detach());
            rescheduleLocked();
            bits = runningBitsLocked();
        }
        if (auto cam = camera.lock(); cam && cam->present()) cam->setStreaming(bits);
    }

    // The camera left: every running stream ends with the loss, as its outstanding transfers would.
    void failStreamsLocked() {
        for (auto& s : streams) {
            if (!s.running) continue;
            // Called with the mutex held, so a sink that called back into the engine from here
            // would deadlock. Each sink hears of the loss once and is then released.
            if (s.sink) s.sink->OnCaptureSample(kDeviceGone, MF_SOURCE_READERF_ERROR, 0, nullptr);
            s.running = false;
            s.sink.Release();
        }
        rescheduleLocked();
    }

    platform::Clock::Duration period() const {
        // Avoids dividing by zero while nothing runs. At 30 fps the result is 33,333,333 ns.
        if (masterFps <= 0) return std::chrono::seconds(1);
        return std::chrono::nanoseconds(int64_t(1e9 / masterFps));
    }

    // One tick: every due stream delivers. Sinks are called under the lock; they only queue.
    void tickLocked() {
        auto cam = camera.lock();
        if (!cam || !cam->present()) {
            failStreamsLocked();
            return;
        }
        // Ticks without a running stream do not use up frame numbers.
        if (runningBitsLocked() == 0) return;
        ++counter;
        // Clock word and time are read once per tick, so all frames of that tick agree on them.
        uint32_t clockWord = uint32_t(cam->clockTicks());
        LONGLONG time = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - epoch).count() / 100;
        for (int i = 0; i < 3; ++i) {
            StreamState& s = streams[i];
            // With divisor 3 a stream delivers at counts 3, 6 and 9, whatever the count was when
            // it started.
            if (!s.running || !s.sink || counter % s.divisor != 0) continue;
            deliverLocked(Stream(i), s, clockWord, time);
        }
    }

    // Builds and sends one frame, spending pending faults on the way. Stall, drop and null sample
    // are tried in that order and return early, so a frame lost to one of them uses up no other
    // fault.
    void deliverLocked(Stream stream, StreamState& s, uint32_t clockWord, LONGLONG time) {
        Faults& f = s.faults;
        if (f.stall != 0) {
            // A positive stall counts down one due frame at a time; a negative one is left as it
            // is.
            if (f.stall > 0) --f.stall;
            return;
        }
        if (f.drop > 0) {
            --f.drop;
            return;
        }
        if (f.nullSample > 0) {
            --f.nullSample;
            // Success with the stream-tick flag and no sample marks a gap in the stream, not an
            // error.
            s.sink->OnCaptureSample(S_OK, MF_SOURCE_READERF_STREAMTICK, time, nullptr);
            return;
        }
        uint32_t number = counter;
        // Waits until there is a frame to repeat. If 41 was sent last and the counter is 42, this
        // frame goes out as 41, and a further repeat sends 41 again.
        if (f.repeat > 0 && s.delivered > 0) {
            --f.repeat;
            number = s.lastNumber;
        }
        auto bytes = s.pool->take();
        uint8_t* frame = bytes->data();
        const FrameLayout& l = s.layout;
        bool shortBuffer = f.shortBuffer > 0;
        if (shortBuffer) --f.shortBuffer;
        if (l.trailerOffset >= 0) {
            uint8_t* t = frame + l.trailerOffset;
            // Reused storage still holds the previous trailer; without this an injected error
            // status would show up again in a later good frame.
            std::memset(t, 0, l.rowBytes);
            uint32_t magic = stream == Stream::Depth ? kMagicDepth
                             : stream == Stream::LeftRight ? kMagicLeftRight
                                                            : kMagicThird;
            // Inverts the upper 16 bits, so the result is sure to differ from the real word.
            if (f.badMagic > 0) --f.badMagic, magic ^= 0xFFFF0000u;
            put32(t + 4 * kWordMagic, magic);
            put32(t + 4 * kWordFrameNumber, number);
            if (f.badFrameStatus > 0) --f.badFrameStatus, put32(t + 4 * kWordFrameStatus, 0x10);
            if (f.badModuleStatus > 0) --f.badModuleStatus, put32(t + 4 * kWordModuleStatus, 0x20);
            if (f.badVdfStatus > 0) --f.badVdfStatus, put32(t + 4 * kWordVdfStatus, 0x40);
            // A negative offset means that the layout has no clock word.
            if (l.clockOffset >= 0) put32(frame + l.clockOffset, clockWord);
            // Comes after the words are written, so a consumer that ignores the current length
            // finds an empty trailer and not a valid one.
            if (shortBuffer) std::memset(t, 0, l.rowBytes);  // the lost tail of the frame
        } else {
            // Layouts without a trailer carry the number in the last 64 bytes of the picture; a
            // short frame carries 0 there.
            uint8_t* tail = frame + l.frameBytes - 64;
            embedFrameNumber(tail, shortBuffer ? 0 : number);
        }
        // A short frame is exactly one row shorter than a full one.
        DWORD current = shortBuffer ? DWORD(l.frameBytes - l.rowBytes) : DWORD(l.frameBytes);
        LONG pitch = LONG(l.rowBytes);
        // Only the reported pitch grows; the rows in memory stay where they are.
        if (f.pitchMismatch > 0) --f.pitchMismatch, pitch += 32;
        CComPtr<IMFMediaBuffer> buffer;
        // From here the buffer owns the storage, so the early return below still gives it back to
        // the pool.
        buffer.Attach(new FrameBuffer(s.pool, std::move(bytes), current, pitch, !shortBuffer));
        CComPtr<IMFSample> sample;
        if (FAILED(MFCreateSample(&sample))) return;
        sample->AddBuffer(buffer);
        sample->SetSampleTime(time);
        // In units of 100 ns: 30 fps gives 333,333.
        sample->SetSampleDuration(LONGLONG(1e7 / s.mode.fps()));
        // Recorded only once the sample exists, so a failed creation does not count as delivered.
        s.lastNumber = number;
        ++s.delivered;
        s.sink->OnCaptureSample(S_OK, 0, time, sample);
    }

    // The ticker's loop. It holds the mutex except inside the waits, which is what tickLocked
    // requires, and owns a reference to the engine for as long as it runs.
    static void run(const std::shared_ptr<Engine>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            if (self->quit) return;
            // A test's fake clock may go while streams run: carry on with whatever clock is installed.
            if (auto installed = platform::clock(); installed != self->clock) {
                self->clock = installed;
                // The old deadline belongs to another clock and cannot be compared with the new
                // one's time.
                self->nextTick = installed->now() + self->period();
            }
            if (self->options.timing != Timing::FreeRunning || self->runningBitsLocked() == 0) {
                // Idle until a stream starts; the engine wakes this wait when it changes.
                self->scheduleChanged = false;
                // The flag was cleared under the same lock that the wait releases, so a change
                // made in between cannot be missed.
                self->wake.wait(lock, [&] { return self->quit || self->scheduleChanged; });
                continue;
            }
            self->scheduleChanged = false;
            auto deadline = self->nextTick;
            self->clock->waitUntil(lock, self->wake, deadline, [&] { return self->quit || self->scheduleChanged; });
            if (self->quit) return;
            // Start again from the top, since the clock, timing, rates or next tick may be
            // different now.
            if (self->scheduleChanged) continue;
            // The wait can end before its time; a tick happens only once the deadline has been
            // reached.
            if (self->clock->now() < deadline) continue;
            self->tickLocked();
            // Advances from the planned time to hold the average rate. A delay of up to a second
            // is made good by ticks that follow without a pause.
            self->nextTick += self->period();
            // Far behind (a long pause): restart the beat instead of bursting.
            if (self->clock->now() - self->nextTick > std::chrono::seconds(1))
                self->nextTick = self->clock->now() + self->period();
        }
    }
};

namespace {

// One capture source of the module.
class SimSource final
    : public platform::com::Object<platform::com::Chain<IMFMediaSourceEx, IMFMediaSource>, IHXCaptureSource> {
public:
    SimSource(std::shared_ptr<VideoCamera::Engine> engine, SourceKind kind, CComPtr<IUnknown> ks,
              CComPtr<IMFPresentationDescriptor> pd, CComPtr<IMFMediaTypeHandler> handler,
              CComPtr<IMFAttributes> attributes)
        : engine_(std::move(engine)),
          kind_(kind),
          ks_(std::move(ks)),
          pd_(std::move(pd)),
          handler_(std::move(handler)),
          attributes_(std::move(attributes)) {
        // Counts the source as open from here until Shutdown or destruction, whichever comes
        // first.
        engine_->sourceOpened();
    }
    ~SimSource() override {
        StopCapture();
        // The exchange lets only one of Shutdown and the destructor report the closing, so the
        // engine's count drops once per source.
        if (!shutdown_.exchange(true)) engine_->sourceClosed();
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        HRESULT hr = Object::QueryInterface(riid, ppv);
        // Only what the source itself lacks is passed on, and only for the three interfaces below.
        // The diagnostics source has no such filter and keeps E_NOINTERFACE.
        if (hr != E_NOINTERFACE || !ks_) return hr;
        if (riid == IID_IKsTopologyInfo || riid == IID_IAMVideoProcAmp || riid == IID_IAMCameraControl)
            return ks_->QueryInterface(riid, ppv);
        return hr;
    }

    HRESULT GetCharacteristics(DWORD* characteristics) override {
        if (!characteristics) return E_POINTER;
        if (shutdown_) return MF_E_SHUTDOWN;
        *characteristics = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** pd) override {
        if (!pd) return E_POINTER;
        *pd = nullptr;
        if (shutdown_) return MF_E_SHUTDOWN;
        // Each caller gets a descriptor of its own, so selecting streams on it does not alter the
        // source's.
        return pd_->Clone(pd);
    }
    HRESULT Stop() override {
        if (shutdown_) return MF_E_SHUTDOWN;
        return StopCapture();
    }
    HRESULT Shutdown() override {
        StopCapture();
        if (!shutdown_.exchange(true)) engine_->sourceClosed();
        return S_OK;
    }

    // Starts with whatever type is current in the stream's handler, so a consumer must choose its
    // type before this call.
    HRESULT StartCapture(IHXCaptureSink* sink) override {
        if (!sink) return E_POINTER;
        if (shutdown_) return MF_E_SHUTDOWN;
        // The diagnostics source can be opened and its types listed, but it does not stream; its
        // kind has no slot among the engine's three streams.
        if (kind_ == SourceKind::Unclassified) return MF_E_HW_MFT_FAILED_START_STREAMING;
        CComPtr<IMFMediaType> type;
        HRESULT hr = handler_->GetCurrentMediaType(&type);
        if (FAILED(hr)) return hr;
        VideoMode mode;
        GUID subtype{};
        UINT32 w = 0, h = 0, n = 0, d = 0;
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h);
        MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &n, &d);
        bool known = false;
        for (PixelFormat f : {PixelFormat::Z16, PixelFormat::Y8i, PixelFormat::Y12i, PixelFormat::Y16i,
                              PixelFormat::YUY2, PixelFormat::RAW10})
            if (subtypeOf(f) == subtype) mode.format = f, known = true;
        if (!known) return MF_E_INVALIDMEDIATYPE;
        mode.width = w, mode.height = h, mode.fpsNumerator = n, mode.fpsDenominator = d;
        // The first three source kinds share their numbers with Stream, which this cast depends
        // on.
        hr = engine_->start(Stream(int(kind_)), mode, sink);
        // Set only on success: sources of the same kind share one engine stream, and one that
        // failed to start must not stop it for another.
        if (SUCCEEDED(hr)) started_ = true;
        return hr;
    }
    HRESULT StopCapture() override {
        // Only the first stop after a start reaches the engine, so Stop, Shutdown and the
        // destructor may all call this.
        if (started_.exchange(false)) engine_->stop(Stream(int(kind_)));
        return S_OK;
    }
    HRESULT GetSourceAttributes(IMFAttributes** attributes) override {
        if (!attributes) return E_POINTER;
        *attributes = nullptr;
        if (shutdown_) return MF_E_SHUTDOWN;
        return attributes_.CopyTo(attributes);
    }
    HRESULT GetStreamAttributes(DWORD, IMFAttributes** attributes) override {
        if (attributes) *attributes = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetD3DManager(IUnknown*) override { return E_NOTIMPL; }

private:
    const std::shared_ptr<VideoCamera::Engine> engine_;
    const SourceKind kind_;
    const CComPtr<IUnknown> ks_;
    const CComPtr<IMFPresentationDescriptor> pd_;
    const CComPtr<IMFMediaTypeHandler> handler_;
    const CComPtr<IMFAttributes> attributes_;  // the device's: friendly name and symbolic link
    std::atomic<bool> shutdown_{false};
    std::atomic<bool> started_{false};
};

// Returns null when the type cannot be created, which createSource reports as out of memory.
CComPtr<IMFMediaType> makeType(const VideoMode& m) {
    CComPtr<IMFMediaType> t;
    if (FAILED(MFCreateMediaType(&t))) return nullptr;
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, subtypeOf(m.format));
    MFSetAttributeSize(t, MF_MT_FRAME_SIZE, m.width, m.height);
    MFSetAttributeRatio(t, MF_MT_FRAME_RATE, m.fpsNumerator, m.fpsDenominator);
    MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, m.aspectNumerator, m.aspectDenominator);
    t->SetUINT32(MF_MT_INTERLACE_MODE, m.interlaced ? MFVideoInterlace_FieldInterleavedUpperFirst
                                                    : MFVideoInterlace_Progressive);
    t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    return t;
}

std::mutex gCamerasMutex;
// Guarded by gCamerasMutex: the video side of each live camera.
std::vector<std::pair<std::weak_ptr<Camera>, std::shared_ptr<VideoCamera>>> gCameras;

}  // namespace

// Engine and camera refer to each other only weakly, so neither keeps the other alive; the unplug
// callback does nothing once the engine has gone.
VideoCamera::VideoCamera(const std::shared_ptr<Camera>& camera) : engine_(std::make_shared<Engine>()) {
    engine_->camera = camera;
    engine_->serial = camera->serial();
    engine_->firmware = camera->firmwareVersion();
    // Not at the next tick: a stepped or stalled stream would otherwise never hear of it.
    camera->onUnplug([weak = std::weak_ptr<Engine>(engine_)] {
        if (auto engine = weak.lock()) {
            std::lock_guard lock(engine->mutex);
            engine->failStreamsLocked();
        }
    });
}

// Sources may still hold the engine after this. With quit set, their later starts are refused as
// device gone.
VideoCamera::~VideoCamera() { engine_->endTicker(); }

// Gives every caller the same video side for a camera and makes it on first use. The list owns it,
// so the video side of a destroyed camera lasts until a later call sweeps the expired entries. A
// null camera gives null.
std::shared_ptr<VideoCamera> VideoCamera::of(const std::shared_ptr<Camera>& camera) {
    if (!camera) return nullptr;
    std::lock_guard lock(gCamerasMutex);
    std::erase_if(gCameras, [](auto& entry) { return entry.first.expired(); });
    for (auto& [weak, video] : gCameras)
        if (weak.lock() == camera) return video;
    std::shared_ptr<VideoCamera> made(new VideoCamera(camera));
    gCameras.emplace_back(camera, made);
    return made;
}

std::shared_ptr<Camera> VideoCamera::camera() const { return engine_->camera.lock(); }

void VideoCamera::setOptions(VideoOptions options) {
    std::lock_guard lock(engine_->mutex);
    engine_->options = std::move(options);
    // Wakes the ticker so that a change of timing applies at once. A new scene seed shows only at
    // the next start, where the picture is chosen.
    engine_->scheduleChanged = true;
    engine_->wake.notify_all();
}

VideoOptions VideoCamera::options() const {
    std::lock_guard lock(engine_->mutex);
    return engine_->options;
}

// Runs the ticks in the calling thread, one after another and without waiting for the clock, so
// the sinks have been called by the time it returns. Zero or a negative count does nothing.
void VideoCamera::step(int ticks) {
    std::lock_guard lock(engine_->mutex);
    for (int i = 0; i < ticks; ++i) engine_->tickLocked();
}

// Counts add up: two calls for 2 dropped frames lose 4. Stall replaces the earlier value, and a
// negative count holds the stream until resume().
void VideoCamera::inject(Stream stream, VideoFault fault, int count) {
    std::lock_guard lock(engine_->mutex);
    Faults& f = engine_->streams[streamIndex(stream)].faults;
    switch (fault) {
        case VideoFault::BadMagic: f.badMagic += count; break;
        case VideoFault::BadFrameStatus: f.badFrameStatus += count; break;
        case VideoFault::BadModuleStatus: f.badModuleStatus += count; break;
        case VideoFault::BadVdfStatus: f.badVdfStatus += count; break;
        case VideoFault::DropFrames: f.drop += count; break;
        case VideoFault::RepeatFrames: f.repeat += count; break;
        case VideoFault::ShortBuffer: f.shortBuffer += count; break;
        case VideoFault::PitchMismatch: f.pitchMismatch += count; break;
        case VideoFault::NullSample: f.nullSample += count; break;
        case VideoFault::Stall: f.stall = count; break;
    }
}

void VideoCamera::resume(Stream stream) {
    std::lock_guard lock(engine_->mutex);
    engine_->streams[streamIndex(stream)].faults.stall = 0;
}

uint32_t VideoCamera::runningBits() const {
    std::lock_guard lock(engine_->mutex);
    return engine_->runningBitsLocked();
}

uint32_t VideoCamera::frameCounter() const {
    std::lock_guard lock(engine_->mutex);
    return engine_->counter;
}

// A stopped stream still remembers its last mode, but it is not reported here.
std::optional<VideoMode> VideoCamera::currentMode(Stream stream) const {
    std::lock_guard lock(engine_->mutex);
    auto& s = engine_->streams[streamIndex(stream)];
    if (!s.running) return std::nullopt;
    return s.mode;
}

// A total across restarts. Repeated and short frames count; stalled, dropped and null ones do not.
uint64_t VideoCamera::framesDelivered(Stream stream) const {
    std::lock_guard lock(engine_->mutex);
    return engine_->streams[streamIndex(stream)].delivered;
}

std::string VideoCamera::friendlyName(SourceKind kind) {
    if (kind == SourceKind::Unclassified) return "HX7 Diagnostics";
    return Camera::friendlyName(Stream(int(kind)));
}

std::string VideoCamera::symbolicLink(SourceKind kind) const {
    // Interfaces: left/right 0, depth 2, colour 4, the diagnostics source 6.
    static const char* interfaces[] = {"02", "00", "04", "06"};
    char link[160];
    // The serial goes in as eight hex digits: for serial 4660 the link for interface 02 contains
    // mi_02#7&00001234&0&0002. The entries of the table follow SourceKind's numbering, not the
    // interface order.
    std::snprintf(link, sizeof link,
                  "\\\\?\\usb#vid_2f5e&pid_0a80&mi_%s#7&%08x&0&00%s#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global",
                  interfaces[int(kind)], engine_->serial, interfaces[int(kind)]);
    return link;
}

// Builds the type list, wraps it in stream and presentation descriptors and hands them to a new
// source, which the caller owns. The output stays null on every failure.
HRESULT VideoCamera::createSource(SourceKind kind, IUnknown** source) {
    if (!source) return E_POINTER;
    *source = nullptr;
    auto cam = engine_->camera.lock();
    if (!cam || !cam->present()) return kDeviceGone;
    std::vector<VideoMode> modes;
    CComPtr<IUnknown> ks;
    // The diagnostics source borrows the third stream's YUY2 modes and gets no filter object.
    if (kind == SourceKind::Unclassified) {
        for (auto& m : sourceModes(Stream::Third, engine_->firmware))
            if (m.format == PixelFormat::YUY2) modes.push_back(m);
    } else {
        Stream stream = Stream(int(kind));
        modes = sourceModes(stream, engine_->firmware);
        // options() locks the engine and returns a copy, so no lock is held while the descriptors
        // are built. Extra modes go after the built-in ones and leave their indices unchanged.
        auto extra = options().extraModes[int(kind)];
        modes.insert(modes.end(), extra.begin(), extra.end());
        ks.Attach(cam->createKsFilter(stream));
    }
    std::vector<CComPtr<IMFMediaType>> types;
    // Borrowed pointers for the descriptor call; types holds the references and must outlive it.
    std::vector<IMFMediaType*> raw;
    for (auto& m : modes) {
        types.push_back(makeType(m));
        if (!types.back()) return E_OUTOFMEMORY;
        raw.push_back(types.back());
    }
    CComPtr<IMFStreamDescriptor> sd;
    HRESULT hr = MFCreateStreamDescriptor(0, DWORD(raw.size()), raw.data(), &sd);
    if (FAILED(hr)) return hr;
    CComPtr<IMFMediaTypeHandler> handler;
    sd->GetMediaTypeHandler(&handler);
    IMFStreamDescriptor* sds[] = {sd};
    CComPtr<IMFPresentationDescriptor> pd;
    hr = MFCreatePresentationDescriptor(1, sds, &pd);
    if (FAILED(hr)) return hr;
    CComPtr<IMFAttributes> attributes;
    hr = MFCreateAttributes(&attributes, 3);
    if (FAILED(hr)) return hr;
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, platform::toUtf16(friendlyName(kind)).c_str());
    attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                          platform::toUtf16(symbolicLink(kind)).c_str());
    // Comes after every step that can return an error, because the constructor already counts the
    // source as open in the engine.
    auto* made = new SimSource(engine_, kind, ks, pd, handler, attributes);
    *source = made->Identity();
    return S_OK;
}

}  // namespace simcam
