/*
 * Builds the camera list from the registry and hands it out one device at a time. GetDevices walks
 * the dispatch key and passes each sub key to LoadCameraModuleDevices, which loads the module,
 * gets its factory and appends a record and a control per camera. A bad module is logged and costs
 * only its own remaining cameras. GetNextDevice then copies entries into device objects, moving a
 * cursor under the lock.
 */
#include "TQDevices.h"

#include <memory>
#include <new>

#include "ModuleLibrary.h"
#include "kiv/LocationText.h"
#include "kzt/KZTAdvancedCameraControl.h"
#include "platform/process.h"
#include "service/common/LogUtil.h"
#include "service/common/Registry.h"

namespace tqkiv {

namespace {

using quorin::win32::RegistryKey;
using quorin::win32::Win32Exception;
using DeviceList = std::vector<TQDevice::AdvancedCameraControlDevice>;

constexpr char kSource[] = "TQDevices";
constexpr char kGetDevices[] =
    "std::vector<TQDevice::AdvancedCameraControlDevice, "
    "std::allocator<TQDevice::AdvancedCameraControlDevice>> "
    "GetDevices()";
constexpr char kLoadDevices[] =
    "void LoadCameraModuleDevices(const quorin::win32::RegistryKey &, "
    "std::vector<TQDevice::AdvancedCameraControlDevice, "
    "std::allocator<TQDevice::AdvancedCameraControlDevice>> &)";

// The message is never a format.
template <class... Args>
void Log(int32_t level, int line, const char* function, const char* format, Args... args) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    // A disabled level returns before any formatting is done.
    if (!logger->IsLevelEnabled(level)) return;
    tqsdk::WriteRecord(logger, level, kSource, line, function, format, args...);
}

void LoadCameraModuleDevices(const RegistryKey& key, DeviceList& devices) {
    // Declared outside the try block so that the library outlives the factory released there, and
    // any exception from the module's code whose text the handler reads.
    quorin::win32::ModuleLibrary library;
    try {
        // A zero flag skips the module without a record, while a missing or unreadable one throws
        // and is logged below.
        if (key.ReadNumber(u"advanceCameraControl") == 0) return;
        const std::u16string path = key.ReadText(u"path");
        library = quorin::win32::LoadModuleLibrary(path);
        auto get = reinterpret_cast<GetKZTAdvancedCameraControlFactoryFn>(
            GetProcAddress(static_cast<HMODULE>(library.get()), "GetKZTAdvancedCameraControlFactory"));
        if (!get) throw Win32Exception(kiv::LocationText(kLoadDevices, kSource, 34), GetLastError());
        KZTAdvancedCameraControlFactory* made = get();
        if (!made) {
            Log(tqsdk::LOG_DEBUG, 38, kLoadDevices, "%s", "getKZTAdvancedCameraControlFactoryFn failed.");
            return;
        }
        const std::shared_ptr<KZTAdvancedCameraControlFactory> factory(made, [](auto* f) { f->Release(); });
        // Each control keeps the library loaded until it is released.
        const auto release = [library](KZTAdvancedCameraControl* control) { control->Release(); };
        // A count of 3 gives 2, 1, 0; zero or a negative count gives no round.
        for (int32_t index = factory->QueryDeviceCount() - 1; index >= 0; --index) {
            TQDevice::AdvancedCameraControlDevice device;
            KZTAdvancedCameraControl* control = factory->CreateAdvancedCameraControl(index);
            if (!control) {
                Log(tqsdk::LOG_WARN, 49, kLoadDevices, "failed to CreateAdvancedCameraControl %d", index);
                continue;
            }
            // Owned before the record is queried, so the continue below releases the control.
            device.control = std::shared_ptr<KZTAdvancedCameraControl>(control, release);
            if (factory->QueryDeviceInfo(
                    index, reinterpret_cast<KZTCapture::DeviceInfo*>(device.record.data())) < 0) {
                Log(tqsdk::LOG_WARN, 54, kLoadDevices, "failed to QueryDeviceInfo %d", index);
                continue;
            }
            devices.push_back(std::move(device));
        }
    } catch (const std::exception& e) {
        Log(tqsdk::LOG_DEBUG, 62, kLoadDevices, "%s", e.what());
    }
}

}  // namespace

// If the walk itself fails, the cameras gathered so far are still returned.
DeviceList GetDevices() {
    DeviceList devices;
    try {
        const RegistryKey dispatch(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\v8\\Dispatch", false, true);
        for (const RegistryKey& module : dispatch.SubKeys(KEY_QUERY_VALUE))
            LoadCameraModuleDevices(module, devices);
    } catch (const std::exception& e) {
        Log(tqsdk::LOG_ERROR, 68, kGetDevices, "%s", e.what());
    }
    return devices;
}

HRESULT CTQDevices::GetNextDevice(ITQDevice** device) {
    std::lock_guard lock(m_lock);
    if (m_cursor == m_devices.size()) return S_FALSE;
    if (!device) return E_POINTER;
    TQDeviceObject* made = nullptr;
    try {
        // The copy shares the control, so the device stays usable after the list is released.
        made = new TQDeviceObject(m_devices[m_cursor]);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // the cursor stays
    }
    *device = made;
    // Moved only after success, so a failed call can be repeated for the same camera.
    ++m_cursor;
    return S_OK;
}

}  // namespace tqkiv
