// The stereo projection's image operations on session images of a 640 x 480 depth frame: UV maps,
// inverse UV maps and vertex images against brute-force references built from the point
// operations, colour points to depth pixels against the linear search, the mapped images, the
// failures and the edge cases; the module loaded by the session and made from a camera module's
// serialized profile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ColorToDepthSearch.h"
#include "FrontSupport.h"
#include "Projection.h"
#include "HX7Projection.h"
#include "ImageSupport.h"
#include "core/Testing.h"
#include "kzt/KZTMetadata.h"
#include "platform/strings.h"

namespace {

using kzt::projection::HX7Projection;
using projtest::Held;
using projtest::Rig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The linear search over every candidate of a UV map, as the operation is defined.
KZTPointF32 LinearSearch(const std::vector<KZTPointF32>& uv, int32_t width, KZTPointF32 point, int32_t cw, int32_t ch,
                         bool& miss) {
    miss = true;
    // The negated form also turns away a NaN coordinate, since every comparison with NaN is false.
    // miss is already true here, so the early return reports a miss.
    if (!(point.x >= 0 && point.x < float(cw) && point.y >= 0 && point.y < float(ch))) return {-1, -1};
    const float a = point.x / float(cw), b = point.y / float(ch);
    // The squared search radius in normalized units is twice the squared diagonal of one colour
    // pixel. For 1920 x 1080 it is about 2.26e-6, a radius of 0.0015, which is roughly 2.9 pixels
    // along x or 1.6 along y.
    double best = 2.0 * (1.0 / (double(cw) * cw) + 1.0 / (double(ch) * ch));
    KZTPointF32 found{-1, -1};
    for (size_t k = 0; k < uv.size(); ++k) {
        const KZTPointF32 e = uv[k];
        // Entries of (-1, -1) mark depth pixels without a colour position and must not compete as
        // candidates.
        if (!(e.x >= 0 && e.x < 1 && e.y >= 0 && e.y < 1)) continue;
        const double d = (double(a) - e.x) * (double(a) - e.x) + (double(b) - e.y) * (double(b) - e.y);
        // The strict comparison keeps the lowest index among equal distances and rejects an entry
        // exactly at the bound. The index is split by rows, so with width 640 entry 641 gives (1,
        // 1).
        if (d < best) best = d, found = {float(int32_t(k) % width), float(int32_t(k) / width)}, miss = false;
    }
    return found;
}

// Each test runs twice, with the parameter handed to MakeBlob to choose the raw or the rectified
// profile. The tests share one projection and one depth image, and operations leave a UV map in
// that image.
class ImageMaps : public projtest::SessionTest, public ::testing::WithParamInterface<bool> {
protected:
    // The base set-up comes first because the projection and the images need its session. A failed
    // profile load returns before the depth image exists, which is why TearDown tests the pointer.
    void SetUp() override {
        SessionTest::SetUp();
        rig_ = projtest::FactoryRig();
        projection_ = std::make_unique<HX7Projection>(session_, false);
        ASSERT_EQ(projtest::Load(*projection_, projtest::MakeBlob(rig_, GetParam()).bytes), 0);
        depth_.p = Make(640, 480, KZTImage::PIXEL_FORMAT_DEPTH, [](uint8_t* row, int32_t y) {
            auto* d = reinterpret_cast<uint16_t*>(row);
            for (int32_t x = 0; x < 640; ++x) d[x] = projtest::WallDepth(x, y);
        });
    }
    // Takes things down in the reverse order: the image and the projection go before the base
    // class ends the session they were made with.
    void TearDown() override {
        if (depth_.p) depth_.p->Release();
        depth_.p = nullptr;
        projection_.reset();
        SessionTest::TearDown();
    }
    // Besides returning the map, the call leaves it stored in the depth image, where later
    // operations find it. EXPECT is used because ASSERT can't stand in a function that returns a
    // value.
    std::vector<KZTPointF32> UV() {
        std::vector<KZTPointF32> uv(640 * 480);
        EXPECT_EQ(projection_->QueryUVMap(depth_.get(), uv.data()), 0);
        return uv;
    }

