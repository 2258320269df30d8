/*
 * Gathers one live camera session in a single object: the shared device, the mode tables, the
 * cached camera state, the frame set, the recorder and the last error. A typical operation runs
 * inside HXTry on lastError, obtains the device through requireDevice, has checkDevice judge the
 * camera's answer, and then updates an output or the cached state. The head-field templates work
 * on state.cameraInfo instead and reach the camera only when asked to write. A device must
 * therefore be open before camera operations, and the head block must have been read before its
 * fields or the platform-camera facet become available.
 */
#pragma once
// The live camera object: one object implements six of the interfaces; each interface is a
// distinct sub-object and every destructor slot destroys the whole object. Made by HXCreate,
// destroyed by HXDestroy. No lock of its own: the operations of one object are called from one
// thread at a time (the frame set and its images carry their own locks).
//
// The operations are the object's own member functions, each defined once, in one source file
// per group: HX7Impl.cpp (construction, facets, last error, logging), HX7Impl_Depth.cpp,
// HX7Impl_Imager.cpp, HX7Impl_Picture.cpp, HX7Impl_Emitter.cpp (emitter and status),
// HX7Impl_Factory.cpp, HX7Impl_Open.cpp (open and probe), HX7Impl_Modes.cpp (modes and enables),
// HX7Impl_Capture.cpp (capture and buffers), HX7Impl_Recording.cpp, HX7Impl_State.cpp
// (calibration) and HX7Impl_Head.cpp (camera-head block). Each trapped operation runs under the
// object's error trap and returns its result; the last error says why it failed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxapi/HXAPI.h"
#include "recording/HXRecorder.h"
#include "state/HXCameraState.h"
#include "state/HXResolutionModeTables.h"

// Forward declarations are enough here: the header only names these types in shared_ptr members
// and a reference return, and shared_ptr keeps its deleter from the point of creation. Sources
// that call into a device or frame set include the full definition themselves.
class HXDevice;
class HXFrameSet;

