#include "QueriableProjection.h"

#include <cstring>

#include "KztSafeExecute.h"

namespace hx7 {

kztStatus HX7QueriableProjection::QueryProfile(ProfileInfo* profile, uint8_t* data) {
    return kiv::SafeExecuteEx([&]() -> kztStatus {
        if (!profile) return KZT_STATUS_HANDLE_INVALID;
        std::lock_guard lock(m_mutex);
        if (!data || !m_hasFetched) {
            m_fetched = m_record();
            m_hasFetched = true;
        }
        // The caller's buffer holds what the size query told it.
        if (data && profile->dataSize < m_fetched.size()) return KZT_STATUS_PARAM_UNSUPPORTED;
        std::memset(profile, 0, sizeof *profile);
        profile->implDesc.iuid = m_implementationId;
        profile->dataSize = static_cast<uint32_t>(m_fetched.size());
        if (data) {
            std::memcpy(data, m_fetched.data(), m_fetched.size());
            if (m_fetched.size() > kMirrorByte) data[kMirrorByte] = m_mirror ? 1 : 0;
            m_hasFetched = false;  // the next serialisation asks the service again
        }
        return KZT_STATUS_NO_ERROR;
    });
}

kztStatus HX7QueriableProjection::SetProfile(ProfileInfo*, uint8_t*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }

}  // namespace hx7
