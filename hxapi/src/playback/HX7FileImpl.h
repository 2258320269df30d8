#pragma once
// The playback camera: plays a recording directory back through the camera interfaces of the live
// camera, so that code written against HXAPI runs unchanged on recorded data. Made by HXCreate
// for HX_PLATFORM_FILE, destroyed by HXDestroy. It serves HXAPI, HXFile, HXThird and HXPrivate;
// it opens no device. Settings only a camera could honour are refused, hardware questions get
// fixed answers and the factory operations that need a camera head are stubs.
//
// The operations are defined once each, by group: HX7FileImpl.cpp (construction, faces, last
// error, logging, probing, modes and enables, refusals), HX7FileImpl_Capture.cpp (capture, frames,
// playback control, recording, buffers) and HX7FileImpl_Info.cpp (calibration, camera
// information, versions, stubs).
//
// Threads: no thread and no lock of its own; the caller serialises the calls on one object (the
// frame set carries its own lock).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxapi/HXAPI.h"
#include "recording/HXRecorder.h"
#include "recording/HXRecordingReader.h"
#include "state/HXCameraState.h"
#include "state/HXResolutionModeTables.h"

class HXFrameSet;

class HX7FileImpl final : public HXAPI, public HXFile, public HXThird, public HXPrivate {
  public:
    HX7FileImpl();
    ~HX7FileImpl() override;

    // ---- HXAPI
    bool openDevice(int serialNumber) override;
    bool closeDevice() override;
    bool probeConfiguration() override;
    HXPlatform getPlatform() override;
    const char* getFirmwareVersionString() override;
    void getFirmwareVersion(int& a, int& b, int& c, int& d) override;
    const char* getSoftwareVersionString() override;
    bool getCameraSerialNumber(uint32_t& serialNumber) override;
    HXHardware* getHardwareInterface() override;
    HXThird* getThirdInterface() override;
    HXEmitter* getEmitterInterface() override;
    HXFile* getFileInterface() override;
    HXPlatformCamera* getPlatformCameraInterface() override;
    int getLRZResolutionModeCount(bool rectified) override;
    bool getLRZResolutionMode(bool rectified, int index, int& zWidth, int& zHeight, int& framerate,
                              HXPixelFormat& lrPixelFormat) override;
    bool setLRZResolutionMode(bool rectified, int zWidth, int zHeight, int framerate,
                              HXPixelFormat lrPixelFormat) override;
    int getLRZFramerate() override;
    HXPixelFormat getLRPixelFormat() override;
    bool isLRPixelFormatSupported(HXPixelFormat pixelFormat) override;
    bool isLRRectified() override;
    bool enableZ(bool on) override;
    bool isZEnabled() override;
    bool enableLeft(bool on) override;
    bool isLeftEnabled() override;
    bool enableRight(bool on) override;
    bool isRightEnabled() override;
    bool enableLRCrop(bool on) override;
    bool isLRCropEnabled() override;
    bool startCapture() override;
    bool stopCapture() override;
    bool grab() override;
    void* getZImage() override;
    void* getLeftImage() override;
    void* getRightImage() override;
    int getZWidth() override;
    int getZHeight() override;
    int getLRWidth() override;
    int getLRHeight() override;
    int getLRUsedChannelBits() override;
    double getFrameTime(bool secondTime) override;
    int getFrameNumber() override;
    HXStatus getLastErrorStatus() override;
    const char* getLastErrorText() override;
    void setLoggingLevel(HXLoggingLevel level, const char* logFile) override;
    void logCustomMessage(HXLoggingLevel level, const char* message) override;
    int getDisparityShift() override;
    bool enableDisparityOutput(bool on) override;
    bool isDisparityOutputEnabled() override;
    bool setDisparityMultiplier(double multiplier) override;
    double getDisparityMultiplier() override;
    bool setMinMaxZ(uint16_t minZ, uint16_t maxZ) override;
    void getMinMaxZ(uint16_t& minZ, uint16_t& maxZ) override;
    int getZUnits() override;
    bool setZUnits(int units) override;
    bool isCalibrationValid() override;
    bool getCalibIntrinsicsZ(HXCalibIntrinsicsRectified& intrinsics) override;
    bool getCalibIntrinsicsRectLeftRight(HXCalibIntrinsicsRectified& intrinsics) override;
    bool getCalibExtrinsicsRectLeftToRectRight(double& baseline) override;
    bool getCalibIntrinsicsNonRectLeft(HXCalibIntrinsicsNonRectified& intrinsics) override;
    bool getCalibIntrinsicsNonRectRight(HXCalibIntrinsicsNonRectified& intrinsics) override;
    bool getCalibExtrinsicsNonRectLeftToNonRectRight(double rotation[9], double translation[3]) override;
    float getZToDisparityConstant() override;
    bool getCalibZToWorldTransform(double rotation[9], double translation[3]) override;
    bool getCalibRectParameters(CalibRectParameters& parameters) override;
    void setRecordingDirectory(const char* directory) override;
    bool setRecordingFileFormat(HXImageFileFormat format) override;
    void startRecording(bool enable, int interval, bool overwrite) override;
    void stopRecording() override;
    bool isRecording() override;
    int getRecordingInterval() override;
    void takeSnapshot(bool overwrite) override;
    void setClientBufferCallbacks(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                  HXReleaseBufferFunction releaseBuffer, HXDestroyPoolFunction destroyPool,
                                  void* context) override;

