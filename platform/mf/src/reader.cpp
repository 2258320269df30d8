// The asynchronous source reader over a capture source.
//
// Threads: the caller's threads call the IMFSourceReader methods; the device pushes samples into
// the queue from its own threads (Sink); one worker thread per reader pairs the outstanding
// request with the oldest queued sample and calls the application's callback, outside the lock.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Counted.h"
#include "platform/comobject.h"
#include "platform/com.h"
#include "platform/comptr.h"
#include "platform/guid.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfreadwrite.h"
#include "platform/registry.h"
#include "platform/strings.h"

using ATL::CComPtr;
using platform::mf::detail::Counted;

namespace {

// Samples a device may queue ahead of the application's requests; older ones are dropped, as a
// capture pipeline does when its client falls behind.
constexpr size_t kQueueLimit = 8;

// One delivery from the device, kept whole until the worker hands it to the callback. The sample
// may be null, so run() tests it before offering it to the plug-in.
struct Item {
    HRESULT status;
    DWORD flags;
    LONGLONG timestamp;
    CComPtr<IMFSample> sample;
};

// State used by the reader, its Sink and its worker, each holding a shared_ptr to it. A late
// delivery, or a worker detached during destruction, therefore still finds a live mutex after the
// reader is gone.
struct Shared {
    std::mutex mutex;
    std::condition_variable_any wake;
    // Guarded by mutex:
    std::deque<Item> queue;
    // True from an accepted ReadSample until the worker pairs it with an item or a flush cancels
    // it, so at most one request is outstanding.
    bool requested = false;
    bool flushing = false;
    // Set once, by the destructor, and never cleared; it takes precedence over a flush or a
    // waiting request.
    bool stopping = false;
    // Set by the first ReadSample, before the device is started, and cleared again only when that
    // start fails.
    bool capturing = false;
    HRESULT failure = S_OK;  // the device's error once it reported one; later requests get it
};

// Holds only the shared state, not the reader, so the device's reference to it does not keep the
// reader alive.
class Sink final : public platform::com::Object<IHXCaptureSink> {
public:
    explicit Sink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void OnCaptureSample(HRESULT status, DWORD flags, LONGLONG timestamp, IMFSample* sample) override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        // The newest item goes in before the limit is applied: with eight waiting, a ninth is
        // appended and the oldest is dropped, which leaves the latest eight in order.
        shared_->queue.push_back(Item{status, flags, timestamp, CComPtr<IMFSample>(sample)});
        while (shared_->queue.size() > kQueueLimit) shared_->queue.pop_front();
        shared_->wake.notify_all();
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The reader serves a single stream, so index 0 and the two symbolic numbers all mean that one.
// MF_SOURCE_READER_ALL_STREAMS is not among them; methods that accept it test for it separately.
bool isFirstVideo(DWORD stream) {
    return stream == 0 || stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream == MF_SOURCE_READER_ANY_STREAM;
}

class SourceReader final : public Counted<IMFSourceReaderEx> {
public:
    SourceReader(CComPtr<IMFMediaSource> source, CComPtr<IHXCaptureSource> capture,
                 CComPtr<IMFSourceReaderCallback> callback, CComPtr<IMFMediaTypeHandler> handler, bool keepSource,
                 CComPtr<IMFTransform> plugin)
        : source_(std::move(source)),
          capture_(std::move(capture)),
          callback_(std::move(callback)),
          handler_(std::move(handler)),
          keepSource_(keepSource),
          shared_(std::make_shared<Shared>()),
          plugin_(std::move(plugin)) {
        // Attach adds no reference of its own, so sink_ takes over the one the new object starts
        // with.
        sink_.Attach(new Sink(shared_));
        // Started last, because run() uses shared_, callback_ and plugin_ at once; they must be
        // initialized before the thread exists.
        worker_ = std::thread([this] { run(); });
    }

