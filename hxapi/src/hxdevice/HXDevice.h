#pragma once
// One camera module as the rest of the library drives it: its video transport, flash access and
// flash file system, the frame synchroniser, the stream configuration that may only change before
// capture, and every control of the camera (extension-unit controls, video properties of the
// Third stream, register commands, the calibration slot on the flash).
//
// Failures are thrown as standard exceptions (logic_error for misuse, runtime_error for a failed
// camera exchange, invalid_argument for a bad sensor selector); the camera object above turns
// them into statuses.
//
// Threads: one caller thread drives the object at a time (the camera object serialises its
// calls); no lock is taken here. Frames arrive on Media Foundation worker threads into the
// transport's rings and are only read through the synchroniser.

#include <cstdint>
#include <memory>

#include "hxapi/CalibRectParameters.h"
#include "hxdevice/HXDeviceMgr.h"

class HXUVC;
class HXFlash;
class HXFlashChannel;
class HXFlashFileSystem;
class HXFrameSync;
class HXXUEventCallback;

// Makes the transport of a device or of the camera list; null when none can be made.
using HXTransportFactory = HXUVC* (*)();
// Installs the factory (null restores the default) and returns the previous one.
HXTransportFactory setHXTransportFactory(HXTransportFactory factory);
HXUVC* createHXTransport();

// The command channel of a transport, as the flash access uses it.
class HXTransportChannel;

class HXDevice {
  public:
    // Sensor selectors.
    static constexpr int kSensorLeft = 1;
    static constexpr int kSensorRight = 2;
    static constexpr int kSensorLR = 3;
    static constexpr int kSensorThird = 16;
    static constexpr int kSensorAll = 17;

    // The value the host leaves in companion constant 161 once it has initialised the camera.
    static constexpr uint32_t kHostMarker = 0x48584831;  // "1HXH"

    HXDevice(int serialNumber, bool unbuffered, bool openFlash, bool skipThird);
    HXDevice(HXFlash* flash, HXFlashFileSystem* fileSystem, int serialNumber, bool skipThird);
    HXDevice(HXUVC* transport, bool unbuffered, bool skipThird);
    ~HXDevice();
    HXDevice(const HXDevice&) = delete;
    HXDevice& operator=(const HXDevice&) = delete;

    bool isAcquired() const { return acquired; }
    bool isCompanionImageGood() const { return companionImageGood; }
    bool wasBusyAtOpen() const { return busyAtOpen; }
    double getLRZTime() const { return lrzTime; }
    double getLRZSecondTime() const { return lrzSecondTime; }
    double getThirdTime() const { return thirdTime; }
    bool isBeforeCapture() const { return beforeCapture; }
    bool areRatesCompatible() const { return ratesCompatible; }
    int getStreamBits() const { return streamBits; }
    bool hasRawWidthInBytes() const { return rawWidthInBytes; }
    bool hasDiscoveryControls() const { return discoveryControls; }
    bool hasPowerLine() const { return powerLineSupported; }
    bool hasCompanionCheck() const { return companionCheckSupported; }
    int getZDeviceIndex() const { return zIndex; }
    int getLRDeviceIndex() const { return lrIndex; }
    int getThirdDeviceIndex() const { return thirdIndex; }
    HXUVC* getTransport() const { return transport; }
    HXFlash* getFlash() const { return flash; }
    HXFlashFileSystem* getFileSystem() const { return fileSystem; }

    const char* getFirmwareVersion();

    int getLRZResolutionModeCount();
    bool getLRZResolutionMode(int index, int& zWidth, int& zHeight, int& zFormat, int& lrWidth, int& lrHeight,
                              int& lrFormat, int& fps);
    int getThirdResolutionModeCount();
    bool getThirdResolutionMode(int index, int& width, int& height, int& fps, int& format);

    bool enableZ(bool on);
    bool enableLR(bool on);
    bool enableThird(bool on);
    bool setLRPixelFormat(int format);
    int getLRPixelFormat() const { return lrPixelFormat; }
    bool setThirdPixelFormat(int format);
    int getThirdPixelFormat() const { return thirdPixelFormat; }
    bool setLRZResolutionMode(int width, int height, int fps);
    void getLRZResolutionModeSelected(int& width, int& height, int& fps) const;
    bool setThirdResolutionMode(int width, int height, int fps);
    void getThirdResolutionModeSelected(int& width, int& height, int& fps) const;

    bool startCapture();
    bool grab();
    bool stopCapture();

    uint32_t getLRZFrameNumber() const { return lrzFrameNumber; }
    uint32_t getThirdFrameNumber() const { return thirdFrameNumber; }
    uint8_t* getZImage() const { return zImage; }
    uint8_t* getLRImage() const { return lrImage; }
    uint8_t* getThirdImage() const { return thirdImage; }

    bool waitWhileBusy();
    void refreshDeviceIndices();
    void tryDepthStream();

    bool setControlRetry(int count, int intervalMs);
    bool getControlRetry(int& count, int& intervalMs);
    bool setXUEventCallback(HXXUEventCallback* callback);

