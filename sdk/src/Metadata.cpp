/*
 * Keeps data under numeric ids, either as bytes copied in or as objects that are held by reference
 * and turned into bytes when a read first asks for them. A serialized entry is a ProfileInfo
 * header followed directly by the data it announces, and CreateSerializable relies on that layout
 * to rebuild an object from bytes alone. The size and content queries go through FindBuffer, which
 * fills m_buffers from m_objects, so one id can be in both maps. Detached or replaced objects are
 * released after the lock is let go.
 */
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "KZTMetadataImpl.h"
#include "Log.h"

namespace {

constexpr char kLogSource[] = "_studio/core/core/src/metadata";
using ProfileInfo = KZTSerializableService::ProfileInfo;
// Held in 64 bits so that the sums with an announced data size can be compared with a limit before
// they are narrowed.
constexpr uint64_t kHeaderSize = sizeof(ProfileInfo);

// Null for a null object as well as for one that cannot serialize; SerializeObject answers either
// with KZT_STATUS_HANDLE_INVALID.
KZTSerializableService* serializableOf(KZTBase* object) {
    return object ? static_cast<KZTSerializableService*>(object->QueryInstance(KZTSerializableService::CUID)) : nullptr;
}

// Needs a non-null object. A null result means that the object cannot be held by reference; both
// places that insert into m_objects ask this first, so what is stored there can be counted.
KZTAddRef* addRefOf(KZTBase* object) { return static_cast<KZTAddRef*>(object->QueryInstance(KZTAddRef::CUID)); }

}  // namespace

// Call with m_lock held; the result points into m_buffers and is good only until the entry is
// erased or replaced. Bytes made from an object stay there, so later reads return the same
// snapshot even if the object has changed since. Attaching again or detaching drops it.
KZTMetadataImpl::Buffer* KZTMetadataImpl::FindBuffer(uint32_t id) {
    auto buffer = m_buffers.find(id);
    if (buffer != m_buffers.end() && buffer->second.size != 0) return &buffer->second;
    auto object = m_objects.find(id);
    if (object == m_objects.end()) return nullptr;
    if (SerializeObject(id, serializableOf(object->second)) < KZT_STATUS_NO_ERROR) return nullptr;
    // Looked up again because SerializeObject adds or replaces the entry, and the earlier iterator
    // may be the end of the map.
    buffer = m_buffers.find(id);
    return buffer != m_buffers.end() && buffer->second.size != 0 ? &buffer->second : nullptr;
}

// Takes the lowest id of the range without an entry in m_buffers and reserves it with an empty
// buffer, so that the next call moves on: an empty store gives 0x81001, then 0x81002. FindBuffer
// treats a reserved id as having no data, so AttachBuffer can still fill it.
uint32_t KZTMetadataImpl::QueryUID() {
    std::lock_guard lock(m_lock);
    for (uint32_t id = kFirstUid; id <= kLastUid; ++id) {
        if (m_buffers.count(id)) continue;
        try {
            m_buffers.emplace(id, Buffer{});
        } catch (const std::bad_alloc&) {
            break;
        }
        return id;
    }
    // There is no separate status, so a full range or a failed allocation comes back as the status
    // cast to unsigned; callers have to tell it from an id.
    return static_cast<uint32_t>(KZT_STATUS_ITEM_UNAVAILABLE);
}

// Counts in ascending id order, the order of the map, so an index is stable only while no entry
// comes or goes. Reserved ids count too, while an attached object appears once it has been
// serialized. An index outside the entries gives 0.
uint32_t KZTMetadataImpl::QueryMetadata(int32_t index) {
    std::lock_guard lock(m_lock);
    if (index < 0 || static_cast<size_t>(index) >= m_buffers.size()) return 0;
    auto entry = m_buffers.begin();
    std::advance(entry, index);
    return entry->first;
}

// Removes both forms of an entry, bytes and object, and also succeeds when the id has neither.
kztStatus KZTMetadataImpl::DetachMetadata(uint32_t id) {
    KZTBase* object = nullptr;
    {
        std::lock_guard lock(m_lock);
        m_buffers.erase(id);
        if (auto found = m_objects.find(id); found != m_objects.end()) {
            object = found->second;
            m_objects.erase(found);
        }
    }
    // Outside the lock: an object's destruction may call back into this store.
    if (object) object->Release();
    return KZT_STATUS_NO_ERROR;
}

