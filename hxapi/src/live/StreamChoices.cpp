/*
 * Carries out the choice of streams and resolution modes on the device and records it in
 * HXCameraState. A body checks the capture stage, sends the device its settings where it has any,
 * and writes the state last, so a refusal thrown on the way leaves the recorded choice as it was.
 * The left, right and depth choices depend on each other: the two image flags share one stream,
 * and the right flag also decides that stream's pixel format. Errors leave these functions as
 * HXError; there is no trap here, so the caller has to provide one.
 */
#include "live/StreamChoices.h"

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HXCameraState.h"
#include "live/HXResolutionModeTables.h"
#include "live/StreamModeTables.h"

// Turns a null pointer into HX_INVALID_CALL naming the operation, and otherwise lends the device
// as a reference without taking ownership.
HXDevice& heldDevice(HXDevice* device, const char* operation) {
    if (!device) throw HXError(HX_INVALID_CALL, "Must call openDevice() before calling %s()", operation);
    return *device;
}

void enableZBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on) {
    // Checked before the device pointer, so a call made too early gets the stage error first.
    stage.requireCalled(HX_STAGE_PROBED, "enableZ");
    checkDevice("enableZ", heldDevice(device, "enableZ").enableZ(on));
    state.zEnabled = on;
}

void enableLeftBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on) {
    stage.requireCalled(HX_STAGE_PROBED, "enableLeft");
    // One left/right stream serves both images.
    checkDevice("enableLeft", heldDevice(device, "enableLeft").enableLR(on || state.rightEnabled));
    // Holds the caller's wish, not the stream's condition: turning left off while right is on
    // sends enableLR(true) but stores false here.
    state.leftEnabled = on;
}

// With no mode chosen yet the framerate is not positive and the format step is skipped;
// setLRZResolutionModeBody applies the format later from rightEnabled, so either call may come
// first.
void enableRightBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on) {
    stage.requireCalled(HX_STAGE_PROBED, "enableRight");
    HXDevice& d = heldDevice(device, "enableRight");
    checkDevice("enableRight", d.enableLR(state.leftEnabled || on));
    // The stream's format follows the right flag: interleaved pair or left only.
    if (state.lrzMode.framerate > 0) checkDevice("enableRight", applyLRPixelFormat(d, state.lrzMode, on));
    state.rightEnabled = on;
}

void enableThirdBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on) {
    stage.requireCalled(HX_STAGE_PROBED, "enableThird");
    checkDevice("enableThird", heldDevice(device, "enableThird").enableThird(on));
    state.thirdEnabled = on;
}

void enableLRCropBody(const HXOperationStage& stage, HXCameraState& state, bool on) {
    stage.requireCalled(HX_STAGE_PROBED, "enableLRCrop");
    // The crop setting may change only outside capture; no device call is made, the flag is just
    // stored.
    stage.requireNotCalled(HX_STAGE_CAPTURING, "enableLRCrop");
    state.lrCropEnabled = on;
}

void setLRZResolutionModeBody(const HXOperationStage& stage, HXDevice* device,
                              const HXResolutionModeTables& tables, HXCameraState& state, bool rectified,
                              int zWidth, int zHeight, int framerate, HXPixelFormat format) {
    // Unlike the other bodies, the device is needed before the stage check, because the busy test
    // below is made on it.
    HXDevice& d = heldDevice(device, "setLRZResolutionMode");
    if (d.waitWhileBusy()) throw HXError(HX_HARDWARE_IN_USE, "Device is in Use.");
    stage.requireCalled(HX_STAGE_PROBED, "setLRZResolutionMode");
    // The mode is looked up before the first setting is sent, so a failed lookup leaves the
    // device's settings alone.
    const HXLRZResolutionMode m = findLRZMode(tables, rectified, zWidth, zHeight, framerate, format);
    // The device takes the full transferred depth line.
    const int bytesPerPixel = 2;
    // Width comes from the stride, not the image width: a depth line of 1280 bytes at 2 bytes per
    // pixel is sent as 640, including any columns beyond the visible image.
    checkDevice("setLRZResolutionMode", d.setLRZResolutionMode(m.zDevice.getStrideInBytes() / bytesPerPixel,
                                                               m.zDevice.getHeight(), m.framerate));
    checkDevice("setLRZResolutionMode", d.setLRRectification(rectified));
    checkDevice("setLRZResolutionMode", applyLRPixelFormat(d, m, state.rightEnabled));
    state.lrzMode = m;
}

void setThirdResolutionModeBody(const HXOperationStage& stage, HXDevice* device,
                                const HXResolutionModeTables& tables, HXCameraState& state, bool rectified,
                                int width, int height, int framerate, HXPixelFormat format) {
    stage.requireCalled(HX_STAGE_PROBED, "setThirdResolutionMode");
    // Looked up before the device is requested, and stored only after both device calls below have
    // succeeded.
    const HXThirdResolutionMode m = findThirdMode(tables, rectified, width, height, framerate, format);
    HXDevice& d = heldDevice(device, "setThirdResolutionMode");
    // The Third stream is set by its image width in pixels; the stride is not used as it is for
    // depth.
    checkDevice("setThirdResolutionMode",
                d.setThirdResolutionMode(m.thirdDevice.getWidth(), m.thirdDevice.getHeight(), m.framerate));
    checkDevice("setThirdResolutionMode",
                d.setThirdPixelFormat(toDevicePixelFormat(m.thirdDevice.getPixelFormat())));
    state.thirdMode = m;
}

// Needs no device: the chosen mode is only recorded, and if the lookup throws, the earlier mode
// stays.
void setPlatformCameraResolutionModeBody(const HXOperationStage& stage, const HXResolutionModeTables& tables,
                                         HXCameraState& state, bool rectified, int width, int height) {
    stage.requireCalled(HX_STAGE_PROBED, "setPlatformCameraResolutionMode");
    state.platformMode = findPlatformMode(tables, rectified, width, height);
}