    // ---- HXFile
    void openRecording(const char* directory, int32_t firstFrameNumber, int32_t maxFrameCount) override;
    const char* getRecordingRange(int32_t& firstFrameNumber, int32_t& frameCount) override;
    bool isLeftRecorded() override;
    bool isRightRecorded() override;
    bool isZRecorded() override;
    bool isThirdRecorded() override;
    bool isLRRecordedRectified() override;
    bool isThirdRecordedRectified() override;
    void setLooping(bool looping) override;
    bool isLooping() override;
    int32_t seekFrame(int32_t frameNumber) override;
    int32_t getCurrentFrameNumber() override;

    // ---- HXThird
    int getThirdResolutionModeCount(bool rectified) override;
    bool getThirdResolutionMode(bool rectified, int index, int& width, int& height, int& framerate,
                                HXPixelFormat& pixelFormat) override;
    bool setThirdResolutionMode(bool rectified, int width, int height, int framerate,
                                HXPixelFormat pixelFormat) override;
    int getThirdFramerate() override;
    double getThirdFrameTime(bool secondTime) override;
    int getThirdFrameNumber() override;
    HXPixelFormat getThirdPixelFormat() override;
    bool isThirdPixelFormatSupported(HXPixelFormat pixelFormat) override;
    bool isThirdRectified() override;
    bool enableThird(bool on) override;
    bool isThirdEnabled() override;
    void* getThirdImage() override;
    int getThirdWidth() override;
    int getThirdHeight() override;
    bool getCalibIntrinsicsRectThird(HXCalibIntrinsicsRectified& intrinsics) override;
    bool getCalibExtrinsicsZToRectThird(double translation[3]) override;
    bool getCalibIntrinsicsNonRectThird(HXCalibIntrinsicsNonRectified& intrinsics) override;
    bool getCalibExtrinsicsZToNonRectThird(double rotation[9], double translation[3]) override;
    bool getCalibExtrinsicsRectThirdToNonRectThird(double rotation[9]) override;