    ~SourceReader() override {
        {
            // Stopping is set under the mutex so that the worker cannot miss it between testing
            // its condition and going to sleep. From here on the Sink ignores deliveries, so the
            // cleared queue stays empty.
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
            shared_->queue.clear();
            shared_->wake.notify_all();
        }
        // Called without the mutex, since OnCaptureSample needs it: a stop that waited for a
        // running delivery would otherwise deadlock.
        capture_->StopCapture();
        // The application may drop its last reference from inside its callback.
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
        // Comes after the capture has stopped. The source is left running when the creator set the
        // disconnect attribute to a nonzero value.
        if (!keepSource_) source_->Shutdown();
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return answer<IMFSourceReaderEx, IMFSourceReader>(this, riid, ppv);
    }

    HRESULT GetStreamSelection(DWORD stream, BOOL* selected) override {
        if (!selected) return E_POINTER;
        if (!isFirstVideo(stream)) return MF_E_INVALIDSTREAMNUMBER;
        *selected = TRUE;
        return S_OK;
    }
    HRESULT SetStreamSelection(DWORD stream, BOOL) override {
        return isFirstVideo(stream) || stream == MF_SOURCE_READER_ALL_STREAMS ? S_OK : MF_E_INVALIDSTREAMNUMBER;
    }
    HRESULT GetNativeMediaType(DWORD stream, DWORD index, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        if (!isFirstVideo(stream)) return MF_E_INVALIDSTREAMNUMBER;
        // With a plug-in the application sees what the plug-in offers, not the device.
        if (plugin_) return plugin_->GetOutputAvailableType(0, index, type);
        return handler_->GetMediaTypeByIndex(index, type);
    }
    HRESULT GetCurrentMediaType(DWORD stream, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        if (!isFirstVideo(stream)) return MF_E_INVALIDSTREAMNUMBER;
        if (plugin_) return plugin_->GetOutputCurrentType(0, type);
        return handler_->GetCurrentMediaType(type);
    }
    // Order matters with a plug-in: its output type is set first, then the input type it settled
    // on is read back and given to the device. A failure at any step returns before the queue or a
    // running capture is touched.
    HRESULT SetCurrentMediaType(DWORD stream, DWORD*, IMFMediaType* type) override {
        if (!type) return E_POINTER;
        if (!isFirstVideo(stream)) return MF_E_INVALIDSTREAMNUMBER;
        HRESULT hr = S_OK;
        if (plugin_) {
            // The plug-in picks the device type that feeds the chosen output.
            hr = plugin_->SetOutputType(0, type, 0);
            if (FAILED(hr)) return hr;
            CComPtr<IMFMediaType> input;
            hr = plugin_->GetInputCurrentType(0, &input);
            if (FAILED(hr)) return hr;
            hr = handler_->SetCurrentMediaType(input);
        } else {
            hr = handler_->SetCurrentMediaType(type);
        }
        if (FAILED(hr)) return hr;
        bool restart;
        {
            // Queued samples are in the previous format, so they are discarded. The lock ends with
            // this block, before the device is stopped and started; capturing stays true
            // meanwhile, so a concurrent ReadSample does not start the device a second time.
            std::lock_guard lock(shared_->mutex);
            restart = shared_->capturing;
            shared_->queue.clear();
        }
        if (restart) {
            capture_->StopCapture();
            return capture_->StartCapture(sink_);
        }
        return S_OK;
    }
    // Only records the request; the sample arrives later through OnReadSample on the worker
    // thread. The first accepted call also starts the device.
    HRESULT ReadSample(DWORD stream, DWORD, DWORD* actual, DWORD* flags, LONGLONG* timestamp,
                       IMFSample** sample) override {
        if (actual || flags || timestamp || sample) return E_INVALIDARG;  // asynchronous mode only
        if (!isFirstVideo(stream)) return MF_E_INVALIDSTREAMNUMBER;
        bool start = false;
        {
            std::lock_guard lock(shared_->mutex);
            if (FAILED(shared_->failure)) return shared_->failure;
            // A second request before the first is answered is refused, not queued. The worker
            // clears the flag before it calls back, so the application may ask for the next sample
            // from inside OnReadSample.
            if (shared_->requested) return MF_E_NOTACCEPTING;
            shared_->requested = true;
            // Claiming the start under the lock lets exactly one caller perform it, outside the
            // lock.
            if (!shared_->capturing) start = shared_->capturing = true;
            // Samples may already be waiting, in which case this request alone satisfies the
            // worker's condition.
            shared_->wake.notify_all();
        }
        if (start) {
            // The type itself is not used; asking for it makes the read fail before the device is
            // started when no current type can be obtained.
            CComPtr<IMFMediaType> current;
            HRESULT hr = handler_->GetCurrentMediaType(&current);
            if (SUCCEEDED(hr)) hr = capture_->StartCapture(sink_);
            if (FAILED(hr)) {
                std::lock_guard lock(shared_->mutex);
                // Both flags are undone so that the next ReadSample is accepted and tries the
                // start again.
                shared_->requested = shared_->capturing = false;
                return hr;
            }
        }
        return S_OK;
    }
    // Only raises the flag. The worker empties the queue, cancels the outstanding request without
    // an OnReadSample for it, and then reports OnFlush, so this returns before the flush is done.
    HRESULT Flush(DWORD stream) override {
        if (!isFirstVideo(stream) && stream != MF_SOURCE_READER_ALL_STREAMS) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard lock(shared_->mutex);
        shared_->flushing = true;
        shared_->wake.notify_all();
        return S_OK;
    }
    HRESULT GetServiceForStream(DWORD stream, REFGUID, REFIID riid, LPVOID* object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (stream == MF_SOURCE_READER_MEDIASOURCE) return source_->QueryInterface(riid, object);
        return E_NOINTERFACE;
    }
    HRESULT GetTransformForStream(DWORD stream, DWORD index, GUID* category, IMFTransform** transform) override {
        if (!transform) return E_POINTER;
        *transform = nullptr;
        if (!isFirstVideo(stream)) return MF_E_INVALIDSTREAMNUMBER;
        // The plug-in is the only transform in the chain, so index 0 is the sole valid one, and
        // only when a plug-in was loaded.
        if (index != 0 || !plugin_) return MF_E_INVALIDINDEX;
        if (category) *category = MFT_CATEGORY_VIDEO_EFFECT;
        return plugin_.CopyTo(transform);
    }

private:
    void run() {
        // Held here: after a callback that destroyed the reader only `shared` may be touched.
        std::shared_ptr<Shared> shared = shared_;
        std::unique_lock lock(shared->mutex);
        for (;;) {
            // The condition is tested under the lock before sleeping, so a notification sent while
            // the worker was busy in a callback is not lost. A queued sample without a request
            // does not wake it.
            shared->wake.wait(lock, [&] {
                return shared->stopping || shared->flushing || (shared->requested && !shared->queue.empty());
            });
            if (shared->stopping) return;
            if (shared->flushing) {
                shared->flushing = false;
                shared->requested = false;
                std::deque<Item> dropped;
                // Swapping takes the samples out under the lock but releases them after it is
                // dropped, so the device's deliveries are not held up meanwhile.
                dropped.swap(shared->queue);
                lock.unlock();
                dropped.clear();
                callback_->OnFlush(0);
                lock.lock();
                continue;
            }
            Item item = std::move(shared->queue.front());
            shared->queue.pop_front();
            // Cleared before the callback, or a ReadSample made from inside it would get
            // MF_E_NOTACCEPTING.
            shared->requested = false;
            // The request in hand still gets this error through its callback; each later
            // ReadSample returns it directly.
            if (FAILED(item.status)) shared->failure = item.status;
            lock.unlock();
            // The plug-in runs without the lock, so the device can go on queueing. If it yields
            // nothing, the callback still comes, with a null sample and the item's own status, and
            // the request counts as answered.
            CComPtr<IMFSample> out = (item.sample && plugin_) ? throughPlugin(item.sample) : item.sample;
            // The callback may call ReadSample, Flush or drop its last reference to this reader.
            callback_->OnReadSample(item.status, 0, item.flags, item.timestamp, out);
            // Uses the local pointer because the reader may be gone by now. In that case stopping
            // is already set, and the next wait returns at once and ends the thread before any
            // member is touched.
            lock.lock();
        }
    }

