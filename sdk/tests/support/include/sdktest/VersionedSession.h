/*
 * Wraps a real session and replaces the version it reports, so that code which branches on the
 * version can be tested against working implementations. The object serves as both the session and
 * its service interface, and forwards their working calls. It owns nothing and must not be used
 * after the real session is gone.
 */
#pragma once
// A session that reports another SDK version, for the paths older (or newer) sessions take;
// everything else is the real session's.
#include <cstdint>

#include "kzt/KZTSession.h"

namespace sdktest {

class VersionedSession final : public KZTSession, public KZTSessionService {
  public:
    VersionedSession(KZTSession& real, int16_t major);
    void* QueryInstance(uint32_t cuid) override;
    // Does nothing because the creator owns this object; a caller's release ends neither the
    // wrapper nor the real session.
    void Release() override {}
    // The minor version is fixed at 0, so a major of 7 is reported as 7.0.
    ImplVersion QueryVersion() override { return {m_major, 0}; }
    kztStatus QueryImpl(const ImplDesc* t, int32_t i, ImplDesc* d) override;
    kztStatus CreateImpl(const ImplDesc* d, uint32_t iuid, uint32_t cuid, void** out) override;
    kztStatus QueryModuleDesc(void* i, ImplDesc* d) override;
    KZTImage* CreateImage(KZTImage::ImageInfo* i, KZTImage::ImageData* d) override;
    KZTAudio* CreateAudio(KZTAudio::AudioInfo* i, KZTAudio::AudioData* d) override;
    kztStatus LoadImplFromFile(const char16_t* p) override;
    kztStatus UnloadImplFromFile(const char16_t* p) override;
    kztStatus SetCoordinateSystem(CoordinateSystem c) override;
    CoordinateSystem QueryCoordinateSystem() override;
    kztStatus QueryImplEntry(const ImplDesc* t, int32_t i, const DLLExportTable** e, void*** s) override;
    kztStatus LoadImplFromTable(const DLLExportTable* t) override;
    kztStatus UnloadImplFromTable(const DLLExportTable* t) override;
    void Reserved5() override {}
    void Reserved6() override {}
    void Reserved7() override {}
    void Reserved8() override {}

  private:
    KZTSession& m_real;
    // Borrowed from the real session, so it is not released here.
    KZTSessionService* m_service;
    int16_t m_major;
};

}  // namespace sdktest