kztStatus KZTMetadataImpl::AttachBuffer(uint32_t id, const uint8_t* buffer, int32_t size) {
    std::lock_guard lock(m_lock);
    // An id that already yields bytes is refused, which includes one whose attached object
    // serializes successfully in this very call. Replacing a value therefore takes a
    // DetachMetadata first.
    if (FindBuffer(id)) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on findBuffer(id) == NULL");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (!buffer) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on buffer");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (size <= 0) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on size");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // The copy is complete before the map is touched, so a failed allocation leaves the entry as
    // it was.
    try {
        Buffer copy{std::make_unique<uint8_t[]>(static_cast<size_t>(size)), static_cast<uint32_t>(size)};
        std::memcpy(copy.data.get(), buffer, static_cast<size_t>(size));
        m_buffers[id] = std::move(copy);
    } catch (const std::bad_alloc&) {
        return KZT_STATUS_ALLOC_FAILED;
    }
    return KZT_STATUS_NO_ERROR;
}

// The cast cannot turn negative: AttachBuffer takes a positive int32_t and SerializeObject refuses
// totals above its maximum. 0 stands for an unknown id, a reserved one and an object that failed
// to serialize.
int32_t KZTMetadataImpl::QueryBufferSize(uint32_t id) {
    std::lock_guard lock(m_lock);
    const Buffer* buffer = FindBuffer(id);
    return buffer ? static_cast<int32_t>(buffer->size) : 0;
}

kztStatus KZTMetadataImpl::QueryBuffer(uint32_t id, uint8_t* destination, int32_t size) {
    std::lock_guard lock(m_lock);
    if (!destination) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on buffer");
        return KZT_STATUS_HANDLE_INVALID;
    }
    const Buffer* buffer = FindBuffer(id);
    if (!buffer) return KZT_STATUS_ITEM_UNAVAILABLE;
    // A negative size is no room at all; taken without its sign it would pass any check.
    if (size < 0 || static_cast<uint32_t>(size) < buffer->size) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on size >= md->size");
        return KZT_STATUS_HANDLE_INVALID;
    }
    std::memcpy(destination, buffer->data.get(), buffer->size);
    return KZT_STATUS_NO_ERROR;
}

// Lends the store's own bytes instead of copying them. The lock is gone by the time the caller
// reads them, so the pointer holds only until the entry is detached, replaced or cleared.
kztStatus KZTMetadataImpl::QueryInternalBuffer(uint32_t id, const uint8_t** destination, int32_t* size) {
    std::lock_guard lock(m_lock);
    if (!destination) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on buffer");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (!size) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on size");
        return KZT_STATUS_HANDLE_INVALID;
    }
    const Buffer* buffer = FindBuffer(id);
    if (!buffer) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on md");
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    *destination = buffer->data.get();
    *size = static_cast<int32_t>(buffer->size);
    return KZT_STATUS_NO_ERROR;
}

// Asks the object twice: with a null data pointer to learn dataSize, then for the data, written
// right behind the header. Needs m_lock held, as it writes m_buffers. The entry is stored only
// after both calls succeed, so a failure leaves earlier bytes in place.
kztStatus KZTMetadataImpl::SerializeObject(uint32_t id, KZTSerializableService* serializable) {
    if (!serializable) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on serializable");
        return KZT_STATUS_HANDLE_INVALID;
    }
    ProfileInfo profile{};
    kztStatus status = serializable->QueryProfile(&profile, nullptr);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling serializable->QueryProfile(&profile,0)", KZTStatusName(status));
        return status;
    }
    // Sizes are 32-bit signed at the interface: a state that would not fit is refused, not wrapped.
    const uint64_t total = kHeaderSize + profile.dataSize;
    // The header counts as well: data of exactly 2147483647 bytes is already too much.
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on sizeof(profile) + profile.dataSize <= INT_MAX");
        return KZT_STATUS_ALLOC_FAILED;
    }
    Buffer buffer;
    try {
        buffer.data = std::make_unique<uint8_t[]>(total);
    } catch (const std::bad_alloc&) {
        return KZT_STATUS_ALLOC_FAILED;
    }
    buffer.size = static_cast<uint32_t>(total);
    std::memcpy(buffer.data.get(), &profile, sizeof profile);
    // The object sees its own header again and writes exactly the data it announced; a second
    // answer with another size would not match the allocation, so the first size is kept.
    ProfileInfo second = profile;
    status = serializable->QueryProfile(&second, buffer.data.get() + kHeaderSize);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling serializable->QueryProfile(&profile,new_buffer+sizeof(profile))",
                KZTStatusName(status));
        return status;
    }
    try {
        m_buffers[id] = std::move(buffer);
    } catch (const std::bad_alloc&) {
        return KZT_STATUS_ALLOC_FAILED;
    }
    return KZT_STATUS_NO_ERROR;
}