    Rig rig_;
    std::unique_ptr<HX7Projection> projection_;
    // Holds the image as a plain pointer behind the same get() that Held offers. It does not
    // release the image itself; TearDown does.
    struct {
        KZTImage* p = nullptr;
        KZTImage* get() const { return p; }
    } depth_;
};

INSTANTIATE_TEST_SUITE_P(, ImageMaps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rectified" : "Raw"; });

// The image operations and the point operations get the same pixels with the same depths, so entry
// k of every array belongs to column k % 640 and row k / 640.
TEST_P(ImageMaps, UVMapAndVerticesMatchThePointOperationsPixelByPixel) {
    const std::vector<KZTPointF32> uv = UV();
    // The filler 9 is no expected result for a pixel without depth, so the later check for 0
    // proves that the call wrote those vertices too.
    std::vector<KZTPoint3DF32> vertices(640 * 480, {9, 9, 9});
    ASSERT_EQ(projection_->QueryVertices(depth_.get(), vertices.data()), 0);
    std::vector<KZTPoint3DF32> pixels;
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x) pixels.push_back({float(x), float(y), float(projtest::WallDepth(x, y))});
    std::vector<KZTPointF32> colour(pixels.size());
    std::vector<KZTPoint3DF32> camera(pixels.size());
    projection_->MapDepthToColor(int32_t(pixels.size()), pixels.data(), colour.data());
    ASSERT_EQ(projection_->ProjectDepthToCamera(int32_t(pixels.size()), pixels.data(), camera.data()), 0);
    int32_t valid = 0;
    for (size_t k = 0; k < pixels.size(); ++k) {
        SCOPED_TRACE(k);
        const KZTPoint3DF32& v = vertices[k];
        const KZTPoint3DF32& c = camera[k];
        // The tolerance grows with distance: at a depth of 1000 it is 0.0101. The depth itself
        // passes through unchanged and is compared exactly.
        ASSERT_NEAR(v.x, c.x, 1e-5 * std::fabs(c.z) + 1e-4);
        ASSERT_NEAR(v.y, c.y, 1e-5 * std::fabs(c.z) + 1e-4);
        ASSERT_EQ(v.z, c.z);
        // Zero depth means no measurement: the UV entry must be the miss mark and the vertex must
        // have x = 0, so there is no colour position to compare.
        if (pixels[k].z == 0) {
            ASSERT_EQ(uv[k].x, -1.0f);
            ASSERT_EQ(uv[k].y, -1.0f);
            ASSERT_EQ(v.x, 0.0f);
            continue;
        }
        const float u = colour[k].x / float(rig_.colourWidth), w = colour[k].y / float(rig_.colourHeight);
        const bool inside = colour[k].x >= 0;  // MapDepthToColor marks misses (-1, -1)
        // Within a hundredth of a pixel of the border, rounding may put the two calculations on
        // different sides of it, so such pixels are left out. A miss at (-1, -1) is a whole pixel
        // away from 0 and still reaches the check below.
        const bool nearEdge = std::fabs(colour[k].x) < 0.01f || std::fabs(colour[k].x - rig_.colourWidth) < 0.01f ||
                              std::fabs(colour[k].y) < 0.01f || std::fabs(colour[k].y - rig_.colourHeight) < 0.01f;
        if (nearEdge) continue;
        if (!inside) {
            ASSERT_EQ(uv[k].x, -1.0f);
            continue;
        }
        ++valid;
        // In normalized units 2e-6 is about 0.004 of a pixel across a width of 1920.
        ASSERT_NEAR(uv[k].x, u, 2e-6);
        ASSERT_NEAR(uv[k].y, w, 2e-6);
    }
    // Guards against a run in which nearly everything was skipped: about two thirds of the 307200
    // pixels must really have been compared.
    EXPECT_GT(valid, 200000);
}

TEST_P(ImageMaps, InverseMapComesFromTheStoredUVMapAndPointsBack) {
    // A UV map left in the image by a call without an array is what later operations use.
    EXPECT_EQ(projection_->QueryUVMap(depth_.get(), nullptr), KZT_STATUS_HANDLE_INVALID);
    KZTImage::ImageData plane{};
    ASSERT_EQ(depth_.get()->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP, 0, &plane), 0);
    std::vector<float> stored(640 * 480 * 2);
    // Each row holds 640 pairs of floats, which is 1280 floats or 5120 bytes. Rows are copied one
    // at a time because the plane's pitch may be larger than that.
    for (int32_t y = 0; y < 480; ++y) std::memcpy(&stored[y * 1280], plane.planes[0] + y * plane.pitches[0], 640 * 8);
    depth_.get()->ReleaseAccess(&plane);
    // A mirrored profile now would give another map: the stored one is not recomputed.
    ASSERT_EQ(projtest::Load(*projection_, projtest::MakeBlob(rig_, GetParam(), true).bytes), 0);
    const int32_t cw = rig_.colourWidth, ch = rig_.colourHeight;
    std::vector<KZTPointF32> inverse(size_t(cw) * ch);
    ASSERT_EQ(projection_->QueryInvUVMap(depth_.get(), inverse.data()), 0);
    std::vector<float> want(size_t(cw) * ch * 2);
    const ZpkRect region{0, 0, 640, 480};
    // The last argument 1 asks for positions as fractions of the depth image, which is why the
    // loop below multiplies them by 640 and 480. The mapped depth test passes 0 and gets pixel
    // positions.
    ASSERT_EQ(zpkProjInvUVMap(stored.data(), 640 * 8, {640, 480}, &region, want.data(), cw * 8, {cw, ch}, 1), 0);
    // The comparison is bit for bit, so the inverse must come from the stored map and from the
    // same primitive with the same arguments; a map from the mirrored profile would fail here.
    ASSERT_EQ(std::memcmp(inverse.data(), want.data(), want.size() * 4), 0);
    // Every colour pixel reached points at a depth pixel whose UV entry is within a few pixels of it.
    int32_t reached = 0;
    // Every seventh pixel in both directions is enough: a 1920 x 1080 image gives 275 x 155 =
    // 42625 samples, of which more than 10000 must be reached.
    for (int32_t j = 0; j < ch; j += 7)
        for (int32_t i = 0; i < cw; i += 7) {
            const KZTPointF32 e = inverse[size_t(j) * cw + i];
            if (e.x < 0) continue;
            ++reached;
            // The fraction is cut down to a whole pixel. A value of exactly 1 would give column
            // 640, and the min brings it back to 639.
            const int32_t x = std::min(int32_t(e.x * 640), 639), y = std::min(int32_t(e.y * 480), 479);
            const float u = stored[2 * (y * 640 + x)], v = stored[2 * (y * 640 + x) + 1];
            // The pixel the inverse falls in may itself have no colour position, in which case
            // there is nothing to compare.
            if (u < 0) continue;
            ASSERT_NEAR(u * cw, i, 12.0) << i << "," << j;
            ASSERT_NEAR(v * ch, j, 12.0) << i << "," << j;
        }
    EXPECT_GT(reached, 10000);
}

