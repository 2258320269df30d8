#pragma once
// The standard video properties of a capture source by kind: 0 exposure (camera control), 1 to 9
// and 11 picture controls (processing amplifier; 11 is the white balance as 7), 10 power-line
// frequency (the kernel-streaming processing unit). Flags: 1 automatic, 2 manual.
//
// Threads: the caller's thread; no lock of its own (the interfaces are thread-safe).

#include "platform/ks.h"

struct VideoPropertyInterfaces {
  IAMVideoProcAmp* procAmp = nullptr;
  IAMCameraControl* cameraControl = nullptr;
  IVideoProcAmp* ksProcAmp = nullptr;
};

struct VideoPropertyRetries {
  int count = 300;
  int pauseMs = 10;
};

constexpr int kMaxVideoPropertyKind = 11;

// True only when the platform call answered exactly S_OK. A kind above 11 or a missing interface
// gives false without a call (GetProperty then reports flags 2).
bool setVideoProperty(const VideoPropertyInterfaces& ifs, const VideoPropertyRetries& retries, int kind,
                      int autoFlag, long value);
bool getVideoProperty(const VideoPropertyInterfaces& ifs, const VideoPropertyRetries& retries, int kind,
                      long* flags, long* value);
bool getVideoPropertyRange(const VideoPropertyInterfaces& ifs, const VideoPropertyRetries& retries, int kind,
                           long* minimum, long* maximum, long* step, long* defaultValue, long* capsFlags);
