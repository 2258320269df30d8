/*
 * Stands in for camera hardware: TestCamera creates a TestStream for each successful open and
 * keeps a reference to it, so a test can fetch the stream and play the camera's part. The pin's
 * requests arrive through ReadStreamAsync, which takes its answers from a script, and the test
 * pushes frames, failures and buffer requests the other way through the stream's callbacks. Each
 * stream guards its counters, gate and script with its own mutex and signals changes on one
 * condition variable, which the Await methods wait on.
 */
#pragma once
// A small in-process camera for stream pins: its streams deliver what a test hands them, answer
// next-frame requests from a script, can hold a request until the test lets it go, and record what
// the pin did to them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/CameraSeams.h"
#include "kiv/Exceptions.h"

namespace kivtest {

// Answers each query from a public field that the test fills in. The pixel pointer is not owned:
// whoever sets it must keep the memory alive while the image is in use and free it afterwards.
class TestImage final : public kiv::IImageWrapper {
public:
    std::vector<kiv::ImageInfo> ImageInfos() const override { return infos; }
    std::vector<std::vector<KZTImageService::ImageCap>> ImageCaps() const override { return caps; }
    uint32_t StreamTypeScope() const override { return scope; }
    int32_t DataOffset() const override { return offset; }
    unsigned char* Data() const override { return data; }

    std::vector<kiv::ImageInfo> infos;
    std::vector<std::vector<KZTImageService::ImageCap>> caps;
    uint32_t scope = KZTCapture::STREAM_TYPE_DEPTH;
    int32_t offset = 0;
    unsigned char* data = nullptr;
};

// What a next-frame request answers.
enum class Read { Accept, Refuse, Throw };

class TestStream final : public kiv::IStreamWrapper {
public:
    TestStream(kiv::ProfileSet profiles, StreamCallbacks callbacks, std::deque<Read> script)
        : IStreamWrapper(std::move(profiles), std::move(callbacks)), m_script(std::move(script)) {}

    bool ReadStreamAsync() override {
        // The request is counted and announced before the gate is looked at, so AwaitReads returns
        // even for a request that is then held.
        std::unique_lock lock(m_mutex);
        ++m_reads;
        m_ops.push_back("read");
        m_cv.notify_all();
        if (m_gateClosed) {
            m_blocked = true;
            m_cv.notify_all();
            // The wait gives up m_mutex, so OpenGate, Close and the Await methods can still run
            // while a request is held. Close does not end the wait; only an open gate does.
            m_cv.wait(lock, [&] { return !m_gateClosed; });
            m_blocked = false;
        }
        // An exhausted script accepts. With the script {Refuse, Throw} the first request returns
        // false, the second throws and the third returns true.
        const Read answer = m_script.empty() ? Read::Accept : m_script.front();
        // The answer is removed before it is acted on, so a throwing request uses up its entry and
        // the next request moves on.
        if (!m_script.empty()) m_script.pop_front();
        if (answer == Read::Throw) throw std::runtime_error("grab task gone");
        return answer == Read::Accept;
    }
    void SetPowerState(KZTCapture::StreamType type, KZTPowerState::State state) override {
        std::lock_guard lock(m_mutex);
        m_ops.push_back("power " + std::to_string(type) + " " + std::to_string(state));
    }
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType) override { return 0; }
    void Close() override {
        std::lock_guard lock(m_mutex);
        ++m_closes;
        m_ops.push_back("close");
        m_cv.notify_all();
    }

    // The adapter's side: its grab task calling the pin.
    void Deliver(kiv::IImageWrapper& image) { DeliverFrame(image); }
    // These calls run the pin's callbacks on the test's own thread without holding m_mutex, so a
    // callback may come straight back into ReadStreamAsync or Close.
    void Fail(long hr) { Callbacks().onFrameFailure(hr); }
    void PoolInit(int imageSize, int count) { Callbacks().onBufferPoolInit(imageSize, count); }
    void Need(unsigned char** data) { Callbacks().onBufferNeeded(data); }
    void Free(unsigned char* data) { Callbacks().onFreeBuffer(data); }
    void Message(_Zt3dBufferFlag flag) { Callbacks().onCameraMessage(flag); }

