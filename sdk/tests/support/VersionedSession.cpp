/*
 * Passes calls on to a real session through two pointers: one for the public session interface,
 * one for the service interface that the constructor asks the real session for. Created objects
 * and status codes come back unchanged. Only interface queries are partly answered here, which
 * keeps callers on the wrapper when they ask for either session interface.
 */
#include "sdktest/VersionedSession.h"

namespace sdktest {

// The service pointer is fetched once and used later without a check, so the real session must
// offer that interface and outlive this object.
VersionedSession::VersionedSession(KZTSession& real, int16_t major)
    : m_real(real),
      m_service(static_cast<KZTSessionService*>(real.QueryInstance(KZTSessionService::CUID))),
      m_major(major) {}

void* VersionedSession::QueryInstance(uint32_t cuid) {
    // The casts matter: the two bases lie at different addresses within the object, and a void
    // pointer keeps no type to correct that. Passing these two ids on would expose the real
    // version.
    if (cuid == KZTSession::CUID) return static_cast<KZTSession*>(this);
    if (cuid == KZTSessionService::CUID) return static_cast<KZTSessionService*>(this);
    return m_real.QueryInstance(cuid);
}

kztStatus VersionedSession::QueryImpl(const ImplDesc* t, int32_t i, ImplDesc* d) {
    return m_real.QueryImpl(t, i, d);
}

kztStatus VersionedSession::CreateImpl(const ImplDesc* d, uint32_t iuid, uint32_t cuid, void** out) {
    return m_real.CreateImpl(d, iuid, cuid, out);
}

kztStatus VersionedSession::QueryModuleDesc(void* i, ImplDesc* d) { return m_real.QueryModuleDesc(i, d); }

KZTImage* VersionedSession::CreateImage(KZTImage::ImageInfo* i, KZTImage::ImageData* d) {
    return m_real.CreateImage(i, d);
}

KZTAudio* VersionedSession::CreateAudio(KZTAudio::AudioInfo* i, KZTAudio::AudioData* d) {
    return m_real.CreateAudio(i, d);
}

kztStatus VersionedSession::LoadImplFromFile(const char16_t* p) { return m_real.LoadImplFromFile(p); }

kztStatus VersionedSession::UnloadImplFromFile(const char16_t* p) { return m_real.UnloadImplFromFile(p); }

kztStatus VersionedSession::SetCoordinateSystem(CoordinateSystem c) { return m_real.SetCoordinateSystem(c); }

KZTSession::CoordinateSystem VersionedSession::QueryCoordinateSystem() {
    return m_real.QueryCoordinateSystem();
}

kztStatus VersionedSession::QueryImplEntry(const ImplDesc* t, int32_t i, const DLLExportTable** e,
                                           void*** s) {
    // Table calls use the service pointer, since m_real is only known as a KZTSession.
    return m_service->QueryImplEntry(t, i, e, s);
}

kztStatus VersionedSession::LoadImplFromTable(const DLLExportTable* t) {
    return m_service->LoadImplFromTable(t);
}

kztStatus VersionedSession::UnloadImplFromTable(const DLLExportTable* t) {
    return m_service->UnloadImplFromTable(t);
}

}  // namespace sdktest
