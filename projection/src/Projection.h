// The front cameras' projection object (M530 and MX820): reads their parameter record, derives
// the depth and colour transforms and a forward depth distortion fit from it, and maps points and
// images between depth pixels, colour pixels and camera space (the depth camera's, y up).
//
// Threads: SetProfile runs once on a fresh object (or with no other call of the object running);
// the point operations and calibration queries only read the derived values. m_Lock guards the
// scratch buffer and ReleaseBuffers.
#pragma once

#include <cstdint>
#include <mutex>

#include "ProjPrimitives.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTCalibration.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTProjection.h"

namespace kzt::projection {

class AccessGuard;

class Projection final
    : public KZTAddRefImpl<KZTBaseImpl4<KZTProjection, KZTSerializableService, KZTCalibration,
                                        KZTCalibration::CalibrationEx>> {
public:
    Projection(KZTSession* session, KZTCapture::DeviceModel model);
    ~Projection() override;
    Projection(const Projection&) = delete;
    Projection& operator=(const Projection&) = delete;

    // KZTProjection
    kztStatus MapDepthToColor(int32_t npoints, const KZTPoint3DF32* pos2d, KZTPointF32* posc) override;
    kztStatus MapColorToDepth(KZTImage* depth, int32_t npoints, const KZTPointF32* posc, KZTPointF32* posd) override;
    kztStatus ProjectDepthToCamera(int32_t npoints, const KZTPoint3DF32* pos2d, KZTPoint3DF32* pos3d) override;
    kztStatus ProjectColorToCamera(int32_t npoints, const KZTPoint3DF32* pos2d, KZTPoint3DF32* pos3d) override;
    kztStatus ProjectCameraToDepth(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_uv) override;
    kztStatus ProjectCameraToColor(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_ij) override;
    kztStatus QueryUVMap(KZTImage* depth, KZTPointF32* uvmap) override;
    kztStatus QueryInvUVMap(KZTImage* depth, KZTPointF32* inv_uvmap) override;
    kztStatus QueryVertices(KZTImage* depth, KZTPoint3DF32* vertices) override;
    KZTImage* CreateColorImageMappedToDepth(KZTImage* depth, KZTImage* color) override;
    KZTImage* CreateDepthImageMappedToColor(KZTImage* depth, KZTImage* color) override;
    void ResetProfile() override;

    // KZTSerializableService
    kztStatus QueryProfile(KZTSerializableService::ProfileInfo* profile, uint8_t* data) override;
    kztStatus SetProfile(KZTSerializableService::ProfileInfo* profile, uint8_t* data) override;

    // KZTCalibration and its Ex face
    kztStatus QueryStreamProjectionParameters(StreamType type, StreamCalibration* calib,
                                              StreamTransform* trans) override;
    kztStatus QueryStreamProjectionParametersEx(StreamType type, StreamOption option, StreamCalibration* calib,
                                                StreamTransform* trans) override;

    // Forward coefficients that map a camera ray back to the image plane for the undistortion
    // `undistortion` of normalised intrinsics `normalised` (fx, cx, fy, cy): 0, or -1 with zeros.
    static int32_t InvertDistortion(const ZpkProjIntrinsics& normalised, const ZpkProjDistortion& undistortion,
                                    ZpkProjDistortion& distortion);

    // Tests' view of the fit that runs only when the undistortion changes.
    int32_t DistortionFits() const { return m_distortionFits; }

private:
    struct Record;
    void ReleaseBuffers();
    // 0 when `depth` is an image of the record's depth size, else the logged refusal.
    kztStatus CheckDepthImage(KZTImage* depth, int32_t line, const char* function) const;
    // The image's UV map for reading after the object's own QueryUVMap: 0 with one access held.
    kztStatus AcquireUVMap(KZTImage* depth, AccessGuard& uv, const char* suffixQuery, const char* suffixAccess,
                           int32_t line, const char* function);
    bool GrowScratch(int64_t bytes);

    bool m_ProfileReady = false;
    KZTSession* m_Session;  // not owned
    int32_t m_DeviceModel;
    ZpkProjIntrinsics m_DepthIntrinsics{};
    float m_ColorProjectionOffset[3]{};
    float m_ColorProjectionMatrix[9]{};
    float m_FlipY[9]{};
    ZpkProjIntrinsics m_ColorPixelTransform{};  // sx, ox, sy, oy
    ZpkProjIntrinsics m_UVTransform{};          // a, b, c, d
    ZpkProjSpec* m_Spec = nullptr;
    int32_t m_SpecCapacity = 0;
    int32_t m_DepthWidth = 0, m_DepthHeight = 0;
    int32_t m_ColorWidth = 0, m_ColorHeight = 0;
    uint8_t* m_Scratch = nullptr;    // GUARDED_BY(m_Lock)
    int64_t m_ScratchCapacity = 0;  // GUARDED_BY(m_Lock)
    std::mutex m_Lock;
    ZpkProjDistortion m_DepthDistortion{};
    ZpkProjDistortion m_DepthUndistortion{};
    struct Calibration {
        float rotation[9];
        float translation[3];
        float depthMatrix[9];
        float colorMatrix[9];
        ZpkProjDistortion depthDistortion;
        float colorDistortion[5];  // k1, k2, p1, p2, k3
    } m_Calibration{};
    int32_t m_Mirrored = 0;
    int32_t m_distortionFits = 0;
};

}  // namespace kzt::projection