    // --- depth and stream controls ---
    bool SetStreamIntent(uint8_t bits);
    bool GetStreamIntent(uint8_t& bits);
    bool setZUnits(uint32_t units);
    bool getZUnits(uint32_t& units);
    bool setMinMaxZ(uint16_t minimum, uint16_t maximum);
    bool getMinMaxZ(uint16_t& minimum, uint16_t& maximum);
    bool setDisparityOutputMode(bool enabled, double multiplier);
    bool getDisparityOutputMode(bool& enabled, double& multiplier);
    bool setLRRectification(bool on);
    bool getLRRectification(bool& on);
    bool setEmitterControl(bool on);
    bool getEmitterControl(bool& on);
    bool readTemperature(int8_t& t0, int8_t& t1, int8_t& t2, int8_t& t3);
    bool resetTemperatureMinMax();
    bool setDepth(const uint32_t values[10]);
    bool getDepth(uint32_t values[10]);
    bool setDepthControlParameters(const uint32_t values[10]) { return setDepth(values); }
    bool getDepthControlParameters(uint32_t values[10]) { return getDepth(values); }
    bool getLastError(uint8_t& code);
    bool setUseEmbeddedFrameCountsThird(bool on);
    bool getUseEmbeddedFrameCountsThird(bool& on);
    bool Reset();
    bool setDisParityShift(uint32_t shift);
    bool getDisParityShift(uint32_t& shift);
    bool GetStatus(uint32_t& status);
    bool setRecParameters(const uint8_t block[144]);
    bool getRecParameters(uint8_t block[144]);
    bool setDisparityRT(uint8_t value);
    bool getDisparityRT(uint8_t& value);
    bool setQARLIMConstant(uint32_t index, uint32_t value);
    bool getQARLIMConstant(uint32_t index, uint32_t& value);

