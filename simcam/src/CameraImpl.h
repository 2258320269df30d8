#pragma once
// The camera's state behind its public face and its kernel-streaming objects.

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ks.h"
#include "simcam/Camera.h"
#include "simcam/Flash.h"
#include "simcam/Wire.h"

namespace simcam {

// What the running firmware offers, from its version text a.b.c.d (c the third number).
struct Features {
    bool perRateControls = true;  // 8-byte exposure/gain and the discovery controls
    bool powerLine = true;        // power-line frequency on the Third source
    static Features fromVersion(const std::string& text);
};

struct Fault {
    uint32_t key = 0;  // selector or command; 0 = any
    int count = 0;
    HRESULT hr = S_OK;
    uint8_t code = 0;
    platform::Clock::Duration duration{};
    int skip = 0;  // matching calls let through before the fault applies
};

// Every field is guarded by mutex; the clock is called with or without it (it has its own lock),
// and event handles are signalled outside it. wake ends hanging calls when the camera is destroyed
// or unplugged.
struct Camera::Impl {
    struct PropertyValue {
        LONG value = 0;
        bool automatic = false;
    };
    // Lost at every restart or power loss.
    struct Volatile {
        uint8_t streamIntent = 0;
        uint32_t depthUnits = 1000;
        uint16_t minZ = 0, maxZ = 0xFFFF;
        uint32_t disparityEnabled = 0;
        double disparityMultiplier = 32.0;
        uint8_t lrRectification = 1;
        bool emitterChosen = false, emitterOn = false;
        int8_t temperatures[4] = {38, 35, 41, 40};
        uint32_t depthControl[10] = {5, 192, 1, 1, 1600, 3, 512, 5, 2, 0};
        uint8_t lastError = 0;
        uint8_t embeddedCounts = 0;
        std::map<uint32_t, uint32_t> exposure, gain;  // per frame rate
        uint32_t exposureFps = 30, gainFps = 30;
        uint8_t aeParams[28] = {};
        uint8_t autoExposure = 1;
        uint32_t disparityShift = 0;
        uint8_t rectParams[144] = {};
        uint8_t disparityRealTime = 0;
        std::map<LONG, PropertyValue> procAmp;
        PropertyValue exposureThird, powerLine;
        std::map<uint32_t, uint32_t> companion;
    };
    enum class Channel { Idle, ReplyReady, PageRead, PageWrite };

    std::mutex mutex;
    std::condition_variable_any wake;
    CameraConfig config;
    Features features;
    char firmware[16] = {};
    Flash flash;
    std::string statePath;  // empty: not persistent

    Volatile v;
    std::map<uint32_t, uint32_t> registers;                         // the module's own
    std::map<uint32_t, std::map<uint32_t, uint32_t>> imagers;       // by target
    uint32_t streamingBits = 0;
    platform::Clock::TimePoint bootTime{};
    platform::Clock::TimePoint backAt{};  // on the bus again from then (restart)
    uint64_t incarnation = 0;  // objects of an older incarnation are dead
    int restartCount = 0;
    bool unplugged = false, destroyed = false;
    bool bracketOpen = false;
    // What the boot code started at power-on: the main firmware when its partition is stamped valid
    // and its images match their digests, else the recovery firmware on the same terms, else none
    // (then nothing streams).
    enum class Boot { None, Main, Recovery };
    Boot boot = Boot::None;
    bool recoveryBoot = false;  // the main firmware did not start
    bool restartRequested = false;

    Channel channel = Channel::Idle;
    Channel pending = Channel::Idle;  // what follows the reply being read
    uint8_t reply[kBlockSize] = {};
    uint32_t pageAddress = 0, pagesLeft = 0;

    std::vector<HANDLE> events;
    std::vector<std::function<void()>> unplugListeners;
    std::vector<Fault> hangs, failures, commandFailures, forcedErrors, eraseFailures, pageFailures, imagerNacks;
    int busyReads = 0;
    int pageWritesBeforeStop = -1;  // -1: no stop pending
    int erasesBeforeStop = -1;
    bool flashWritesStopped = false;

    // The config's clock, else the one installed now.
    std::shared_ptr<platform::Clock> clock() const { return config.clock ? config.clock : platform::clock(); }
    void powerOn();
    // True when the partition at base would boot; version receives the text its firmware names
    // (unchanged when it names none).
    bool partitionBoots(uint32_t base, char version[16]) const;
    bool safeFirmware() const { return (config.statusFlags & kStatusSafeFirmware) != 0; }
    bool presentLocked(uint64_t forIncarnation) const;
    uint32_t statusBits() const;  // without the counted busy fault
    uint32_t statusLocked();      // as a status read sees it
    void restartLocked();
    uint64_t clockTicksLocked() const;
    static uint32_t exposureMax(uint32_t fps);
    static bool takeFault(std::vector<Fault>& list, uint32_t key, Fault* out);

    HRESULT property(uint64_t forIncarnation, ULONG node, const KSPROPERTY* request, ULONG requestLength, void* data,
                     ULONG length, ULONG* returned);
    HRESULT event(uint64_t forIncarnation, ULONG node, const KSEVENT* ev, const KSEVENTDATA* data);
    int controlSize(uint32_t selector) const;
    HRESULT readControl(uint32_t selector, uint8_t* out, ULONG length, ULONG* returned);
    HRESULT writeControl(uint32_t selector, const uint8_t* in, ULONG length, ULONG* returned);
    HRESULT channelWrite(const uint8_t* in);
    bool runCommand(const uint32_t* words);
    static void signal(const std::vector<HANDLE>& handles);

    // The whole state: header, flash and checksum.
    std::vector<uint8_t> stateImage() const;
    bool writeFile(const std::string& path) const;
    // False with the reason when the file exists but is no sound camera state. `image` receives the
    // file's bytes.
    static bool readFile(const std::string& path, CameraConfig& config, Flash& into, bool* exists, std::string* why,
                         std::vector<uint8_t>* image = nullptr);
    // The state file brought up to date. A page or an erase writes only the bytes of the header and of
    // [from, from + length) that differ from the file's; a checkpoint compares the whole flash and
    // leaves the file checked again. False when the file could not be written.
    bool saveLocked() { return saveChangesLocked(0, kFlashSize, true); }
    bool saveRangeLocked(uint32_t from, uint32_t length) { return saveChangesLocked(from, length, false); }
    bool saveChangesLocked(uint32_t from, uint32_t length, bool checkpoint);
    bool writeWholeLocked();
    // The state file's bytes as this camera last read or wrote them, and which file that was; empty
    // when unknown, so the next save writes the whole file.
    std::vector<uint8_t> onDisk;
    dev_t onDiskDevice = 0;
    ino_t onDiskInode = 0;
    timespec onDiskTime{};  // its modification time after this camera's last read or write
    // Whether the file is still the one onDisk describes, by its identity, size and time.
    bool onDiskCurrent(const struct stat& st) const;
    void rememberFile(const struct stat& st);
    bool flashWriteProtected() const;  // the state file may not be written
};

}  // namespace simcam
