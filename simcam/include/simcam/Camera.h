#pragma once
// One simulated camera module. It answers the requests of its three capture sources' kernel-
// streaming objects with bytes on the wire, as the real module does; it knows nothing of the
// host's library. Everything it does is deterministic: time comes from the platform's clock seam
// (or the clock given in its config), and faults are switched on by the caller.
//
// What the module answers (see Wire.h for numbers):
// - Extension-unit controls 3-25 with their exact sizes; a wrong byte count gives E_INVALIDARG
//   (BytesReturned then holds the size), an unknown control E_PROP_ID_UNSUPPORTED, a set on a
//   read-only control (12, 20, 23) E_INVALIDARG. Controls 14 and 17 are 8 bytes {fps, value} on
//   firmware with per-rate controls (third version number not 0, or fourth above 61; also when the
//   text does not parse), else 4 bytes; controls 21 and 22 exist only there.
// - Every write sets the last error (control 12): 0 taken, 1 a before-capture setting (3, 4, 5, 6,
//   7, 13) written while a stream runs, 5 out of range, 6 an exposure or gain written while
//   left/right auto exposure is on. A read of 14 or 17 sets 6 while auto exposure is on, else 0.
// - Emitter byte (8), read: bit 0 the emitter is lit, bit 1 the host's choice, bit 2 the host
//   has chosen (a write of 0 or 1 sets bits 2 and 1); unchosen, it follows the depth stream.
// - Temperatures (9): current, minimum, maximum of the imagers and the companion processor's
//   temperature; any 4-byte write resets minimum and maximum to the current value.
// - Camera clock (23): bytes 4-7 the 270 MHz counter since power-on (wrapping), bytes 0-3 zero.
// - Command channel (1): a 256-byte write is a command; the next 256-byte read returns its reply.
//   After a taken flash read (26) or write (25) the following reads or writes of control 1 carry
//   the pages. A read with nothing pending answers a block whose status word is 23; a read during
//   a page write answers the same and abandons the page write; a write during a page read starts a
//   new command.
// - Reset (16) and the restart command (29 with its keys): the module leaves the bus and comes
//   back after restartTime with its power-on state (flash kept); objects obtained before then
//   answer kHrGone for good.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/unknown.h"
#include "platform/clock.h"
#include "simcam/Flash.h"

namespace simcam {

enum class Stream { Depth = 0, LeftRight = 1, Third = 2 };

struct CameraConfig {
    uint32_t serial = 1000001;
    // Up to 16 characters: the version the factory's main firmware names, returned by command 33
    // while it runs (and whenever the running firmware names none).
    std::string firmwareVersion = "1.0.72.0";
    // Extra status-word bits: safe firmware, recovery. A module whose main firmware does not boot at
    // power-on (partition not stamped valid, or images not matching their digests) reports itself
    // booted to recovery firmware (bit 19 set, 18 clear).
    uint32_t statusFlags = 0;
    std::shared_ptr<platform::Clock> clock;      // null: the installed clock of the platform
    std::chrono::milliseconds restartTime{1000};
    bool blankFlash = false;                     // true: all 0xFF instead of the factory image
    bool platformCamera = false;                 // the factory image of a module with a platform camera
};

class Camera {
public:
    static std::shared_ptr<Camera> create(CameraConfig config = {});
    // A camera whose serial, firmware, status flags and flash live in the file at path: loaded when
    // the file holds a camera, else built from config and written there. Every programmed page,
    // erased sector and raw write reaches the file as it happens, in place and only the bytes that
    // changed (so a host killed midway leaves the flash as far as it got); the file's checksum is
    // brought back at the module's restarts, the end of a flash bracket, unplug, flush() and the
    // camera's destruction, and a file left between two of them is read unchecked. Null when the
    // file exists but is not a camera state file.
    static std::shared_ptr<Camera> openPersistent(const std::string& path, CameraConfig config = {});
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    uint32_t serial() const;
    std::string firmwareVersion() const;
    // The friendly name of one of the module's capture sources.
    static std::string friendlyName(Stream stream);

    // The kernel-streaming object of one capture source (IKsTopologyInfo; the Third source also
    // IAMVideoProcAmp and IAMCameraControl), one reference for the caller. It reaches this camera
    // until the module leaves the bus.
    IUnknown* createKsFilter(Stream stream);

    // On the bus: plugged in and not restarting.
    bool present() const;
    void unplug();
    void plugIn();  // comes back with its power-on state
    // Called at each unplug, on the unplugging thread, after the change and outside the camera's
    // lock: the video side fails its open streams there, as an unplug fails the transfers still out.
    void onUnplug(std::function<void()> listener);

    // Streams running, set by the video side (bits 1 depth, 2 left/right, 4 Third); they are the
    // busy bits of the status word. Raises the status event.
    void setStreaming(uint32_t bits);
    uint32_t streaming() const;
    void setTemperature(int8_t current, int8_t companion);
    // Whether the module rectifies its left/right images (the rectification control), as the video
    // side films them when a stream starts.
    bool rectifiesLeftRight() const;
    // Sets every event registered through KsEvent on the extension unit (also done whenever the
    // running streams change).
    void raiseStatusEvent();

    // Inspection for tests and tools.
    std::vector<uint8_t> readFlash(uint32_t address, uint32_t length) const;
    void writeFlashRaw(uint32_t address, const std::vector<uint8_t>& bytes);  // no NOR rule
    uint32_t cameraRegister(uint32_t address) const;
    uint32_t imagerRegister(uint32_t target, uint32_t address) const;
    uint32_t companionConstant(uint32_t index) const;
    uint8_t lastError() const;
    uint32_t statusWord() const;
    bool flashBracketOpen() const;
    uint64_t clockTicks() const;
    int restarts() const;
    // False when neither boot partition held firmware that boots: the module then streams nothing.
    bool runsFirmware() const;

    // Faults. selector 0 means any extension-unit control; counts are numbers of calls.
    // A hanging call blocks for `duration` of the camera's clock, then answers normally; the first
    // `after` matching calls answer at once.
    void hangControl(uint32_t selector, int count, platform::Clock::Duration duration, int after = 0);
    void failControl(uint32_t selector, int count, HRESULT hr);                 // answers hr, no effect
    void failCommand(uint32_t command, int count);                              // reply status 23
    void setLastErrorOnWrite(uint32_t selector, uint8_t code, int count);       // refuses with code
    void reportBusy(int reads);            // status reads report the depth stream busy
    void failErase(int count);             // erase commands answer 23, sector unchanged
    void failPageTransfer(int count, HRESULT hr);  // page reads/writes answer hr, page unchanged
    void nackImagers(int count);           // imager register commands answer word 3 = 0
    // A host that dies in the middle of a flash write: the next `pages` page writes land, then
    // every later page write and erase is refused (page unchanged) until called with -1.
    void stopFlashWritesAfter(int pages);
    // The same after the next `sectors` erases.
    void stopFlashAfterErases(int sectors);

    // Writes the state file now (persistent cameras only); false when writing failed.
    bool flush();
    bool save(const std::string& path) const;

    struct Impl;

private:
    explicit Camera(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace simcam