    // The next requests wait until OpenGate.
    void CloseGate() {
        std::lock_guard lock(m_mutex);
        m_gateClosed = true;
    }
    void OpenGate() {
        std::lock_guard lock(m_mutex);
        m_gateClosed = false;
        m_cv.notify_all();
    }
    bool AwaitBlocked() { return Await([&] { return m_blocked; }); }
    // Counts run from the stream's creation and are not reset, so pass the total expected so far,
    // not the number of further requests.
    bool AwaitReads(int count) { return Await([&] { return m_reads >= count; }); }
    bool AwaitCloses(int count) { return Await([&] { return m_closes >= count; }); }
    int Reads() {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }
    int Closes() {
        std::lock_guard lock(m_mutex);
        return m_closes;
    }
    std::vector<std::string> Ops() {
        std::lock_guard lock(m_mutex);
        return m_ops;
    }

private:
    // Waits for what the code under test will certainly do; the long guard only turns a hang into a
    // failure.
    template <class Ready>
    bool Await(Ready ready) {
        std::unique_lock lock(m_mutex);
        // The condition is evaluated with m_mutex held, which lets it read the fields directly. It
        // must not call Reads(), Closes() or Ops(), which lock the same mutex.
        return m_cv.wait_for(lock, std::chrono::seconds(120), ready);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Read> m_script;  // GUARDED_BY(m_mutex)
    bool m_gateClosed = false;
    bool m_blocked = false;
    int m_reads = 0;
    int m_closes = 0;
    std::vector<std::string> m_ops;
};

class TestCamera final : public kiv::ICameraWrapper {
public:
    std::shared_ptr<kiv::IStreamWrapper> CreateVideoStream(const kiv::ProfileSet& profiles,
                                                           kiv::IStreamWrapper::StreamCallbacks& callbacks,
                                                           KZTPowerState::State state) override {
        std::lock_guard lock(m_mutex);
        // An attempt is counted before it can be refused, so after one refused open Opens() is 1
        // while StreamCount() is 0.
        ++opens;
        openStates.push_back(state);
        if (refuse) throw kiv::CameraNotFoundException("Camera not found", -202);
        // The script is copied, so each new stream starts from its first entry however much an
        // earlier stream has used up.
        auto stream = std::make_shared<TestStream>(profiles, callbacks, reads);
        streams.push_back(stream);
        return stream;
    }
    // Without an index this gives the newest stream, or null when none was opened. An explicit
    // index counts from 0 in opening order and must be below StreamCount().
    std::shared_ptr<TestStream> Stream(size_t index = SIZE_MAX) {
        std::lock_guard lock(m_mutex);
        if (streams.empty()) return nullptr;
        return streams[index == SIZE_MAX ? streams.size() - 1 : index];
    }

    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType) override { return {}; }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType) override { return KZTCapture::DEVICE_MODEL_M710; }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(KZTCapture::Device::Property) override { return {}; }
    float QueryProperty(KZTCapture::Device::Property) override { return 0; }
    std::pair<bool, float> QueryPropertyAuto(KZTCapture::Device::Property) override { return {false, 0}; }
    void SetPropertyAuto(KZTCapture::Device::Property, int, float) override {}
    void SetProperty(KZTCapture::Device::Property, float) override {}
    uint32_t GetSerializedProjectionSize() override { return 0; }
    std::vector<unsigned char> GetSerializedProjectionData() override { return {}; }
    std::u16string Name(kiv::ClientType) override { return u"test"; }
    bool IsMatchingFirmwareVersion(std::string&, std::string&) override { return true; }
    void RestoreProperties(bool) override {}
    void PrepareSuspend() override {}
    std::vector<KZTCapture::Device::Property> SupportedProperties() override { return {}; }
    std::vector<kiv::ProfileInfo> Profiles() override { return profiles; }
    std::vector<KZTCapture::StreamType> SupportedStreamTypes() override { return streamTypes; }
    // The check comes from the test and is called on the caller's thread without m_mutex.
    bool IsStreamProfileSetValid(const kiv::ProfileSet& set) override { return !validSet || validSet(set); }
    void OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper>) override {}
    kztStatus SuspendDevice() override { return 0; }
    kztStatus ResumeDevice(bool) override { return 0; }
    std::vector<kiv::ProfileInfo> DriverProfiles() override { return {}; }
    std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
    GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() override {
        return {};
    }
    std::vector<kiv::ProfileInfo> ColorProfiles() override { return {}; }

    // Set before the pin opens a stream.
    std::atomic<bool> refuse{false};
    std::deque<Read> reads;  // the script of every stream opened from now on
    // Written under m_mutex, so use Opens() to read it while another thread may be opening a
    // stream.
    int opens = 0;
    std::vector<KZTPowerState::State> openStates;
    // What the camera offers and checks; set before the camera is shared. No check accepts every set.
    std::vector<kiv::ProfileInfo> profiles;
    std::vector<KZTCapture::StreamType> streamTypes;
    std::function<bool(const kiv::ProfileSet&)> validSet;

    int Opens() {
        std::lock_guard lock(m_mutex);
        return opens;
    }
    size_t StreamCount() {
        std::lock_guard lock(m_mutex);
        return streams.size();
    }

private:
    std::mutex m_mutex;
    // Shared ownership keeps a stream available for inspection after the pin has let go of it.
    std::vector<std::shared_ptr<TestStream>> streams;
};

}  // namespace kivtest
