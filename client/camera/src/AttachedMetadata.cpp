/*
 * Keeps a projection attached to the session's metadata store from construction to destruction.
 * The constructor finds the session service, takes a fresh id and attaches the projection under
 * it; UpdateSerializedBuffer later renews what that id holds, and the destructor gives it up.
 * m_projectionUID ties these together, with 0 meaning that nothing is attached. The session
 * service is held as a plain pointer and asked for the store again at each step, so it must
 * outlive this object.
 */
#include "AttachedMetadata.h"

#include <memory>
#include <string>
#include <vector>

#include "Sample.h"
#include "ServiceSide.h"
#include "service/common/LogUtil.h"

namespace kiv {

namespace {

// Trace("f", 12) gives: f @ "AttachedMetadata"(12).
std::string Trace(const char* function, int line) {
    return std::string(function) + " @ \"AttachedMetadata\"(" + std::to_string(line) + ")";
}

// Never returns null: a session without the service throws, which ends the construction before an
// id is taken.
KZTSessionService* GetSessionService(KZTSession& session) {
    auto* service = static_cast<KZTSessionService*>(session.QueryInstance(KZTSessionService::CUID));
    if (!service)
        camera::ThrowStatus(Trace("KZTSessionService *kiv::GetSessionService(KZTSession &)", __LINE__),
                            KZT_STATUS_INIT_FAILED);
    return service;
}

}  // namespace

AttachedMetadata::AttachedMetadata(KZTSession& session, KZTSerializableService& projection)
    : m_sessionService(GetSessionService(session)) {
    static constexpr char kFunction[] =
        "kiv::AttachedMetadata::AttachedMetadata(KZTSession &, KZTSerializableService &)";
    // The id is still 0 here, so this only fetches the store and detaches nothing.
    KZTMetadata* metadata = GetMetadataAndDetach();
    const uint32_t id = metadata->QueryUID();
    // The store answers -3 as an unsigned number when every id is taken.
    if (id == 0 || id == static_cast<uint32_t>(KZT_STATUS_ITEM_UNAVAILABLE))
        camera::ThrowStatus(Trace(kFunction, __LINE__), KZT_STATUS_INIT_FAILED);
    m_projectionUID = static_cast<int32_t>(id);
    if (metadata->AttachSerializable(id, &projection) < KZT_STATUS_NO_ERROR) {
        // The destructor does not run for an object whose constructor throws, so the id has to be
        // given back here.
        metadata->DetachMetadata(id);
        m_projectionUID = 0;
        camera::ThrowStatus(Trace(kFunction, __LINE__), KZT_STATUS_INIT_FAILED);
    }
}

AttachedMetadata::~AttachedMetadata() {
    // GetMetadataAndDetach throws when the store cannot be found, and an exception leaving a
    // destructor would end the program.
    try {
        GetMetadataAndDetach();
    } catch (const std::exception& e) {
        TQ_LOG(tqsdk::LOG_WARN, "%s", e.what());
    }
}

KZTMetadata* AttachedMetadata::GetMetadataAndDetach() {
    auto* metadata = static_cast<KZTMetadata*>(m_sessionService->QueryInstance(KZTMetadata::CUID));
    if (!metadata)
        camera::ThrowStatus(Trace("KZTMetadata *kiv::AttachedMetadata::GetMetadataAndDetach()", __LINE__),
                            KZT_STATUS_INIT_FAILED);
    if (m_projectionUID != 0) {
        if (const kztStatus detached = metadata->DetachMetadata(static_cast<uint32_t>(m_projectionUID));
            detached < KZT_STATUS_NO_ERROR)
            TQ_LOG(tqsdk::LOG_WARN, "Failed to DetachMetadata / m_projectionUID: %d", detached);
        // Cleared even when the detach failed, so the same id is not detached a second time.
        m_projectionUID = 0;
    }
    return metadata;
}

// Fails in two ways: a missing store or session throws, while a null projection or a failed
// profile step comes back as a status.
kztStatus AttachedMetadata::UpdateSerializedBuffer(KZTSerializableService* projection) {
    static constexpr char kFunction[] =
        "virtual kztStatus kiv::AttachedMetadata::UpdateSerializedBuffer(KZTSerializableService *)";
    auto* metadata = static_cast<KZTMetadata*>(m_sessionService->QueryInstance(KZTMetadata::CUID));
    if (!metadata) camera::ThrowStatus(Trace(kFunction, __LINE__), KZT_STATUS_INIT_FAILED);
    if (!projection) return KZT_STATUS_HANDLE_INVALID;
    auto* session = static_cast<KZTSession*>(m_sessionService->QueryInstance(KZTSession::CUID));
    if (!session) camera::ThrowStatus(Trace(kFunction, __LINE__), KZT_STATUS_INIT_FAILED);
    const uint32_t id = static_cast<uint32_t>(m_projectionUID);
    if (session->QueryVersion().major >= 8) return metadata->AttachSerializable(id, projection);

    // Older sessions keep a copy under the id: refresh the instance made from it.
    void* made = nullptr;
    metadata->CreateSerializable(id, KZTSerializableService::CUID, &made);
    if (!made) return KZT_STATUS_PARAM_UNSUPPORTED;
    // Owns the created instance, so the early returns below release it too.
    const std::unique_ptr<KZTSerializableService, SdkReleaser> instance(static_cast<KZTSerializableService*>(made));
    KZTSerializableService::ProfileInfo profile{};
    // Asked twice: without a buffer to learn dataSize, then with one of that size to get the
    // bytes.
    if (const kztStatus sized = projection->QueryProfile(&profile, nullptr); sized < KZT_STATUS_NO_ERROR)
        return sized;
    std::vector<uint8_t> buffer(profile.dataSize);
    if (const kztStatus filled = projection->QueryProfile(&profile, buffer.data()); filled < KZT_STATUS_NO_ERROR)
        return filled;
    // The second answer may name a larger size than the first. With 100 bytes allocated and 120
    // reported, SetProfile would be told of more data than the buffer holds.
    if (profile.dataSize > buffer.size()) return KZT_STATUS_PARAM_UNSUPPORTED;
    if (const kztStatus set = instance->SetProfile(&profile, buffer.data()); set < KZT_STATUS_NO_ERROR) return set;
    metadata->AttachSerializable(id, instance.get());
    return KZT_STATUS_NO_ERROR;
}

}  // namespace kiv