// Both sides must agree exactly, which is possible because the results are whole pixel positions
// and not interpolated values.
TEST_P(ImageMaps, ColourPointsToDepthPixelsEqualTheLinearSearch) {
    const std::vector<KZTPointF32> uv = UV();
    std::mt19937 rng(75);
    // The ranges go 20 pixels past each side of a 1920 x 1080 image, so the sample also holds
    // points that must be refused.
    std::uniform_real_distribution<float> x(-20, 1940), y(-20, 1100);
    std::vector<KZTPointF32> points;
    for (int k = 0; k < 400; ++k) points.push_back({x(rng), y(rng)});
    // A NaN point must come back as (-1, -1) and count as a miss, not spread into the result. The
    // next two points are the extreme corners that still lie inside the image.
    points.push_back({kNaN, 5});
    points.push_back({1919.999f, 1079.999f});
    points.push_back({0, 0});
    std::vector<KZTPointF32> got(points.size());
    const kztStatus status = projection_->MapColorToDepth(depth_.get(), int32_t(points.size()), points.data(), got.data());
    bool anyMiss = false;
    for (size_t k = 0; k < points.size(); ++k) {
        bool miss = false;
        const KZTPointF32 want = LinearSearch(uv, 640, points[k], rig_.colourWidth, rig_.colourHeight, miss);
        anyMiss = anyMiss || miss;
        ASSERT_EQ(got[k].x, want.x) << k;
        ASSERT_EQ(got[k].y, want.y) << k;
    }
    // One miss is enough to turn the status of the whole call into 105, a positive value and so no
    // failure. The other points are still answered, as the loop has checked.
    EXPECT_EQ(status, anyMiss ? 105 : 0);
    // A count of zero succeeds with nothing to do, a negative one is a parameter error, and an
    // absent array is a handle error.
    EXPECT_EQ(projection_->MapColorToDepth(depth_.get(), 0, points.data(), got.data()), 0);
    EXPECT_EQ(projection_->MapColorToDepth(depth_.get(), -1, points.data(), got.data()), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(projection_->MapColorToDepth(depth_.get(), 1, nullptr, got.data()), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(projection_->MapColorToDepth(depth_.get(), 1, points.data(), nullptr), KZT_STATUS_HANDLE_INVALID);
}

TEST_P(ImageMaps, MappedColourImagesTakeThePixelEachUVEntryNames) {
    const std::vector<KZTPointF32> uv = UV();
    const int32_t cw = rig_.colourWidth, ch = rig_.colourHeight;
    // bytes is the size of one output pixel. YUY2 is the one input whose output differs: it comes
    // out as RGB24, since its neighbouring pixels share colour samples and can't be picked one by
    // one.
    struct Case {
        KZTImage::PixelFormat in, out;
        int32_t bytes;
    } cases[] = {{KZTImage::PIXEL_FORMAT_RGB24, KZTImage::PIXEL_FORMAT_RGB24, 3},
                 {KZTImage::PIXEL_FORMAT_RGB32, KZTImage::PIXEL_FORMAT_RGB32, 4},
                 {KZTImage::PIXEL_FORMAT_Y8, KZTImage::PIXEL_FORMAT_Y8, 1},
                 {KZTImage::PIXEL_FORMAT_YUY2, KZTImage::PIXEL_FORMAT_RGB24, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const int32_t inBytes = c.in == KZTImage::PIXEL_FORMAT_YUY2 ? 2 : c.bytes;
        Held<KZTImage> colour(Make(cw, ch, c.in, [&](uint8_t* row, int32_t y) {
            // Neighbouring bytes differ by 7 and neighbouring rows by 13, modulo 256, so a pick
            // that is one pixel or one row off gives other values.
            for (int32_t x = 0; x < cw * inBytes; ++x) row[x] = uint8_t(x * 7 + y * 13 + 1);
        }));
        Held<KZTImage> mapped(projection_->CreateColorImageMappedToDepth(depth_.get(), colour.get()));
        ASSERT_NE(mapped.get(), nullptr);
        const KZTImage::ImageInfo info = mapped->QueryInfo();
        EXPECT_EQ(info.width, 640);
        EXPECT_EQ(info.height, 480);
        EXPECT_EQ(info.format, c.out);
        std::vector<uint8_t> source(size_t(cw) * ch * c.bytes);
        // The source is read in the output format, so for YUY2 the expected colours come from the
        // image's own conversion to RGB24. For the other formats the bytes are read as they were
        // written.
        Read(colour.get(), c.out, [&](const uint8_t* row, int32_t y) {
            std::memcpy(&source[size_t(y) * cw * c.bytes], row, size_t(cw) * c.bytes);
        });
        Read(mapped.get(), c.out, [&](const uint8_t* row, int32_t y) {
            for (int32_t x = 0; x < 640; ++x) {
                const KZTPointF32 e = uv[y * 640 + x];
                // Depth pixels without a colour position must come out as zero bytes.
                uint8_t want[4] = {0, 0, 0, 0};
                if (e.x >= 0) {
                    // The position is cut down, not rounded: 0.5 of 1920 gives column 960. The min
                    // keeps an entry that reaches 1 in the last column.
                    const int32_t i = std::min(int32_t(float(cw) * e.x), cw - 1);
                    const int32_t j = std::min(int32_t(float(ch) * e.y), ch - 1);
                    std::memcpy(want, &source[(size_t(j) * cw + i) * c.bytes], c.bytes);
                }
                ASSERT_EQ(std::memcmp(row + x * c.bytes, want, c.bytes), 0) << x << "," << y;
            }
        });
    }
    EXPECT_EQ(projection_->CreateColorImageMappedToDepth(nullptr, depth_.get()), nullptr);
    EXPECT_EQ(projection_->CreateColorImageMappedToDepth(depth_.get(), nullptr), nullptr);
}

TEST_P(ImageMaps, MappedDepthImagesTakeTheNearestDepthOfTheInverseMap) {
    const std::vector<KZTPointF32> uv = UV();
    const int32_t cw = rig_.colourWidth, ch = rig_.colourHeight;
    // The expected result uses just the width and height of the colour image, so its pixels are
    // left unset.
    Held<KZTImage> colour(Make(cw, ch, KZTImage::PIXEL_FORMAT_RGB24, [](uint8_t*, int32_t) {}));
    std::vector<float> inverse(size_t(cw) * ch * 2);
    const ZpkRect region{0, 0, 640, 480};
    // With 0 as the last argument the inverse map holds depth pixel positions, such as 10.6 for a
    // column, ready for the rounding below.
    ASSERT_EQ(zpkProjInvUVMap(reinterpret_cast<const float*>(uv.data()), 640 * 8, {640, 480}, &region, inverse.data(),
                              cw * 8, {cw, ch}, 0),
              0);
    // A float depth image is read as native depth; its result carries the fixed-point metadata.
    Held<KZTImage> floats(Make(640, 480, KZTImage::PIXEL_FORMAT_DEPTH_FLOAT, [](uint8_t* row, int32_t y) {
        auto* d = reinterpret_cast<float*>(row);
        for (int32_t x = 0; x < 640; ++x) d[x] = float(projtest::WallDepth(x, y));
    }));
    for (KZTImage* source : {depth_.get(), floats.get()}) {
        const bool isFloat = source == floats.get();
        SCOPED_TRACE(isFloat);
        if (isFloat) {
            // The same UV map, as the depth values agree.
            std::vector<KZTPointF32> other(640 * 480);
            // Stores the UV map in the float image as well. The inverse map computed above then
            // serves as the reference for both sources.
            ASSERT_EQ(projection_->QueryUVMap(source, other.data()), 0);
        }
        Held<KZTImage> mapped(projection_->CreateDepthImageMappedToColor(source, colour.get()));
        ASSERT_NE(mapped.get(), nullptr);
        const KZTImage::ImageInfo info = mapped->QueryInfo();
        EXPECT_EQ(info.width, cw);
        EXPECT_EQ(info.height, ch);
        // A float source can't keep its format: the result is native depth. A plain depth source
        // stays plain depth.
        const KZTImage::PixelFormat format = isFloat ? KZTImage::PIXEL_FORMAT_DEPTH_NATIVE : KZTImage::PIXEL_FORMAT_DEPTH;
        EXPECT_EQ(info.format, format);
        auto* metadata = static_cast<KZTMetadata*>(mapped->QueryInstance(KZTMetadata::CUID));
        ASSERT_NE(metadata, nullptr);
        int32_t bits = 0;
        float unit = 0;
        ASSERT_EQ(metadata->QueryBuffer(0x24740F77, reinterpret_cast<uint8_t*>(&bits), 4), 0);
        ASSERT_EQ(metadata->QueryBuffer(0x24740F78, reinterpret_cast<uint8_t*>(&unit), 4), 0);
        EXPECT_EQ(bits, 5);
        // 0.03125 is 1/32, or 2 to the power of -5, so it fits the 5 bits above. A power of two is
        // exact as a float and can be compared with equality.
        EXPECT_EQ(unit, 0.03125f);
        std::vector<uint16_t> depth(640 * 480);
        // Reading the source in the output format puts the expected values in the same units as
        // the result, also for the float image.
        Read(source, format, [&](const uint8_t* row, int32_t y) { std::memcpy(&depth[y * 640], row, 1280); });
        int32_t filled = 0;
        Read(mapped.get(), format, [&](const uint8_t* row, int32_t j) {
            const auto* out = reinterpret_cast<const uint16_t*>(row);
            for (int32_t i = 0; i < cw; ++i) {
                const float x = inverse[2 * (size_t(j) * cw + i)], y = inverse[2 * (size_t(j) * cw + i) + 1];
                // Rounds to the nearest pixel: 10.4 gives 10 and 10.6 gives 11. The extra 1 is
                // taken off after the cast because casts cut towards zero: a miss of -1 gives 0.5,
                // then 0, then -1, whereas adding just 0.5 would turn it into column 0.
                const int32_t c = int32_t(double(x) + 1.5) - 1, r = int32_t(double(y) + 1.5) - 1;
                // Depth is looked up after both positions have passed the range test; pixels that
                // the inverse map does not reach must be 0.
                const uint16_t want = c >= 0 && c < 640 && r >= 0 && r < 480 ? depth[r * 640 + c] : 0;
                filled += want != 0;
                ASSERT_EQ(out[i], want) << i << "," << j;
            }
        });
        // Without this, an output of zeros matching an inverse map full of misses would pass.
        EXPECT_GT(filled, 100000);
    }
}

TEST_P(ImageMaps, WrongSizesAndFormatsAreRefusedWithoutWriting) {
    // The image has the right format and the wrong size. Its depths are not zero, so a refusal
    // can't be mistaken for a result of pixels without depth.
    Held<KZTImage> small(Make(320, 240, KZTImage::PIXEL_FORMAT_DEPTH, [](uint8_t* row, int32_t) {
        std::memset(row, 0x11, 640);
    }));
    std::vector<KZTPoint3DF32> vertices(320 * 240, {7, 7, 7});
    EXPECT_EQ(projection_->QueryVertices(small.get(), vertices.data()), KZT_STATUS_PARAM_UNSUPPORTED);
    // The filler 7 must survive, which shows that the size was refused before any vertex was
    // written.
    for (const auto& v : vertices) ASSERT_EQ(v.x, 7.0f);
    // The UV map of an image the parameters do not fit: the mapping's status, and a plane of misses.
    std::vector<KZTPointF32> uv(320 * 240, {5, 5});
    // This case has two outcomes at once: the caller's array stays as it was, while the image does
    // get a UV plane, filled with -1.
    EXPECT_LT(projection_->QueryUVMap(small.get(), uv.data()), 0);
    for (const auto& e : uv) ASSERT_EQ(e.x, 5.0f);
    KZTImage::ImageData plane{};
    ASSERT_EQ(small->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP, 0, &plane), 0);
    // A row of 320 entries is 640 floats, as each entry has two.
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 640; ++x) ASSERT_EQ(reinterpret_cast<float*>(plane.planes[0] + y * plane.pitches[0])[x], -1.0f);
    small->ReleaseAccess(&plane);
    // A colour image is no depth image.
    Held<KZTImage> colour(Make(640, 480, KZTImage::PIXEL_FORMAT_RGB24, [](uint8_t*, int32_t) {}));
    EXPECT_EQ(projection_->CreateDepthImageMappedToColor(colour.get(), colour.get()), nullptr);
    std::vector<KZTPointF32> inverse(size_t(rig_.colourWidth) * rig_.colourHeight);
    EXPECT_EQ(projection_->QueryInvUVMap(nullptr, inverse.data()), KZT_STATUS_HANDLE_INVALID);
    // Without parameters.
    projection_->ResetProfile();
    EXPECT_EQ(projection_->QueryUVMap(depth_.get(), uv.data()), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(projection_->QueryVertices(depth_.get(), vertices.data()), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(projection_->MapColorToDepth(depth_.get(), 1, uv.data(), uv.data()), KZT_STATUS_DATA_UNAVAILABLE);
}

TEST_P(ImageMaps, AColourIndexJustBelowOneStaysInTheImage) {
    // u just below 1 names the last column, never the one past it.
    const int32_t width = 8191;
    const float below = std::nextafter(1.0f, 0.0f);
    // The depth frame's UV plane holds u just below 1 everywhere.
    KZTImage::ImageData plane{};
    // The plane is written by hand and must be filled before the mapping runs. The mapping then
    // uses this stored map and does not compute one from the depths.
    ASSERT_EQ(depth_.get()->AcquireAccess(KZTImage::ACCESS_WRITE, KZTImage::KZT_COLOR_FORMAT_UVMAP, 0, &plane), 0);
    for (int32_t y = 0; y < 480; ++y) {
        auto* e = reinterpret_cast<KZTPointF32*>(plane.planes[0] + y * plane.pitches[0]);
        for (int32_t x = 0; x < 640; ++x) e[x] = {below, 0.5f};
    }
    depth_.get()->ReleaseAccess(&plane);
    Held<KZTImage> colour(Make(width, 4, KZTImage::PIXEL_FORMAT_Y8, [&](uint8_t* row, int32_t) {
        std::memset(row, 1, size_t(width));
        // The last column alone holds 200 and the rest of the row 1, so each output pixel tells
        // whether the right column was read.
        row[width - 1] = 200;
    }));
    Held<KZTImage> mapped(projection_->CreateColorImageMappedToDepth(depth_.get(), colour.get()));
    ASSERT_NE(mapped.get(), nullptr);
    Read(mapped.get(), KZTImage::PIXEL_FORMAT_Y8, [](const uint8_t* row, int32_t) {
        for (int32_t x = 0; x < 640; ++x) ASSERT_EQ(row[x], 200);
    });
}

// The grid search against the linear one on candidate sets made for ties and bounds.
TEST(ColorToDepthSearch, EqualsTheLinearSearchWithItsTieRuleAndBound) {
    std::mt19937 rng(7);
    // The lattices go from heavy duplication, with 3000 candidates on 9 positions, to a sparse one
    // of 409600 positions.
    for (const int32_t grid : {3, 40, 640}) {
        SCOPED_TRACE(grid);
        // Candidates on a coarse lattice: many equal distances and duplicates.
        std::uniform_int_distribution<int> cell(0, grid - 1);
        std::vector<kzt::projection::UVCandidate> candidates;
        for (int k = 0; k < 3000; ++k)
            candidates.push_back({float(cell(rng)) / grid, float(cell(rng)) / grid, int16_t(k % 640), int16_t(k / 640)});
        // The squared bound is about 1.36e-5, a radius of 0.0037. On lattices 3 and 40 a query
        // must practically sit on a lattice position to find anything; on 640 the radius spans
        // more than two steps, so real choices between neighbours arise.
        const double bound = 2.0 * (1.0 / (640.0 * 640) + 1.0 / (480.0 * 480));
        // The caller provides the working memory, sized from the candidate count and the same
        // bound that the constructor gets. The two calls must be given equal values.
        std::vector<uint8_t> work(size_t(kzt::projection::ColorToDepthSearch::WorkBytes(3000, bound)));
        const kzt::projection::ColorToDepthSearch search(candidates.data(), 3000, bound, work.data());
        // Queries lie on quarter steps of the lattice, so many fall exactly halfway between
        // candidates and produce ties.
        std::uniform_int_distribution<int> fine(0, 4 * grid);
        for (int q = 0; q < 3000; ++q) {
            // The first coordinate is kept just below 1, while the second may be exactly 1 and so
            // tries the upper border of the grid.
            const float a = std::min(float(fine(rng)) / (4 * grid), std::nextafter(1.0f, 0.0f));
            const float b = float(fine(rng)) / (4 * grid);
            double best = bound;
            int32_t want = -1;
            for (int32_t k = 0; k < 3000; ++k) {
                const double d = (double(a) - candidates[k].u) * (double(a) - candidates[k].u) +
                                 (double(b) - candidates[k].v) * (double(b) - candidates[k].v);
                // The strict comparison defines the tie rule: among equal distances the lowest
                // index wins, and nothing at or beyond the bound is taken.
                if (d < best) best = d, want = k;
            }
            ASSERT_EQ(search.Nearest(a, b), want) << a << "," << b;
        }
    }
    // A candidate exactly at the bound is never taken; two at the same distance give the first.
    const double bound = 0.25;
    // The search is given the array from its second entry on. Both remaining candidates are 0.25
    // away from the first query, a squared distance of 0.0625, so the answer 0 is the one at 0.75,
    // counted from the pointer passed in.
    const kzt::projection::UVCandidate two[3] = {{0.5f, 0.5f, 0, 0}, {0.75f, 0.5f, 1, 0}, {0.25f, 0.5f, 2, 0}};
    std::vector<uint8_t> work(size_t(kzt::projection::ColorToDepthSearch::WorkBytes(3, bound)));
    const kzt::projection::ColorToDepthSearch search(two + 1, 2, bound, work.data());
    EXPECT_EQ(search.Nearest(0.5f, 0.5f), 0);
    EXPECT_EQ(search.Nearest(0.5f, 1.0f), -1);  // distances 0.3125 and 0.3125: beyond 0.25
}

// The module as applications reach it: loaded by the session, created from a serialized profile.
class SessionModule : public projtest::SessionTest {};

TEST_F(SessionModule, ASerializedProfileCreatesTheStereoProjection) {
    ASSERT_EQ(session_->LoadImplFromFile(platform::toUtf16(KZTPROJECTION_PATH).c_str()), 0);
    auto* metadata = static_cast<KZTMetadata*>(session_->QueryInstance(KZTMetadata::CUID));
    ASSERT_NE(metadata, nullptr);
    const Rig rig = projtest::FactoryRig();
    const projtest::Blob blob = projtest::MakeBlob(rig, false);
    // The same profile bytes are stored under two implementation ids, and the header alone decides
    // which object is created.
    for (const char* iuid : {"HX7C", "SLZS"}) {
        SCOPED_TRACE(iuid);
        // The stored form is the ProfileInfo header followed directly by the profile bytes, with
        // dataSize counting the bytes after the header.
        std::vector<uint8_t> stored(sizeof(KZTSerializableService::ProfileInfo) + blob.bytes.size());
        KZTSerializableService::ProfileInfo header{};
        std::memcpy(&header.implDesc.iuid, iuid, 4);
        header.dataSize = uint32_t(blob.bytes.size());
        std::memcpy(stored.data(), &header, sizeof header);
        std::memcpy(stored.data() + sizeof header, blob.bytes.data(), blob.bytes.size());
        // The buffer has to be attached under its id before CreateSerializable is called, as the
        // object is made from what the metadata holds there.
        const uint32_t id = metadata->QueryUID();
        ASSERT_EQ(metadata->AttachBuffer(id, stored.data(), int32_t(stored.size())), 0);
        void* made = nullptr;
        const kztStatus status = metadata->CreateSerializable(id, KZTProjection::CUID, &made);
        // The enhanced object reads the platform camera's block, empty here: depth alone.
        ASSERT_EQ(status, 0);
        ASSERT_NE(made, nullptr);
        // The cast from void is valid because the object was requested with this interface's CUID.
        auto* projection = static_cast<KZTProjection*>(made);
        // The centre of the 640 x 480 frame at a depth of 1000 is a point that a profile with
        // colour parameters can map. The object without them must say that data is unavailable.
        const KZTPoint3DF32 in{320, 240, 1000};
        KZTPointF32 pixel{};
        const kztStatus mapped = projection->MapDepthToColor(1, &in, &pixel);
        if (iuid[0] == 'H') {
            EXPECT_EQ(mapped, 0);
            EXPECT_GT(pixel.x, 0);
        } else {
            EXPECT_EQ(mapped, KZT_STATUS_DATA_UNAVAILABLE);
        }
        KZTSession::ImplDesc desc{};
        // Asks the session which implementation is behind the object, as the shared interface
        // alone doesn't tell.
        EXPECT_EQ(session_->QueryModuleDesc(made, &desc), 0);
        EXPECT_EQ(desc.iuid, KZTFourCC(iuid[0] == 'H' ? "HX7C" : "SLZS"));
        projection->Release();
        EXPECT_EQ(metadata->DetachMetadata(id), 0);
    }
}

}  // namespace

// ---- The front cameras' object on session images ----

namespace {

using kzt::projection::Projection;
using projtest::FrontParams;

// The same kind of fixture for the other projection class: one object with a 1920 x 1080 colour
// record and one 640 x 480 depth image, in which the object stores its UV map.
class FrontImages : public projtest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        projection_ = std::make_unique<Projection>(session_, 0x20000E);
        // The colour size has to be set before the record is offered, since the record is built
        // from these parameters.
        params_.colourWidth = 1920, params_.colourHeight = 1080;
        ASSERT_EQ(Offer(params_), 0);
        depth_ = Make(640, 480, KZTImage::PIXEL_FORMAT_DEPTH, [](uint8_t* row, int32_t y) {
            auto* d = reinterpret_cast<uint16_t*>(row);
            for (int32_t x = 0; x < 640; ++x) d[x] = projtest::WallDepth(x, y);
        });
    }
    void TearDown() override {
        if (depth_) depth_->Release();
        projection_.reset();
        SessionTest::TearDown();
    }
    // Hands a record to the object directly, without the metadata: the header carries just the
    // size. Tests call it again to swap the parameters under an existing image.
    kztStatus Offer(const FrontParams& p) {
        std::vector<uint8_t> r = projtest::Record(p, false, false, {}, 0);
        KZTSerializableService::ProfileInfo info{};
        info.dataSize = uint32_t(r.size());
        return projection_->SetProfile(&info, r.data());
    }
    // Takes the expected status so that a failure can be tested as well. A repeated call gives
    // back the map kept in the image, not a new one.
    std::vector<KZTPointF32> UV(kztStatus want = 0) {
        std::vector<KZTPointF32> uv(640 * 480);
        EXPECT_EQ(projection_->QueryUVMap(depth_, uv.data()), want);
        return uv;
    }

    FrontParams params_;
    std::unique_ptr<Projection> projection_;
    KZTImage* depth_ = nullptr;
};

TEST_F(FrontImages, UVMapIsStoredOnceAndMatchesThePointOperations) {
    const std::vector<KZTPointF32> uv = UV();
    // A new record does not change the map the image keeps.
    FrontParams other = params_;
    // The changed parameter would give another map if the map were computed again. Identical bytes
    // below show that the stored one was returned.
    other.c[66] += 3;
    ASSERT_EQ(Offer(other), 0);
    const std::vector<KZTPointF32> again = UV();
    ASSERT_EQ(std::memcmp(uv.data(), again.data(), uv.size() * sizeof uv[0]), 0);
    // The first record is put back because the point operations use the current parameters, while
    // the map in uv was made with the original ones.
    ASSERT_EQ(Offer(params_), 0);
    std::vector<KZTPoint3DF32> pixels;
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x) pixels.push_back({float(x), float(y), float(projtest::WallDepth(x, y))});
    std::vector<KZTPointF32> colour(pixels.size());
    std::vector<KZTPoint3DF32> camera(pixels.size()), vertices(pixels.size());
    projection_->MapDepthToColor(int32_t(pixels.size()), pixels.data(), colour.data());
    ASSERT_EQ(projection_->ProjectDepthToCamera(int32_t(pixels.size()), pixels.data(), camera.data()), 0);
    ASSERT_EQ(projection_->QueryVertices(depth_, vertices.data()), 0);
    int32_t compared = 0;
    for (size_t k = 0; k < pixels.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_NEAR(vertices[k].x, camera[k].x, 1e-5 * camera[k].z + 1e-4);
        ASSERT_NEAR(vertices[k].y, camera[k].y, 1e-5 * camera[k].z + 1e-4);
        ASSERT_EQ(vertices[k].z, camera[k].z);
        if (pixels[k].z == 0) {
            ASSERT_EQ(uv[k].x, -1.0f);
            continue;
        }
        // Leaves out a band of one pixel along the border, where the two calculations may disagree
        // about inside and outside. Misses at -1 fall under the same test.
        if (colour[k].x < 1 || colour[k].x > 1918 || colour[k].y < 1 || colour[k].y > 1078) continue;
        ++compared;
        ASSERT_NEAR(uv[k].x, colour[k].x / 1920, 2e-6);
        ASSERT_NEAR(uv[k].y, colour[k].y / 1080, 2e-6);
    }
    EXPECT_GT(compared, 100000);
}

