#pragma once
// The projection interface (id 0x494A8537): maps between depth pixels, colour pixels and the depth
// camera's 3D space, and builds the per-frame maps and mapped images. A status of 105 is a
// warning: some result lies outside the target image or has no solution.

#include <cstdint>

#include "kzt/KZTDefs.h"

class KZTImage;

struct KZTPointF32 {
    float x, y;
};
struct KZTPoint3DF32 {
    float x, y, z;
};

class KZTProjection : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x494A8537;
    static constexpr uint32_t CUID_EX = 0x23D77336;

    // Slots 2 to 12, in this order; arrays hold npoints elements (or one per pixel).
    virtual kztStatus MapDepthToColor(int32_t npoints, const KZTPoint3DF32* pos_uvz, KZTPointF32* pos_ij) = 0;
    virtual kztStatus MapColorToDepth(KZTImage* depth, int32_t npoints, const KZTPointF32* pos_ij,
                                      KZTPointF32* pos_uv) = 0;
    virtual kztStatus ProjectDepthToCamera(int32_t npoints, const KZTPoint3DF32* pos_uvz, KZTPoint3DF32* pos3d) = 0;
    virtual kztStatus ProjectColorToCamera(int32_t npoints, const KZTPoint3DF32* pos_ijz, KZTPoint3DF32* pos3d) = 0;
    virtual kztStatus ProjectCameraToDepth(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_uv) = 0;
    virtual kztStatus ProjectCameraToColor(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_ij) = 0;
    virtual kztStatus QueryUVMap(KZTImage* depth, KZTPointF32* uvmap) = 0;
    virtual kztStatus QueryInvUVMap(KZTImage* depth, KZTPointF32* inv_uvmap) = 0;
    virtual kztStatus QueryVertices(KZTImage* depth, KZTPoint3DF32* vertices) = 0;
    // New images with one hold for the caller, or null.
    virtual KZTImage* CreateColorImageMappedToDepth(KZTImage* depth, KZTImage* color) = 0;
    virtual KZTImage* CreateDepthImageMappedToColor(KZTImage* depth, KZTImage* color) = 0;

protected:
    virtual ~KZTProjection() = default;

public:
    // Drops the parameters: every mapping answers KZT_STATUS_DATA_UNAVAILABLE until the next profile.
    virtual void ResetProfile() = 0;
};

static_assert(sizeof(KZTPointF32) == 8);
static_assert(sizeof(KZTPoint3DF32) == 12);
