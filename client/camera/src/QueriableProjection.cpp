/*
 * Serialises the service's projection record in two steps: a call without a buffer fetches the
 * record and reports its size, and a call with one copies it out. The fetched record is held
 * between the two, so the size and the data agree. Refresh and Forget replace or drop it from
 * outside.
 */
#include "QueriableProjection.h"

#include <cstring>

#include "KztSafeExecute.h"

namespace hx7 {

kztStatus HX7QueriableProjection::QueryProfile(ProfileInfo* profile, uint8_t* data) {
    return kiv::SafeExecuteEx([&]() -> kztStatus {
        if (!profile) return KZT_STATUS_HANDLE_INVALID;
        std::lock_guard lock(m_mutex);
        if (!m_fetched || (!data && !m_keep)) m_fetched = m_record();
        const std::vector<unsigned char>& record = *m_fetched;
        // The caller's buffer holds what the size query told it.
        if (data && profile->dataSize < record.size()) return KZT_STATUS_PARAM_UNSUPPORTED;
        // The size check has to come first, since this clears the caller's dataSize.
        std::memset(profile, 0, sizeof *profile);
        profile->implDesc.iuid = m_implementationId;
        profile->dataSize = static_cast<uint32_t>(record.size());
        if (data) {
            std::memcpy(data, record.data(), record.size());
            if (record.size() > kMirrorByte) data[kMirrorByte] = m_mirror ? 1 : 0;
            if (!m_keep) m_fetched.reset();  // the next serialisation asks the service again
        }
        return KZT_STATUS_NO_ERROR;
    });
}

kztStatus HX7QueriableProjection::SetProfile(ProfileInfo*, uint8_t*) {
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

void HX7QueriableProjection::Refresh() {
    // Fetched before locking, so a slow service call does not block QueryProfile, and a throw
    // leaves the old record in place.
    std::vector<unsigned char> record = m_record();
    std::lock_guard lock(m_mutex);
    m_fetched = std::move(record);
}

void HX7QueriableProjection::Forget() {
    std::lock_guard lock(m_mutex);
    m_fetched.reset();
}

}  // namespace hx7
