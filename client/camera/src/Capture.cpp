/*
 * Serves the SDK's capture calls from the platform client. Construction reads the unblock id from
 * the session, picks the client type by the session's version and adds the camera's tags to a list
 * kept in the session. The unblock id then goes along when devices are counted and opened, and the
 * client type when they are described and made. The SDK calls run inside SafeExecute or
 * SafeExecuteEx with a ScopeLog. The session is held by reference and must outlive the capture.
 */
#include "Capture.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Device.h"
#include "KztSafeExecute.h"
#include "kiv/ScopeLog.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTSession.h"

namespace kiv {

namespace {

constexpr uint32_t KZT_METADATA_UNBLOCK_CAMERAS = 0x75F307D1;
constexpr uint32_t KZT_METADATA_CAMERA_TAGS = 0x87AD31F0;
constexpr char kSource[] = "Capture.cpp";
constexpr char kUnblockFunction[] = "int <unnamed>::GetUnblockOEMid(KZTSession &)";

// Two captures made at once must not both read the tag list before either writes it back.
std::mutex g_tagsMutex;

void LogError(int line, const char* function, const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_ERROR))
        tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, kSource, line, function, "%s", text);
}

KZTMetadata* MetadataOf(KZTSession& session) {
    return static_cast<KZTMetadata*>(session.QueryInstance(KZTMetadata::CUID));
}

// Returns 0 whenever there is no usable id, so construction goes on without one. An item of the
// wrong size gives 0 without a log record; a missing store or a failed read is logged.
int32_t GetUnblockOEMid(KZTSession& session) {
    KZTMetadata* metadata = MetadataOf(session);
    if (!metadata) {
        LogError(__LINE__, kUnblockFunction,
                 "failed to cast session to KZTMetadata while checking if this is Tirvo Request");
        return 0;
    }
    // The item is read straight into an int32_t, so only exactly four bytes will do.
    if (metadata->QueryBufferSize(KZT_METADATA_UNBLOCK_CAMERAS) != 4) return 0;
    int32_t id = 0;
    if (metadata->QueryBuffer(KZT_METADATA_UNBLOCK_CAMERAS, reinterpret_cast<uint8_t*>(&id), 4) < 0) {
        LogError(__LINE__, kUnblockFunction, "failed Query KZT_METADATA_UNBLOCK_CAMERAS buffer");
        return 0;
    }
    return id;
}

}  // namespace

// Members are initialized in the order the class declares them: m_callbacksManager reads the
// member m_platform, which must therefore be declared before it, as the parameter has been moved
// from by then. Major version 7 gives client type 3, version 6 gives 2.
Capture::Capture(std::shared_ptr<PlatformBase> platform, std::shared_ptr<ICamera> camera, KZTSession& session,
                 KZTSchedulerService* scheduler)
    : m_session(session),
      m_scheduler(scheduler),
      m_platform(std::move(platform)),
      m_camera(std::move(camera)),
      m_unblockOEMid(GetUnblockOEMid(session)),
      m_callbacksManager(m_platform),
      m_clientType(session.QueryVersion().major > 6 ? 3 : 2) {
    RegisterCameraTags();
}

// The list is UTF-16 text with a zero terminator and U+0001 between entries. If the session holds
// "A" (4 bytes with the terminator) and the camera adds "B", the terminator gives way to the
// separator, and the three units are stored in 3 * 2 + 2 = 8 bytes.
void Capture::RegisterCameraTags() {
    KZTMetadata* metadata = MetadataOf(m_session);
    if (!metadata) return;
    std::lock_guard lock(g_tagsMutex);
    // A negative size, which is an error status, counts as no list.
    const int32_t n = std::max(metadata->QueryBufferSize(KZT_METADATA_CAMERA_TAGS), 0);
    std::u16string text(static_cast<size_t>(n / 2), u'\0');
    if (n != 0) {
        // Checked before the item goes, so that a one-byte item stays in the session.
        if (text.empty()) throw std::out_of_range("camera tag list without a unit");
        // Holds all n bytes because the query is given the full size; an odd last byte is then
        // left out of the copy. Of 5 bytes, 4 become two units.
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        // A list that cannot be read is left as it is rather than replaced.
        if (metadata->QueryBuffer(KZT_METADATA_CAMERA_TAGS, bytes.data(), n) < 0) return;
        std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
        // Dropped only now that its text is in hand; the longer list goes in under the same id
        // below.
        metadata->DetachMetadata(KZT_METADATA_CAMERA_TAGS);
        text.pop_back();  // the stored terminator
        text.push_back(u'\x0001');
    }
    text += camera::CameraTags(*m_camera);
    // Empty only when there was no list and the camera has no tags; then no item is made.
    if (!text.empty())
        metadata->AttachBuffer(KZT_METADATA_CAMERA_TAGS, reinterpret_cast<const uint8_t*>(text.c_str()),
                               static_cast<int32_t>(text.size() * 2 + 2));
}

int32_t Capture::QueryDeviceCount() {
    return SafeExecute<int, -1>([&]() -> int {
        ScopeLog trace("virtual int kiv::Capture::QueryDeviceCount()");
        return camera::DeviceCount(*m_platform, m_unblockOEMid);
    });
}

kztStatus Capture::QueryDeviceInfo(int32_t index, KZTCapture::DeviceInfo* info) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("virtual kztStatus kiv::Capture::QueryDeviceInfo(int, KZTCapture::DeviceInfo *)");
        if (index < 0 || index >= camera::DeviceCount(*m_platform, m_unblockOEMid))
            return KZT_STATUS_ITEM_UNAVAILABLE;
        if (!info) return KZT_STATUS_PARAM_UNSUPPORTED;
        // Filled aside and copied whole, so info is untouched if the service call throws.
        KZTCapture::DeviceInfo record;
        camera::DeviceInfo(*m_platform, camera::ImplementationId(*m_camera), index, m_clientType, &record);
        std::memcpy(info, &record, sizeof record);
        return KZT_STATUS_NO_ERROR;
    });
}

KZTCapture::Device* Capture::CreateDevice(int32_t index) {
    return SafeExecute<KZTCapture::Device*, nullptr>([&]() -> KZTCapture::Device* {
        ScopeLog trace("virtual KZTCapture::Device *kiv::Capture::CreateDevice(int)");
        if (index < 0 || index >= camera::DeviceCount(*m_platform, m_unblockOEMid)) return nullptr;
        KZTCapture::DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        // Checks the index once more against a fresh count, as the list may have changed since the
        // line above; any failure there means no device.
        if (QueryDeviceInfo(index, &info) < 0) return nullptr;
        std::shared_ptr<CaptureDeviceBase> device = camera::CaptureDevice(*m_platform, index, m_unblockOEMid);
        return new kiv::Device(m_camera, std::move(device), info, m_session, m_scheduler, m_clientType);
    });
}

kztStatus Capture::SubscribeCaptureCallbacks(KZTCapture::Handler* handler) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("virtual kztStatus kiv::Capture::SubscribeCaptureCallbacks(KZTCapture::Handler *)");
        // The handler serves as the key for Unsubscribe and is also captured as a plain pointer,
        // so it must stay valid while it is subscribed.
        return m_callbacksManager.Subscribe(handler, [handler] { handler->OnDeviceListChanged(); });
    });
}

kztStatus Capture::UnsubscribeCaptureCallbacks(KZTCapture::Handler* handler) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("virtual kztStatus kiv::Capture::UnsubscribeCaptureCallbacks(KZTCapture::Handler *)");
        return m_callbacksManager.Unsubscribe(handler);
    });
}

}  // namespace kiv
