#pragma once
// The profile enumerator handed out by IZt3dDevice::GetDataEnum, and the conversions between a
// client's profile set VARIANT and the core's profiles.
//
// A profile set VARIANT is VT_ARRAY|VT_VARIANT (one dimension, lower bound 0), each element a
// VT_ARRAY|VT_UI1 of exactly the 28 bytes of one _ZtProfileInfo.

#include <cstddef>
#include <mutex>
#include <vector>

#include "kiv/CoreTypes.h"
#include "service/ZtServiceMavo.h"
#include "service/com/UnknownBase.h"

namespace kiv {
class CaptureDeviceBase;
}

// Threads: GetNext may be called from several RPC threads at once; m_mutex guards m_cursor, so each
// profile is handed out once and in list order.
class CZt3dDataEnum final : public kiv::UnknownBase<IZt3dDataEnum, &IID_IZt3dDataEnum> {
  public:
    // A snapshot of the profiles the device offers; adaptive only for isAdaptive == 1.
    CZt3dDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                  kiv::CaptureDeviceBase& device);

    // S_OK with the next profile; S_FALSE with a zeroed record at the end, every time; E_FAIL for a
    // profile without a video format, which is skipped.
    HRESULT GetNext(_ZtProfileInfo* pDataDesc) override;

  private:
    ~CZt3dDataEnum() override;

    const std::vector<kiv::ProfileInfo> m_profiles;
    size_t m_cursor = 0;  // GUARDED_BY(m_mutex)
    std::mutex m_mutex;
};

namespace kiv::com {

// std::out_of_range for a pixel format outside the table.
_ZtVideoFormat ToZtVideoFormat(KZTImage::PixelFormat format);
// std::out_of_range "ZtVideoFormat no found." for a value outside the table.
KZTImage::PixelFormat FromZtVideoFormat(_ZtVideoFormat format);

// The profiles of the set, in array order. std::invalid_argument "invalid variant type." for a
// VARIANT or element of another type, "invalid profile size." for an element not of 28 bytes;
// ATL::CAtlException for a bad array (wrong element type, lower bound not 0, failed copy or lock);
// FromZtVideoFormat's error for an unknown format. The caller's VARIANT is never changed.
std::vector<ProfileInfo> ProfileInfoListFromVariant(const VARIANT& streamsProfileInfo);

}  // namespace kiv::com
