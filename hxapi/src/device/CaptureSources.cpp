/*
 * Turns the capture sources with recognised stream names into camera entries, searching again
 * while none is found if a camera is expected. COM and Media Foundation are started before the
 * search and ended after it in reverse order, each only if its own start succeeded.
 */
#include "device/CaptureSources.h"

#include <chrono>
#include <cstdio>

#include "device/CamControl.h"
#include "device/DeviceFormats.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/mfapi.h"

void enumerateCaptureSources(std::vector<HXCameraEntry>& list, bool awaitCamera) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool mf = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
  list.clear();
  const int rounds = awaitCamera ? 30 : 1;
  for (int round = 0; round < rounds && list.empty(); ++round) {
    try {
      std::vector<HXCaptureSourceInfo> sources;
      listCaptureSources(sources);
      // Numbering restarts each round and runs per kind: kinds 0, 1, 0 get indexes 0, 0, 1.
      uint16_t counters[3] = {0, 0, 0};
      for (const auto& s : sources) {
        // The same rule as a control object's search by position: exact stream names only.
        const int kind = streamKindOfName(s.name.c_str());
        if (kind < 0) continue;
        list.push_back({counters[kind]++, uint16_t(kind), 0, s.link});
      }
      releaseCaptureSources(sources);
    } catch (...) {
      std::printf("\nFailed to enumerate cameras\n");
      break;
    }
    // The last empty round sleeps too, so a fruitless wait lasts about 3 seconds.
    if (list.empty() && awaitCamera) platform::clock()->sleepFor(std::chrono::milliseconds(100));
  }
  if (mf) MFShutdown();
  if (SUCCEEDED(com)) CoUninitialize();
}