// The data members are public because the functions in namespace hxlive take an HX7Impl& and work
// directly on device, modeTables, state and lastError. A pointer to one base generally differs in
// address from a pointer to another, so convert between them with the implicit conversion or
// static_cast from HX7Impl*, and don't pass them through void* as a different type.
class HX7Impl final : public HXAPI,
                      public HXHardware,
                      public HXThird,
                      public HXEmitter,
                      public HXPlatformCamera,
                      public HXPrivate {
  public:
    HX7Impl();
    // The body runs before the members are destroyed, so closeDevice still finds the device, frame
    // set, recorder and error record alive. Moving that work into a member's destructor would lose
    // this guarantee.
    ~HX7Impl() override;

    // ---- HXAPI
    bool openDevice(int serialNumber) override;
    // The destructor calls this on objects that never opened a device and on ones already closed,
    // so it has to cope with a null device and with being called twice.
    bool closeDevice() override;
    bool probeConfiguration() override;
    HXPlatform getPlatform() override;
    const char* getFirmwareVersionString() override;
    void getFirmwareVersion(int& a, int& b, int& c, int& d) override;
    const char* getSoftwareVersionString() override;
    bool getCameraSerialNumber(uint32_t& serialNumber) override;
    // The facet getters return this object, converted to the requested base, and need no open
    // device. The pointer is borrowed: it stays valid exactly as long as the object and must not
    // be kept after the object is destroyed.
    HXHardware* getHardwareInterface() override;
    HXThird* getThirdInterface() override;
    HXEmitter* getEmitterInterface() override;
    // Null for a live camera whatever its state, so callers written for both live and file
    // platforms have to test the result before using it.
    HXFile* getFileInterface() override;
    // The answer follows state.cameraInfo and can change during the object's life. A client that
    // asked before probing and got null has to ask again afterwards; with platformCameraSupport at
    // 1, for instance, the second call returns the object.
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
    // Z, Left and Right have separate enable flags in the state but share the single lrzMode. A
    // capture with only Right enabled is therefore still timed by the LRZ framerate, exactly as
    // one with all three.
    bool enableZ(bool on) override;
    bool isZEnabled() override;
    bool enableLeft(bool on) override;
    bool isLeftEnabled() override;
    bool enableRight(bool on) override;
    bool isRightEnabled() override;
    bool enableLRCrop(bool on) override;
    bool isLRCropEnabled() override;
    // A capture whose Third output is rectified needs valid calibration: frameSetConfigOf reads
    // the Third rotation for it and throws otherwise. With the Third off, or its output not
    // rectified, that step is skipped.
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
    // Meaningful right after the operation that failed. Each trapped operation records its own
    // outcome in the same lastError, so a later successful call wipes the earlier failure.
    HXStatus getLastErrorStatus() override;
    // Points into lastError.text rather than to a copy. Once another operation or
    // setLastErrorStatus changes that string, the pointer may dangle, so copy the text first if it
    // must outlive the next call.
    const char* getLastErrorText() override;
    // Forwards to a free function without using any member, so it is not a per-camera setting held
    // in this object.
    void setLoggingLevel(HXLoggingLevel level, const char* logFile) override;
    // The definition calls the global function of the same name and needs the leading :: to do so,
    // as the member would otherwise hide it. The location passed along is that forwarding line, so
    // log output cannot point to the client's own call site.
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
    // The array bounds are documentation only: both parameters decay to double*, so the compiler
    // accepts shorter arrays. The caller must supply room for nine rotation and three translation
    // values, as in the other calls with such parameters.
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
    // The allocator mode belongs to the process, not to this object, and constructing any further
    // HX7Impl resets it. A client that wants its own buffers with several cameras should create
    // them all first and install the callbacks afterwards.
    void setClientBufferCallbacks(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                  HXReleaseBufferFunction releaseBuffer, HXDestroyPoolFunction destroyPool,
                                  void* context) override;

    // ---- HXHardware
    bool isHardwareReady() override;
    int getHardwareConstant() override;
    bool setAutoExposure(HXwhichImager imager, bool on) override;
    bool getAutoExposure(HXwhichImager imager, bool& on) override;
    bool setImagerGain(float gain, HXwhichImager imager, int framerate) override;
    bool getImagerGain(float& gain, HXwhichImager imager, int framerate) override;
    bool getImagerMinMaxGain(float& minimum, float& maximum, float& defaultValue, float& step,
                             HXwhichImager imager, int framerate) override;
    bool setImagerExposure(float milliseconds, HXwhichImager imager, int framerate) override;
    bool getImagerExposure(float& milliseconds, HXwhichImager imager, int framerate) override;
    bool getImagerMinMaxExposure(float& minimum, float& maximum, float& defaultValue, float& step,
                                 HXwhichImager imager, int framerate) override;
    bool setBrightness(int value, HXwhichImager imager) override;
    bool getBrightness(int& value, HXwhichImager imager) override;
    bool getMinMaxBrightness(int& minimum, int& maximum, int& defaultValue, int& step,
                             HXwhichImager imager) override;
    bool setContrast(int value, HXwhichImager imager) override;
    bool getContrast(int& value, HXwhichImager imager) override;
    bool getMinMaxContrast(int& minimum, int& maximum, int& defaultValue, int& step,
                           HXwhichImager imager) override;
    bool setSaturation(int value, HXwhichImager imager) override;
    bool getSaturation(int& value, HXwhichImager imager) override;
    bool getMinMaxSaturation(int& minimum, int& maximum, int& defaultValue, int& step,
                             HXwhichImager imager) override;
    bool setHue(int value, HXwhichImager imager) override;
    bool getHue(int& value, HXwhichImager imager) override;
    bool getMinMaxHue(int& minimum, int& maximum, int& defaultValue, int& step,
                      HXwhichImager imager) override;
    bool setGamma(int value, HXwhichImager imager) override;
    bool getGamma(int& value, HXwhichImager imager) override;
    bool getMinMaxGamma(int& minimum, int& maximum, int& defaultValue, int& step,
                        HXwhichImager imager) override;
    bool setWhiteBalance(int value, HXwhichImager imager) override;
    bool getWhiteBalance(int& value, HXwhichImager imager) override;
    bool getMinMaxWhiteBalance(int& minimum, int& maximum, int& defaultValue, int& step,
                               HXwhichImager imager) override;
    bool setUseAutoWhiteBalance(bool on, HXwhichImager imager) override;
    bool getUseAutoWhiteBalance(bool& on, HXwhichImager imager) override;
    bool setSharpness(int value, HXwhichImager imager) override;
    bool getSharpness(int& value, HXwhichImager imager) override;
    bool getMinMaxSharpness(int& minimum, int& maximum, int& defaultValue, int& step,
                            HXwhichImager imager) override;
    bool setBacklightCompensation(int value, HXwhichImager imager) override;
    bool getBacklightCompensation(int& value, HXwhichImager imager) override;
    bool getMinMaxBacklightCompensation(int& minimum, int& maximum, int& defaultValue, int& step,
                                        HXwhichImager imager) override;
    // The three overloads differ only in the width of value. A plain int literal converts equally
    // well to each of them and makes the call ambiguous, so callers must pass a typed value such
    // as static_cast<uint16_t>(5).
    bool setImagerRegister(HXwhichImager imager, uint16_t address, uint32_t value,
                           bool ignoreFailure) override;
    bool setImagerRegister(HXwhichImager imager, uint16_t address, uint16_t value,
                           bool ignoreFailure) override;
    bool setImagerRegister(HXwhichImager imager, uint16_t address, uint8_t value,
                           bool ignoreFailure) override;
    // Here the type of the caller's variable picks the overload, because a non-const reference
    // binds only to exactly that type: a uint16_t variable selects the 16-bit read and no
    // conversion takes place.
    bool getImagerRegister(HXwhichImager imager, uint16_t address, uint32_t& value) override;
    bool getImagerRegister(HXwhichImager imager, uint16_t address, uint16_t& value) override;
    bool getImagerRegister(HXwhichImager imager, uint16_t address, uint8_t& value) override;
    bool setPowerLineFrequency(HXPowerLineFreqOption option, HXwhichImager imager) override;
    bool getPowerLineFrequency(HXPowerLineFreqOption& option, HXwhichImager imager) override;
    bool getMinMaxPowerLineFequency(HXPowerLineFreqOption& minimum, HXPowerLineFreqOption& maximum,
                                    HXPowerLineFreqOption& defaultValue, HXwhichImager imager) override;
    // hxlive::getTemperature reads into a local array and assigns the four references after
    // checkDevice has passed, so a failed read leaves all of the caller's values as they were
    // instead of mixing old and new ones.
    bool getTemperature(int8_t& t0, int8_t& t1, int8_t& t2, int8_t& t3) override;
    bool resetMinMaxRecordedTemperture() override;
    bool setDepthControlParameters(const HXDepthControlParameters& parameters) override;
    bool getDepthControlParameters(HXDepthControlParameters& parameters) override;
    bool setDisparityShift(int shift) override;
    // hxlive::getHardwareStatus hands over the word as the camera reports it, with no bits masked
    // or interpreted, and leaves status untouched on failure.
    bool getHardwareStatus(uint32_t& status) override;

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

    // ---- HXEmitter
    bool enableEmitter(bool on) override;
    // hxlive::getEmitterStatus asks the camera rather than returning state.emitterEnabled, and
    // does not write the answer back. The two can differ, for example before enableEmitter has
    // been called on this object.
    bool getEmitterStatus(bool& on) override;

    // ---- HXPlatformCamera
    int getPlatformCameraResolutionModeCount(bool rectified) override;
    bool getPlatformCameraResolutionMode(bool rectified, int index, int& width, int& height) override;
    bool setPlatformCameraResolutionMode(bool rectified, int width, int height) override;
    bool getPlatformCameraFocus(int32_t& focus) override;
    int getPlatformCameraWidth() override;
    int getPlatformCameraHeight() override;
    bool getCalibIntrinsicsRectPlatformCamera(HXCalibIntrinsicsRectified& intrinsics) override;
    bool getCalibExtrinsicsZToRectPlatformCamera(double translation[3]) override;
    bool getCalibIntrinsicsNonRectPlatformCamera(HXCalibIntrinsicsNonRectified& intrinsics) override;
    bool getCalibExtrinsicsZToNonRectPlatformCamera(double rotation[9], double translation[3]) override;
    bool getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(double rotation[9]) override;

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
    // Not trapped: it stores the status directly with a fixed text. The planted status lasts only
    // until the next trapped operation records its own result.
    void setLastErrorStatus(HXStatus status) override;
    // hxlive::setCalibRectParameters obtains the device before changing anything, so without an
    // open device the tables and state stay as they were. With writeToFlash it rebuilds modeTables
    // and assigns the calibration before the write, and therefore false does not mean that the
    // object is unchanged. The platform part counts as valid only if platformCameraSupport is
    // nonzero and the extra check accepts the record.
    bool setCalibRectParameters(const CalibRectParameters* parameters, bool writeToFlash) override;
    bool setCalibZToWorldTransform(const double rotation[9], const double translation[3]) override;
    // Since the cached head block is not refreshed by this write, probe again before using a
    // head-field setter with writeToFlash. Such a setter sends the whole cached block, and an old
    // cache would replace what was just written.
    bool setCameraModuleInfo(const HXCameraHeadContents* block) override;
    bool getCameraModuleInfo(HXCameraHeadContents* block) override;
    bool setRecoveryCalibRectParameters(const CalibRectParameters* parameters) override;
    // The device reads straight into the caller's record, with no local copy in between, so don't
    // rely on the record's contents when the result is false.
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
    // hxlive::getRegister tests the pointer before looking for a device: a null value reports
    // HX_INVALID_ARG even when no device is open. The target is written only after the read has
    // succeeded.
    bool getRegister(uint32_t address, uint32_t* value) override;
    bool setOEMID(int32_t id, bool writeToFlash) override;
    bool getOEMID(int32_t* id) override;
    bool setPlatformCameraSupport(uint8_t support, bool writeToFlash) override;
    bool getPlatformCameraSupport(uint8_t* support) override;
    bool setPlatformCameraFocus(uint32_t focus, bool writeToFlash) override;
    bool setNominalBaselinePlatform(const int32_t millimetres[3], bool writeToFlash) override;
    bool setLensTypePlatform(HXLensType type, bool writeToFlash) override;
    bool setImagerTypePlatform(HXPlatformImagerType type, bool writeToFlash) override;
    // Decays to int32_t*, so the caller must provide three elements; a pointer to a single integer
    // would compile too.
    bool getNominalBaselinePlatform(int32_t millimetres[3]) override;
    bool getLensTypePlatform(HXLensType* type) override;
    bool getImagerTypePlatform(HXPlatformImagerType* type) override;
    bool setPRQ(uint8_t prq, bool writeToFlash) override;
    bool getPRQ(uint8_t* prq) override;
    // hxlive::setControlRetry passes both numbers to the device unchanged, so any range check is
    // left to the device call.
    bool setControlRetry(int32_t attempts, int32_t intervalMs) override;
    bool reset() override;
    bool setLRAutoExposureParameters(float p0, float p1, float p2, float p3, float p4, uint16_t q0,
                                     uint16_t q1, uint16_t q2, uint16_t q3) override;
    bool getLRAutoExposureParameters(float& p0, float& p1, float& p2, float& p3, float& p4, uint16_t& q0,
                                     uint16_t& q1, uint16_t& q2, uint16_t& q3) override;

    // ---- Camera-head block (HX7Impl_Head.cpp)

    // Copies the field of type T at `offset` out of the cached block. Trapped only for the
    // bookkeeping: true, last error cleared (a null `value` is refused with HX_INVALID_ARG).
    template <typename T>
    bool getCameraHeadField(std::size_t offset, T* value) {
        return HXTry(lastError, [&] {
            // Checked first, so a null pointer is reported as such even while no module
            // information is available. On either refusal the caller's value stays unwritten.
            checkHeadField(offset, sizeof(T), value);
            requireCameraInfo();
            // A byte copy because offset need not suit the alignment of T, and reading through a
            // cast T* would break the aliasing rules. With a uint32_t at offset 8 it copies bytes
            // 8 to 11. T must be trivially copyable.
            std::memcpy(value, reinterpret_cast<const unsigned char*>(&state.cameraInfo) + offset, sizeof(T));
        });
    }

    // Stores `value` at `offset` of the cached block; with `writeToFlash` the whole block goes to
    // the camera's working slot first, and a failed write leaves the cache as it was
    // (HX_HARDWARE_ERROR "Unable to write to camera head contents").
    template <typename T>
    bool setCameraHeadField(std::size_t offset, T value, bool writeToFlash) {
        return HXTry(lastError, [&] {
            // The address of a parameter is never null, so here the check can only concern offset
            // and size.
            checkHeadField(offset, sizeof(T), &value);
            requireCameraInfo();
            // The edit is made on a full copy because writeCameraHead may throw; changing
            // state.cameraInfo directly would leave the cache claiming a value the camera never
            // took.
            HXCameraHeadContents buffer = state.cameraInfo;
            std::memcpy(reinterpret_cast<unsigned char*>(&buffer) + offset, &value, sizeof(T));
            // Without the flag the change lives only in the cache, but it is not isolated from
            // later writes. If field A is stored with false and field B then with true, the block
            // sent to the camera carries both changes.
            if (writeToFlash) {
                writeCameraHead(buffer);
            }
            // Reached only if nothing above has thrown, so after a requested write the cache
            // matches the block that was sent.
            state.cameraInfo = buffer;
        });
    }

    // ---- Shared by the operations

    // The held device; refuses with HX_INVALID_CALL "Must call openDevice() before calling
    // <operation>()" while none is held (before openDevice, after closeDevice).
    HXDevice& requireDevice(const char* operation);
    // Pixels of one stream's image of the last grab (HX_STREAM_*), or null: stream off, no capture
    // yet, capture stopped, or no output memory for this grab.
    void* streamImage(int32_t key);

    // ---- Members, in construction order
    HXOperationStage stage;
    // Null means that no device is held, which is the only condition requireDevice tests. The
    // reference it returns does not share ownership, so don't keep one across closeDevice.
    std::shared_ptr<HXDevice> device;
    // Derived from the calibration record and its validity, so it must be rebuilt whenever state
    // takes a new calibration; setCalibRectParameters updates the two together.
    HXResolutionModeTables modeTables;
    // Shared by nearly all groups: it holds the cached head block, the stream enables and modes,
    // the calibration, the emitter flag and the capture start time.
    HXCameraState state;
    // Declared after device and state, so it is released before them when the object is destroyed.
    // Keep this order when adding members.
    std::shared_ptr<HXFrameSet> frameSet;
    HXRecorder recorder;
    // The record that HXTry fills. A const operation could not use it without a cast, as the trap
    // writes to it on success too.
    HXErrorBuffer lastError;

  private:
    // Takes the size and an untyped pointer so that one ordinary function serves both templates
    // for every T. It has to run before their memcpy calls, which have no bounds check of their
    // own.
    static void checkHeadField(std::size_t offset, std::size_t size, const void* value);
    // Refuses with HX_HARDWARE_ERROR while the camera holds no readable module information: its
    // fields are never reported from erased words, nor written back built on them.
    void requireCameraInfo() const;
    // Writes the block to the camera's working slot; throws the head write failure.
    void writeCameraHead(const HXCameraHeadContents& block);
};
