#pragma once
// The capture-source enumeration of the camera list: every capture source of this camera model,
// by friendly name, as one list entry each.
//
// Threads: the caller's thread. COM and Media Foundation are set up for the call's duration.

#include <cstdint>
#include <string>
#include <vector>

// One capture source of a camera: its index among the sources of its kind, its kind (0 depth,
// 1 left/right, 2 Third), the camera's serial number (0 until the camera list reads it) and the
// source's symbolic link, which tells the camera apart across enumerations.
struct HXCameraEntry {
  uint16_t index = 0;
  uint16_t kind = 0;
  uint32_t serial = 0;
  std::string link;
};

// Clears and fills `list`, in enumeration order. With `awaitCamera` (a camera is being opened, so
// one is expected) it tries up to 30 times, 100 ms apart, while no source is found; without, an
// empty list is the answer.
void enumerateCaptureSources(std::vector<HXCameraEntry>& list, bool awaitCamera);
