#pragma once
// The progress both updaters report: one "." per step, at once.

#include <cstdio>

#include "flash/HXFlash.h"

class HXFirmwareUpdateCallback : public HXDeviceCallback {
public:
  void onProgress(int) override {
    std::fputc('.', stdout);
    std::fflush(stdout);
  }
};
