#pragma once
// The device's projection as the session's metadata stores it: a serializable object whose profile
// names the projection implementation and whose data is the service's projection record with the
// device's mirror flag in byte 1861.
//
// Threads: any; m_mutex guards the record fetched for one serialisation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTMetadata.h"

namespace hx7 {

class HX7QueriableProjection final : public KZTBaseImpl<KZTSerializableService> {
  public:
    static constexpr size_t kMirrorByte = 1861;
    using RecordSource = std::function<std::vector<unsigned char>()>;

    // `record` is asked on every size query (the one without a buffer); failures are thrown.
    HX7QueriableProjection(RecordSource record, uint32_t implementationId, bool mirror)
        : m_record(std::move(record)), m_implementationId(implementationId), m_mirror(mirror) {}

    // Without `data`: fills the header with the record's size. With it (the header of that query,
    // its size the buffer's): writes the record fetched
    // by the last size query (or a fresh one), mirror flag set. Back-end failures give their status.
    kztStatus QueryProfile(ProfileInfo* profile, uint8_t* data) override;
    // The record is the service's: nothing is loaded here.
    kztStatus SetProfile(ProfileInfo* profile, uint8_t* data) override;
    void SetMirror(int32_t mirror) { m_mirror = mirror != 0; }

  private:
    RecordSource m_record;
    const uint32_t m_implementationId;
    std::atomic<bool> m_mirror;
    std::mutex m_mutex;
    std::vector<unsigned char> m_fetched;  // GUARDED_BY(m_mutex)
    bool m_hasFetched = false;             // GUARDED_BY(m_mutex)
};

}  // namespace hx7