// A counted object is only held here, and its bytes are made on the first read; one without a
// count is serialized at once. Either way the old bytes of the id go first, so that no read
// returns the state of the previous object.
kztStatus KZTMetadataImpl::AttachSerializable(uint32_t id, KZTBase* instance) {
    if (!instance) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on instance");
        return KZT_STATUS_HANDLE_INVALID;
    }
    KZTBase* replaced = nullptr;
    kztStatus status = KZT_STATUS_NO_ERROR;
    {
        std::lock_guard lock(m_lock);
        m_buffers.erase(id);
        if (KZTAddRef* counted = addRefOf(instance)) {
            try {
                // The new object is held before the old one is let go, so attaching the same
                // object again does not drop its count to zero in between. The insertion comes
                // before AddRef, so a failed one leaves no hold behind.
                KZTBase*& slot = m_objects[id];
                counted->AddRef();
                replaced = slot;
                slot = instance;
            } catch (const std::bad_alloc&) {
                return KZT_STATUS_ALLOC_FAILED;
            }
        } else {
            // Nothing keeps an uncounted object alive after this call, so its state is copied now
            // instead of its pointer being stored.
            status = SerializeObject(id, serializableOf(instance));
            if (status < KZT_STATUS_NO_ERROR) {
                KZT_LOG(tqsdk::LOG_ERROR,
                        "Error %s calling SerializeObject(id, instance->QueryInstance<KZTSerializableService>())",
                        KZTStatusName(status));
                return status;
            }
            // A counted object already attached to the id stays attached and is loaded with the
            // new state, so that object and bytes agree.
            auto attached = m_objects.find(id);
            if (attached != m_objects.end()) {
                KZTSerializableService* serializable = serializableOf(attached->second);
                if (!serializable) {
                    KZT_LOG(tqsdk::LOG_ERROR, "failed on serializable");
                    return KZT_STATUS_FEATURE_UNSUPPORTED;
                }
                uint8_t* data = m_buffers[id].data.get();
                status = serializable->SetProfile(reinterpret_cast<ProfileInfo*>(data), data + kHeaderSize);
                if (status < KZT_STATUS_NO_ERROR) {
                    KZT_LOG(tqsdk::LOG_ERROR,
                            "Error %s calling "
                            "serializable->SetProfile((KZTSerializableService::ProfileInfo*)buffers[id].ptr, "
                            "buffers[id].ptr + sizeof(KZTSerializableService::ProfileInfo))",
                            KZTStatusName(status));
                    return status;
                }
            }
            status = KZT_STATUS_NO_ERROR;
        }
    }
    if (replaced) replaced->Release();
    return status;
}

