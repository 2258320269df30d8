/*
 * Runs one camera stream for a client handler. StartStream opens the stream, asks for a first
 * frame and launches VideoCaptureProc on its own thread, which waits for pause, image ready, stop
 * and image failed events and requests a new frame after each one served. Pause ends that thread
 * and closes the stream; Resume opens a new one with the last power state. m_mutex guards the
 * stream wrapper, the power state and the pause counts. m_suspended decides how a lost stream
 * ends: a suspended pin closes it quietly for a later Resume, another one tells the client.
 */
#include "kiv/StreamPin.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "StreamPinLog.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/synch.h"
#include "platform/strings.h"
#include "service/common/Registry.h"
#include "service/common/Win32Exception.h"

namespace kiv {

namespace {

constexpr const char* kConstructor =
    "kiv::StreamPin::StreamPin(const std::shared_ptr<kiv::ICameraWrapper> &, KZTCapture::StreamType, const "
    "kiv::ProfileSet &, const std::shared_ptr<kiv::StreamClientHandler> &, const std::function<void "
    "(kiv::StreamPin::Events, KZTCapture::StreamType)> &, bool)";
constexpr const char* kDestructor = "kiv::StreamPin::~StreamPin()";
constexpr const char* kCaptureProc = "void kiv::StreamPin::VideoCaptureProc()";
constexpr const char* kPause = "void kiv::StreamPin::Pause()";
constexpr const char* kResume = "void kiv::StreamPin::Resume()";
constexpr const char* kResumed = "void kiv::StreamPin::Resumed()";
constexpr const char* kStartStream = "void kiv::StreamPin::StartStream(KZTPowerState::State)";
constexpr const char* kLogFlags =
    "void kiv::StreamPin::LogResumeSuspendFlags(std::basic_string<char, std::char_traits<char>, "
    "std::allocator<char>>)";

// Bounds both the wait for a frame in the capture loop and the wait in ShutdownSteps.
constexpr DWORD kWaitMs = 2000;
constexpr int32_t kRetries = 10;
constexpr char16_t kDebugModeKey[] = u"Software\\Wow6432Node\\Quorin\\TQSDK\\DebugMode";

// The wait array's order decides which of several signalled events is served first.
enum WaitIndex : DWORD { kPauseIndex = 0, kImageReadyIndex = 1, kStopIndex = 2, kImageFailedIndex = 3 };

}  // namespace

std::string StreamTypesToString(uint32_t mask) {
    std::u16string text;
    // Names come in bit order, lowest first, each followed by a comma of which the last is
    // removed. Two bits without a name give "Unknown,Unknown", and a zero mask gives an empty
    // string.
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t value = uint32_t{1} << bit;
        if (!(mask & value)) continue;
        switch (value) {
            case KZTCapture::STREAM_TYPE_COLOR: text += u"Color"; break;
            case KZTCapture::STREAM_TYPE_DEPTH: text += u"Depth"; break;
            case KZTCapture::STREAM_TYPE_IR: text += u"IR"; break;
            case KZTCapture::STREAM_TYPE_LEFT: text += u"Left"; break;
            case KZTCapture::STREAM_TYPE_RIGHT: text += u"Right"; break;
            default: text += u"Unknown"; break;
        }
        text += u',';
    }
    if (!text.empty()) text.pop_back();
    return WideToUtf8(text);
}

void StreamPin::EventCloser::operator()(void* event) const { CloseHandle(event); }

StreamPin::Event StreamPin::MakeEvent() {
    // Manual reset and not signalled at first: the event stays set after a wait, so whoever serves
    // it has to reset it, or the next wait returns at once.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) throw quorin::win32::Win32Exception("CreateEvent failed");
    return Event(event);
}

// The key's presence is the whole setting. Any Win32Exception on opening it, not just a missing
// key, counts as no debug mode.
bool StreamPin::DebugModeKeyExists() {
    try {
        quorin::win32::RegistryKey key(kDebugModeKey, false, true);
        return true;
    } catch (const quorin::win32::Win32Exception&) {
        return false;
    }
}

StreamPin::StreamPin(const std::shared_ptr<ICameraWrapper>& camera, KZTCapture::StreamType type,
                     const ProfileSet& profiles, const std::shared_ptr<StreamClientHandler>& handler,
                     const EventCallback& eventCallback, bool suspended)
    : m_clientHandler(handler),
      m_cameraWrapper(camera),
      m_streamType(type),
      m_name("(" + StreamTypesToString(type) + ")"),
      m_imageReadyEvent(MakeEvent()),
      m_pauseEvent(MakeEvent()),
      m_stopEvent(MakeEvent()),
      m_imageFailedEvent(MakeEvent()),
      m_eventCallback(eventCallback),
      m_suspended(suspended),
      m_debugMode(DebugModeKeyExists()) {
    {
        std::lock_guard lock(m_profileMutex);
        m_profileSet = profiles;
    }
    ScopeLog trace(m_name + " " + kConstructor);
    LogResumeSuspendFlags(pinlog::Tag(kConstructor, 41));
    // Comes last because the capture thread uses the events, flags and profiles set up before it.
    StartStream(0);
}

