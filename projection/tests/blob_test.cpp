// The projection parameter blob as HX7Projection reads it: the version-2 offsets for the plain and
// the enhanced object, the version-1 conversion, the platform form, and every refused block, each
// at the end of a guarded buffer so that a read past its size faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "HX7Projection.h"
#include "StereoSupport.h"
#include "hxapi/CalibRectParameters.h"

namespace {

using kzt::projection::HX7Projection;
using projtest::Blob;
using projtest::LogRecorder;
using Calib = KZTCalibration::StreamCalibration;
using Trans = KZTCalibration::StreamTransform;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The calibration block's fields sit at the camera library's record offsets plus 8.
static_assert(offsetof(CalibRectParameters, versionNumber) + 8 == 8);
// The blob opens with two 32-bit words, its version and 1664, so a record field at offset n is
// found at n + 8. These checks tie MakeBlob's literal offsets to the library's struct: a field
// that moved would stop the build instead of filling the wrong bytes.
static_assert(offsetof(CalibRectParameters, Rthird) + 8 == 1424);
static_assert(offsetof(CalibRectParameters, Rplatform) + 8 == 1496);
static_assert(offsetof(CalibRectParameters, T) + 8 == 1576);
static_assert(offsetof(CalibRectParameters, Tplatform) + 8 == 1600);
// The record therefore ends at 8 + 1664 = 1672, which is where the rectified depth intrinsics
// begin.
static_assert(sizeof(CalibRectParameters) == 1664);

// The bytes at the very end of a guarded buffer.
struct Guarded {
    // An empty vector still asks for one byte of buffer; data then equals end(), so even a
    // one-byte read would be past the block.
    explicit Guarded(const std::vector<uint8_t>& bytes) : buffer(std::max<size_t>(bytes.size(), 1)) {
        std::memcpy(buffer.end() - bytes.size(), bytes.data(), bytes.size());
        data = buffer.end() - bytes.size();
    }
    zpk::test::GuardedBuffer buffer;
    uint8_t* data;
};

// A size of -1 passes the vector's own length, and another value lets a test declare a length that
// differs from the bytes present. The guarded buffer is destroyed on return, so tests that query p
// afterwards also depend on it keeping no pointer into the block.
kztStatus LoadGuarded(HX7Projection& p, const std::vector<uint8_t>& bytes, int64_t size = -1) {
    Guarded g(bytes);
    KZTSerializableService::ProfileInfo info{};
    info.dataSize = uint32_t(size < 0 ? int64_t(bytes.size()) : size);
    return p.SetProfile(&info, g.data);
}

// Takes its vector by value, so the caller's block stays whole. With the real size left to
// LoadGuarded, the first byte cut off is the first one past the buffer's end.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// Runs the four pairings of colour block and object kind. Depth must load in each of them, because
// its fields lie outside both colour blocks, while colour depends on the pairing.
TEST(ProjectionBlob, Version2OffsetsPlainAndEnhanced) {
    const projtest::Rig rig = projtest::FactoryRig();
    for (const size_t block : {Blob::kThird, Blob::kPlatform}) {
        SCOPED_TRACE(block);
        const Blob b = projtest::MakeBlob(rig, false, false, block);
        for (const bool enhanced : {false, true}) {
            SCOPED_TRACE(enhanced);
            HX7Projection p(nullptr, enhanced);
            ASSERT_EQ(projtest::Load(p, b.bytes), KZT_STATUS_NO_ERROR);
            Calib calib{};
            Trans trans{};
            ASSERT_EQ(p.QueryStreamProjectionParametersEx(2, 0, &calib, &trans), KZT_STATUS_NO_ERROR);
            EXPECT_EQ(calib.focalLength[0], rig.depth[0]);
            EXPECT_EQ(calib.focalLength[1], rig.depth[1]);
            EXPECT_EQ(calib.principalPoint[0], rig.depth[2]);
            EXPECT_EQ(calib.principalPoint[1], rig.depth[3]);
            EXPECT_EQ(calib.model, 0x20000F);
            EXPECT_EQ(trans.rotation[0], 1.0f);
            EXPECT_EQ(trans.rotation[4], 1.0f);
            EXPECT_EQ(trans.translation[2], 0.0f);
            // Only the object's own colour block gives colour parameters.
            const bool own = enhanced == (block == Blob::kPlatform);
            // The option 0x10000 asks for the raw colour set and 0 for the rectified one. MakeBlob
            // filled the raw fields here, so the raw set is the one to ask for.
            const kztStatus colour = p.QueryStreamProjectionParametersEx(1, 0x10000, &calib, &trans);
            if (!own) {
                EXPECT_EQ(colour, KZT_STATUS_DATA_UNAVAILABLE);
                continue;
            }
            ASSERT_EQ(colour, KZT_STATUS_NO_ERROR);
            EXPECT_EQ(calib.focalLength[0], rig.colour[0]);
            EXPECT_EQ(calib.principalPoint[1], rig.colour[3]);
            // Stored k1, k2, p1, p2, k3: radial (k1, k2, k3), tangential (p1, p2).
            EXPECT_EQ(calib.radialDistortion[0], rig.colour[4]);
            EXPECT_EQ(calib.radialDistortion[1], rig.colour[5]);
            EXPECT_EQ(calib.radialDistortion[2], rig.colour[8]);
            EXPECT_EQ(calib.tangentialDistortion[0], rig.colour[6]);
            EXPECT_EQ(calib.tangentialDistortion[1], rig.colour[7]);
            EXPECT_EQ(calib.model, 0x20000F);
            // The colour block holds these as doubles widened from the rig's floats. Narrowing
            // them back gives the same floats, so exact equality is right here.
            EXPECT_EQ(trans.translation[0], rig.t[0]);
            EXPECT_EQ(trans.rotation[5], rig.r[5]);
            // The mapping's rotation and translation are the calibration block's singles.
            const KZTPoint3DF32 point{100, -50, 1500};
            KZTPointF32 pixel{};
            ASSERT_EQ(p.ProjectCameraToColor(1, &point, &pixel), KZT_STATUS_NO_ERROR);
            // Only the horizontal pixel is predicted, so the second row of the row-major rotation
            // is not needed: entries 0 to 2 give x and 6 to 8 give z, each plus its translation.
            const double x = rig.r[0] * 100 + rig.r[1] * -50 + rig.r[2] * 1500 + rig.t[0];
            const double z = rig.r[6] * 100 + rig.r[7] * -50 + rig.r[8] * 1500 + rig.t[2];
            EXPECT_NEAR(pixel.x, rig.colour[2] + rig.colour[0] * (x / z), 3.0);  // within the lens distortion
        }
    }
}

TEST(ProjectionBlob, MirroredByteAndRectifiedTransform) {
    const projtest::Rig rig = projtest::FactoryRig();
    Blob b = projtest::MakeBlob(rig, true, true);
    HX7Projection p(nullptr, false);
    ASSERT_EQ(projtest::Load(p, b.bytes), KZT_STATUS_NO_ERROR);
    Calib calib{};
    Trans trans{};
    ASSERT_EQ(p.QueryStreamProjectionParameters(1, &calib, &trans), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(calib.focalLength[0], rig.rect[0]);  // the calibration queries are unmirrored
    EXPECT_EQ(trans.translation[1], rig.t[1]);
    // The rectified colour set reports an identity rotation even though the calibration block of
    // the same blob holds the rig's rotation.
    EXPECT_EQ(trans.rotation[0], 1.0f);
    EXPECT_EQ(trans.rotation[1], 0.0f);
    // Mirrored: depth pixel u maps like the unmirrored width - 1 - u.
    HX7Projection plain(nullptr, false);
    // Clearing the mirror byte in the same blob leaves it as the one difference between the two
    // objects.
    b.Put<uint8_t>(1861, 0);
    ASSERT_EQ(projtest::Load(plain, b.bytes), KZT_STATUS_NO_ERROR);
    // With a width of 640, column 100.5 is paired with 639 - 100.5 = 538.5. Row and depth are
    // unchanged, so both objects must give the same camera point, with no change of sign in x.
    const KZTPoint3DF32 in{100.5f, 200, 1200}, flipped{float(rig.depthWidth - 1) - 100.5f, 200, 1200};
    KZTPoint3DF32 a{}, c{};
    ASSERT_EQ(p.ProjectDepthToCamera(1, &in, &a), 0);
    ASSERT_EQ(plain.ProjectDepthToCamera(1, &flipped, &c), 0);
    EXPECT_NEAR(a.x, c.x, 1e-3);
    EXPECT_NEAR(a.y, c.y, 1e-3);
}

// The version-1 record of a version-2 blob's third-camera block.
std::vector<uint8_t> Version1Of(const Blob& b) {
    // The last field is the byte at 2034, which makes the record 2035 bytes. The range from 1744
    // to 1875 is not written below and stays zero.
    std::vector<uint8_t> v1(2035, 0);
    // Both versions share the first 1720 bytes: the header, the calibration record and the start
    // of the depth parameters. Just the leading version byte has to change.
    std::memcpy(v1.data(), b.bytes.data(), 1720);
    v1[0] = 1;
    const size_t B = Blob::kThird;
    std::memcpy(v1.data() + 1720, b.bytes.data() + B, 24);
    // The 44 bytes are nine floats and two 32-bit sizes, so the raw intrinsics end at 1920. The
    // three translation doubles end at 1944 and the nine rotation doubles at 2016, each field
    // starting where the last one stops.
    std::memcpy(v1.data() + 1876, b.bytes.data() + B + 24, 44);
    // Version 1 has room for one translation, taken from block + 96. The second one that version 2
    // keeps at block + 72 is not carried over.
    std::memcpy(v1.data() + 1920, b.bytes.data() + B + 96, 24);
    std::memcpy(v1.data() + 1944, b.bytes.data() + B + 120, 72);
    std::memcpy(v1.data() + 2016, b.bytes.data() + B + 268, 8);
    std::memcpy(v1.data() + 2024, b.bytes.data() + 1852, 8);
    v1[2032] = b.bytes[1860];
    v1[2033] = b.bytes[B + 264];
    v1[2034] = b.bytes[1861];
    return v1;
}

TEST(ProjectionBlob, Version1IsConvertedAndItsOneTranslationServesBothTransforms) {
    const projtest::Rig rig = projtest::FactoryRig();
    for (const bool rectified : {false, true}) {
        SCOPED_TRACE(rectified);
        const Blob b = projtest::MakeBlob(rig, rectified);
        const std::vector<uint8_t> v1 = Version1Of(b);
        HX7Projection two(nullptr, false), one(nullptr, false), enhanced(nullptr, true);
        ASSERT_EQ(projtest::Load(two, b.bytes), 0);
        ASSERT_EQ(LoadGuarded(one, v1), 0);
        std::vector<KZTPoint3DF32> in;
        // Steps of 37 give 18 pixels from column 0 to 629. The row reaches 440.3 at most, so every
        // point lies inside the 640 x 480 depth picture.
        for (float u = 0; u < 640; u += 37) in.push_back({u, u * 0.7f, 900 + u});
        std::vector<KZTPointF32> a(in.size()), c(in.size());
        // The two statuses are compared with each other and not with zero, so a warning for a
        // point that lands outside the colour picture is accepted as long as both versions give
        // it.
        ASSERT_EQ(two.MapDepthToColor(int32_t(in.size()), in.data(), a.data()),
                  one.MapDepthToColor(int32_t(in.size()), in.data(), c.data()));
        for (size_t k = 0; k < in.size(); ++k) {
            EXPECT_EQ(a[k].x, c[k].x);
            EXPECT_EQ(a[k].y, c[k].y);
        }
        Calib calib{};
        Trans rect{}, raw{};
        // One of these two queries is refused in each pass, yet both translations are compared
        // afterwards. That works because a refused query for an unfilled set still writes its
        // outputs.
        ASSERT_EQ(one.QueryStreamProjectionParametersEx(1, 0, &calib, &rect), rectified ? 0 : -501);
        ASSERT_EQ(one.QueryStreamProjectionParametersEx(1, 0x10000, &calib, &raw), rectified ? -501 : 0);
        EXPECT_EQ(std::memcmp(rect.translation, raw.translation, sizeof rect.translation), 0);
        // The converted record has no platform-camera block.
        ASSERT_EQ(LoadGuarded(enhanced, v1), 0);
        EXPECT_EQ(enhanced.MapDepthToColor(1, in.data(), a.data()), KZT_STATUS_DATA_UNAVAILABLE);
        // Depth alone still works for the enhanced object. The array of two-float points is reused
        // as output, and its 18 entries have ample room for one three-float point.
        EXPECT_EQ(enhanced.ProjectDepthToCamera(1, in.data(), reinterpret_cast<KZTPoint3DF32*>(c.data())), 0);
    }
}

std::vector<uint8_t> PlatformRecord(float colourWidth, float depthWidth, float rectified) {
    // The layout fills 208 bytes: seven floats and four zero bytes up to 32, two calibrations of
    // 40 bytes up to 112, then two transforms of 48 bytes. Sizes and the rectified flag are floats
    // too, so callers can pass fractions, negatives and NaN.
    std::vector<uint8_t> r(208, 0);
    // As a float, 12345 has the bits 0x4640E400, so its lowest byte is 0. A version-2 blob whose
    // version byte is 0 is refused, so this form has to be told by more than its first byte.
    const float head[7] = {12345.0f, colourWidth, 480, depthWidth, 480, rectified, 0};
    std::memcpy(r.data(), head, sizeof head);
    // Offset 8 would read as a calibration version of 0x43F00000: never tested in this form.
    const Calib colour{{600, 601}, {320, 240}, {0.1f, 0.01f, 0.001f}, {0.0001f, 0.0002f}, 7};
    // The stored models 7 and 9 are deliberately unlike the 0x20000F that the queries must report,
    // so a model passed straight through would be noticed.
    const Calib depth{{580, 580}, {314, 234}, {0, 0, 0}, {0, 0}, 9};
    const Trans shown{{-25, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    // Same layout as the transform above, translation first and then rotation; the two differ in
    // the y and z of the translation.
    const float mapping[12] = {-25, 0.1f, 0.2f, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(r.data() + 32, &colour, 40);
    std::memcpy(r.data() + 72, &depth, 40);
    std::memcpy(r.data() + 112, &shown, 48);
    std::memcpy(r.data() + 160, mapping, 48);
    return r;
}

TEST(ProjectionBlob, PlatformFormTruncatesItsSizesAndKeepsItsCalibrations) {
    HX7Projection p(nullptr, true);
    ASSERT_EQ(LoadGuarded(p, PlatformRecord(640.9f, 640, 1)), KZT_STATUS_NO_ERROR);
    Calib calib{};
    Trans trans{};
    ASSERT_EQ(p.QueryStreamProjectionParameters(1, &calib, &trans), 0);
    EXPECT_EQ(calib.focalLength[1], 601.0f);
    EXPECT_EQ(calib.tangentialDistortion[1], 0.0002f);
    EXPECT_EQ(calib.model, 0x20000F);
    EXPECT_EQ(trans.translation[0], -25.0f);
    ASSERT_EQ(p.QueryStreamProjectionParametersEx(1, 0x10000, &calib, &trans), 0);  // both sets are the one
    EXPECT_EQ(calib.focalLength[0], 600.0f);
    ASSERT_EQ(p.QueryStreamProjectionParametersEx(2, 0, &calib, &trans), 0);
    EXPECT_EQ(calib.principalPoint[0], 314.0f);
    // 640.9 is 640: x = 639.5 is still inside, 640 is not.
    const KZTPoint3DF32 in[2] = {{(639.5f - 320) * 1000 / 600 + 25, 0, 1000}, {(640.2f - 320) * 1000 / 600 + 25, 0, 1000}};
    // Each x undoes the mapping: 639.5 - 320 is 319.5, times 1000 / 600 is 532.5, plus 25 to
    // cancel the translation gives 557.5. The record is flagged rectified, so its lens terms must
    // stay out: with k1 = 0.1 the first point would land near 649, outside the picture.
    KZTPointF32 out[2];
    EXPECT_EQ(p.ProjectCameraToColor(1, &in[0], out), 0);
    // One point outside is enough to turn the status of the whole call into the warning.
    EXPECT_EQ(p.ProjectCameraToColor(2, in, out), 105);
}

TEST(ProjectionPoints, PointsWithoutAPlaceInThePictureGetTheMarker) {
    HX7Projection p(nullptr, false);
    ASSERT_EQ(projtest::Load(p, projtest::MakeBlob(projtest::FactoryRig(), true).bytes), 0);
    projtest::ExpectTheMarkerForPointsWithoutAPlace(p, {100, 100, 1000}, {0, 0, 1000});
}

TEST(ProjectionBlob, SecondProfileReplacesTheFirstAndARefusedOneKeepsIt) {
    const projtest::Rig rig = projtest::FactoryRig();
    HX7Projection p(nullptr, false);
    ASSERT_EQ(projtest::Load(p, projtest::MakeBlob(rig, true).bytes), 0);
    Blob bad = projtest::MakeBlob(rig, false);
    // Offset 1672 is the first depth focal length. Validation has to finish before the object's
    // state changes, otherwise the queries below would see a mixture of two profiles.
    bad.Put<float>(1672, kNaN);
    EXPECT_EQ(projtest::Load(p, bad.bytes), KZT_STATUS_HANDLE_INVALID);
    Calib calib{};
    Trans trans{};
    EXPECT_EQ(p.QueryStreamProjectionParameters(1, &calib, &trans), 0);  // still the rectified profile
    EXPECT_EQ(calib.focalLength[0], rig.rect[0]);
    // A block whose colour camera block is all zero gives depth alone.
    Blob depthOnly = projtest::MakeBlob(rig, false);
    // The 280 bytes are the whole third-camera block, up to the blob's end at 2424. Entirely zero
    // it counts as absent and is accepted, while a zero focal length in a filled block is refused.
    std::memset(depthOnly.bytes.data() + Blob::kThird, 0, 280);
    ASSERT_EQ(projtest::Load(p, depthOnly.bytes), 0);
    // This query succeeded under the first profile, so loading a depth-only blob must also drop
    // the colour parameters held from before.
    EXPECT_EQ(p.QueryStreamProjectionParametersEx(1, 0, &calib, &trans), KZT_STATUS_DATA_UNAVAILABLE);
    KZTPoint3DF32 point{1, 2, 3}, out{};
    EXPECT_EQ(p.ProjectDepthToCamera(1, &point, &out), 0);
    EXPECT_EQ(p.ProjectColorToCamera(1, &point, &out), KZT_STATUS_DATA_UNAVAILABLE);
}

// One block that SetProfile must turn down, with the status and the error text expected for it.
// The case name is used to trace a failure.
struct Refusal {
    const char* what;
    std::vector<uint8_t> bytes;
    int64_t size;  // -1: the bytes' own
    kztStatus status;
    const char* log;  // "" for none
};

std::vector<Refusal> Refusals() {
    const projtest::Rig rig = projtest::FactoryRig();
    const Blob good = projtest::MakeBlob(rig, false);
    std::vector<Refusal> r;
    // Every case edits a fresh copy of the good blob, so changes do not add up and the refusal
    // comes from the edit made in that case.
    auto with = [&](auto change) {
        Blob b = good;
        change(b);
        return b.bytes;
    };
    r.push_back({"three bytes", Cut(good.bytes, 3), -1, -2, "failed on pinfo->dataSize >= sizeof(int)"});
    // The mask makes this 4294967295, which LoadGuarded does not take for its -1 default. It
    // arrives as 0xFFFFFFFF and must be judged as a signed -1, since an unsigned comparison would
    // accept it and invite reads past the buffer.
    r.push_back({"negative size", good.bytes, -1 & 0xFFFFFFFF, -2, "failed on pinfo->dataSize >= sizeof(int)"});
    // These three cuts leave 2423, 2034 and 207 bytes, one fewer than each form needs. The form
    // must be recognised from the start of the block and its full size checked before later fields
    // are read.
    r.push_back({"version 2 one byte short", Cut(good.bytes, 2423), -1, -101,
                 "failed on pinfo->dataSize >= sizeof(hx7::ProjectionData)"});
    r.push_back({"version 1 one byte short", Cut(Version1Of(good), 2034), -1, -101,
                 "failed on pinfo->dataSize >= sizeof(HX7CalibrationRecordV1)"});
    r.push_back({"platform one byte short", Cut(PlatformRecord(640, 640, 0), 207), -1, -101,
                 "failed on pinfo->dataSize >= sizeof(HX7PlatformCameraProjectionRecord)"});
    r.push_back({"version byte 0", with([](Blob& b) { b.Put<uint8_t>(0, 0); }), -1, -101, "failed on projection"});
    r.push_back({"version byte 3", with([](Blob& b) { b.Put<uint8_t>(0, 3); }), -1, -101, "failed on projection"});
    // Versions 1 and 2 of the calibration record are the neighbours of these two values. The
    // refusal is silent, so no error line is expected.
    r.push_back({"calibration version 0", with([](Blob& b) { b.Put<uint32_t>(8, 0); }), -1, -101, ""});
    r.push_back({"calibration version 3", with([](Blob& b) { b.Put<uint32_t>(8, 3); }), -1, -101, ""});
    r.push_back({"depth width 2^31", with([](Blob& b) { b.Put<uint32_t>(1852, 0x80000000u); }), -1, -101,
                 "failed on sizes within 0 to 8192"});
    r.push_back({"colour height 8193", with([](Blob& b) { b.Put<uint32_t>(Blob::kThird + 272, 8193); }), -1, -101,
                 "failed on sizes within 0 to 8192"});
    // The colour width is stored twice, in the raw intrinsics at block + 60 and as the stream size
    // at block + 268. This case spoils the first while the second stays good, so both need the
    // range check.
    r.push_back({"raw colour width 2^32 - 1", with([](Blob& b) { b.Put<uint32_t>(Blob::kThird + 60, ~0u); }), -1,
                 -101, "failed on sizes within 0 to 8192"});
    r.push_back({"both widths 0", with([](Blob& b) {
                     b.Put<uint32_t>(1852, 0);
                     b.Put<uint32_t>(Blob::kThird + 268, 0);
                 }),
                 -1, -101, ""});
    r.push_back({"NaN depth focal length", with([](Blob& b) { b.Put<float>(1672, kNaN); }), -1, -101,
                 "failed on finite parameters"});
    r.push_back({"infinite rotation", with([](Blob& b) { b.Put<float>(1424 + 16, kInf); }), -1, -101,
                 "failed on finite parameters"});
    r.push_back({"NaN translation", with([](Blob& b) { b.Put<float>(1576 + 4, kNaN); }), -1, -101,
                 "failed on finite parameters"});
    r.push_back({"NaN distortion", with([](Blob& b) { b.Put<float>(Blob::kThird + 24 + 24, kNaN); }), -1, -101,
                 "failed on finite parameters"});
    // 1e300 is finite as a double but has no finite float value, so a finiteness test on the
    // stored double alone would let it through.
    r.push_back({"double translation beyond a float",
                 with([](Blob& b) { b.Put<double>(Blob::kThird + 96, 1e300); }), -1, -101,
                 "failed on finite parameters"});
    r.push_back({"infinite double rotation",
                 with([](Blob& b) { b.Put<double>(Blob::kThird + 120 + 32, std::numeric_limits<double>::infinity()); }),
                 -1, -101, "failed on finite parameters"});
    r.push_back({"zero depth focal length", with([](Blob& b) { b.Put<float>(1676, 0.0f); }), -1, -101,
                 "failed on non-zero focal lengths"});
    r.push_back({"zero colour focal length", with([](Blob& b) { b.Put<float>(Blob::kThird + 24, 0.0f); }), -1, -101,
                 "failed on non-zero focal lengths"});
    // Converting NaN or 1e30 to an integer is undefined in C++, so the range must be tested on the
    // float before it is truncated. A NaN flag is refused with the same message.
    r.push_back({"platform width NaN", PlatformRecord(kNaN, 640, 0), -1, -101, "failed on sizes within 0 to 8192"});
    r.push_back({"platform width 1e30", PlatformRecord(1e30f, 640, 0), -1, -101, "failed on sizes within 0 to 8192"});
    r.push_back({"platform depth width -3", PlatformRecord(640, -3, 0), -1, -101, "failed on sizes within 0 to 8192"});
    r.push_back({"platform flag NaN", PlatformRecord(640, 640, kNaN), -1, -101, "failed on sizes within 0 to 8192"});
    return r;
}

TEST(ProjectionBlob, RefusedBlocksGiveTheirStatusAndLogAndReadNothingPastTheirSize) {
    for (const Refusal& r : Refusals()) {
        SCOPED_TRACE(r.what);
        LogRecorder log;
        HX7Projection p(nullptr, false);
        // The recorder goes in before the object is built, so anything logged during construction
        // is dropped here and the count below covers the load alone.
        log.Clear();
        EXPECT_EQ(LoadGuarded(p, r.bytes, r.size), r.status);
        std::vector<projtest::LogLine> errors;
        for (const auto& l : log.Lines())
            if (l.level == 40000) errors.push_back(l);
        if (*r.log) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, r.log);
            EXPECT_EQ(errors[0].source, "projection_m710");
            EXPECT_TRUE(errors[0].wide);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // A refused first profile must leave the object without even its depth parameters.
        KZTPoint3DF32 point{}, out{};
        EXPECT_EQ(p.ProjectDepthToCamera(1, &point, &out), KZT_STATUS_DATA_UNAVAILABLE);
    }
    HX7Projection p(nullptr, false);
    KZTSerializableService::ProfileInfo info{};
    info.dataSize = 2424;
    EXPECT_EQ(p.SetProfile(&info, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(p.SetProfile(nullptr, reinterpret_cast<uint8_t*>(&info)), KZT_STATUS_HANDLE_INVALID);
}

TEST(ProjectionBlob, CalibrationQueryEdgeCases) {
    const projtest::Rig rig = projtest::FactoryRig();
    LogRecorder log;
    HX7Projection rectified(nullptr, false), raw(nullptr, false);
    ASSERT_EQ(projtest::Load(rectified, projtest::MakeBlob(rig, true).bytes), 0);
    ASSERT_EQ(projtest::Load(raw, projtest::MakeBlob(rig, false).bytes), 0);
    // Only() fails unless its text occurs exactly once since this point, so a further call below
    // that logs one of the same messages would break the test.
    log.Clear();
    Calib calib{};
    Trans trans{};
    // The raw set of a rectified-only blob is zero: written, refused, logged.
    std::memset(&calib, 0x55, sizeof calib);
    // The 0x55 fill shows that the output really is written: a focal length of zero afterwards
    // cannot be left over from before the call.
    EXPECT_EQ(rectified.QueryStreamProjectionParametersEx(1, 0x10000, &calib, &trans), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(calib.focalLength[0], 0.0f);
    // The expected numbers are the line values the object hands to the logger, so they are fixed
    // as part of its output along with the texts.
    EXPECT_EQ(log.Only("QueryStreamProjectionParametersEx: requested calibration data is not valid").line, 1161);
    // A raw colour stream: the plain query refuses every stream.
    EXPECT_EQ(raw.QueryStreamProjectionParameters(2, &calib, &trans), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(log.Only("QueryStreamProjectionParameters: should return rectified stream calibration only").line,
              1114);
    EXPECT_EQ(raw.QueryStreamProjectionParametersEx(4, 0, &calib, &trans), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(raw.QueryStreamProjectionParametersEx(1, 0, &calib, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(log.Only("failed on trans").line, 1121);
    // With no profile loaded, the stream's initialised flag is tested first, and colour and depth
    // each report their own flag.
    HX7Projection empty(nullptr, false);
    EXPECT_EQ(empty.QueryStreamProjectionParametersEx(1, 0, &calib, &trans), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(log.Only("failed on m_initializeStatus & COLOR_INITIALIZED").line, 1126);
    EXPECT_EQ(empty.QueryStreamProjectionParametersEx(2, 0, &calib, &trans), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(log.Only("failed on m_initializeStatus & DEPTH_INITIALIZED").line, 1138);
}

}  // namespace