TEST_F(FrontImages, InverseMapMarksTheStoredMapAndColourPointsFollowTheLinearSearch) {
    const std::vector<KZTPointF32> uv = UV();
    std::vector<KZTPointF32> inverse(1920 * 1080);
    // This call also changes the image: entries of the stored map that lie outside the range from
    // 0 up to 1 become -1, which the second UV() reads back.
    ASSERT_EQ(projection_->QueryInvUVMap(depth_, inverse.data()), 0);
    const std::vector<KZTPointF32> marked = UV();
    for (size_t k = 0; k < uv.size(); ++k) {
        const bool inside = uv[k].x >= 0 && uv[k].x < 1 && uv[k].y >= 0 && uv[k].y < 1;
        ASSERT_EQ(marked[k].x, inside ? uv[k].x : -1.0f) << k;
    }
    // The linear search with float differences, as the front object defines it.
    std::mt19937 rng(76);
    std::uniform_real_distribution<float> x(-10, 1930), y(-10, 1090);
    std::vector<KZTPointF32> points(300), got(300);
    for (auto& p : points) p = {x(rng), y(rng)};
    const kztStatus status = projection_->MapColorToDepth(depth_, 300, points.data(), got.data());
    // Here the point is multiplied by a rounded float reciprocal, where the stereo reference
    // divides by the size. The last bit can differ, and with it the winner of a close comparison,
    // so LinearSearch can't be used for this object.
    const float rw = 1.0f / 1920, rh = 1.0f / 1080;
    bool miss = false;
    for (size_t k = 0; k < points.size(); ++k) {
        KZTPointF32 want{-1, -1};
        if (points[k].x >= 0 && points[k].x < 1920 && points[k].y >= 0 && points[k].y < 1080) {
            const float a = points[k].x * rw, b = points[k].y * rh;
            double best = 2.0 * (double(rw) * rw + double(rh) * rh);
            for (size_t c = 0; c < marked.size(); ++c) {
                const KZTPointF32 e = marked[c];
                if (!(e.x >= 0 && e.x < 1 && e.y >= 0 && e.y < 1)) continue;
                // The subtraction is done in float and its result is widened before squaring.
                // Widening first, as the stereo reference does, could pick another entry.
                const double du = a - e.x, dv = b - e.y, d = du * du + dv * dv;
                if (d < best) best = d, want = {float(c % 640), float(c / 640)};
            }
        }
        miss = miss || want.x < 0;
        ASSERT_EQ(got[k].x, want.x) << k;
        ASSERT_EQ(got[k].y, want.y) << k;
    }
    EXPECT_EQ(status, miss ? 105 : 0);
}

