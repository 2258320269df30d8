#pragma once
// Bodies of the stream-enable and mode-choice operations of a camera object, run by the
// operations under their error trap. Each checks the stage, tells the device and only then stores
// its choice in the camera state, so a failure leaves the stored choice as it was. A missing
// device (before openDevice, after closeDevice) is refused with HX_INVALID_CALL
// "Must call openDevice() before calling <operation>()". Called from the object's one calling
// thread; no lock.

#include "hxapi/HXEnums.h"

class HXDevice;
struct HXCameraState;
struct HXOperationStage;
struct HXResolutionModeTables;

void enableZBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on);
void enableLeftBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on);
void enableRightBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on);
void enableThirdBody(const HXOperationStage& stage, HXDevice* device, HXCameraState& state, bool on);
// No device call: the crop only changes what the library hands out.
void enableLRCropBody(const HXOperationStage& stage, HXCameraState& state, bool on);

void setLRZResolutionModeBody(const HXOperationStage& stage, HXDevice* device,
                              const HXResolutionModeTables& tables, HXCameraState& state, bool rectified,
                              int zWidth, int zHeight, int framerate, HXPixelFormat format);
void setThirdResolutionModeBody(const HXOperationStage& stage, HXDevice* device,
                                const HXResolutionModeTables& tables, HXCameraState& state, bool rectified,
                                int width, int height, int framerate, HXPixelFormat format);
void setPlatformCameraResolutionModeBody(const HXOperationStage& stage, const HXResolutionModeTables& tables,
                                         HXCameraState& state, bool rectified, int width, int height);

// HX_INVALID_CALL refusal for a missing device.
HXDevice& heldDevice(HXDevice* device, const char* operation);