StreamPin::~StreamPin() {
    ScopeLog trace(m_name + " " + kDestructor);
    // The capture thread uses this object, so its end is awaited before the members go. get() also
    // rethrows what that thread threw, which must not leave a destructor. The future is not valid
    // if no thread was started or Pause has already collected it.
    SetEvent(m_stopEvent.get());
    if (!m_captureTask.valid()) return;
    try {
        m_captureTask.get();
    } catch (const std::future_error& e) {
        PIN_LOG(tqsdk::LOG_WARN, 53, kDestructor, "std::future_error %d", e.code().value());
    } catch (const std::exception& e) {
        PIN_LOG(tqsdk::LOG_WARN, 55, kDestructor, "%s", e.what());
    } catch (...) {
    }
}

void StreamPin::LogResumeSuspendFlags(std::string tag) {
    PIN_LOG(tqsdk::LOG_DEBUG, 480, kLogFlags, "%s - m_resumed: %s m_suspended: %s", tag.c_str(),
            m_resumed.load() ? "true" : "false", m_suspended.load() ? "true" : "false");
}

ProfileSet StreamPin::Profiles() {
    std::lock_guard lock(m_profileMutex);
    return m_profileSet;
}

void StreamPin::SetPowerState(KZTCapture::StreamType type, KZTPowerState::State state) {
    std::lock_guard lock(m_mutex);
    // Without an open stream the request is dropped. m_powerState thus holds the last state passed
    // to a stream, which Resume gives to the next one.
    if (!m_streamWrapper) return;
    m_streamWrapper->SetPowerState(type, state);
    m_powerState = state;
}

void StreamPin::StartStream(KZTPowerState::State state) {
    // The callbacks hold a plain this, so the stream must have stopped calling them before the pin
    // is destroyed.
    IStreamWrapper::StreamCallbacks callbacks{
        [this](IImageWrapper& image) { OnNewFrame(image); },
        [this](long hr) { OnFrameFailure(hr); },
        [this](int imageSize, int count) { OnBufferPoolInit(imageSize, count); },
        [this](unsigned char** data) { OnBufferNeeded(data); },
        [this](unsigned char* data) { OnFreeBuffer(data); },
        [this](_Zt3dBufferFlag flag) { OnCameraMessage(flag); },
    };
    const ProfileSet profiles = Profiles();
    if (!m_cameraWrapper) throw nullptr_exception("The stream pin has no camera wrapper");
    std::shared_ptr<IStreamWrapper> stream;
    try {
        stream = m_cameraWrapper->CreateVideoStream(profiles, callbacks, state);
    } catch (const CameraStatusException&) {
        LogResumeSuspendFlags(pinlog::Tag(kStartStream, 133));
        // While suspended, a camera that refuses to open is no error: the pin stays without a
        // stream, and Resume tries again as long as m_resumed is false.
        if (m_suspended) return;
        throw;
    }
    if (!stream) throw CameraException("CreateVideoStream gave no stream");
    {
        std::lock_guard lock(m_mutex);
        m_streamWrapper = stream;
    }
    if (stream->ReadStreamAsync()) {
        {
            std::lock_guard lock(m_mutex);
            // Remembers how many pauses came before this stream, so that VideoCaptureProc can tell
            // whether another one has come since.
            m_startedPauseCount = m_pauseCount;
        }
        // Set before the thread starts, because the thread clears it when it ends while suspended;
        // the other order could overwrite that.
        m_resumed = true;
        // A thread that ended without Pause has left its future here. Replacing it waits for that
        // thread to finish and drops any exception it kept.
        m_captureTask = std::async(std::launch::async, [this] { VideoCaptureProc(); });
    } else if (!m_suspended) {
        throw CameraException("Failed to ReadStreamAsync");
    } else {
        std::lock_guard lock(m_mutex);
        CloseStreamHeld();
    }
    LogResumeSuspendFlags(pinlog::Tag(kStartStream, 158));
}

