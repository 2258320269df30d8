// The stereo camera's projection object (M710 and its enhanced variant): reads the projection
// parameter blob, derives the mapping parameters with two least-squares fits, and maps points and
// images between depth pixels, colour pixels and the depth camera's 3D space.
//
// Threads: SetProfile runs once on a fresh object (or with no other call of the object running);
// the point operations and calibration queries only read the parameters. m_lock guards the work
// buffer (image operations that use it) and ResetProfile.
#pragma once

#include <cstdint>
#include <mutex>

#include "ProjPrimitives.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTCalibration.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTProjection.h"

namespace kzt::projection {

class AccessGuard;

// What SetProfile reads from the blob (every form ends up here).
struct HX7ProjectionParameters {
    int32_t depthWidth = 0, depthHeight = 0;
    int32_t colorWidth = 0, colorHeight = 0;
    bool colorRectified = false;
    KZTCalibration::StreamCalibration depthCalibration{};
    float depthToColorTranslation[3]{};
    float depthToColorRotation[9]{};
    int32_t rectColorWidth = 0, rectColorHeight = 0;
    KZTCalibration::StreamCalibration rectColorCalibration{};
    KZTCalibration::StreamTransform rectColorTransform{};
    int32_t nonRectColorWidth = 0, nonRectColorHeight = 0;
    KZTCalibration::StreamCalibration nonRectColorCalibration{};
    KZTCalibration::StreamTransform nonRectColorTransform{};
    KZTCalibration::StreamCalibration colorCalibration{};  // the active set
    KZTCalibration::StreamTransform colorTransform{};
};

// Reads a blob of `size` bytes into `params` and its mirror flag: 0, or the status and log of the
// first failed check. Nothing past `size` is read. `enhanced` picks the platform camera's block.
kztStatus ReadHX7Blob(const uint8_t* data, int32_t size, bool enhanced, HX7ProjectionParameters& params,
                      bool& mirrored);

// The two fits of Initialize, in double precision through the QR primitives: 0, or -1 when an
// allocation, the factorisation or the solve failed (the outputs are then zero).
// `normalised` is (2fx/W, 2cx/W - 1, 2fy/H, 2cy/H - 1) of the colour camera.
int32_t FitInverseDistortion(const ZpkProjDistortion& distortion, const float normalised[4], ZpkProjDistortion& inverse);
int32_t FitInverseTransform(const float rotation[9], const float translation[3], float inverseRotation[9],
                            float inverseTranslation[3]);

class HX7Projection final
    : public KZTAddRefImpl<KZTBaseImpl4<KZTProjection, KZTSerializableService, KZTCalibration,
                                        KZTCalibration::CalibrationEx>> {
public:
    static constexpr int32_t DEPTH_INITIALIZED = 1;
    static constexpr int32_t COLOR_INITIALIZED = 2;

    HX7Projection(KZTSession* session, bool enhanced);
    ~HX7Projection() override;
    HX7Projection(const HX7Projection&) = delete;
    HX7Projection& operator=(const HX7Projection&) = delete;

    // KZTProjection
    kztStatus MapDepthToColor(int32_t npoints, const KZTPoint3DF32* pos_uvz, KZTPointF32* pos_ij) override;
    kztStatus MapColorToDepth(KZTImage* depth, int32_t npoints, const KZTPointF32* pos_ij,
                              KZTPointF32* pos_uv) override;
    kztStatus ProjectDepthToCamera(int32_t npoints, const KZTPoint3DF32* pos_uvz, KZTPoint3DF32* pos3d) override;
    kztStatus ProjectColorToCamera(int32_t npoints, const KZTPoint3DF32* pos_ijz, KZTPoint3DF32* pos3d) override;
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

    // Tests' view of the fit that runs only when the colour distortion changes.
    int32_t InverseDistortionFits() const { return m_inverseDistortionFits; }

private:
    kztStatus Initialize(bool mirrored);
    // The depth image's UV-map plane for reading, computed when it has none: 0 and one read access
    // held by `uv`, or the failure's status with nothing held.
    kztStatus AcquireUVPlane(KZTImage* depth, AccessGuard& uv);
    // Grows the work buffer to `bytes` (rounded up to 64) under m_lock: false when it cannot.
    bool GrowWorkBuffer(int64_t bytes);
    bool ColorInitialized() const { return (m_initializeStatus & COLOR_INITIALIZED) != 0; }
    bool DepthInitialized() const { return (m_initializeStatus & DEPTH_INITIALIZED) != 0; }
    // 105 when any point lies outside width x height, else 0.
    static kztStatus OutsideStatus(const KZTPointF32* points, int32_t count, int32_t width, int32_t height);

    KZTSession* m_session;  // not owned
    bool m_enhanced;
    int32_t m_initializeStatus = 0;
    HX7ProjectionParameters m_params;
    ZpkProjIntrinsics m_depthIntrinsics{};
    float m_mapTranslation[3]{};
    float m_mapRotation[9]{};
    ZpkProjDistortion m_colorDistortion{};
    ZpkProjDistortion m_inverseDistortion{};
    bool m_distortionFitted = true;  // m_inverseDistortion is the fit of m_colorDistortion
    float m_inverseRotation[9]{};
    float m_inverseTranslation[3]{};
    ZpkProjIntrinsics m_colorIntrinsics{};
    ZpkProjSpec* m_spec = nullptr;
    int32_t m_specCapacity = 0;
    uint8_t* m_work = nullptr;    // GUARDED_BY(m_lock)
    int64_t m_workCapacity = 0;  // GUARDED_BY(m_lock)
    std::mutex m_lock;
    int32_t m_inverseDistortionFits = 0;
};

}  // namespace kzt::projection
