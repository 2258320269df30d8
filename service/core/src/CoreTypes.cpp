/*
 * Builds the profile sets and start requests that the client register works on, maps pixel formats
 * to video formats, and supplies the default behaviour of the camera interfaces. The defaults
 * refuse optional operations, by status code where the return type allows it and by exception
 * elsewhere. IStreamWrapper also holds a frame callback that can be replaced while frames arrive.
 */
#include "kiv/CoreTypes.h"

#include <stdexcept>

#include "kiv/CameraSeams.h"
#include "kiv/Exceptions.h"

namespace kiv {

ProfileSet ProfileSet::Of(std::vector<ProfileInfo> profiles, bool sync) {
    ProfileSet set;
    // The union of the profiles' stream bits, which AddClient uses as the map key: types 1 and 4
    // give 5. It has to be built before `profiles` is moved away.
    for (const ProfileInfo& p : profiles) set.streams |= p.streamType;
    set.profiles = std::move(profiles);
    set.sync = sync;
    return set;
}

StreamStartParameters StreamStartParameters::FromRequest(uint32_t clientType, int32_t isAdaptive, uint32_t priority,
                                                         std::weak_ptr<StreamClientHandler> handler, uint64_t clientId,
                                                         std::vector<ProfileInfo> profiles, int32_t sync) {
    StreamStartParameters request;
    request.clientType = static_cast<ClientType>(clientType);
    // Any nonzero value counts as adaptive, not just 1; `sync` is read the same way below.
    request.adaptiveness = isAdaptive != 0 ? ADAPTIVE : NOT_ADAPTIVE;
    request.priority = static_cast<ClientPriorityType>(priority);
    request.handler = std::move(handler);
    request.clientId = clientId;
    request.profileSet = ProfileSet::Of(std::move(profiles), sync != 0);
    return request;
}

namespace {

constexpr std::pair<KZTImage::PixelFormat, _ZtVideoFormat> kVideoFormatPairs[] = {
    {0x20000, ZT_VIDEO_FORMAT_DEPTH},  {0x20001, ZT_VIDEO_FORMAT_DEPTH_RAW}, {0x80000, ZT_VIDEO_FORMAT_RELATIVE_IR},
    {0x10004, ZT_VIDEO_FORMAT_GRAY},   {0x10002, ZT_VIDEO_FORMAT_RGB32},     {0x10003, ZT_VIDEO_FORMAT_RGB24},
    {0x10000, ZT_VIDEO_FORMAT_YUY2},   {0x10001, ZT_VIDEO_FORMAT_NV12},      {0x40000, ZT_VIDEO_FORMAT_GRAY16},
};

}  // namespace

// The table has static storage, so the span stays valid for as long as the program runs.
std::span<const std::pair<KZTImage::PixelFormat, _ZtVideoFormat>> VideoFormatPairs() { return kVideoFormatPairs; }

_ZtVideoFormat VideoFormatOf(KZTImage::PixelFormat format) {
    for (const auto& [pixel, wire] : kVideoFormatPairs)
        if (pixel == format) return wire;
    // A format missing from the table is an error for the caller to handle; there is no fallback
    // value. 0x10001 gives ZT_VIDEO_FORMAT_NV12, 0x10005 ends here.
    throw std::out_of_range("ZtVideoFormat no found.");
}

// ---- Seam defaults -----------------------------------------------------------------------------------

kztStatus ISupportPlatformCamera::QueryPlatformCameraInfo(_ZtPlatformCameraInfo*) {
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

kztStatus ISupportPlatformCamera::SetPlatformCameraResolution(bool, _ZtResolution) {
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

std::vector<unsigned char> ISupportPlatformCamera::GetPlatformCameraSerializedProjectionData(int, int, bool) {
    throw UnsupportedOperationException();
}

// m_onFrame is built from the m_callbacks member, as the parameter has been moved from by then;
// members initialise in declaration order, so m_callbacks must stay declared first.
IStreamWrapper::IStreamWrapper(ProfileSet profileSet, StreamCallbacks callbacks)
    : m_profileSet(std::move(profileSet)),
      m_callbacks(std::move(callbacks)),
      m_onFrame(std::make_shared<const std::function<void(IImageWrapper&)>>(m_callbacks.onFrame)) {}

void IStreamWrapper::SetFrameCallback(std::function<void(IImageWrapper&)> onFrame) {
    auto next = std::make_shared<const std::function<void(IImageWrapper&)>>(std::move(onFrame));
    std::lock_guard lock(m_frameMutex);
    // A delivery that already took the old callback keeps it alive and may still be running it
    // after this returns.
    m_onFrame = std::move(next);
}

void IStreamWrapper::DeliverFrame(IImageWrapper& image) {
    std::shared_ptr<const std::function<void(IImageWrapper&)>> onFrame;
    {
        std::lock_guard lock(m_frameMutex);
        // Only the pointer is copied under the lock. The call happens outside it, so a callback
        // may itself call SetFrameCallback without deadlock.
        onFrame = m_onFrame;
    }
    (*onFrame)(image);  // an empty entry raises std::bad_function_call
}

void IStreamWrapper::ReservedOperation() { throw CameraException("Not SUpported Operation"); }

bool IPlatformCamera::SupportsPlatformCamera() { return false; }

KZTBase* IPlatformCamera::CreatePlatformCameraProjection(std::weak_ptr<CaptureDeviceBase>, uint64_t, bool, int, int,
                                                         bool) {
    throw UnsupportedOperationException();
}

}  // namespace kiv
