#pragma once
// One open camera stream of a capture device, serving one stream-type mask: the pin opens the stream
// through the camera seam, hands every frame to the clients as a frame buffer plus its metadata
// record, and runs a capture task that paces the stream, watches for stalls and reports a failed
// stream to the pin manager.
//
// Threads: the camera stream calls the frame and buffer callbacks on its own thread; the capture task
// runs on a thread of its own; the pin manager calls Pause, Resume, Resumed, SetPowerState and the
// destructor on its callers' threads, holding its own mutex. m_mutex guards m_streamWrapper,
// m_pauseCount, m_startedPauseCount and m_powerState; the three flags are atomics, read and written
// from all of these threads. No client handler, event callback or stream request runs under m_mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/CameraSeams.h"
#include "kiv/CoreTypes.h"
#include "kiv/SdkTypes.h"
#include "platform/types.h"
#include "service/ZtServiceMavo.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace kiv {

class StreamPinBase {
public:
    virtual void SetPowerState(KZTCapture::StreamType type, KZTPowerState::State state) = 0;
    virtual ~StreamPinBase() = default;
};

// The names of the stream types in the mask, joined by commas ("Unknown" for bits without a name).
std::string StreamTypesToString(uint32_t mask);

class StreamPin : public StreamPinBase {
public:
    enum Events : int32_t { StreamFailed = 0 };
    using EventCallback = std::function<void(Events, KZTCapture::StreamType)>;

    // Opens the stream. Throws quorin::win32::Win32Exception "CreateEvent failed" when an event cannot
    // be made, and what StartStream throws.
    StreamPin(const std::shared_ptr<ICameraWrapper>& camera, KZTCapture::StreamType type, const ProfileSet& profiles,
              const std::shared_ptr<StreamClientHandler>& handler, const EventCallback& eventCallback, bool suspended);
    StreamPin(const StreamPin&) = delete;
    StreamPin& operator=(const StreamPin&) = delete;

    // Forwarded to the open stream and remembered for the next start; nothing without a stream.
    void SetPowerState(KZTCapture::StreamType type, KZTPowerState::State state) override;
    // Stops the capture task and waits for it. Never throws.
    ~StreamPin() override;

    void StartStream(KZTPowerState::State state);
    // Diverts the frames and ends the capture task; waits for it.
    void Pause();
    void Resume();
    void Resumed();
    void LogResumeSuspendFlags(std::string tag);

    // A copy of the profile set, taken under the profile mutex.
    ProfileSet Profiles();
    bool IsResumed() const { return m_resumed.load(); }
    bool IsSuspended() const { return m_suspended.load(); }
    // The stream ended on a failure and the pin asked to be stopped.
    bool HasFailed() const { return m_failed.load(); }

protected:
    virtual void VideoCaptureProc();
    virtual void OnNewFrame(IImageWrapper& image);
    virtual void OnBufferPoolInit(int imageSize, int bufferCount);
    virtual void OnBufferNeeded(unsigned char** data);
    virtual void OnFreeBuffer(unsigned char* data);
    virtual void OnDumpFrame(IImageWrapper& image);
    virtual void OnCameraMessage(_Zt3dBufferFlag flag);
    virtual void OnFrameFailure(long hr);

private:
    friend struct StreamPinTestAccess;

    struct EventCloser {
        void operator()(void* event) const;
    };
    using Event = std::unique_ptr<void, EventCloser>;
    static Event MakeEvent();
    static bool DebugModeKeyExists();

    // The capture task's steps; true ends the task.
    void ServeImageFailed();
    bool RetryOrGiveUp(int32_t& retries);
    bool RequestNextFrame();
    void ShutdownSteps(const HANDLE* events);
    // m_mutex held: closes and empties m_streamWrapper when it is set.
    void CloseStreamHeld();
    std::shared_ptr<IStreamWrapper> CurrentStream();
    // The client handler's message callback; std::bad_function_call when there is none.
    void SendMessage(_Zt3dBufferFlag flag);
    // `found` (the lookup's answer for `data`) with a reference for the caller when `data` is the
    // start of its image and someone holds it; else null and a DEBUG record.
    static CZtBufferMavo* HeldFrameBuffer(CZtBufferMavo* found, unsigned char* data, int line, const char* function);

    std::mutex m_mutex;
    CZtBufferPoolMavoEx m_bufferPool;
    std::shared_ptr<StreamClientHandler> m_clientHandler;
    std::shared_ptr<ICameraWrapper> m_cameraWrapper;
    KZTCapture::StreamType m_streamType;
    std::string m_name;
    std::future<void> m_captureTask;
    Event m_imageReadyEvent;
    Event m_pauseEvent;
    Event m_stopEvent;
    Event m_imageFailedEvent;
    ProfileSet m_profileSet;  // GUARDED_BY(m_profileMutex)
    std::mutex m_profileMutex;
    std::shared_ptr<IStreamWrapper> m_streamWrapper;  // GUARDED_BY(m_mutex)
    std::atomic<int32_t> m_failureFlag{0};
    std::atomic<bool> m_failed{false};
    KZTPowerState::State m_powerState = 0;  // GUARDED_BY(m_mutex)
    EventCallback m_eventCallback;
    std::atomic<bool> m_resumed{false};
    std::atomic<bool> m_suspended;
    int64_t m_pauseCount = 0;         // GUARDED_BY(m_mutex)
    int64_t m_startedPauseCount = 0;  // GUARDED_BY(m_mutex)
    bool m_debugMode;
};

}  // namespace kiv