void StreamPin::Pause() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_streamWrapper) return;
        // Frames that still arrive during the shutdown go to OnDumpFrame instead of OnNewFrame.
        m_streamWrapper->SetFrameCallback([this](IImageWrapper& image) { OnDumpFrame(image); });
        LogResumeSuspendFlags(pinlog::Tag(kPause, 66));
        ++m_pauseCount;
        m_resumed = false;
        m_suspended = true;
    }
    // Signalled and awaited with m_mutex released: the capture thread takes that mutex to close
    // the stream, so waiting for it under the lock would block both.
    SetEvent(m_pauseEvent.get());
    // If the thread ended for another reason, nobody has served the pause, and an event left set
    // would stop the next stream at once.
    ScopeGuard resetPause([this] { ResetEvent(m_pauseEvent.get()); });
    if (!m_captureTask.valid()) return;
    try {
        // Afterwards the future is no longer valid, so neither a second Pause nor the destructor
        // waits for this thread again.
        m_captureTask.get();
    } catch (const std::future_error& e) {
        PIN_LOG(tqsdk::LOG_WARN, 78, kPause, "Caught a future_error %d.", e.code().value());
    } catch (const std::exception& e) {
        PIN_LOG(tqsdk::LOG_WARN, 81, kPause, "%s", e.what());
    }
}

void StreamPin::Resume() {
    LogResumeSuspendFlags(pinlog::Tag(kResume, 87));
    // A stream that is already running is left alone, so repeated calls do no harm.
    if (m_resumed) return;
    KZTPowerState::State state;
    {
        std::lock_guard lock(m_mutex);
        // Copied out under the lock, which must be free again when StartStream takes it.
        state = m_powerState;
    }
    StartStream(state);
}

void StreamPin::Resumed() {
    LogResumeSuspendFlags(pinlog::Tag(kResumed, 96));
    // Cleared first, so that a stream that cannot start now makes StartStream throw. Under Resume
    // alone the pin may still be suspended, and the same failure is tolerated.
    m_suspended = false;
    if (!m_resumed) Resume();
}

// The counted reference lets the caller use the stream without the mutex, even if another thread
// resets m_streamWrapper meanwhile.
std::shared_ptr<IStreamWrapper> StreamPin::CurrentStream() {
    std::lock_guard lock(m_mutex);
    return m_streamWrapper;
}

// The caller must hold m_mutex. With no stream open this does nothing, so the different ends of a
// stream may each call it.
void StreamPin::CloseStreamHeld() {
    if (!m_streamWrapper) return;
    m_streamWrapper->Close();
    m_streamWrapper.reset();
}

void StreamPin::SendMessage(_Zt3dBufferFlag flag) {
    if (!m_clientHandler) throw std::bad_function_call();
    m_clientHandler->onMessage(flag);
}

void StreamPin::VideoCaptureProc() {
    ScopeLog trace(m_name + " " + kCaptureProc);
    // The order must match WaitIndex. The wait reports the lowest signalled index, so when a frame
    // and a stop are both signalled, the frame (1) is served first and the stop (2) on a later
    // pass.
    const HANDLE events[4] = {m_pauseEvent.get(), m_imageReadyEvent.get(), m_stopEvent.get(),
                              m_imageFailedEvent.get()};
    int32_t retries = 0;
    try {
        for (;;) {
            const DWORD result = WaitForMultipleObjects(4, events, FALSE, kWaitMs);
            bool end = false;
            switch (result) {
                case WAIT_OBJECT_0 + kPauseIndex:
                    ResetEvent(m_pauseEvent.get());
                    PIN_LOG(tqsdk::LOG_DEBUG, 223, kCaptureProc, "Got Pause event");
                    ShutdownSteps(events);
                    return;
                case WAIT_OBJECT_0 + kStopIndex:
                    ResetEvent(m_stopEvent.get());
                    PIN_LOG(tqsdk::LOG_DEBUG, 228, kCaptureProc, "Got stop event");
                    ShutdownSteps(events);
                    return;
                case WAIT_OBJECT_0 + kImageFailedIndex:
                    ServeImageFailed();
                    return;
                case WAIT_OBJECT_0 + kImageReadyIndex: {
                    {
                        std::lock_guard lock(m_mutex);
                        if (m_suspended) {
                            // A frame ends the suspension unless a pause came after this stream
                            // started. Started at count 0 and paused once, 1 > 0 keeps the pin
                            // suspended; restarted at count 1, 1 > 1 is false and clears it.
                            m_suspended = m_pauseCount > m_startedPauseCount;
                            LogResumeSuspendFlags(pinlog::Tag(kCaptureProc, 286));
                        }
                        // Reset before the next request; a reset after it could wipe out the
                        // signal of the frame just asked for.
                        ResetEvent(m_imageReadyEvent.get());
                    }
                    // Only failed waits in a row count towards giving up.
                    retries = 0;
                    end = RequestNextFrame();
                    break;
                }
                case WAIT_TIMEOUT:
                    PIN_LOG(tqsdk::LOG_WARN, 198, kCaptureProc, "WaitForMultipleObjects timed-out: %d", retries);
                    end = RetryOrGiveUp(retries);
                    break;
                case WAIT_FAILED: {
                    // Read at once, before formatting or logging can overwrite the thread's last
                    // error.
                    const DWORD error = GetLastError();
                    char message[64];
                    std::snprintf(message, sizeof message, "WaitForMultipleObjects failed: %d", retries);
                    PIN_LOG(tqsdk::LOG_ERROR, 201, kCaptureProc, "%s",
                            quorin::win32::Win32Exception(message, error).what());
                    end = RetryOrGiveUp(retries);
                    break;
                }
                default:  // an abandoned wait
                    end = RequestNextFrame();
                    break;
            }
            if (end) return;
        }
    } catch (const std::exception& e) {
        PIN_LOG(tqsdk::LOG_ERROR, 310, kCaptureProc, "%s", e.what());
        // The client is told first; the rethrown exception then stays in m_captureTask until Pause
        // or the destructor collects it.
        SendMessage(ZT_3D_BUFFER_FLAG_ERROR);
        throw;
    }
}

