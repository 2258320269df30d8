/*
 * Converts stream profiles between the core's form and the records that cross the COM boundary.
 * Inbound, ProfileInfoListFromVariant unpacks an array of variants, each holding the bytes of one
 * record, and throws on the first malformed one. Outbound, CZt3dDataEnum takes the device's
 * profile list once, at construction, and GetNext hands it out one record at a time through a
 * cursor under a mutex.
 */
#include "service/com/ZtDataEnum.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kiv/CaptureDeviceBase.h"
#include "kiv/ScopeLog.h"
#include "platform/comsafearray.h"

namespace kiv::com {

_ZtVideoFormat ToZtVideoFormat(KZTImage::PixelFormat format) { return VideoFormatOf(format); }

// Searches the pair table backwards, from the COM value to the core's. Should two pairs share a
// COM value, the first one wins.
KZTImage::PixelFormat FromZtVideoFormat(_ZtVideoFormat format) {
    const auto& pairs = VideoFormatPairs();
    const auto found =
        std::find_if(pairs.begin(), pairs.end(), [format](const auto& p) { return p.second == format; });
    if (found == pairs.end()) throw std::out_of_range("ZtVideoFormat no found.");
    return found->first;
}

namespace {

// The types are compared whole, so a variant with an extra flag such as VT_BYREF is refused.
constexpr VARTYPE kSetType = VT_ARRAY | VT_VARIANT;
constexpr VARTYPE kElementType = VT_ARRAY | VT_UI1;

// A one-dimensional array starting at 0; anything else is the array error E_INVALIDARG.
template <class T>
void CheckZeroBased(const ATL::CComSafeArray<T>& array) {
    // The callers index from 0, while GetAt counts from the array's own lower bound.
    if (array.GetLowerBound() != 0) ATL::AtlThrow(E_INVALIDARG);
}

_ZtProfileInfo RecordOf(const VARIANT& element) {
    if (element.vt != kElementType) throw std::invalid_argument("invalid variant type.");
    const ATL::CComSafeArray<BYTE> bytes(element.parray);  // a locked copy; null or not bytes: E_INVALIDARG
    CheckZeroBased(bytes);
    _ZtProfileInfo record;
    // Exactly one record: a longer array would overflow it, a shorter one leave fields undefined.
    if (bytes.GetCount() != sizeof record) throw std::invalid_argument("invalid profile size.");
    std::memcpy(&record, &bytes.GetAt(0), sizeof record);
    return record;
}

}  // namespace

std::vector<ProfileInfo> ProfileInfoListFromVariant(const VARIANT& streamsProfileInfo) {
    if (streamsProfileInfo.vt != kSetType) throw std::invalid_argument("invalid variant type.");
    const ATL::CComSafeArray<VARIANT> set(streamsProfileInfo.parray);  // a locked copy of the caller's
    CheckZeroBased(set);
    // Every element is unpacked before any is converted, and an exception leaves no partial list.
    // An empty set gives an empty list.
    std::vector<_ZtProfileInfo> records;
    records.reserve(set.GetCount());
    for (LONG i = 0; i < static_cast<LONG>(set.GetCount()); ++i) records.push_back(RecordOf(set.GetAt(i)));

    std::vector<ProfileInfo> profiles;
    profiles.reserve(records.size());
    for (const _ZtProfileInfo& r : records) {
        profiles.push_back({FromZtVideoFormat(r.format), r.streamType, r.width, r.height, r.fps, r.options,
                            static_cast<ClientType>(r.clientType)});
    }
    return profiles;
}

}  // namespace kiv::com

// Only the value 1 means adaptive; any other number counts as no.
CZt3dDataEnum::CZt3dDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                             kiv::CaptureDeviceBase& device)
    : m_profiles(device.Profiles(isAdaptive == 1, static_cast<kiv::ClientPriorityType>(clientPriority),
                                 static_cast<kiv::ClientType>(clientType))) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
}

CZt3dDataEnum::~CZt3dDataEnum() { kiv::ScopeLog trace(__PRETTY_FUNCTION__); }

HRESULT CZt3dDataEnum::GetNext(_ZtProfileInfo* pDataDesc) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    return kiv::com::SafeExecuteEx([&]() -> HRESULT {
        if (!pDataDesc) return E_POINTER;
        kiv::ProfileInfo profile;
        {
            std::lock_guard lock(m_mutex);
            // At the end the cursor stays put, so further calls keep answering S_FALSE. With two
            // profiles the answers are S_OK, S_OK, S_FALSE, S_FALSE.
            if (m_cursor == m_profiles.size()) {
                std::memset(pDataDesc, 0, sizeof *pDataDesc);
                return S_FALSE;
            }
            profile = m_profiles[m_cursor++];  // moved first: a profile that fails is skipped
        }
        // Converted before the first field is written, so an exception here leaves the caller's
        // record untouched.
        const _ZtVideoFormat format = kiv::com::ToZtVideoFormat(profile.format);
        pDataDesc->width = profile.width;
        pDataDesc->height = profile.height;
        pDataDesc->fps = profile.fps;
        pDataDesc->format = format;
        pDataDesc->streamType = profile.streamType;
        pDataDesc->options = profile.options;
        pDataDesc->clientType = profile.clientType;
        return S_OK;
    });
}