    // The plug-in sees each sample once; a plug-in that gives nothing back drops the frame.
    CComPtr<IMFSample> throughPlugin(IMFSample* in) {
        if (FAILED(plugin_->ProcessInput(0, in, 0))) return nullptr;
        // A null sample pointer asks the plug-in to supply its own output sample.
        MFT_OUTPUT_DATA_BUFFER buffer{0, nullptr, 0, nullptr};
        DWORD status = 0;
        CComPtr<IMFSample> out;
        // Attach takes over the reference the plug-in returned, without adding one; on failure a
        // sample left in the buffer is released by hand.
        if (SUCCEEDED(plugin_->ProcessOutput(0, 1, &buffer, &status))) out.Attach(buffer.pSample);
        else if (buffer.pSample) buffer.pSample->Release();
        return out;
    }

    const CComPtr<IMFMediaSource> source_;
    const CComPtr<IHXCaptureSource> capture_;
    const CComPtr<IMFSourceReaderCallback> callback_;
    const CComPtr<IMFMediaTypeHandler> handler_;
    const bool keepSource_;
    std::shared_ptr<Shared> shared_;
    CComPtr<IHXCaptureSink> sink_;
    const CComPtr<IMFTransform> plugin_;  // the device's post-processing plug-in, or null
    std::thread worker_;
};

// The step text completes the sentence, for example "cannot be made (0x80004002); reading without
// it".
void logPluginFailure(const std::u16string& link, const std::string& clsid, const char* step, HRESULT hr) {
    std::fprintf(stderr, "mf: the post-processing plug-in %s of %s %s (0x%08X); reading without it\n", clsid.c_str(),
                 platform::toUtf8(link).c_str(), step, unsigned(hr));
}

// The device parameters of the source's interface name its plug-in; without that value (or a
// device that tells no symbolic link) there is none. A plug-in that cannot be made or connected is
// logged and left out: the reader then reads the device itself.
CComPtr<IMFTransform> loadPlugin(IMFMediaSource* source, IMFMediaTypeHandler* handler) {
    CComPtr<IMFMediaSourceEx> ex;
    if (FAILED(source->QueryInterface(&ex)) || !ex) return nullptr;
    CComPtr<IMFAttributes> sourceAttributes;
    if (FAILED(ex->GetSourceAttributes(&sourceAttributes)) || !sourceAttributes) return nullptr;
    WCHAR* rawLink = nullptr;
    UINT32 length = 0;
    if (FAILED(sourceAttributes->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &rawLink,
                                                    &length)))
        return nullptr;
    // Copied by its reported length before the buffer, which the caller owns, is freed.
    std::u16string link(rawLink, length);
    CoTaskMemFree(rawLink);
    const std::u16string keyName = platform::mf::deviceInterfaceKeyName(link);
    if (keyName.empty()) return nullptr;
    const std::u16string key =
        std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\" + keyName + u"\\#GLOBAL\\Device Parameters";
    // A class id in braces takes 38 characters and a terminator, so 64 is ample. A longer value
    // makes the registry call fail and counts as no plug-in.
    WCHAR text[64] = {};
    DWORD bytes = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), platform::mf::kPluginClsidValue, RRF_RT_REG_SZ, nullptr, text,
                     &bytes) != ERROR_SUCCESS)
        return nullptr;
    const std::u16string clsidText(text, platform::wcsnlen(text, 64));
    const auto clsid = platform::parseGuid(clsidText);
    if (!clsid) {
        logPluginFailure(link, platform::toUtf8(clsidText), "is no class id", E_INVALIDARG);
        return nullptr;
    }
    const std::string clsidName = platform::guidToString(*clsid);
    // In-process activation needs an apartment; a thread outside one joins the shared one for it.
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IMFTransform> plugin;
    HRESULT hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, hx_uuidof<IMFTransform>(),
                                  reinterpret_cast<void**>(&plugin));
    // Balances only a successful join. On a thread already in another kind of apartment
    // CoInitializeEx fails, and uninitializing would undo someone else's call.
    if (SUCCEEDED(joined)) CoUninitialize();
    if (FAILED(hr) || !plugin) {
        // Success with a null pointer is logged as E_NOINTERFACE, so the log never shows a success
        // code for a failure.
        logPluginFailure(link, clsidName, "cannot be made", FAILED(hr) ? hr : E_NOINTERFACE);
        return nullptr;
    }
    // Connect it as a capture pipeline does: the connected-stream attributes name the device's
    // source transform and the stream's category.
    CComPtr<IMFTransform> sourceTransform;
    CComPtr<IMFAttributes> connected, input;
    hr = platform::mf::createSourceTransform(handler, sourceAttributes, &sourceTransform);
    if (SUCCEEDED(hr)) hr = MFCreateAttributes(&connected, 2);
    // Each step runs only if the ones before it succeeded, so hr keeps the first error for the
    // log. The set is filled completely before it is attached to the plug-in's input stream.
    if (SUCCEEDED(hr)) hr = connected->SetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, sourceTransform);
    if (SUCCEEDED(hr)) hr = connected->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, PINNAME_VIDEO_CAPTURE);
    if (SUCCEEDED(hr)) hr = plugin->GetInputStreamAttributes(0, &input);
    if (SUCCEEDED(hr) && !input) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = input->SetUnknown(MFT_CONNECTED_STREAM_ATTRIBUTE, connected);
    if (FAILED(hr)) {
        logPluginFailure(link, clsidName, "cannot take its stream attributes", hr);
        return nullptr;
    }
    // The type is discarded; the query tests whether the plug-in accepts the connection. Having no
    // types to offer is not treated as a failure.
    CComPtr<IMFMediaType> first;
    hr = plugin->GetInputAvailableType(0, 0, &first);
    if (FAILED(hr) && hr != MF_E_NO_MORE_TYPES) {
        logPluginFailure(link, clsidName, "does not connect", hr);
        return nullptr;
    }
    return plugin;
}

}  // namespace

