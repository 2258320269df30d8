#pragma once
// The capture road of the live camera object: start of capture with every stored setting written
// in one fixed order, one grab at a time into the object's frame set, the frames of the last grab,
// stop of capture. The bodies throw for the calling operation's error trap. Called from the
// object's one calling thread; no lock of its own (the frame set's lock guards record look-ups).

#include <cstdint>

#include "frame/HXFrameSet.h"

class HX7Impl;
struct HXCameraState;

void startCaptureBody(HX7Impl& camera);
void grabBody(HX7Impl& camera);
void stopCaptureBody(HX7Impl& camera);

// What the frame set of a capture takes from the camera state; reads the Third rotation (and so
// throws without valid calibration) only for a rectified Third output.
HXFrameSetConfig frameSetConfigOf(const HXCameraState& state);

// A frame's fallback time on the capture-start clock: number / rate + capture start, 0.0 at rate 0.
double frameTimeFromNumber(const HXCameraState& state, int32_t frameNumber);

// Pixels of one stream's image of the last grab (HX_STREAM_*), or null: stream off, no capture
// yet, capture stopped, or no output memory for this grab.
void* streamImage(HX7Impl& camera, int32_t key);

// Frame number and times of the last grab; 0 and 0.0 before the first capture.
int32_t lrzFrameNumber(HX7Impl& camera);
double lrzFrameTime(HX7Impl& camera, bool secondTime);
int32_t thirdFrameNumber(HX7Impl& camera);
double thirdFrameTime(HX7Impl& camera, bool secondTime);

// Accepts the client's buffer callbacks only at stage 1 with all five arguments set.
void installClientBufferCallbacks(HX7Impl& camera, HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                  HXReleaseBufferFunction releaseBuffer, HXDestroyPoolFunction destroyPool,
                                  void* context);

// One snapshot of the current frames through the recorder; nothing before the first capture.
void takeSnapshotBody(HX7Impl& camera, bool overwrite);