    // ---- HXPrivate
    bool setEmitterType(HXEmitterType type, bool writeToFlash) override;
    bool getEmitterType(HXEmitterType& type) override;
    bool setLensType(HXLensType type, bool writeToFlash) override;
    bool getLensType(HXLensType* type) override;
    bool setLensCoatingType(HXLensCoatingType type, bool writeToFlash) override;
    bool getLensCoatingType(HXLensCoatingType* type) override;
    bool setNominalBaseline(int32_t millimetres, bool writeToFlash) override;
    bool getNominalBaseline(int32_t* millimetres) override;
    bool setLensTypeThird(HXLensType type, bool writeToFlash) override;
    bool getLensTypeThird(HXLensType* type) override;
    bool setLensCoatingTypeThird(HXLensCoatingType type, bool writeToFlash) override;
    bool getLensCoatingTypeThird(HXLensCoatingType* type) override;
    void setLastErrorStatus(HXStatus status) override;
    bool setCalibRectParameters(const CalibRectParameters* parameters, bool writeToFlash) override;
    bool setCalibZToWorldTransform(const double rotation[9], const double translation[3]) override;
    bool setCameraModuleInfo(const HXCameraHeadContents* block) override;
    bool getCameraModuleInfo(HXCameraHeadContents* block) override;
    bool setRecoveryCalibRectParameters(const CalibRectParameters* parameters) override;
    bool getRecoveryCalibRectParameters(CalibRectParameters* parameters) override;
    bool setRecoveryCameraModuleInfo(const HXCameraHeadContents* block) override;
    bool getRecoveryCameraModuleInfo(HXCameraHeadContents* block) override;
    void setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead(const char* path) override;
    void setUseNullRemap(bool use) override;
    bool setNominalBaselineThird(int32_t millimetres, bool writeToFlash) override;
    bool getNominalBaselineThird(int32_t* millimetres) override;
    bool getCameraInfoKnown() override;
    bool setCameraHeadVersion(uint32_t version, bool writeToFlash) override;
    bool getCameraHeadVersion(uint32_t* version) override;
    bool getLatestCameraHeadVersion(uint32_t* version) override;
    bool setImagerModelNumber(uint32_t number, bool writeToFlash) override;
    bool getImagerModelNumber(uint32_t* number) override;
    bool setModuleRevisionNumber(uint32_t number, bool writeToFlash) override;
    bool getModuleRevisionNumber(uint32_t* number) override;
    bool setModuleModelNumber(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool writeToFlash) override;
    bool getModuleModelNumber(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d) override;
    bool setCameraSerialNumber(uint32_t serialNumber, bool writeToFlash) override;
    bool setCalibrationDate(double secondsSince1970, bool writeToFlash) override;
    bool getCalibrationDate(double* secondsSince1970) override;
    void enableConvertData() override;
    bool isConvertDataEnabled() override;
    void enableUsingCurrentTimeForFileMode(bool use) override;
    bool isUsingCurrentTimeForFileModeEnabled() override;
    bool setRegister(uint32_t address, uint32_t value, bool ignoreFailure) override;
    bool getRegister(uint32_t address, uint32_t* value) override;
    bool setOEMID(int32_t id, bool writeToFlash) override;
    bool getOEMID(int32_t* id) override;
    bool setPlatformCameraSupport(uint8_t support, bool writeToFlash) override;
    bool getPlatformCameraSupport(uint8_t* support) override;
    bool setPlatformCameraFocus(uint32_t focus, bool writeToFlash) override;
    bool setNominalBaselinePlatform(const int32_t millimetres[3], bool writeToFlash) override;
    bool setLensTypePlatform(HXLensType type, bool writeToFlash) override;
    bool setImagerTypePlatform(HXPlatformImagerType type, bool writeToFlash) override;
    bool getNominalBaselinePlatform(int32_t millimetres[3]) override;
    bool getLensTypePlatform(HXLensType* type) override;
    bool getImagerTypePlatform(HXPlatformImagerType* type) override;
    bool setPRQ(uint8_t prq, bool writeToFlash) override;
    bool getPRQ(uint8_t* prq) override;
    bool setControlRetry(int32_t attempts, int32_t intervalMs) override;
    bool reset() override;
    bool setLRAutoExposureParameters(float p0, float p1, float p2, float p3, float p4, uint16_t q0,
                                     uint16_t q1, uint16_t q2, uint16_t q3) override;
    bool getLRAutoExposureParameters(float& p0, float& p1, float& p2, float& p3, float& p4, uint16_t& q0,
                                     uint16_t& q1, uint16_t& q2, uint16_t& q3) override;

    // ---- Camera-information fields of the in-memory block (HX7FileImpl_Info.cpp)

    // Copies the field of type T at `offset` out of the block: true with the last error cleared;
    // a null output is refused (HX_INVALID_ARG) instead of written through.
    template <typename T>
    bool getInfoField(std::size_t offset, T* value) {
        return HXTry(lastError, [&] {
            checkInfoField(offset, sizeof(T), value);
            std::memcpy(value, reinterpret_cast<const unsigned char*>(&cameraState.cameraInfo) + offset, sizeof(T));
        });
    }

    // Stores `value` at `offset` of the block; nothing is written anywhere else.
    template <typename T>
    bool setInfoField(std::size_t offset, T value) {
        return HXTry(lastError, [&] {
            checkInfoField(offset, sizeof(T), &value);
            std::memcpy(reinterpret_cast<unsigned char*>(&cameraState.cameraInfo) + offset, &value, sizeof(T));
        });
    }

    // ---- Members, in the order of the playback object
    HXOperationStage state;
    HXRecordingReader reader;
    HXResolutionModeTables modes;
    HXCameraState cameraState;
    std::shared_ptr<HXFrameSet> frameSet;
    HXRecorder recorder;
    HXErrorBuffer lastError;
    std::string softwareVersionText;

  private:
    static void checkInfoField(std::size_t offset, std::size_t size, const void* value);
    // Stops a running capture: the frame set, then the recorder; the state goes back to 1.
    void endCapture();
    // A stream enable: refused before probing, and for a stream the recording lacks when on.
    void enableStream(bool on, bool recorded, bool& enabled, const char* operation, const char* name);
    // The refusal of a setting only a camera can honour: status 2 before probing, else status 8.
    bool refuse(const char* operation, const char* text);
    // Pixels of one stream's current frame, or null: stream off, no capture yet, capture stopped.
    void* streamImage(int32_t key);
    // Places the reader's stream images over the frame set's block where it allows (first grab).
    void placeStreamImages(const HXFrameSet& frames);
};