    // --- picture controls of the Third camera ---
    bool setBrightness(int value, int sensor);
    bool getBrightness(int& value, int sensor);
    bool getMinMaxBrightness(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setContrast(int value, int sensor);
    bool getContrast(int& value, int sensor);
    bool getMinMaxContrast(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setSaturation(int value, int sensor);
    bool getSaturation(int& value, int sensor);
    bool getMinMaxSaturation(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setHue(int value, int sensor);
    bool getHue(int& value, int sensor);
    bool getMinMaxHue(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setGamma(int value, int sensor);
    bool getGamma(int& value, int sensor);
    bool getMinMaxGamma(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setWhiteBalance(int value, int sensor);
    bool getWhiteBalance(int& value, int sensor);
    bool getMinMaxWhiteBalance(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setSharpness(int value, int sensor);
    bool getSharpness(int& value, int sensor);
    bool getMinMaxSharpness(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setBacklightCompensation(int value, int sensor);
    bool getBacklightCompensation(int& value, int sensor);
    bool getMinMaxBacklightCompensation(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
    bool setUseAutoWhiteBalance(bool on, int sensor);
    bool getUseAutoWhiteBalance(bool& on, int sensor);
    bool setThirdPowerLineFrequency(int hertz, int sensor);
    int getPowerLineFrequency(int sensor);
    bool getDefaultPowerLineFrequency(int& minimum, int& maximum, int& defaultValue, int sensor);

    // --- exposure and gain ---
    bool setAutoExposure(bool on, int sensor);
    bool getAutoExposure(bool& on, int sensor);
    bool setImagerExposure(float ms, int sensor, int fps);
    bool getImagerExposure(float& ms, int sensor, int fps);
    bool getImagerMinMaxExposure(float& minimum, float& maximum, float& defaultValue, float& step, int sensor,
                                 int fps);
    bool setImagerGain(float gain, int sensor, int fps);
    bool getImagerGain(float& gain, int sensor, int fps);
    bool getImagerMinMaxGain(float& minimum, float& maximum, float& defaultValue, float& step, int sensor,
                             int fps);

    bool setLRAutoExposure(bool on);
    bool getLRAutoExposure(bool& on);
    bool setLRExposure(int fps, float ms);
    bool getLRExposure(float& ms, int& fps);
    bool setLRGain(int fps, float gain);
    bool getLRGain(float& gain, int& fps);
    bool setLRExposureDiscovery(int fps);
    bool getLRExposureDiscovery(int& fps, float& minimum, float& maximum, float& defaultValue, float& step);
    bool setLRGainDiscovery(int fps);
    bool getLRGainDiscovery(int& fps, float& minimum, float& maximum, float& defaultValue, float& step);
    bool setAutoExposureParameters(float p0, float p1, float p2, float p3, float p4, uint16_t q0, uint16_t q1,
                                   uint16_t q2, uint16_t q3);
    bool getAutoExposureParameters(float& p0, float& p1, float& p2, float& p3, float& p4, uint16_t& q0,
                                   uint16_t& q1, uint16_t& q2, uint16_t& q3);

    // --- registers ---
    bool writeImagerReg(int sensor, uint16_t reg, uint8_t value);
    bool readImagerReg(int sensor, uint16_t reg, uint8_t& value);
    bool writeImagerRegTwo(int sensor, uint16_t reg, uint16_t value);
    bool readImagerRegTwo(int sensor, uint16_t reg, uint16_t& value);
    bool writeImagerRegThree(int sensor, uint16_t reg, uint32_t value);
    bool readImagerRegThree(int sensor, uint16_t reg, uint32_t& value);
    bool WriteRegister(uint32_t reg, uint32_t value);
    bool ReadRegister(uint32_t reg, uint32_t& value);
    bool setAptixAPGA(const char* fileName);

    // --- calibration slot ---
    static constexpr int kCalibrationSlot = 0;
    static constexpr int kRecoverySlot = 7;
    static constexpr int kSlotBytes = 4096;
    static constexpr int kHalfBytes = 2048;

    // The calibration slot as a probe reads it: each half from slot 0 where it decodes, else from
    // the recovery copy where that decodes, else slot 0's bytes. A slot whose write was cut short
    // (its erase counter, written with the last page, is blank) decodes in neither half.
    struct WorkingSlot {
        uint8_t bytes[kSlotBytes];
        CalibRectParameters calibration;  // decoded from bytes 0-2047 when calibrationDecodes
        bool calibrationDecodes = false;
        bool infoDecodes = false;
        bool calibrationFromRecovery = false;
        bool infoFromRecovery = false;
    };
    // False only when slot 0 cannot be read.
    bool readWorkingSlot(WorkingSlot& slot);
    // The slot's write reached its last page.
    static bool slotComplete(const uint8_t* slot);
    // The slot's module information passes its checks.
    static bool infoDecodes(const uint8_t* slot);

    bool readCameraModuleInfo(void* buffer, int length, bool recovery);
    bool writeCameraModuleInfo(const void* buffer, int length, bool recovery);
    bool readCalibRectParameters(CalibRectParameters& record, bool recovery);
    bool writeCalibRectParamters(const CalibRectParameters& record, bool recovery);
    bool applyCalibRectParametersImmediate(const CalibRectParameters& record);
    bool storeRectificationSetup(const CalibRectParameters& record);

  private:
    void openControls(bool skipThird);
    void openFlashObjects(HXFlash* givenFlash, HXFlashFileSystem* givenFileSystem);
    void deriveFirmwareFlags();
    void requireBeforeCapture(const char* method) const;
    void requireTransport(const char* failureText) const;
    bool initializeCamera();

    // Extension-unit helpers: a failed transfer throws `text` as a runtime error.
    void xuWrite(uint32_t control, const void* data, uint32_t length, const char* text);
    void xuRead(uint32_t control, void* data, uint32_t length, const char* text);
    // Control 12 right after a write; -1 when it cannot be read.
    int lastErrorAfterWrite();
    bool registerCommand(uint32_t command, uint32_t deviceWord, uint32_t reg, uint32_t value, uint8_t* reply);
    int resolveLRFps(int fps, const char* text) const;

    bool thirdProperty(int kind, int value);
    bool thirdPropertyGet(int kind, int& value);
    bool thirdPropertyRange(int kind, int& minimum, int& maximum, int& step, int& defaultValue);

    bool readSlot(int slot, uint8_t* buffer);
    bool writeSlotChecked(int slot, uint8_t* buffer);
    bool writeWorkingSlot(const WorkingSlot& working, uint8_t* buffer);

    HXUVC* transport = nullptr;
    bool ownsTransport = false;
    bool acquired = false;
    bool companionImageGood = true;
    bool busyAtOpen = false;
    char firmwareVersion[1024] = {};
    bool beforeCapture = true;
    int streamBits = 0;
    int lrPixelFormat = 4;
    int lrzWidth = 628, lrzHeight = 468, lrzFps = 30;
    int thirdPixelFormat = 21;
    int thirdWidth = 640, thirdHeight = 480, thirdFps = 15;
    HXFlash* flash = nullptr;
    HXFlashFileSystem* fileSystem = nullptr;
    std::unique_ptr<HXTransportChannel> channel;  // the flash's view of the transport, when made here
    uint8_t* lrImage = nullptr;
    uint8_t* zImage = nullptr;
    uint8_t* thirdImage = nullptr;
    uint32_t lrzFrameNumber = 0;
    uint32_t thirdFrameNumber = 0;
    static constexpr int kMaxModes = 48;
    int lrzModeCount = 0;
    int lrzModes[kMaxModes][7] = {};
    int thirdModeCount = 0;
    int thirdModes[kMaxModes][4] = {};
    std::unique_ptr<HXFrameSync> synchroniser;
    bool ratesCompatible = false;
    bool unbuffered = false;
    bool ownsFlashObjects = false;
    bool rawWidthInBytes = false;
    bool discoveryControls = false;
    bool powerLineSupported = false;
    bool companionCheckSupported = false;
    int serialNumber = -1;
    int zIndex = -1, lrIndex = -1, thirdIndex = -1;
    // Held while this device may talk to the camera; released after the transport has gone.
    std::unique_ptr<HXDeviceMgr::Hold> hold;
    double lrzTime = -1.0, lrzSecondTime = -1.0, thirdTime = -1.0;
};
