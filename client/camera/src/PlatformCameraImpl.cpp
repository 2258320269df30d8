/*
 * Answers resolution and focus queries from a record read once from the capture device at
 * construction, passes a chosen resolution on to that device, and makes projections through the
 * session's metadata store. A projection takes two objects: one from the maker callback, kept here
 * and attached to the store under a fresh id, and one the store creates from that id for the
 * caller. SetResolution must have succeeded once before CreateProjection yields anything. The kept
 * object, its id and the mirror mode share one mutex.
 */
#include "PlatformCameraImpl.h"

#include <algorithm>
#include <iterator>

#include "ExtensionServiceSide.h"
#include "KztSafeExecute.h"
#include "kiv/ScopeLog.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTProjection.h"
#include "kzt/KZTSession.h"

namespace kiv {

namespace {

// Sized from the rectified list but used to bound both lists, so the non-rectified array must be
// at least as long.
constexpr int32_t kRoom = static_cast<int32_t>(std::size(_ZtPlatformCameraInfo{}.rectifiedResolutions));

KZTMetadata* MetadataOf(KZTSession& session) {
    return static_cast<KZTMetadata*>(session.QueryInstance(KZTMetadata::CUID));
}

}  // namespace

// A capture device that is already gone ends construction with an exception. A failed info query
// does not: the object then reports no resolutions.
PlatformCameraImpl::PlatformCameraImpl(const std::weak_ptr<CaptureDeviceBase>& captureDevice,
                                       KZTSession& session, std::shared_ptr<ICamera> camera,
                                       PlatformProjection projection)
    : m_captureDevice(captureDevice),
      m_session(session),
      m_camera(std::move(camera)),
      m_projectionMaker(std::move(projection)) {
    ScopeLog trace(
        "kiv::PlatformCameraImpl::PlatformCameraImpl(const std::weak_ptr<kiv::CaptureDeviceBase> &, "
        "KZTSession &, const std::shared_ptr<kiv::ICamera> &)");
    const std::shared_ptr<CaptureDeviceBase> device = m_captureDevice.lock();
    if (!device) camera::ThrowCameraNotFound();
    _ZtPlatformCameraInfo info{};
    m_infoValid = camera::QueryPlatformCameraInfo(*device, &info) == KZT_STATUS_NO_ERROR;
    if (!m_infoValid) return;
    // The record comes from another process: counts beyond the lists would read past them.
    info.numOfSupportedRectifiedResolutions = std::clamp(info.numOfSupportedRectifiedResolutions, 0, kRoom);
    info.numOfSupportedNonRectifiedResolutions =
        std::clamp(info.numOfSupportedNonRectifiedResolutions, 0, kRoom);
    m_info = info;
}

// The detach goes through the session, held only by reference, so the session must outlive this
// object.
PlatformCameraImpl::~PlatformCameraImpl() {
    std::lock_guard lock(m_projectionMutex);
    DropProjection();
}

// Any non-zero flag picks the rectified list. The pointer leads into m_info and lasts only as long
// as this object.
const _ZtResolution* PlatformCameraImpl::List(int32_t rectified, int32_t* count) const {
    if (!m_infoValid) {
        *count = 0;
        return nullptr;
    }
    *count =
        rectified ? m_info.numOfSupportedRectifiedResolutions : m_info.numOfSupportedNonRectifiedResolutions;
    return rectified ? m_info.rectifiedResolutions : m_info.nonRectifiedResolutions;
}

int32_t PlatformCameraImpl::QueryResolutionCount(int32_t rectified) {
    int32_t count = 0;
    List(rectified, &count);
    return count;
}

// With a count of 3, indexes 0 to 2 are answered; -1 and 3 give KZT_STATUS_DATA_UNAVAILABLE and
// leave the output untouched.
kztStatus PlatformCameraImpl::QueryResolution(int32_t rectified, int32_t index, Resolution* resolution) {
    if (!m_infoValid) return KZT_STATUS_DATA_UNAVAILABLE;
    if (!resolution) return KZT_STATUS_HANDLE_INVALID;
    int32_t count = 0;
    const _ZtResolution* list = List(rectified, &count);
    if (index < 0 || index >= count) return KZT_STATUS_DATA_UNAVAILABLE;
    resolution->width = list[index].width;
    resolution->height = list[index].height;
    return KZT_STATUS_NO_ERROR;
}

// The size is not looked up in the list: any non-zero size goes to the device, whose status is
// returned, as long as the chosen list has entries.
kztStatus PlatformCameraImpl::SetResolution(int32_t rectified, Resolution resolution) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::PlatformCameraImpl::SetResolution(int, KZTPlatformCamera::Resolution)");
        if (QueryResolutionCount(rectified) == 0 || resolution.width == 0 || resolution.height == 0)
            return KZT_STATUS_ITEM_UNAVAILABLE;
        const std::shared_ptr<CaptureDeviceBase> device = m_captureDevice.lock();
        if (!device) return KZT_STATUS_DEVICE_LOST;
        // Only the flag 1 asks for a rectified resolution; other non-zero flags chose the list only.
        const kztStatus status = camera::SetPlatformCameraResolution(*device, rectified == 1,
                                                                     {resolution.width, resolution.height});
        // A refused resolution leaves nothing to make a projection for.
        if (status >= KZT_STATUS_NO_ERROR) m_resolutionSet = true;
        return status;
    });
}

