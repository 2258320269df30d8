// The plain module's information exports for tools outside the SDK: camera count, and firmware,
// library version and serial of the camera the library opens first, straight from the camera
// library, without a session or the service.
//
// Threads: no state; each answer opens its own camera object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hxapi/HXAPI.h"
#include "kzt/KZTDefs.h"
#include "platform/strings.h"
#include "service/common/LogUtil.h"

namespace {

constexpr char kSource[] = "sdk_info_m710";
constexpr char kSignature[] = "kztStatus __cdecl Info_QueryGVD(__wchar_t *, int)";
constexpr char16_t kSeparator = u'\x0001';

void LogError(int line, const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (!logger->IsLevelEnabled(tqsdk::LOG_ERROR)) return;
    tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, kSource, line, kSignature, "%s", text);
}

struct Destroy {
    void operator()(HXAPI* camera) const { HXDestroy(camera); }
};

// Writes `item` with a truncating formatter's rule: at most `limit` characters including the
// terminating zero. False when it did not fit (the cut text stays); otherwise the separator
// replaces the zero and the position moves past it.
bool PutItem(char16_t*& at, int& remaining, std::u16string_view item) {
    const int limit = remaining - 1;
    const int length = static_cast<int>(item.size());
    const int written = length < limit ? length : limit - 1;
    if (written >= 0) {
        item.copy(at, static_cast<size_t>(written));
        at[written] = u'\0';
    }
    if (length >= limit) return false;
    at[length] = kSeparator;
    at += length + 1;
    remaining -= length + 1;
    return true;
}

}  // namespace

extern "C" KZT_EXPORT int Info_GetNumberDevices() { return HXGetNumberOfCameras(false); }

extern "C" KZT_EXPORT kztStatus Info_SelectDevice(unsigned index) {
    return index == 0 ? KZT_STATUS_NO_ERROR : KZT_STATUS_ALLOC_FAILED;
}

// UTF-16 items, each followed by U+0001, then a zero.
extern "C" KZT_EXPORT kztStatus Info_QueryGVD(char16_t* buffer, int capacity) {
    // Room for at least one character and the zero, or nothing is written.
    if (!buffer || capacity < 2) return KZT_STATUS_ITEM_UNAVAILABLE;
    try {
        std::unique_ptr<HXAPI, Destroy> camera(HXCreate(HX_PLATFORM_LIVE));
        if (!camera) {
            LogError(__LINE__, "Error while creating HXAPI - Error HXCreate");
            return KZT_STATUS_DEVICE_FAILED;
        }
        if (!camera->openDevice(-1)) {
            LogError(__LINE__, "Error while creating HXAPI - Error opening device");
            return KZT_STATUS_DEVICE_FAILED;
        }
        if (!camera->probeConfiguration()) {
            LogError(__LINE__, "Error in HXAPI probeConfiguration");
            return KZT_STATUS_DEVICE_FAILED;
        }
        char16_t* at = buffer;
        int remaining = capacity;
        if (!PutItem(at, remaining,
                     u"Firmware version: " + platform::toUtf16(camera->getFirmwareVersionString())))
            return KZT_STATUS_ITEM_UNAVAILABLE;
        if (!PutItem(at, remaining,
                     u"Software version: " + platform::toUtf16(camera->getSoftwareVersionString())))
            return KZT_STATUS_ITEM_UNAVAILABLE;
        uint32_t serial = 0;
        if (camera->getCameraSerialNumber(serial) &&
            !PutItem(at, remaining,
                     u"Serial number: " + platform::toUtf16(std::to_string(static_cast<int32_t>(serial)))))
            return KZT_STATUS_ITEM_UNAVAILABLE;
        *at = u'\0';
        return KZT_STATUS_NO_ERROR;
    } catch (const std::exception& e) {
        // Out of memory inside the library: no exception leaves a plain export.
        LogError(__LINE__, e.what());
        return KZT_STATUS_DEVICE_FAILED;
    }
}
