#pragma once
// The device's projection as the session's metadata stores it: a serializable object whose profile
// names the projection implementation and whose data is the service's projection record with the
// device's mirror flag in byte 1861.
//
// Threads: any; m_mutex guards the fetched record.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTMetadata.h"

namespace hx7 {

class HX7QueriableProjection final : public KZTBaseImpl<KZTSerializableService> {
  public:
    static constexpr size_t kMirrorByte = 1861;
    using RecordSource = std::function<std::vector<unsigned char>()>;

    // `record` is asked on every size query (the one without a buffer); failures are thrown. With
    // `keep`, the record fetched once is served until Forget: the frame path serialises this object
    // for every depth sample, and a service call there would hold up every frame.
    HX7QueriableProjection(RecordSource record, uint32_t implementationId, bool mirror, bool keep = false)
        : m_record(std::move(record)), m_implementationId(implementationId), m_mirror(mirror), m_keep(keep) {}

    // Without `data`: fills the header with the record's size. With it (the header of that query,
    // its size the buffer's): writes the record fetched
    // by the last size query (or a fresh one), mirror flag set. Back-end failures give their status.
    kztStatus QueryProfile(ProfileInfo* profile, uint8_t* data) override;
    // The record is the service's: nothing is loaded here.
    kztStatus SetProfile(ProfileInfo* profile, uint8_t* data) override;
    void SetMirror(int32_t mirror) { m_mirror = mirror != 0; }
    // Fetches the record now (a kept one is replaced); the back end's failure is thrown.
    void Refresh();
    // The next serialisation asks the service again.
    void Forget();

  private:
    RecordSource m_record;
    const uint32_t m_implementationId;
    std::atomic<bool> m_mirror;
    const bool m_keep;
    std::mutex m_mutex;
    std::optional<std::vector<unsigned char>> m_fetched;  // GUARDED_BY(m_mutex)
};

}  // namespace hx7
