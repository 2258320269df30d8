#pragma once
// Publishes a device's projection in the session's metadata store under a fresh id, which the
// device reports as its property 3003, so that the projection module can be created from it.
//
// Threads: no lock of its own; the device calls it under its mutex, and the store guards itself.

#include <cstdint>

#include "kzt/KZTMetadata.h"

namespace kiv {

class AttachedMetadata {
  public:
    // Attaches `projection` under a fresh id; CameraStatusException -503 when the session has no
    // metadata, no id is left or the attach fails.
    AttachedMetadata(KZTSession& session, KZTSerializableService& projection);
    // Detaches the id.
    ~AttachedMetadata();
    AttachedMetadata(const AttachedMetadata&) = delete;
    AttachedMetadata& operator=(const AttachedMetadata&) = delete;

    virtual int32_t GetProjectionUID() { return m_projectionUID; }
    // Replaces what the id holds by the projection's current state.
    virtual kztStatus UpdateSerializedBuffer(KZTSerializableService* projection);

  private:
    KZTMetadata* GetMetadataAndDetach();

    KZTSessionService* m_sessionService;
    int32_t m_projectionUID = 0;
};

}  // namespace kiv
