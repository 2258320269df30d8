#pragma once
// Keyed metadata of the session, images and audio buffers: byte buffers and attached objects under
// 32-bit ids, and objects that save and restore their state through it.

#include "kzt/KZTSession.h"

class KZTMetadata : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTMetadata;

    // Slots 2 to 9, in this order.
    // A free id from 0x81001 on, now reserved with an empty buffer; KZT_STATUS_ITEM_UNAVAILABLE (as
    // an unsigned number) when every id up to 0xFFFFE is taken.
    virtual uint32_t QueryUID() = 0;
    // The id of the index-th buffer entry in ascending id order, 0 beyond the last.
    virtual uint32_t QueryMetadata(int32_t index) = 0;
    virtual kztStatus DetachMetadata(uint32_t id) = 0;
    virtual kztStatus AttachBuffer(uint32_t id, const uint8_t* buffer, int32_t size) = 0;
    virtual int32_t QueryBufferSize(uint32_t id) = 0;
    virtual kztStatus QueryBuffer(uint32_t id, uint8_t* buffer, int32_t size) = 0;
    virtual kztStatus AttachSerializable(uint32_t id, KZTBase* instance) = 0;
    virtual kztStatus CreateSerializable(uint32_t id, uint32_t cuid, void** instance) = 0;

protected:
    ~KZTMetadata() = default;
};

class KZTMetadataInternal : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTMetadataInternal;

    // The store's own bytes (no copy), valid until the entry changes.
    virtual kztStatus QueryInternalBuffer(uint32_t id, const uint8_t** buffer, int32_t* size) = 0;
    virtual void DetachAll() = 0;

protected:
    ~KZTMetadataInternal() = default;
};

// An object that saves its state into a buffer and restores it from one.
class KZTSerializableService : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTSerializableService;

    // The header of every saved state, followed by `dataSize` bytes.
    struct ProfileInfo {
        KZTSession::ImplDesc implDesc;  // the implementation that can restore it
        uint32_t dataSize;
        uint32_t reserved[7];
    };

    // Fills the header and, when `data` is not null, writes the state there.
    virtual kztStatus QueryProfile(ProfileInfo* profile, uint8_t* data) = 0;
    virtual kztStatus SetProfile(ProfileInfo* profile, uint8_t* data) = 0;

protected:
    ~KZTSerializableService() = default;
};

static_assert(sizeof(KZTSerializableService::ProfileInfo) == 640);
static_assert(offsetof(KZTSerializableService::ProfileInfo, dataSize) == 608);