kztStatus KZTMetadataImpl::CreateSerializable(uint32_t id, uint32_t cuid, void** instance) {
    if (!m_session) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on session");
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    if (!instance) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on instance");
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    // The session is called with a copy of the saved state and without this store's lock: its
    // creations hold the session's implementation lock, under which a module's creation function
    // reads this store, so holding both here in the other order could deadlock.
    std::vector<uint8_t> saved;
    {
        std::lock_guard lock(m_lock);
        // An attached object with the requested face is shared, with a hold of its own for the
        // caller. Without that face the search goes on with the saved bytes.
        if (auto attached = m_objects.find(id); attached != m_objects.end()) {
            *instance = attached->second->QueryInstance(cuid);
            if (*instance) {
                addRefOf(attached->second)->AddRef();
                return KZT_STATUS_NO_ERROR;
            }
        }
        auto entry = m_buffers.find(id);
        if (entry == m_buffers.end()) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on it != buffers.end()");
            return KZT_STATUS_ITEM_UNAVAILABLE;
        }
        // AttachBuffer accepts arbitrary bytes, so the header has to fit before it is read, and
        // the data it announces before that is copied. Bytes behind the announced data are left
        // out.
        if (entry->second.size < kHeaderSize) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on it->second.size >= sizeof(*profile)");
            return KZT_STATUS_ITEM_UNAVAILABLE;
        }
        ProfileInfo header;
        std::memcpy(&header, entry->second.data.get(), sizeof header);
        if (entry->second.size < kHeaderSize + header.dataSize) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on it->second.size >= sizeof(*profile) + profile->dataSize");
            return KZT_STATUS_ITEM_UNAVAILABLE;
        }
        try {
            saved.assign(entry->second.data.get(), entry->second.data.get() + kHeaderSize + header.dataSize);
        } catch (const std::bad_alloc&) {
            return KZT_STATUS_ALLOC_FAILED;
        }
    }
    auto* profile = reinterpret_cast<ProfileInfo*>(saved.data());
    for (int32_t i = 0; i < 1024; ++i) {
        KZTSession::ImplDesc fullDesc{};
        // An error from QueryImpl ends the search and is returned as it is. Failing to create a
        // candidate or to load the state into it only moves on to the next index; 1024 such
        // failures give KZT_STATUS_INIT_FAILED.
        const kztStatus status = m_session->QueryImpl(&profile->implDesc, i, &fullDesc);
        if (status < KZT_STATUS_NO_ERROR) {
            KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling session->QueryImpl(&profile->implDesc, i, &fullDesc)",
                    KZTStatusName(status));
            return status;
        }
        void* created = nullptr;
        if (m_session->CreateImpl(&fullDesc, 0, KZTSerializableService::CUID, &created) < KZT_STATUS_NO_ERROR ||
            !created) {
            continue;
        }
        auto* serializable = static_cast<KZTSerializableService*>(created);
        if (serializable->SetProfile(profile, saved.data() + kHeaderSize) < KZT_STATUS_NO_ERROR) {
            serializable->Release();
            continue;
        }
        {
            std::lock_guard lock(m_lock);
            // The state may have been detached meanwhile, on this thread by a creation function or on
            // another one.
            if (!m_buffers.count(id)) {
                serializable->Release();
                KZT_LOG(tqsdk::LOG_ERROR, "failed on it != buffers.end()");
                return KZT_STATUS_ITEM_UNAVAILABLE;
            }
            // The store adds its own hold beside the caller's, so a later call for this id shares
            // the object. If another thread attached one first, that one stays and the new object
            // belongs to the caller alone.
            if (!m_objects.count(id)) {
                if (KZTAddRef* counted = addRefOf(serializable)) {
                    try {
                        m_objects[id] = serializable;
                        counted->AddRef();
                    } catch (const std::bad_alloc&) {
                    }
                }
            }
        }
        *instance = serializable->QueryInstance(cuid);
        // On success the hold from CreateImpl passes to the caller. Without the requested face it
        // is given back here, while a hold taken by the store remains.
        if (!*instance) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on *instance");
            serializable->Release();
            return KZT_STATUS_PARAM_UNSUPPORTED;
        }
        return KZT_STATUS_NO_ERROR;
    }
    return KZT_STATUS_INIT_FAILED;
}

// Both maps are empty before the first Release, so an object that calls back during its
// destruction finds no entry of its own left.
void KZTMetadataImpl::DetachAll() {
    std::map<uint32_t, KZTBase*> objects;
    {
        std::lock_guard lock(m_lock);
        m_buffers.clear();
        objects.swap(m_objects);
    }
    for (auto& [id, object] : objects) object->Release();
}