TEST_F(FrontImages, CreatedImagesAndRefusals) {
    Held<KZTImage> yuy2(Make(1920, 1080, KZTImage::PIXEL_FORMAT_YUY2, [](uint8_t* row, int32_t y) {
        // A row of 1920 YUY2 pixels takes two bytes for each pixel, so 3840.
        for (int32_t x = 0; x < 3840; ++x) row[x] = uint8_t(x + y);
    }));
    Held<KZTImage> colourOnDepth(projection_->CreateColorImageMappedToDepth(depth_, yuy2.get()));
    ASSERT_NE(colourOnDepth.get(), nullptr);
    EXPECT_EQ(colourOnDepth->QueryInfo().format, KZTImage::PIXEL_FORMAT_RGB24);
    EXPECT_EQ(colourOnDepth->QueryInfo().width, 640);
    Held<KZTImage> floats(Make(640, 480, KZTImage::PIXEL_FORMAT_DEPTH_FLOAT, [](uint8_t* row, int32_t y) {
        auto* d = reinterpret_cast<float*>(row);
        for (int32_t x = 0; x < 640; ++x) d[x] = float(projtest::WallDepth(x, y));
    }));
    // The float depth image has no UV map yet, so this one call has to produce it, invert it and
    // build the image. The result takes its size from the colour image.
    Held<KZTImage> depthOnColour(projection_->CreateDepthImageMappedToColor(floats.get(), yuy2.get()));
    ASSERT_NE(depthOnColour.get(), nullptr);
    EXPECT_EQ(depthOnColour->QueryInfo().format, KZTImage::PIXEL_FORMAT_DEPTH_NATIVE);
    EXPECT_EQ(depthOnColour->QueryInfo().width, 1920);
    auto* metadata = static_cast<KZTMetadata*>(depthOnColour->QueryInstance(KZTMetadata::CUID));
    int32_t bits = 0;
    ASSERT_EQ(metadata->QueryBuffer(0x24740F77, reinterpret_cast<uint8_t*>(&bits), 4), 0);
    EXPECT_EQ(bits, 5);
    int32_t filled = 0;
    Read(depthOnColour.get(), KZTImage::PIXEL_FORMAT_DEPTH_NATIVE, [&](const uint8_t* row, int32_t) {
        const auto* d = reinterpret_cast<const uint16_t*>(row);
        for (int32_t x = 0; x < 1920; ++x) filled += d[x] != 0;
    });
    EXPECT_GT(filled, 100000);
    EXPECT_EQ(projection_->CreateDepthImageMappedToColor(nullptr, yuy2.get()), nullptr);
    // A depth image of another size than the record's is refused before anything is read or written.
    Held<KZTImage> small(Make(320, 240, KZTImage::PIXEL_FORMAT_DEPTH, [](uint8_t* row, int32_t) {
        std::memset(row, 1, 640);
    }));
    std::vector<KZTPointF32> uv(320 * 240, {5, 5});
    std::vector<KZTPoint3DF32> vertices(320 * 240, {5, 5, 5});
    EXPECT_EQ(projection_->QueryUVMap(small.get(), uv.data()), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(projection_->QueryVertices(small.get(), vertices.data()), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(projection_->MapColorToDepth(small.get(), 1, uv.data(), uv.data()), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(projection_->CreateColorImageMappedToDepth(small.get(), yuy2.get()), nullptr);
    EXPECT_EQ(uv[0].x, 5.0f);
    EXPECT_EQ(vertices[0].x, 5.0f);
    KZTImage::ImageData plane{};
    // Unlike the stereo object, which leaves a plane of misses in an image of the wrong size, this
    // one leaves the image without a UV plane.
    EXPECT_LT(small->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP, 0, &plane), 0);
    // Without a record nothing is stored in the image.
    projection_->ResetProfile();
    Held<KZTImage> fresh(Make(640, 480, KZTImage::PIXEL_FORMAT_DEPTH, [](uint8_t*, int32_t) {}));
    // The absent record is reported ahead of the absent array, which would otherwise give the
    // handle error.
    EXPECT_EQ(projection_->QueryUVMap(fresh.get(), nullptr), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_LT(fresh->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP, 0, &plane), 0);
    // Without a record this object reports success and leaves the output alone, where the stereo
    // object reports unavailable data. Callers can't take the status 0 as proof of a result.
    EXPECT_EQ(projection_->MapColorToDepth(fresh.get(), 1, uv.data(), uv.data()), 0);  // nothing written
    EXPECT_EQ(uv[0].x, 5.0f);
}

// The session offers a record to every matching implementation in turn.
TEST_F(SessionModule, EachRecordFindsItsOwnClassAmongAllCandidates) {
    ASSERT_EQ(session_->LoadImplFromFile(platform::toUtf16(KZTPROJECTION_PATH).c_str()), 0);
    auto* metadata = static_cast<KZTMetadata*>(session_->QueryInstance(KZTMetadata::CUID));
    const std::vector<uint8_t> front = projtest::Record(FrontParams(), false, false, {}, 0);
    const std::vector<uint8_t> stereo = projtest::MakeBlob(projtest::FactoryRig(), false).bytes;
    for (const auto* record : {&front, &stereo}) {
        KZTSerializableService::ProfileInfo header{};
        // No implementation id is given, so the class has to be found by which one accepts the
        // record's contents.
        header.implDesc.group = 0x10;  // any of the module's four
        header.dataSize = uint32_t(record->size());
        std::vector<uint8_t> stored(sizeof header + record->size());
        std::memcpy(stored.data(), &header, sizeof header);
        std::memcpy(stored.data() + sizeof header, record->data(), record->size());
        const uint32_t id = metadata->QueryUID();
        ASSERT_EQ(metadata->AttachBuffer(id, stored.data(), int32_t(stored.size())), 0);
        void* made = nullptr;
        ASSERT_EQ(metadata->CreateSerializable(id, KZTProjection::CUID, &made), 0);
        KZTSession::ImplDesc desc{};
        EXPECT_EQ(session_->QueryModuleDesc(made, &desc), 0);
        // The front record must end up with one class and the stereo record with the other,
        // whatever order the candidates are tried in.
        EXPECT_EQ(desc.iuid, KZTFourCC(record == &front ? "ZLXC" : "HX7C"));
        static_cast<KZTProjection*>(made)->Release();
        EXPECT_EQ(metadata->DetachMetadata(id), 0);
    }
}

}  // namespace

namespace {

// Refuses requests above 1 MiB, that is 1048576 bytes, and serves smaller ones, so the failure
// hits the large search buffer and not the small allocations around it.
void* FailLarge(std::size_t bytes) { return bytes > (1u << 20) ? nullptr : std::malloc(bytes); }

// A search buffer that cannot be had: the stereo object answers -1, the front object -102.
TEST_F(FrontImages, ScratchThatCannotBeAllocated) {
    // UV() runs while the normal heap is in place. Both objects then find the map already stored
    // in the shared depth image, and what can fail is the search buffer.
    std::vector<KZTPointF32> uv = UV(), out(1);
    const KZTPointF32 point{960, 540};
    HX7Projection stereo(session_, false);
    ASSERT_EQ(projtest::Load(stereo, projtest::MakeBlob(projtest::FactoryRig(), false).bytes), 0);
    zpk::testing::setHeap(FailLarge, nullptr);
    const kztStatus front = projection_->MapColorToDepth(depth_, 1, &point, out.data());
    const kztStatus other = stereo.MapColorToDepth(depth_, 1, &point, out.data());
    // The normal heap is restored before the results are checked, so that nothing after this point
    // runs with the failing one.
    zpk::testing::setHeap(nullptr, nullptr);
    EXPECT_EQ(front, KZT_STATUS_ALLOC_FAILED);
    EXPECT_EQ(other, KZT_STATUS_FEATURE_UNSUPPORTED);
    // The same call succeeds with the normal heap, so the failed attempt left the object and the
    // image usable.
    EXPECT_EQ(projection_->MapColorToDepth(depth_, 1, &point, out.data()), 0);
}

}  // namespace

namespace {

// A failed call is logged as "Error ", the status text and the call's own suffix.
TEST_F(FrontImages, FailedCallsLogTheStatusTextAndTheCall) {
    projtest::LogRecorder log;
    Held<KZTImage> notDepth(Make(640, 480, KZTImage::PIXEL_FORMAT_RGB24, [](uint8_t*, int32_t) {}));
    std::vector<KZTPoint3DF32> vertices(640 * 480);
    const kztStatus read = projection_->QueryVertices(notDepth.get(), vertices.data());
    ASSERT_LT(read, 0);
    // The status name is taken from the status the call returned, so the test fixes the form of
    // the message and not which error the image reports.
    const std::string text = std::string("Error ") + KZTStatusName(read) +
                             " calling depth->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_DEPTH, "
                             "&data_depth)";
    const projtest::LogLine line = log.Only(text);
    EXPECT_EQ(line.source, "projection_zelta");
    EXPECT_TRUE(line.wide);
    // A "colour" image that cannot be read as RGB24 (a depth image): null and the RGB24 suffix.
    log.Clear();
    EXPECT_EQ(projection_->CreateColorImageMappedToDepth(depth_, depth_), nullptr);
    bool logged = false;
    for (const auto& l : log.Lines())
        logged = logged || (l.text.rfind("Error ", 0) == 0 &&
                            l.text.find(" on color->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_RGB24, "
                                        "&colorDat)") != std::string::npos);
    EXPECT_TRUE(logged);
}

}  // namespace