void StreamPin::ServeImageFailed() {
    PIN_LOG(tqsdk::LOG_WARN, 260, kCaptureProc, "Got image failed event");
    ResetEvent(m_imageFailedEvent.get());
    LogResumeSuspendFlags(pinlog::Tag(kCaptureProc, 262));
    {
        std::lock_guard lock(m_mutex);
        CloseStreamHeld();
        // Losing the stream while suspended is not reported. Clearing m_resumed is what lets
        // Resume open a new one.
        if (m_suspended) {
            m_resumed = false;
            return;
        }
    }
    // Sent with m_mutex released, since the handler and the event callback run code outside this
    // class that may call back into the pin.
    SendMessage(static_cast<_Zt3dBufferFlag>(m_failureFlag.load()));
    m_failed = true;
    m_eventCallback(StreamFailed, m_streamType);
}

bool StreamPin::RetryOrGiveUp(int32_t& retries) {
    LogResumeSuspendFlags(pinlog::Tag(kCaptureProc, 203));
    if (!m_suspended) {
        // Counts 0 to 9 retry, and the eleventh failed wait in a row, at count 10, gives up. With
        // timeouts of 2000 ms that is about 22 seconds without a frame. A suspended pin skips the
        // retries.
        const bool retry = retries < kRetries;
        ++retries;
        if (retry) return RequestNextFrame();
    }
    // In debug mode the count sets no limit: the thread goes on asking, suspended or not, until
    // RequestNextFrame itself ends it.
    if (m_debugMode) return RequestNextFrame();
    {
        std::lock_guard lock(m_mutex);
        CloseStreamHeld();
        if (m_suspended) {
            m_resumed = false;
            return true;
        }
    }
    SendMessage(ZT_3D_BUFFER_FLAG_ERROR);
    m_failed = true;
    m_eventCallback(StreamFailed, m_streamType);
    ResetEvent(m_stopEvent.get());
    return true;
}

// True tells the capture thread to end; false sends it back to its wait.
bool StreamPin::RequestNextFrame() {
    const std::shared_ptr<IStreamWrapper> stream = CurrentStream();
    if (stream && stream->ReadStreamAsync()) return false;
    LogResumeSuspendFlags(pinlog::Tag(kCaptureProc, 296));
    if (m_suspended) {
        // Cleared as on the other suspended ends, so that a resume opens the stream again.
        std::lock_guard lock(m_mutex);
        CloseStreamHeld();
        m_resumed = false;
        return true;
    }
    PIN_LOG(tqsdk::LOG_WARN, 302, kCaptureProc, "ReadStreamAsync failed.");
    SendMessage(ZT_3D_BUFFER_FLAG_ERROR);
    // The loop goes on although the read was refused. If no event follows, the next wait times out
    // and RetryOrGiveUp counts it.
    return false;
}

void StreamPin::ShutdownSteps(const HANDLE* events) {
    // The caller has reset the event it served, so this gives another one, such as that of a frame
    // already requested, up to two seconds to arrive. The result is only logged: the stream is
    // closed after a timeout as well.
    const DWORD result = WaitForMultipleObjects(4, events, FALSE, kWaitMs);
    if (result == WAIT_FAILED)
        PIN_LOG(tqsdk::LOG_ERROR, 241, kCaptureProc, "%s",
                quorin::win32::Win32Exception("WaitForMultipleObjects failed").what());
    PIN_LOG(tqsdk::LOG_DEBUG, 243, kCaptureProc, "WaitForMultipleObjects Got %d: ", static_cast<int>(result));
    std::lock_guard lock(m_mutex);
    CloseStreamHeld();
    PIN_LOG(tqsdk::LOG_DEBUG, 249, kCaptureProc, "reset m_streamWrapper");
    // The next capture thread waits on these same events and would serve a signal left over from
    // this one.
    ResetEvent(m_stopEvent.get());
    ResetEvent(m_imageReadyEvent.get());
    ResetEvent(m_pauseEvent.get());
}

}  // namespace kiv
