#pragma once
// The metadata store that the session, images and audio buffers carry as two more faces of
// themselves: the owner answers QueryInstance and Release, and destroys the store with itself.
//
// Threads: any thread; one recursive lock guards both maps, also across the serialization a read
// triggers. CreateSerializable calls the session without it (the session's creations read stores
// under the session's own lock).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kzt/KZTMetadata.h"

class KZTMetadataImpl : public KZTMetadata, public KZTMetadataInternal {
public:
    static constexpr uint32_t CUID = KZTMetadata::CUID;
    static constexpr uint32_t kFirstUid = 0x81001;
    static constexpr uint32_t kLastUid = 0xFFFFE;

    // `session` makes the implementations CreateSerializable restores; it may be set later.
    explicit KZTMetadataImpl(KZTSession* session = nullptr) : m_session(session) {}
    ~KZTMetadataImpl() { DetachAll(); }
    KZTMetadataImpl(const KZTMetadataImpl&) = delete;
    KZTMetadataImpl& operator=(const KZTMetadataImpl&) = delete;

    uint32_t QueryUID() override;
    uint32_t QueryMetadata(int32_t index) override;
    kztStatus DetachMetadata(uint32_t id) override;
    kztStatus AttachBuffer(uint32_t id, const uint8_t* buffer, int32_t size) override;
    int32_t QueryBufferSize(uint32_t id) override;
    kztStatus QueryBuffer(uint32_t id, uint8_t* buffer, int32_t size) override;
    kztStatus AttachSerializable(uint32_t id, KZTBase* instance) override;
    kztStatus CreateSerializable(uint32_t id, uint32_t cuid, void** instance) override;

    kztStatus QueryInternalBuffer(uint32_t id, const uint8_t** buffer, int32_t* size) override;
    void DetachAll() override;

protected:
    void SetOwningSession(KZTSession* session) { m_session = session; }

private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> data;  // null for an entry QueryUID reserved
        uint32_t size = 0;
    };

    // The non-empty buffer of `id`, serializing an attached object on first need; null when none.
    Buffer* FindBuffer(uint32_t id);
    kztStatus SerializeObject(uint32_t id, KZTSerializableService* serializable);

    KZTSession* m_session;
    std::recursive_mutex m_lock;
    std::map<uint32_t, Buffer> m_buffers;    // GUARDED_BY(m_lock)
    std::map<uint32_t, KZTBase*> m_objects;  // GUARDED_BY(m_lock), one hold each
};