// Checks come before anything is built, and the output pointer stays null on every failure after
// it is cleared.
HRESULT MFCreateSourceReaderFromMediaSource(IMFMediaSource* source, IMFAttributes* attributes,
                                            IMFSourceReader** reader) {
    if (!source || !reader) return E_POINTER;
    *reader = nullptr;
    if (MFStartupCount() == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
    CComPtr<IMFSourceReaderCallback> callback;
    UINT32 keep = 0;
    if (attributes) {
        // The result needs no check: a missing or unsuitable attribute leaves callback null, which
        // is refused below.
        attributes->GetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, hx_uuidof<IMFSourceReaderCallback>(),
                               reinterpret_cast<void**>(&callback));
        attributes->GetUINT32(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, &keep);
    }
    if (!callback) return E_NOTIMPL;  // synchronous readers are not offered by this platform
    CComPtr<IHXCaptureSource> capture;
    // Only sources that offer the capture interface can be read, since the reader is fed by pushed
    // samples.
    if (FAILED(source->QueryInterface(&capture))) return MF_E_INVALIDREQUEST;
    CComPtr<IMFPresentationDescriptor> pd;
    HRESULT hr = source->CreatePresentationDescriptor(&pd);
    if (FAILED(hr)) return hr;
    CComPtr<IMFStreamDescriptor> sd;
    BOOL selected = FALSE;
    // Stream 0 is the only one used, matching the stream numbers isFirstVideo accepts.
    hr = pd->GetStreamDescriptorByIndex(0, &selected, &sd);
    if (FAILED(hr)) return hr;
    CComPtr<IMFMediaTypeHandler> handler;
    hr = sd->GetMediaTypeHandler(&handler);
    if (FAILED(hr)) return hr;
    // Exceptions must not cross the COM boundary. Those derived from std::exception, such as a
    // failed allocation or a worker thread that cannot be started, are all reported as
    // E_OUTOFMEMORY.
    try {
        CComPtr<IMFTransform> plugin = loadPlugin(source, handler);
        *reader = new SourceReader(CComPtr<IMFMediaSource>(source), capture, callback, handler, keep != 0, plugin);
    } catch (const std::exception&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
