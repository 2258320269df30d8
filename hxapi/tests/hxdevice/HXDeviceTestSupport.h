/*
 * Puts a device under test on top of a transport that the test can watch or steer. CameraFixture
 * swaps the transport factory in SetUp, and open() then attaches a simulated camera, rescans the
 * device list and builds the HXDevice. RecordingTransport passes calls on to a real transport and
 * keeps its notes in static members, which is why SetUp empties them for each test.
 * ScriptedTransport needs no camera: a test fills its queues first and reads the recorded takes
 * afterwards.
 */
#pragma once
// Shared helpers of the device tests: a simulated camera on the host, a transport that records what
// the device asks of the real one, and a scripted transport whose frames and status words a test
// lays out in advance.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/HXUVC.h"
#include "device/HXUVCImpl.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/HXDeviceMgr.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"

namespace hxdevicetest {

// Expects `call` to throw exactly E with exactly `text`.
template <typename E, typename F>
void expectThrow(F&& call, const std::string& text) {
    // The handler for E comes first, so the text is compared only for that kind; another
    // std::exception is reported with its own text.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception kind: " << e.what() << ", expected: " << text;
    }
}

// The recording fills this by position from the openStream arguments, so the field order must
// follow that parameter list.
struct OpenRequest {
    int stream, index, width, height, fps, format;
    bool buffered;
};

// The real transport, with the stream requests and frame information written down.
class RecordingTransport : public HXUVC {
  public:
    // Static because transports are created through a plain factory function and the test holds no
    // pointer to them. The notes of all instances end up in the same lists.
    static inline std::vector<OpenRequest> opens;
    static inline std::vector<std::vector<int>> frameInfos;
    // After this many more page writes (extension-unit control 1) the camera refuses the next page.
    static inline int pageWritesBeforeFault = -1;
    // Not owned. TearDown clears it before the device is released, so that no late write arms a
    // fault.
    static inline simcam::Camera* faultCamera = nullptr;

    // Opens by name are passed on without an entry in opens.
    bool openStreamByName(int s, const char* n, int w, int h, int f, int c, bool b) override {
        return real.openStreamByName(s, n, w, h, f, c, b);
    }
    bool openStream(int s, int i, int w, int h, int f, int c, bool b) override {
        // Noted before the result is known, so refused requests are listed too.
        opens.push_back({s, i, w, h, f, c, b});
        return real.openStream(s, i, w, h, f, c, b);
    }
    bool openControls(int a, int b) override { return real.openControls(a, b); }
    bool openControlsByName(const char* n, bool s) override { return real.openControlsByName(n, s); }
    bool closeAll() override { return real.closeAll(); }
    bool isModeSupported(int s, const HXUVCMode& m, int i) override { return real.isModeSupported(s, m, i); }
    int getModes(int s, const HXUVCMode** m, int i) override { return real.getModes(s, m, i); }
    bool XURead(uint32_t c, void* b, uint32_t* l) override { return real.XURead(c, b, l); }
    bool XUWrite(uint32_t c, const void* b, uint32_t l) override {
        // The count drops only for writes to control 1 while a camera is set. Starting from 2, two
        // pages pass, the third finds 0 and arms the fault, and the count ends at -1, which
        // switches the mechanism off.
        if (c == 1 && faultCamera && pageWritesBeforeFault >= 0 && pageWritesBeforeFault-- == 0) {
            // Armed just before the write is forwarded, so it is this very page that the camera
            // refuses.
            faultCamera->failPageTransfer(1, E_FAIL);
        }
        return real.XUWrite(c, b, l);
    }
    bool SendCommand(const uint8_t* b, uint8_t* r) override { return real.SendCommand(b, r); }
    uint32_t nextSequenceNumber() override { return real.nextSequenceNumber(); }
    bool SetProperty(int s, int k, int a, long v) override { return real.SetProperty(s, k, a, v); }
    bool GetProperty(int s, int k, long* f, long* v) override { return real.GetProperty(s, k, f, v); }
    bool GetPropertyRange(int s, int k, long* a, long* b, long* c, long* d, long* e) override {
        return real.GetPropertyRange(s, k, a, b, c, d, e);
    }
    bool startStreams(uint32_t bits) override { return real.startStreams(bits); }
    bool takeFrame(int s, uint8_t** d, uint32_t* n, double* t1, double* t2, uint32_t ms) override {
        return real.takeFrame(s, d, n, t1, t2, ms);
    }
    bool stopStreams() override { return real.stopStreams(); }
    bool streamLost(int s) override { return real.streamLost(s); }
    bool setXUEventCallback(HXXUEventCallback* c) override { return real.setXUEventCallback(c); }
    bool setBusy(uint32_t v) override { return real.setBusy(v); }
    bool setFrameInfo(int a, int b, int c, bool d, bool e, int f, int g) override {
        // The two flags are stored as 0 or 1 among the integers.
        frameInfos.push_back({a, b, c, d, e, f, g});
        return real.setFrameInfo(a, b, c, d, e, f, g);
    }
    bool setRetries(int c, int p) override { return real.setRetries(c, p); }
    bool getRetries(int* c, int* p) override { return real.getRetries(c, p); }
    bool setPresenceCheck(bool c) override { return real.setPresenceCheck(c); }

    static HXUVC* make() { return new RecordingTransport; }

  private:
    CHXUVC real;
};

