#pragma once
// The module's entry: its table, its creation function and its two singletons, the camera object
// and the service client, each made once and shared by every capture.

#include <memory>

#include "ServiceSide.h"
#include "kzt/KZTSession.h"

extern "C" KZT_EXPORT KZTSessionService::DLLExportTable KZTDLLExportTable;

namespace kiv {

// Made while the module loads.
std::shared_ptr<ICamera> GetCameraInstance();
// Made and connected on the first call that succeeds; a failed connection is thrown and the next
// call tries again. Later calls ignore their argument.
std::shared_ptr<PlatformBase> GetPlatformClientInstance(const std::shared_ptr<ICamera>& camera);

kztStatus CreateCapture(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator* accelerator,
                        const KZTSessionService::DLLExportTable* entry, uint32_t cuid, KZTBase** instance);
// The enhanced module's creation function: a VarekCapture.
kztStatus CreateVarekCapture(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator* accelerator,
                             const KZTSessionService::DLLExportTable* entry, uint32_t cuid, KZTBase** instance);

}  // namespace kiv