int32_t PlatformCameraImpl::QuerySupportedFocus() { return m_infoValid ? m_info.supportedFocus : 0; }

// The caller holds m_projectionMutex. Without a kept object this does nothing, so repeated calls
// are harmless.
void PlatformCameraImpl::DropProjection() {
    if (!m_projection) return;
    // Detached first: the store must not be left holding an id whose object is gone.
    if (m_projectionId != 0) {
        if (KZTMetadata* metadata = MetadataOf(m_session)) metadata->DetachMetadata(m_projectionId);
        m_projectionId = 0;
    }
    std::exchange(m_projection, nullptr)->Release();
}

KZTProjection* PlatformCameraImpl::CreateProjection() {
    return static_cast<KZTProjection*>(SafeExecute<void*, nullptr>([&]() -> void* {
        ScopeLog trace("virtual KZTProjection *kiv::PlatformCameraImpl::CreateProjection()");
        if (!m_infoValid || !m_resolutionSet || !m_projectionMaker.make) return nullptr;
        std::lock_guard lock(m_projectionMutex);
        KZTBase* made = m_projectionMaker.make(m_mirrorMode);
        if (!made) return nullptr;
        KZTMetadata* metadata = MetadataOf(m_session);
        // The new id is reserved before the old one goes, so that each call's id differs.
        const uint32_t id = metadata ? metadata->QueryUID() : 0;
        DropProjection();
        // From here the member owns the object, so the failure returns below need no Release; the
        // next call or the destructor drops it.
        m_projection = made;
        // The unsigned id can carry a negative status: 0xFFFFFFFD reads as -3 and is refused. Zero
        // also covers a session without a metadata store, so metadata is not null below.
        if (static_cast<kztStatus>(id) < KZT_STATUS_NO_ERROR || id == 0) return nullptr;
        if (metadata->AttachSerializable(id, m_projection) < KZT_STATUS_NO_ERROR) {
            metadata->DetachMetadata(id);  // the id was reserved
            return nullptr;
        }
        // Recorded only once attached, so DropProjection never detaches an id that was already
        // given back above.
        m_projectionId = id;
        void* projection = nullptr;
        if (metadata->CreateSerializable(id, KZTProjection::CUID, &projection) < KZT_STATUS_NO_ERROR)
            return nullptr;
        return projection;
    }));
}

// The mode is kept even when no projection exists yet, because CreateProjection passes it to the
// maker.
void PlatformCameraImpl::SetMirrorMode(int32_t mirrorMode) {
    std::lock_guard lock(m_projectionMutex);
    m_mirrorMode = mirrorMode;
    if (m_projection && m_projectionMaker.setMirror) m_projectionMaker.setMirror(*m_projection, mirrorMode);
}

}  // namespace kiv
