/*
 * Publishes the module's table and makes captures through it: the table's creation function
 * gathers the shared camera object and service client and builds a Capture, or a VarekCapture in
 * the enhanced build. Both singletons live in file-scope pointers, the camera behind a once-flag,
 * the client behind a mutex. The table starts with implementation id 0 and takes the real one from
 * the camera object during static initialisation, so loading makes the camera but does not ask for
 * the client.
 */
#include "Module.h"

#include <memory>
#include <mutex>

#include "Capture.h"
#include "KztSafeExecute.h"
#ifdef HX_ENHANCED_CAMERA_MODULE
#include "PlatformCameraBridge.h"
#include "VarekCapture.h"
#endif
#include "kiv/ScopeLog.h"

namespace kiv {

namespace {

constexpr KZTSession::ImplDesc Describe() {
    KZTSession::ImplDesc desc{};
    desc.group = 4;
    desc.subgroup = 2;
    desc.algorithm = 0;
    desc.iuid = 0;  // the camera's implementation id, set while the module loads
    desc.version = {2, 1};
    desc.attributes = 0;
    desc.merit = 301;
    desc.vendor = 0x2F5E;
    desc.cuids[0] = KZTCapture::CUID;
#ifdef HX_ENHANCED_CAMERA_MODULE
    constexpr char16_t name[] = u"Quorin(R) Tavrix(TM) Morvane M710 Enhanced";
#else
    constexpr char16_t name[] = u"Quorin(R) Tavrix(TM) Morvane M710";
#endif
    // Stops before the terminator; the value-initialised descriptor already holds zeros, which end
    // the copied name.
    for (size_t i = 0; name[i] != 0; ++i) desc.friendlyName[i] = name[i];
    return desc;
}

std::once_flag g_cameraOnce;
std::shared_ptr<ICamera> g_camera;
// A mutex rather than a once-flag: a failed connection must leave the client unmade for the next
// call, and a once-flag left by an exception is not reliable with every threading runtime.
std::mutex g_platformMutex;
std::shared_ptr<PlatformBase> g_platform;  // GUARDED_BY(g_platformMutex)

}  // namespace

std::shared_ptr<ICamera> GetCameraInstance() {
#ifdef HX_ENHANCED_CAMERA_MODULE
    std::call_once(g_cameraOnce, [] { g_camera = camera::MakeVarekCamera(); });
#else
    std::call_once(g_cameraOnce, [] { g_camera = camera::MakeCamera(); });
#endif
    return g_camera;
}

std::shared_ptr<PlatformBase> GetPlatformClientInstance(const std::shared_ptr<ICamera>& camera) {
    std::lock_guard lock(g_platformMutex);
#ifdef HX_ENHANCED_CAMERA_MODULE
    // The pointer is assigned only after the maker returns, so an exception leaves it null and the
    // next caller tries again. The mutex is held throughout, so concurrent callers wait for one
    // attempt and then share its client.
    if (!g_platform) g_platform = camera::MakeVarekPlatformClient(*camera);
#else
    if (!g_platform) g_platform = camera::MakePlatformClient(*camera);
#endif
    return g_platform;
}

namespace {

template <class Made>
kztStatus MakeCapture(KZTSession* session, KZTSchedulerService* scheduler, KZTBase** instance, const char* text) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(text);
        // Checked before the singletons are touched, so a call with a null argument never starts a
        // connection.
        if (!session || !instance) return KZT_STATUS_HANDLE_INVALID;
        const std::shared_ptr<ICamera> camera = GetCameraInstance();
        const std::shared_ptr<PlatformBase> platform = GetPlatformClientInstance(camera);
        // Owned by the unique_ptr until construction has succeeded: when the constructor throws,
        // *instance keeps its old value and the wrapper turns the exception into a status.
        auto capture = std::make_unique<Made>(platform, GetCameraInstance(), *session, scheduler);
        *instance = static_cast<KZTCapture*>(capture.release());
        return KZT_STATUS_NO_ERROR;
    });
}

}  // namespace

kztStatus CreateCapture(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator*,
                        const KZTSessionService::DLLExportTable*, uint32_t, KZTBase** instance) {
    return MakeCapture<Capture>(session, scheduler, instance,
                                "kztStatus kiv::CreateCapture(KZTSession *, KZTSchedulerService *, KZTAccelerator *, "
                                "const KZTSessionService::DLLExportTable *, int, KZTBase **)");
}

#ifdef HX_ENHANCED_CAMERA_MODULE
kztStatus CreateVarekCapture(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator*,
                             const KZTSessionService::DLLExportTable*, uint32_t, KZTBase** instance) {
    return MakeCapture<VarekCapture>(
        session, scheduler, instance,
        "kztStatus kiv::CreateVarekCapture(KZTSession *, KZTSchedulerService *, KZTAccelerator *, "
        "const KZTSessionService::DLLExportTable *, int, KZTBase **)");
}
#endif

}  // namespace kiv

#ifdef HX_ENHANCED_CAMERA_MODULE
constexpr KZTSessionService::CreateInstanceFunc kCreate = &kiv::CreateVarekCapture;
#else
constexpr KZTSessionService::CreateInstanceFunc kCreate = &kiv::CreateCapture;
#endif

KZTSessionService::DLLExportTable KZTDLLExportTable = {
    nullptr, kCreate, KZTSessionService::DLLExportTable::SUID, kiv::Describe(), 0};

namespace {

// Whoever reads the table through the loaded module sees the filled id.
const bool g_tableFilled = [] {
    // Must stay below the table's definition: dynamic initialisers of one source file run in order
    // of definition, so the id is written into a table that already has its other fields.
    KZTDLLExportTable.desc.iuid = kiv::camera::ImplementationId(*kiv::GetCameraInstance());
    return true;
}();

}  // namespace