// One simulated camera attached to the host, its serial numbers read by the camera list, and
// the device transports recorded.
class CameraFixture : public ::testing::Test {
  protected:
    void attach(simcam::CameraConfig config = {}) {
        camera = simcam::Camera::create(config);
        // The registry is emptied first so that only the new camera is present, and the rescan has
        // to follow the attach for the list to show it.
        simcam::CameraRegistry::instance().clear();
        ASSERT_TRUE(simcam::CameraRegistry::instance().attach(camera));
        HXDeviceMgr::instance().rescan();
    }
    void SetUp() override {
        // Must happen before a device is built, since the device gets its transport from the
        // factory. The old factory is kept for TearDown.
        previous = setHXTransportFactory(&RecordingTransport::make);
        RecordingTransport::opens.clear();
        RecordingTransport::frameInfos.clear();
        RecordingTransport::pageWritesBeforeFault = -1;
        RecordingTransport::faultCamera = nullptr;
    }
    void TearDown() override {
        RecordingTransport::faultCamera = nullptr;
        // The device goes while its camera is still registered; only then are the registry emptied
        // and the factory put back.
        device.reset();
        simcam::CameraRegistry::instance().clear();
        setHXTransportFactory(previous);
    }
    HXDevice& open(simcam::CameraConfig config = {}) {
        attach(config);
        device = std::make_unique<HXDevice>(static_cast<int>(camera->serial()), false, true, false);
        // An ASSERT would not compile here, as it returns without a value and this method returns
        // a reference.
        EXPECT_TRUE(device->isAcquired());
        return *device;
    }

    std::shared_ptr<simcam::Camera> camera;
    std::unique_ptr<HXDevice> device;
    HXTransportFactory previous = nullptr;
};

// A transport without a camera: status words and frames come from the test's script; every
// take returns at once and its time-out is written down.
class ScriptedTransport : public HXUVC {
  public:
    struct Take {
        int stream;
        uint32_t timeoutMs;
    };
    // Frame numbers per stream; -1 is a take that brings nothing. An exhausted script brings nothing.
    std::deque<long> frames[3];
    std::vector<Take> takes;
    std::deque<uint32_t> statusWords;  // empty: idle
    bool controlsOpen = true;
    bool statusFails = false;
    // Takes hand out pointers into these buffers, so frame data stays valid only as long as the
    // transport lives.
    uint8_t pixels[3][16] = {};

    bool openStreamByName(int, const char*, int, int, int, int, bool) override { return true; }
    bool openStream(int, int, int, int, int, int, bool) override { return true; }
    bool openControls(int, int) override { return controlsOpen; }
    bool openControlsByName(const char*, bool) override { return controlsOpen; }
    bool closeAll() override { return true; }
    bool isModeSupported(int, const HXUVCMode&, int) override { return false; }
    int getModes(int, const HXUVCMode**, int) override { return 0; }
    bool XURead(uint32_t control, void* buffer, uint32_t* length) override {
        // Each status read uses up one scripted word; once the queue is empty the word is 0.
        if (control == 20) {
            if (statusFails) return false;
            uint32_t word = 0;
            if (!statusWords.empty()) {
                word = statusWords.front();
                statusWords.pop_front();
            }
            std::memcpy(buffer, &word, 4);
            return true;
        }
        // Other controls read as zeros over the full length asked for.
        std::memset(buffer, 0, *length);
        return true;
    }
    bool XUWrite(uint32_t, const void*, uint32_t) override { return true; }
    bool SendCommand(const uint8_t*, uint8_t* reply) override {
        // The caller's reply buffer must hold 256 bytes.
        std::memset(reply, 0, 256);
        return true;
    }
    uint32_t nextSequenceNumber() override { return 0; }
    bool SetProperty(int, int, int, long) override { return false; }
    bool GetProperty(int, int, long*, long*) override { return false; }
    bool GetPropertyRange(int, int, long*, long*, long*, long*, long*) override { return false; }
    bool startStreams(uint32_t) override { return true; }
    bool takeFrame(int stream, uint8_t** data, uint32_t* number, double* systemTime, double* counterTime,
                   uint32_t timeoutMs) override {
        // Noted before the script is consulted, so takes that bring nothing count as well.
        takes.push_back({stream, timeoutMs});
        *data = nullptr;
        if (frames[stream].empty()) return true;
        const long n = frames[stream].front();
        frames[stream].pop_front();
        // The call succeeds but data stays null, which is how a caller sees that no frame came. A
        // script of 5, -1 gives frame 5 with times 1005 and 55, then nothing.
        if (n < 0) return true;
        *data = pixels[stream];
        *number = static_cast<uint32_t>(n);
        *systemTime = 1000.0 + n;
        *counterTime = 50.0 + n;
        return true;
    }
    bool stopStreams() override { return true; }
    bool setXUEventCallback(HXXUEventCallback*) override { return true; }
    bool setBusy(uint32_t) override { return true; }
    bool setFrameInfo(int, int, int, bool, bool, int, int) override { return true; }
    bool setRetries(int, int) override { return true; }
    bool getRetries(int*, int*) override { return true; }
    bool setPresenceCheck(bool) override { return true; }

    // Sums the time-outs that were asked for, not time spent, since takes return at once.
    uint32_t totalWait(int stream) const {
        uint32_t t = 0;
        for (const Take& k : takes)
            if (k.stream == stream) t += k.timeoutMs;
        return t;
    }
    int takeCount(int stream) const {
        int n = 0;
        for (const Take& k : takes) n += k.stream == stream;
        return n;
    }
};

}  // namespace hxdevicetest
