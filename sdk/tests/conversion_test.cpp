// Format conversions between the native buffers of an image: the table against per-pixel
// references and the kit's own results under every processor class, the conversions' worked values,
// plane copies, mirrors and turns, whole-image copies, and reads through image access.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ImageFixture.h"
#include "PerClass.h"
#include "SysMem.h"
#include "kzt/KZTMetadata.h"
#include "libyuv.h"
#include "zpk/zpk.h"

namespace {

using namespace sdktest;
using PlaneInfo = KZTImageService::PlaneInfo;
using Format = Image::PixelFormat;

constexpr Format kYUY2 = Image::PIXEL_FORMAT_YUY2;
constexpr Format kNV12 = Image::PIXEL_FORMAT_NV12;
constexpr Format kRGB32 = Image::PIXEL_FORMAT_RGB32;
constexpr Format kRGB24 = Image::PIXEL_FORMAT_RGB24;
constexpr Format kY8 = Image::PIXEL_FORMAT_Y8;
constexpr Format kY8Rel = Image::PIXEL_FORMAT_Y8_IR_RELATIVE;
constexpr Format kDepth = Image::PIXEL_FORMAT_DEPTH;
constexpr Format kNative = Image::PIXEL_FORMAT_DEPTH_NATIVE;
constexpr Format kFloat = Image::PIXEL_FORMAT_DEPTH_FLOAT;
constexpr Format kY16 = Image::PIXEL_FORMAT_Y16;
constexpr Format kUV = Image::KZT_COLOR_FORMAT_UVMAP;
// Stream types of the converting image. They choose how 8 and 16 bits are matched: infrared has 10
// bits (a factor of 4), left and right have 12 (a shift of 4), and the others keep the value and
// hold it to 255.
constexpr int32_t kColour = 1, kDepthStream = 2, kInfrared = 4, kLeft = 8, kRight = 16;

// Adds the angle to the format code from bit 21 up, so an angle of 0 gives the plain code. The
// cast keeps the shift unsigned; 360 << 21 still fits 32 bits.
constexpr Format rotated(Format format, int32_t angle) { return format + (static_cast<uint32_t>(angle) << 21); }

struct Releaser {
    void operator()(KZTBase* b) const {
        if (b) b->Release();
    }
};
using Held = std::unique_ptr<KZTImage, Releaser>;

// The planes of one description in memory of the test's own, filled with a sentinel.
struct Planes {
    // Allocate fills in both the plane pointers and `owned`, the blocks to free. A test may
    // therefore copy or alter `data` without disturbing the clean-up.
    Planes(int32_t width, int32_t height, Format format, uint8_t fill = 0xCD) : info{width, height, format, 0} {
        EXPECT_EQ(ImageSysMem::Allocate(info, nullptr, data, owned), KZT_STATUS_NO_ERROR);
        count = kzt::QueryPlaneInfo(&info, 0, layout);
        // The fill covers the whole pitch of each row, padding included.
        for (int32_t i = 0; i < count; ++i) std::memset(data.planes[i], fill, size_t(data.pitches[i]) * layout[i].height);
    }
    ~Planes() { ImageSysMem::Free(owned); }
    // A copy would share `owned`, and both destructors would free the same blocks.
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;

    // Pitches count bytes, so the row is found on the byte pointer and cast to T afterwards.
    template <class T = uint8_t>
    T* row(int32_t plane, int32_t y) const {
        return reinterpret_cast<T*>(data.planes[plane] + int64_t(y) * data.pitches[plane]);
    }
    int32_t rowBytes(int32_t plane) const { return layout[plane].width * layout[plane].bytesPerPixel; }
    // The rows' own bytes, without the padding.
    std::vector<uint8_t> bytes() const {
        // Planes follow one another, each from its top row down. Leaving the padding out lets
        // planes of different pitch be compared, as well as tightly packed buffers from other
        // libraries.
        std::vector<uint8_t> all;
        for (int32_t i = 0; i < count; ++i)
            for (int32_t y = 0; y < layout[i].height; ++y) all.insert(all.end(), row(i, y), row(i, y) + rowBytes(i));
        return all;
    }
    // mt19937 gives the same sequence for a seed on every platform, so a failing case can be
    // repeated. The padding keeps its fill.
    void random(uint32_t seed) {
        std::mt19937 rng(seed);
        for (int32_t i = 0; i < count; ++i)
            for (int32_t y = 0; y < layout[i].height; ++y)
                for (int32_t x = 0; x < rowBytes(i); ++x) row(i, y)[x] = uint8_t(rng());
    }

    Info info;
    Data data{};
    uint8_t* owned[4] = {};
    PlaneInfo layout[4] = {};
    int32_t count = 0;
};

// The function gets the start of the row, not the pixel, and indexes it itself. Formats with
// several values per pixel can so use row[2 * x] or out + 3 * x.
template <class T, class F>
void eachPixel(const Planes& planes, int32_t plane, F f) {
    for (int32_t y = 0; y < planes.layout[plane].height; ++y)
        for (int32_t x = 0; x < planes.layout[plane].width; ++x) f(x, y, planes.row<T>(plane, y));
}

class ConversionTest : public ImageTest {
protected:
    // An image of the allocator, used as the converting object: its stream type and metadata.
    Held image(int32_t stream = 0, float scale = 0.0f, Format format = kYUY2, int32_t width = 4, int32_t height = 2) {
        // CopySystemBuffer takes the picture sizes from the descriptions passed to it, so this
        // image may stay at 4 x 2 while the planes are 641 x 481. A scale of 0 attaches no
        // metadata at all.
        Held made(make(format, width, height));
        made->SetStreamType(stream);
        if (scale != 0.0f) setScale(made.get(), scale);
        return made;
    }
    // Stores the four bytes of the float under the depth scale's id. A failed ASSERT leaves only
    // this helper; the test itself runs on with the failure recorded.
    static void setScale(KZTImage* target, float scale) {
        auto* metadata = static_cast<KZTMetadata*>(target->QueryInstance(KZTMetadata::CUID));
        ASSERT_EQ(metadata->AttachBuffer(KZTImageServiceOld::kDepthScaleId, reinterpret_cast<const uint8_t*>(&scale),
                                         sizeof scale),
                  0);
    }
    // With `intermediate` given, a pair that has no direct path can name a format there to go
    // through first.
    static kztStatus convert(KZTImage* converter, const Planes& from, Planes& to, Format* intermediate = nullptr) {
        return bufferOf(converter)->CopySystemBuffer(&from.info, &from.data, &to.info, &to.data, intermediate);
    }
    static bool logged(RecordingLogger& logger, const std::string& text) {
        return contains(logger.Messages(tqsdk::LOG_ERROR), text);
    }
};

// ---- The table, per processor class ----

// A conversion of the table and what it must give: the reference fills `expected` from `source`
// and answers the status the conversion must report.
struct TableCase {
    const char* name;
    Format from, to;
    int32_t stream;
    float scale;  // metadata depth scale; 0 for none
    std::function<kztStatus(const Planes& source, Planes& expected)> reference;
};

// Any result other than ZPK_OK counts as a refusal of the parameters, which is how the table has
// to report it.
kztStatus kit(ZpkResult result) { return result == ZPK_OK ? KZT_STATUS_NO_ERROR : KZT_STATUS_PARAM_UNSUPPORTED; }
template <class T>
T* p(uint8_t* plane) {
    return reinterpret_cast<T*>(plane);
}

// The cases fall into two groups. Where the arithmetic depends on the processor class, the
// reference calls the kit itself; everything else is spelled out per pixel, so that an error
// shared with the kit would still show.
std::vector<TableCase> tableCases() {
    // Weights for blue, green and red, in the byte order of the pixels; they add up to 1. The
    // lambdas copy the array because the cases outlive this function.
    const float grey[3] = {0.114f, 0.587f, 0.299f};
    std::vector<TableCase> cases;
    auto add = [&](TableCase c) { cases.push_back(std::move(c)); };
    // Colour arithmetic differs by class: the kit's own result under the forced class.
    add({"YUY2toNV12", kYUY2, kNV12, 0, 0, [](const Planes& s, Planes& e) {
             // An odd size has a last row or column without a chroma pair. The reference says so
             // itself and does not leave the decision to the kit.
             if (s.info.width % 2 || s.info.height % 2) return KZT_STATUS_PARAM_UNSUPPORTED;
             return kit(zpkiYUY2ToNV12_8u_C2P2(s.data.planes[0], s.data.pitches[0], e.data.planes[0], e.data.pitches[0],
                                               e.data.planes[1], e.data.pitches[1], {s.info.width, s.info.height}));
         }});
    add({"YUY2toRGB32", kYUY2, kRGB32, 0, 0, [](const Planes& s, Planes& e) {
             return kit(zpkiYUY2ToBGRA_8u_C2C4(s.data.planes[0], s.data.pitches[0], e.data.planes[0], e.data.pitches[0],
                                               {s.info.width, s.info.height}, 255));
         }});
    add({"YUY2toRGB24", kYUY2, kRGB24, 0, 0, [](const Planes& s, Planes& e) {
             return kit(zpkiYUY2ToBGR_8u_C2C3(s.data.planes[0], s.data.pitches[0], e.data.planes[0], e.data.pitches[0],
                                              {s.info.width, s.info.height}));
         }});
    add({"RGB32toYUY2", kRGB32, kYUY2, 0, 0, [](const Planes& s, Planes& e) {
             return kit(zpkiBGRAToYUY2_8u_C4C2(s.data.planes[0], s.data.pitches[0], e.data.planes[0], e.data.pitches[0],
                                               {s.info.width, s.info.height}));
         }});
    add({"RGB24toYUY2", kRGB24, kYUY2, 0, 0, [](const Planes& s, Planes& e) {
             return kit(zpkiBGRToYUY2_8u_C3C2(s.data.planes[0], s.data.pitches[0], e.data.planes[0], e.data.pitches[0],
                                              {s.info.width, s.info.height}));
         }});
    add({"RGB32toY8", kRGB32, kY8, 0, 0, [grey](const Planes& s, Planes& e) {
             return kit(zpkiWeightedGray_8u_C4C1(s.data.planes[0], s.data.pitches[0], e.data.planes[0], e.data.pitches[0],
                                                 {s.info.width, s.info.height}, grey));
         }});
    add({"RGB24toY8", kRGB24, kY8, 0, 0, [grey](const Planes& s, Planes& e) {
             return kit(zpkiWeightedGray_8u_C3C1(s.data.planes[0], s.data.pitches[0], e.data.planes[0], e.data.pitches[0],
                                                 {s.info.width, s.info.height}, grey));
         }});
    // Shared by depth, native depth and Y16, since all three are 16-bit values shown as grey in
    // four channels.
    auto stretch = [](const Planes& s, Planes& e) {
        return kit(zpkiStretchToGray_16u8u_C1C4(p<uint16_t>(s.data.planes[0]), s.data.pitches[0], e.data.planes[0],
                                                e.data.pitches[0], {s.info.width, s.info.height}, 0, 255));
    };
    add({"DEPTHtoRGB32", kDepth, kRGB32, 0, 0, stretch});
    add({"NATIVEtoRGB32", kNative, kRGB32, 0, 0, stretch});
    // Y16 goes straight to RGB32 only on the depth, left and right streams. For colour and
    // infrared the converter names Y8 as a step in between, which
    // PairsWithoutAPathNameTheirIntermediate checks.
    for (int32_t stream : {kDepthStream, 8, 16}) add({"Y16toRGB32", kY16, kRGB32, stream, 0, stretch});

    // Data moves and the own loops: the conversion formulas, pixel by pixel.
    add({"YUY2toY8", kYUY2, kY8, 0, 0, [](const Planes& s, Planes& e) {
             eachPixel<uint8_t>(e, 0, [&](int32_t x, int32_t y, uint8_t* out) { out[x] = s.row(0, y)[2 * x]; });
             return KZT_STATUS_NO_ERROR;
         }});
    add({"NV12toYUY2", kNV12, kYUY2, 0, 0, [](const Planes& s, Planes& e) {
             if (s.info.width % 2 || s.info.height % 2) return KZT_STATUS_PARAM_UNSUPPORTED;
             for (int32_t y = 0; y < s.info.height; ++y)
                 for (int32_t j = 0; j < s.info.width / 2; ++j) {
                     // Four bytes hold two pixels: Y0, U, Y1, V. For y = 3 and j = 1 the luma
                     // comes from row 3, columns 2 and 3, and the chroma from row 1, bytes 2 and
                     // 3, which row 2 of the output uses as well.
                     uint8_t* out = e.row(0, y) + 4 * j;
                     out[0] = s.row(0, y)[2 * j];
                     out[1] = s.row(1, y / 2)[2 * j];
                     out[2] = s.row(0, y)[2 * j + 1];
                     out[3] = s.row(1, y / 2)[2 * j + 1];
                 }
             return KZT_STATUS_NO_ERROR;
         }});
    add({"NV12toY8", kNV12, kY8, 0, 0, [](const Planes& s, Planes& e) {
             eachPixel<uint8_t>(e, 0, [&](int32_t x, int32_t y, uint8_t* out) { out[x] = s.row(0, y)[x]; });
             return KZT_STATUS_NO_ERROR;
         }});
    add({"RGB32toRGB24", kRGB32, kRGB24, 0, 0, [](const Planes& s, Planes& e) {
             eachPixel<uint8_t>(e, 0, [&](int32_t x, int32_t y, uint8_t* out) {
                 // The first three of each four bytes are colour in the same order; the fourth,
                 // alpha, is dropped.
                 std::memcpy(out + 3 * x, s.row(0, y) + 4 * x, 3);
             });
             return KZT_STATUS_NO_ERROR;
         }});
    add({"RGB24toRGB32", kRGB24, kRGB32, 0, 0, [](const Planes& s, Planes& e) {
             eachPixel<uint8_t>(e, 0, [&](int32_t x, int32_t y, uint8_t* out) {
                 std::memcpy(out + 4 * x, s.row(0, y) + 3 * x, 3);
                 // RGB24 has no alpha, so each pixel is made opaque.
                 out[4 * x + 3] = 255;
             });
             return KZT_STATUS_NO_ERROR;
         }});
    for (Format grey8 : {kY8, kY8Rel}) {
        add({"GreyToNV12", grey8, kNV12, 0, 0, [](const Planes& s, Planes& e) {
                 eachPixel<uint8_t>(e, 0, [&](int32_t x, int32_t y, uint8_t* out) { out[x] = s.row(0, y)[x]; });
                 // 0x80 is the middle of the chroma range and means no colour.
                 eachPixel<uint8_t>(e, 1, [&](int32_t x, int32_t, uint8_t* out) { out[x] = 0x80; });
                 return KZT_STATUS_NO_ERROR;
             }});
        add({"GreyToRGB24", grey8, kRGB24, 0, 0, [](const Planes& s, Planes& e) {
                 eachPixel<uint8_t>(e, 0, [&](int32_t x, int32_t y, uint8_t* out) {
                     std::memset(out + 3 * x, s.row(0, y)[x], 3);
                 });
                 return KZT_STATUS_NO_ERROR;
             }});
        for (int32_t stream : {kColour, kInfrared})
            add({"GreyToY16", grey8, kY16, stream, 0, [stream](const Planes& s, Planes& e) {
                     eachPixel<uint16_t>(e, 0, [&](int32_t x, int32_t y, uint16_t* out) {
                         // Infrared values have 10 bits, so 255 becomes 1020; on the colour stream
                         // the value is kept.
                         out[x] = uint16_t(s.row(0, y)[x] * (stream == kInfrared ? 4 : 1));
                     });
                     return KZT_STATUS_NO_ERROR;
                 }});
    }
    add({"DEPTHtoNATIVE", kDepth, kNative, 0, 0.25f, [](const Planes& s, Planes& e) {
             eachPixel<uint16_t>(e, 0, [&](int32_t x, int32_t y, uint16_t* out) {
                 // A scale of 0.25 is a shift by 2. The value is widened first so that no bits are
                 // lost before the limit: 20000 << 2 = 80000 is held to 65535.
                 out[x] = uint16_t(std::min<uint32_t>(uint32_t{s.row<uint16_t>(0, y)[x]} << 2, 65535));
             });
             return KZT_STATUS_NO_ERROR;
         }});
    add({"NATIVEtoDEPTH", kNative, kDepth, 0, 0.25f, [](const Planes& s, Planes& e) {
             eachPixel<uint16_t>(e, 0, [&](int32_t x, int32_t y, uint16_t* out) {
                 const uint32_t v = s.row<uint16_t>(0, y)[x];
                 // Division by 4, rounded to nearest with halves to even. 4003 leaves 3 and goes
                 // up to 1001; 4002 leaves 2 and stays at the even 1000; 4006 leaves 2 and goes
                 // from 1001 to 1002. The largest input, 65535, gives 16384, so nothing overflows.
                 uint32_t q = v >> 2;
                 const uint32_t r = v & 3;
                 if (r > 2 || (r == 2 && (q & 1))) ++q;
                 out[x] = uint16_t(q);
             });
             return KZT_STATUS_NO_ERROR;
         }});
    // Float depth is in the unit of depth, so the scale must make no difference; both cases share
    // one reference.
    for (float scale : {0.0f, 0.25f})
        add({"DEPTHtoFLOAT", kDepth, kFloat, 0, scale, [](const Planes& s, Planes& e) {
                 eachPixel<float>(e, 0, [&](int32_t x, int32_t y, float* out) { out[x] = float(s.row<uint16_t>(0, y)[x]); });
                 return KZT_STATUS_NO_ERROR;
             }});
    add({"NATIVEtoFLOAT", kNative, kFloat, 0, 0.25f, [](const Planes& s, Planes& e) {
             eachPixel<float>(e, 0, [&](int32_t x, int32_t y, float* out) {
                 // Exact: a 16-bit value fits a float, and a factor of 0.25 changes only the
                 // exponent.
                 out[x] = float(s.row<uint16_t>(0, y)[x]) * 0.25f;
             });
             return KZT_STATUS_NO_ERROR;
         }});
    auto toDepth = [](const Planes& s, Planes& e) {
        eachPixel<uint16_t>(e, 0, [&](int32_t x, int32_t y, uint16_t* out) {
            const float v = s.row<float>(0, y)[x];
            // The limits are tested before the cast, because casting a float outside the range of
            // uint16_t is undefined. Inside the range the fraction is cut off, not rounded.
            out[x] = v >= 65535.0f ? 65535 : v <= 0.0f ? 0 : uint16_t(v);
        });
        return KZT_STATUS_NO_ERROR;
    };
    add({"FLOATtoDEPTH", kFloat, kDepth, 0, 0, toDepth});
    // Without a recorded scale, native depth is filled as depth is, with a factor of 1.
    add({"FLOATtoNATIVEunscaled", kFloat, kNative, 0, 0, toDepth});
    add({"FLOATtoNATIVE", kFloat, kNative, 0, 0.25f, [](const Planes& s, Planes& e) {
             eachPixel<uint16_t>(e, 0, [&](int32_t x, int32_t y, uint16_t* out) {
                 // Divides by the scale of 0.25: 1000.25 gives 4001.
                 const float v = s.row<float>(0, y)[x] * 4.0f;
                 out[x] = v >= 65535.0f ? 65535 : v <= 0.0f ? 0 : uint16_t(v);
             });
             return KZT_STATUS_NO_ERROR;
         }});
    for (Format grey8 : {kY8, kY8Rel})
        for (int32_t stream : {kInfrared, kDepthStream, kLeft, kRight})
            add({"Y16toGrey", kY16, grey8, stream, 0, [stream](const Planes& s, Planes& e) {
                     // Three rules for one pair of formats. Infrared drops two bits and keeps the
                     // low 8 of the rest, so values from 1024 up wrap; left and right drop four
                     // bits and hold the result to 255; any other stream holds the value itself to
                     // 255.
                     eachPixel<uint8_t>(e, 0, [&](int32_t x, int32_t y, uint8_t* out) {
                         const uint16_t v = s.row<uint16_t>(0, y)[x];
                         if (stream == kInfrared)
                             out[x] = uint8_t(v >> 2);
                         else if (stream == kLeft || stream == kRight)
                             out[x] = uint8_t(std::min(v >> 4, 255));  // the top 8 of 12 bits
                         else
                             out[x] = uint8_t(v > 255 ? 255 : v);
                     });
                     return KZT_STATUS_NO_ERROR;
                 }});
    return cases;
}

// Float depth sources: whole values, halves and fractions across and beyond 0..65535.
void fillFloatDepth(Planes& planes, uint32_t seed) {
    // The range goes past both ends, so some values must be held to 0 and some to 65535.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-100.0f, 70000.0f);
    eachPixel<float>(planes, 0, [&](int32_t x, int32_t, float* row) {
        float v = value(rng);
        // About one value in four becomes n + 0.5, where cutting off and rounding give different
        // results.
        if (rng() % 4 == 0) v = std::floor(v) + 0.5f;
        row[x] = v;
    });
}

// Runs its tests once per processor class. The forced class applies to the converter and to the
// kit calls in the references alike, which is what makes their results comparable byte for byte.
class ConversionTable : public ConversionTest, public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override {
        // The skip leaves SetUp before the class is forced, as running its instructions on a
        // processor without them would crash.
        if (!zpk::testing::hardwareRunsClass(GetParam())) GTEST_SKIP() << "this processor cannot run class " << GetParam();
        zpk::testing::forceDispatchIndex(GetParam());
    }
    // The forced class is state of the whole process. Putting it back to -1 keeps it from reaching
    // later tests; googletest calls TearDown after a skipped SetUp too.
    void TearDown() override { zpk::testing::forceDispatchIndex(-1); }
};

TEST_P(ConversionTable, EveryPairGivesItsReference) {
    // The odd sizes bring out the refusals of the NV12 pairs and the leftover pixels at the end of
    // a row. 641 x 481 is wide enough for the wide steps of a loop and still leaves one pixel
    // over.
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {2, 2}, {5, 3}, {641, 481}};
    uint32_t seed = 1;
    for (const TableCase& c : tableCases()) {
        for (auto [w, h] : sizes) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h) + " stream " +
                         std::to_string(c.stream));
            Held converter = image(c.stream, c.scale);
            Planes source(w, h, c.from);
            source.random(++seed);
            // Random bytes read as floats can be NaN, and the reference's cast of a NaN is
            // undefined. They are replaced by depth values within a known range.
            if (c.from == kFloat) fillFloatDepth(source, seed);
            Planes target(w, h, c.to);
            Planes expected(w, h, c.to);
            // The reference also settles which status is expected, so refusals are tested by the
            // same lines as successes.
            const kztStatus status = c.reference(source, expected);
            // Taken to show that the conversion does not write to its source.
            const std::vector<uint8_t> before = source.bytes();
            Format intermediate = 0;
            ASSERT_EQ(convert(converter.get(), source, target, &intermediate), status);
            // Each pair here has an entry in the table, so no intermediate may be named, even
            // where the size is refused.
            EXPECT_EQ(intermediate, 0u);
            EXPECT_EQ(source.bytes(), before);
            if (status == KZT_STATUS_NO_ERROR) {
                EXPECT_EQ(target.bytes(), expected.bytes());
            }
        }
    }
}

// The same pairs as an application meets them: the source imported into an image of its format,
// exported in the other, which converts on read. Even sizes: the bytes an odd last row or column
// leaves unwritten are the image's own.
TEST_F(ConversionTest, EveryPairThroughImageAccess) {
    uint32_t seed = 100;
    for (const TableCase& c : tableCases()) {
        for (auto [w, h] : {std::pair{6, 4}, std::pair{64, 8}}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
            // The picture itself is the converting object this time, so it carries the stream type
            // and the scale of the case.
            Held picture = image(c.stream, c.scale, c.from, w, h);
            Planes source(w, h, c.from);
            source.random(++seed);
            if (c.from == kFloat) fillFloatDepth(source, seed);
            Planes expected(w, h, c.to);
            ASSERT_EQ(c.reference(source, expected), KZT_STATUS_NO_ERROR);
            // ImportData and ExportData take a pointer to data that is not const, so they get
            // copies and the planes' own records stay as they are.
            Data in = source.data;
            ASSERT_EQ(picture->ImportData(&in, 0), 0);
            Planes target(w, h, c.to);
            Data out = target.data;
            // The format in `out` is that of the target planes; it alone asks for the conversion.
            ASSERT_EQ(picture->ExportData(&out, 0), 0);
            EXPECT_EQ(target.bytes(), expected.bytes());
        }
    }
}

// Range(0, 8) gives the classes 0 to 7. The instantiation covers every TEST_P of ConversionTable,
// including the one defined further down.
INSTANTIATE_TEST_SUITE_P(Classes, ConversionTable, ::testing::Range(0, 8), ::zpk::test::classParamName);

// ---- Worked values ----

template <class T>
void fill(Planes& planes, T value) {
    eachPixel<T>(planes, 0, [&](int32_t x, int32_t, T* row) { row[x] = value; });
}

TEST_F(ConversionTest, GreyToNV12FillsTheChromaWithMidGrey) {
    Held converter = image();
    Planes grey(4, 2, kY8);
    grey.random(7);
    Planes nv12(4, 2, kNV12);
    ASSERT_EQ(convert(converter.get(), grey, nv12), 0);
    // Compared row by row, because the two planes may have different pitches.
    for (int32_t y = 0; y < 2; ++y) EXPECT_EQ(std::memcmp(nv12.row(0, y), grey.row(0, y), 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(nv12.row(1, 0), nv12.row(1, 0) + 4), std::vector<uint8_t>(4, 0x80));
}

// A double holds each 8-bit, 16-bit and float value exactly, so one type serves all formats of the
// table.
struct ValueCase {
    Format from, to;
    int32_t stream;
    float scale;
    double in;
    double out;
};

TEST_F(ConversionTest, WorkedValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Traces for the plain rows: 200 x 4 = 800 and 1000 >> 2 = 250 on infrared; 2047 >> 4 = 127
    // and 15 >> 4 = 0 on the side streams, where 65535 >> 4 = 4095 is held to 255; 1234.9 is cut
    // to 1234.
    const ValueCase cases[] = {
        {kY8, kY16, kInfrared, 0, 200, 800},
        {kY8, kY16, kColour, 0, 200, 200},
        {kY16, kY8, kInfrared, 0, 1000, 250},
        {kY16, kY8, kInfrared, 0, 1100, 19},  // 275 keeps its low 8 bits
        {kY16, kY8, kDepthStream, 0, 1000, 255},
        {kY16, kY8, kDepthStream, 0, 1100, 255},
        {kY16, kY8, kLeft, 0, 4095, 255},
        {kY16, kY8, kRight, 0, 2047, 127},
        {kY16, kY8, kLeft, 0, 15, 0},
        {kY16, kY8, kRight, 0, 65535, 255},
        {kDepth, kNative, 0, 0.25f, 1000, 4000},
        {kNative, kDepth, 0, 0.25f, 4002, 1000},  // 1000.5 to even
        {kNative, kDepth, 0, 0.25f, 4006, 1002},  // 1001.5 to even
        {kFloat, kDepth, 0, 0, 1234.9, 1234},
        {kFloat, kDepth, 0, 0, -5.0, 0},
        {kFloat, kDepth, 0, 0, 70000.0, 65535},
        {kFloat, kNative, 0, 0.25f, 1000.0, 4000},
        // Outside 0..65535 after scaling: held to the range, never wrapped.
        {kFloat, kNative, 0, 0.25f, 20000.0, 65535},
        {kFloat, kNative, 0, 0.25f, -1.0, 0},
        {kFloat, kNative, 0, 0.25f, -0.1, 0},
        {kFloat, kNative, 0, 0.25f, nan, 0},
        {kFloat, kNative, 0, 0.25f, inf, 65535},
        {kFloat, kNative, 0, 0.25f, -inf, 0},
        {kFloat, kDepth, 0, 0, -inf, 0},
        {kFloat, kDepth, 0, 0, inf, 65535},
        {kNative, kFloat, 0, 0.25f, 4002, 1000.5},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to) + " of " + std::to_string(c.in));
        // Wide enough for the steps of sixteen of the float loop and its tail.
        Held converter = image(c.stream, c.scale, kYUY2, 20, 2);
        Planes from(20, 2, c.from);
        Planes to(20, 2, c.to);
        // The size of a pixel tells the type here: one byte is grey, two are a 16-bit value, and
        // what is left is the four-byte float.
        switch (from.layout[0].bytesPerPixel) {
            case 1: fill<uint8_t>(from, uint8_t(c.in)); break;
            case 2: fill<uint16_t>(from, uint16_t(c.in)); break;
            default: fill<float>(from, float(c.in)); break;
        }
        ASSERT_EQ(convert(converter.get(), from, to), 0);
        // Of 20 pixels, 0 lies in the step of sixteen and 19 in the tail. Reading row 1 also shows
        // that the loop moves on by the pitch.
        for (int32_t x : {0, 19}) {
            switch (to.layout[0].bytesPerPixel) {
                case 1: EXPECT_EQ(to.row<uint8_t>(0, 1)[x], c.out); break;
                case 2: EXPECT_EQ(to.row<uint16_t>(0, 1)[x], c.out); break;
                default: EXPECT_EQ(to.row<float>(0, 1)[x], c.out); break;
            }
        }
    }
}

TEST_F(ConversionTest, FloatToNativeMixesValuesInAndOutOfRange) {
    Held converter = image(0, 0.25f, kYUY2, 40, 1);
    Planes from(40, 1, kFloat);
    Planes to(40, 1, kNative);
    float* in = from.row<float>(0, 0);
    // 100.25 x 4 = 401, so pixel x gives 401 x and the last one 15639: all plain values stay in
    // range. The three special ones are set among them, two in the second step of sixteen, so a
    // limit applied to a whole step would show in their neighbours.
    for (int32_t x = 0; x < 40; ++x) in[x] = 100.25f * x;
    in[3] = 6.0e8f;   // 2.4e9 after scaling: beyond 32 bits
    in[21] = std::numeric_limits<float>::quiet_NaN();
    in[30] = -6.0e8f;
    ASSERT_EQ(convert(converter.get(), from, to), 0);
    for (int32_t x = 0; x < 40; ++x)
        EXPECT_EQ(to.row<uint16_t>(0, 0)[x],
                  std::isnan(in[x]) || in[x] <= 0 ? 0 : in[x] * 4.0f >= 65535 ? 65535 : uint16_t(in[x] * 4.0f))
            << x;
}

// Depth read as float is in the unit of depth and native depth in the unit of the scale, for every
// scale and value: depth written and read as float gives the value, as native the value over the
// scale (held to 65535, halves to even); native written gives the value times the scale as float,
// and as depth rounded and held the same way.
TEST_F(ConversionTest, DepthReadsFollowTheScaleForEveryValue) {
    const uint16_t values[] = {0, 1, 2047, 2048, 10000, 65535};
    // The limit comes before the rounding. nearbyint uses the default mode, nearest with halves to
    // even: native 2 at a scale of 0.25 is 0.5 and gives 0, and depth 65535 at a scale of 2 is
    // 32767.5 and gives 32768.
    auto held = [](double v) { return v >= 65535 ? 65535.0 : std::nearbyint(v); };
    for (float scale : {1.0f / 32, 0.25f, 1.0f, 2.0f})
        for (Format written : {kDepth, kNative}) {
            SCOPED_TRACE("scale " + std::to_string(scale) + (written == kDepth ? " depth" : " native"));
            const int32_t w = int32_t(std::size(values));
            Held picture = image(kDepthStream, scale, written, w, 1);
            Data data{};
            ASSERT_EQ(picture->AcquireAccess(Image::ACCESS_WRITE, written, 0, &data), 0);
            // One row of 16-bit values, so the pitch plays no part.
            std::memcpy(data.planes[0], values, sizeof values);
            ASSERT_EQ(picture->ReleaseAccess(&data), 0);
            const Format other = written == kDepth ? kNative : kDepth;
            for (Format read : {kFloat, other}) {
                ASSERT_EQ(picture->AcquireAccess(Image::ACCESS_READ, read, 0, &data), 0) << read;
                for (int32_t x = 0; x < w; ++x) {
                    const double v = values[x];
                    // From here all results follow: the depth of the pixel as a real number,
                    // before any rounding. Native 2047 at a scale of 1/32 is 63.96875, read as
                    // that float and as 64 in depth.
                    const double depth = written == kDepth ? v : v * scale;
                    if (read == kFloat)
                        EXPECT_EQ(reinterpret_cast<const float*>(data.planes[0])[x], float(depth)) << v;
                    else
                        EXPECT_EQ(reinterpret_cast<const uint16_t*>(data.planes[0])[x],
                                  held(read == kNative ? v / scale : depth))
                            << v;
                }
                picture->ReleaseAccess(&data);
            }
        }
}

TEST_F(ConversionTest, PairsWithoutAPathNameTheirIntermediate) {
    struct Case {
        Format from, to;
        int32_t stream;
        Format intermediate;  // 0: none written
    };
    // The name is one step, not a promise of a whole path. Infrared Y16 to RGB32 names Y8, Y8 to
    // RGB32 names RGB24, and that pair is in the table; YUY2 to depth names NV12, which has no
    // entry for depth.
    const Case cases[] = {
        {kYUY2, kDepth, 0, kNV12},      {kDepth, kY8, 0, 0},          {kY16, kRGB32, kColour, kY8},
        {kY16, kRGB32, kInfrared, kY8}, {kNV12, kRGB32, 0, kYUY2},    {kRGB24, kNV12, 0, kYUY2},
        {kY8, kRGB32, 0, kRGB24},       {kFloat, kRGB32, 0, kDepth},  {kY16, kDepth, 0, kY8},
        {Image::PIXEL_FORMAT_PLANAR420, kYUY2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
        Held converter = image(c.stream);
        Planes from(4, 2, c.from);
        Planes to(4, 2, c.to);
        const std::vector<uint8_t> untouched = to.bytes();
        // A value that is no format of the list, so that "not written" can be told from "written
        // as 0".
        Format intermediate = 0x1234;
        EXPECT_EQ(convert(converter.get(), from, to, &intermediate), KZT_STATUS_PARAM_UNSUPPORTED);
        EXPECT_EQ(intermediate, c.intermediate ? c.intermediate : 0x1234u);
        EXPECT_EQ(to.bytes(), untouched);
    }
}

TEST_F(ConversionTest, SameCodeCopiesUnlessItIsTheSameRecord) {
    Held converter = image();
    Planes a(5, 3, kNV12);
    a.random(3);
    const std::vector<uint8_t> before = a.bytes();
    // The very same records on both sides: the call must succeed and leave the bytes alone.
    EXPECT_EQ(bufferOf(converter.get())->CopySystemBuffer(&a.info, &a.data, &a.info, &a.data, nullptr), 0);
    EXPECT_EQ(a.bytes(), before);
    // 5 x 3 would be refused as a conversion from NV12. A copy within the format does no chroma
    // arithmetic and so takes odd sizes.
    Planes b(5, 3, kNV12);
    EXPECT_EQ(convert(converter.get(), a, b), 0);
    EXPECT_EQ(b.bytes(), before);
}

// NV12 shares a chroma pair between two pixels of two rows, YUY2 between two pixels of a row: every
// size from 1x1 to 131x5 converts whole between them, byte for byte as libyuv converts it, or is
// refused with nothing written (an odd last row or column has no chroma of its own).
TEST_F(ConversionTest, NV12SizesConvertWholeLikeLibyuvOrAreRefused) {
    Held converter = image();
    uint32_t seed = 500;
    for (int32_t h = 1; h <= 5; ++h)
        for (int32_t w = 1; w <= 131; ++w) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            // The rule on which both directions must agree: two even sides convert, anything else
            // is refused.
            const bool whole = w % 2 == 0 && h % 2 == 0;
            const int32_t cw = w / 2, ch = h / 2;
            Planes nv12(w, h, kNV12);
            nv12.random(++seed);
            // The fill differs from the usual sentinel and is compared as it was before the call,
            // so a partly written refusal shows.
            Planes yuy2(w, h, kYUY2, 0xEE);
            std::vector<uint8_t> untouched = yuy2.bytes();
            ASSERT_EQ(convert(converter.get(), nv12, yuy2), whole ? KZT_STATUS_NO_ERROR : KZT_STATUS_PARAM_UNSUPPORTED);
            if (whole) {
                std::vector<uint8_t> u(size_t(cw) * ch), v(u.size()), expected(size_t(w) * 2 * h);
                // I420ToYUY2 wants U and V in planes of their own, so the pairs of NV12 are split
                // first. The buffers are tightly packed, with cw bytes to a chroma row.
                libyuv::SplitUVPlane(nv12.data.planes[1], nv12.data.pitches[1], u.data(), cw, v.data(), cw, cw, ch);
                ASSERT_EQ(libyuv::I420ToYUY2(nv12.data.planes[0], nv12.data.pitches[0], u.data(), cw, v.data(), cw,
                                             expected.data(), 2 * w, w, h),
                          0);
                // `expected` has rows of 2 x w bytes without padding, the same layout that bytes()
                // returns.
                EXPECT_EQ(yuy2.bytes(), expected);
            } else {
                EXPECT_EQ(yuy2.bytes(), untouched);
            }

            // Back: the chroma of each even row, as the kit takes it (no mean of two rows).
            Planes packed(w, h, kYUY2);
            packed.random(++seed);
            Planes planar(w, h, kNV12, 0xEE);
            untouched = planar.bytes();
            ASSERT_EQ(convert(converter.get(), packed, planar), whole ? KZT_STATUS_NO_ERROR : KZT_STATUS_PARAM_UNSUPPORTED);
            if (whole) {
                // I422 keeps chroma for each row, so u and v have h rows, while the NV12 plane
                // `uv` has half as many.
                std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * h), v(u.size()), uv(size_t(w) * ch);
                ASSERT_EQ(libyuv::YUY2ToI422(packed.data.planes[0], packed.data.pitches[0], y.data(), w, u.data(), cw,
                                             v.data(), cw, w, h),
                          0);
                // A stride of 2 x cw steps over every second chroma row: for h = 4 the rows 0 and
                // 2 are taken, and 1 and 3 dropped.
                libyuv::MergeUVPlane(u.data(), 2 * cw, v.data(), 2 * cw, uv.data(), w, cw, ch);
                // Luma first and chroma after it, the order in which bytes() lists the planes of
                // NV12.
                y.insert(y.end(), uv.begin(), uv.end());
                EXPECT_EQ(planar.bytes(), y);
            } else {
                EXPECT_EQ(planar.bytes(), untouched);
            }
        }
}

TEST_F(ConversionTest, BadInput) {
    Held converter = image();
    {
        // Each target differs from `a` in one side only, so the record names the condition that
        // failed.
        Planes a(4, 2, kY8);
        Planes b(4, 3, kRGB24);
        EXPECT_EQ(convert(converter.get(), a, b), KZT_STATUS_PARAM_UNSUPPORTED);
        EXPECT_TRUE(logged(logger_, "failed on src_info->height == dst_info->height"));
        Planes c(5, 2, kRGB24);
        EXPECT_EQ(convert(converter.get(), a, c), KZT_STATUS_PARAM_UNSUPPORTED);
        EXPECT_TRUE(logged(logger_, "failed on src_info->width == dst_info->width"));
    }
    // Planes smaller than the description: refused, nothing written.
    Planes grey(8, 2, kY8);
    Planes rgb(8, 2, kRGB24);
    const std::vector<uint8_t> untouched = rgb.bytes();
    Data narrow = rgb.data;
    narrow.pitches[0] = 16;  // rows of 24 bytes
    EXPECT_EQ(bufferOf(converter.get())->CopySystemBuffer(&grey.info, &grey.data, &rgb.info, &narrow, nullptr),
              KZT_STATUS_PARAM_UNSUPPORTED);
    // Only the copied record loses its pointer; `grey` still frees its own plane.
    Data missing = grey.data;
    missing.planes[0] = nullptr;
    EXPECT_EQ(bufferOf(converter.get())->CopySystemBuffer(&grey.info, &missing, &rgb.info, &rgb.data, nullptr),
              KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(rgb.bytes(), untouched);
    // A primitive's refusal is the table's -2: YUY2 to NV12 needs two rows and columns.
    Planes yuy2(1, 1, kYUY2);
    Planes nv12(1, 1, kNV12);
    EXPECT_EQ(convert(converter.get(), yuy2, nv12), KZT_STATUS_PARAM_UNSUPPORTED);
}

// ---- Depth shift and scale ----

TEST_F(ConversionTest, DepthShiftFromTheScale) {
    struct Case {
        float scale;
        kztStatus status;
        int32_t shift;
    };
    // The scale is 2 to the power of minus the shift: 1/32 gives 5 and 2.0 gives -1. 0.3 is not
    // near a power of two, and zero and negative scales are none; these leave the shift at 99.
    const Case cases[] = {{1.0f / 32, 0, 5}, {0.25f, 0, 2}, {2.0f, 0, -1}, {1.0f, 0, 0}, {0.3f, -2, 99},
                          {0.0f, -2, 99},    {-0.25f, -2, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        Held converter = image();
        setScale(converter.get(), c.scale);
        int32_t shift = 99;
        // The last check of each pass wants the record present or absent, so records of the pass
        // before must be gone.
        logger_.Clear();
        EXPECT_EQ(bufferOf(converter.get())->GetDepthShift(&shift), c.status);
        EXPECT_EQ(shift, c.shift);
        EXPECT_EQ(logged(logger_, "failed on mant > 0.98 && mant <= 1.02"), c.status != 0);
    }
    // A recorded shift is taken as it is.
    Held recorded = image();
    // The pair does not match on purpose: 0.3 was refused above as a source for a shift, so an
    // answer of 3 cannot have been worked out from it.
    static_cast<KZTImageServiceOld*>(recorded->QueryInstance(KZTImageServiceOld::CUID))->SetDepthShift(3, 0.3f);
    int32_t shift = 0;
    float scale = 0;
    EXPECT_EQ(bufferOf(recorded.get())->GetDepthShift(&shift), 0);
    EXPECT_EQ(shift, 3);
    EXPECT_EQ(bufferOf(recorded.get())->GetDepthScale(&scale), 0);
    EXPECT_EQ(scale, 0.3f);
    // Neither: the scale's read fails and both conversions pass its status on.
    Held bare = image();
    // This image has neither a recorded shift nor a scale in its metadata.
    logger_.Clear();
    EXPECT_EQ(bufferOf(bare.get())->GetDepthShift(&shift), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_TRUE(logged(logger_, "Error " + std::string(KZTStatusName(KZT_STATUS_ITEM_UNAVAILABLE)) +
                                    " calling GetDepthScale(&scale)"));
    Planes native(4, 2, kNative);
    Planes depth(4, 2, kDepth);
    Planes floats(4, 2, kFloat);
    // Native to depth needs the shift and fails in GetDepthShift; native to float, below, needs
    // the scale itself. Both report the status of the missing item.
    EXPECT_EQ(convert(bare.get(), native, depth), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_TRUE(logged(logger_, "Error " + std::string(KZTStatusName(KZT_STATUS_ITEM_UNAVAILABLE)) +
                                    " calling GetDepthShift(&shift)"));
    EXPECT_EQ(convert(bare.get(), native, floats), KZT_STATUS_ITEM_UNAVAILABLE);
    // A refused scale fails both shift conversions.
    Held refused = image(0, 0.3f);
    EXPECT_EQ(convert(refused.get(), native, depth), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(convert(refused.get(), depth, native), KZT_STATUS_PARAM_UNSUPPORTED);
    // A native buffer has no metadata.
    ImageSysMem plain(native.info, &native.data, 0, nullptr);
    EXPECT_EQ(plain.GetDepthScale(&scale), KZT_STATUS_FEATURE_UNSUPPORTED);
}

// ---- Plane copies, mirrors and turns ----

TEST_F(ConversionTest, CopyPlanesOptions) {
    // Options 3 (mirror of the bottom-up rows) turn a plane by half a turn.
    Planes source(5, 3, kRGB24);
    source.random(21);
    Planes turned(5, 3, kRGB24);
    // The options add up as bits: 1 mirrors the columns, 2 reverses the rows, 4 swaps the first
    // and third channel. With 3 the pixel at (0, 0) comes from (4, 2).
    ASSERT_EQ(BaseImage::CopyPlanes(kRGB24, 5, 3, turned.data, source.data, 3), 0);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x)
            EXPECT_EQ(std::memcmp(turned.row(0, y) + 3 * x, source.row(0, 2 - y) + 3 * (4 - x), 3), 0);
    // The vertical flip alone, and the channel swap.
    Planes flipped(5, 3, kRGB24);
    ASSERT_EQ(BaseImage::CopyPlanes(kRGB24, 5, 3, flipped.data, source.data, 2), 0);
    EXPECT_EQ(std::memcmp(flipped.row(0, 0), source.row(0, 2), 15), 0);
    Planes swapped(5, 3, kRGB24);
    ASSERT_EQ(BaseImage::CopyPlanes(kRGB24, 5, 3, swapped.data, source.data, 4), 0);
    EXPECT_EQ(swapped.row(0, 1)[0], source.row(0, 1)[2]);
    EXPECT_EQ(swapped.row(0, 1)[2], source.row(0, 1)[0]);
    Planes streamed(5, 3, kRGB24);
    // Option 16 may change how the bytes are moved but not the result, which equals a plain copy.
    ASSERT_EQ(BaseImage::CopyPlanes(kRGB24, 5, 3, streamed.data, source.data, 16), 0);
    EXPECT_EQ(streamed.bytes(), source.bytes());
    // Modes it does not know, and swaps of formats without three colour channels, write nothing.
    Planes untouched(5, 3, kRGB24);
    const std::vector<uint8_t> sentinel = untouched.bytes();
    // 8 and 32 are not modes of this call, alone or added to known ones (14 = 2 + 4 + 8). 5 asks
    // for a mirror and a channel swap together, a pair that is refused although each works alone.
    for (int32_t options : {8, 6 + 8, 32, 5})
        EXPECT_EQ(BaseImage::CopyPlanes(kRGB24, 5, 3, untouched.data, source.data, options), -1) << options;
    EXPECT_EQ(untouched.bytes(), sentinel);
    Planes grey(5, 3, kY8);
    EXPECT_EQ(BaseImage::CopyPlanes(kY8, 5, 3, grey.data, grey.data, 4), -1);
    Planes uv(5, 3, kUV);
    EXPECT_EQ(BaseImage::CopyPlanes(kUV, 5, 3, uv.data, uv.data, 4), -1);
}

TEST_F(ConversionTest, MirrorTwiceIsTheIdentity) {
    for (Format format : {kYUY2, kNV12, kRGB32, kRGB24, kY8, kY16, kFloat, kUV}) {
        for (auto [w, h] : {std::pair{6, 4}, std::pair{1, 3}, std::pair{4, 1}, std::pair{1, 1}}) {
            SCOPED_TRACE(std::to_string(format) + " " + std::to_string(w) + "x" + std::to_string(h));
            Planes source(w, h, format);
            source.random(w * 100 + h);
            // Random bytes would be useless as coordinates. Eighths and quarters are exact in a
            // float, and so is 1 minus them, so two mirrors give the same bits back.
            if (format == kUV)
                eachPixel<float>(source, 0, [&](int32_t x, int32_t y, float* row) {
                    row[2 * x] = float((x + y) % 8) / 8;
                    row[2 * x + 1] = float(x % 4) / 4;
                });
            Planes once(w, h, format);
            Planes twice(w, h, format);
            ASSERT_EQ(BaseImage::CopyPlanes(format, w, h, once.data, source.data, 1), 0);
            ASSERT_EQ(BaseImage::CopyPlanes(format, w, h, twice.data, once.data, 1), 0);
            // One pixel wide: the mirror is the plane itself (a UV map's coordinates still turn).
            if (w == 1 && format != kUV) {
                EXPECT_EQ(once.bytes(), source.bytes());
            }
            if (format == kYUY2 && w % 2) continue;  // the odd last pixel stays as it was
            EXPECT_EQ(twice.bytes(), source.bytes());
        }
    }
    // NV12 chroma moves in U, V pairs.
    Planes nv12(4, 2, kNV12);
    nv12.random(5);
    Planes mirrored(4, 2, kNV12);
    ASSERT_EQ(BaseImage::CopyPlanes(kNV12, 4, 2, mirrored.data, nv12.data, 1), 0);
    // At a width of 4 the chroma row holds two pairs, bytes 0, 1 and 2, 3. The pairs change places
    // while U stays before V; a mirror by single bytes would swap the two colours.
    EXPECT_EQ(mirrored.row(1, 0)[0], nv12.row(1, 0)[2]);
    EXPECT_EQ(mirrored.row(1, 0)[1], nv12.row(1, 0)[3]);
}

TEST_F(ConversionTest, FourQuarterTurnsAreTheIdentity) {
    for (Format format : {kY8, kY16, kRGB24, kRGB32, kUV}) {
        for (auto [w, h] : {std::pair{5, 3}, std::pair{1, 4}, std::pair{3, 1}, std::pair{70, 66}}) {
            SCOPED_TRACE(std::to_string(format) + " " + std::to_string(w) + "x" + std::to_string(h));
            Planes source(w, h, format);
            source.random(w + h);
            // Again exact fractions, so that four turns of the coordinates lose nothing. The
            // pixels marked -1 must keep their mark instead of being turned into a coordinate.
            if (format == kUV)
                eachPixel<float>(source, 0, [&](int32_t x, int32_t y, float* row) {
                    row[2 * x] = float((x * 3 + y) % 8) / 8;
                    row[2 * x + 1] = float(y % 4) / 4;
                    if ((x + y) % 5 == 0) row[2 * x] = row[2 * x + 1] = -1.0f;  // no coordinate
                });
            // The first input is a copy made with options 0, because `current` is replaced after
            // each turn while `source` is kept for the comparison.
            std::unique_ptr<Planes> current = std::make_unique<Planes>(w, h, format);
            ASSERT_EQ(BaseImage::CopyPlanes(format, w, h, current->data, source.data, 0), 0);
            // `angle` is where each step ends and `from` where it starts. The last step goes from
            // 270 to 360, which is written as 0, the plain format.
            for (int32_t angle : {90, 180, 270, 360}) {
                const int32_t from = angle - 90;
                // Width and height stay those of the picture at 0 degrees; the angle in the format
                // makes the layout swap them. At 90 degrees a 5 x 3 picture is laid out 3 wide and
                // 5 high.
                auto next = std::make_unique<Planes>(w, h, rotated(format, angle % 360));
                Info sourceInfo{w, h, rotated(format, from), 0};
                Info targetInfo{w, h, rotated(format, angle % 360), 0};
                ASSERT_EQ(BaseImage::RotateImage(sourceInfo, current->data, targetInfo, next->data), 0) << angle;
                // Replacing the pointer frees the planes of the step before, which is possible
                // only once RotateImage has read them.
                current = std::move(next);
            }
            EXPECT_EQ(current->bytes(), source.bytes());
        }
    }
}

TEST_F(ConversionTest, TurnsOfOnePixelPlanesAndOfUVMaps) {
    // Half turns of one column or one row reverse what there is to reverse.
    Planes column(1, 3, kY8);
    column.random(9);
    Planes columnTurned(1, 3, rotated(kY8, 180));
    Info up{1, 3, kY8, 0};
    Info down{1, 3, rotated(kY8, 180), 0};
    ASSERT_EQ(BaseImage::RotateImage(up, column.data, down, columnTurned.data), 0);
    for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(columnTurned.row(0, y)[0], column.row(0, 2 - y)[0]);
    Planes row(3, 1, kY16);
    row.random(10);
    Planes rowTurned(3, 1, rotated(kY16, 180));
    Info flat{3, 1, kY16, 0};
    Info flatDown{3, 1, rotated(kY16, 180), 0};
    ASSERT_EQ(BaseImage::RotateImage(flat, row.data, flatDown, rowTurned.data), 0);
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(rowTurned.row<uint16_t>(0, 0)[x], row.row<uint16_t>(0, 0)[2 - x]);
    // A UV map of 2 x 1 at 0 degrees to 90: a 1 x 2 map of turned coordinates.
    Held converter = image();
    Planes uv(2, 1, kUV);
    float* in = uv.row<float>(0, 0);
    in[0] = 0.2f, in[1] = 0.3f, in[2] = -0.5f, in[3] = 0.1f;
    Planes turned(2, 1, rotated(kUV, 90));
    // A quarter turn moves the pixels and also turns what they point to: (u, v) becomes (1 - v,
    // u), so (0.2, 0.3) gives (0.7, 0.2). The second pixel has a negative u, so it has no
    // coordinate and becomes (-1, -1).
    ASSERT_EQ(convert(converter.get(), uv, turned), 0);
    EXPECT_EQ(turned.layout[0].width, 1);
    EXPECT_FLOAT_EQ(turned.row<float>(0, 0)[0], 0.7f);
    EXPECT_FLOAT_EQ(turned.row<float>(0, 0)[1], 0.2f);
    EXPECT_EQ(turned.row<float>(0, 1)[0], -1.0f);
    EXPECT_EQ(turned.row<float>(0, 1)[1], -1.0f);
    // Both sides rotated, or another base format: through the target's base format.
    Format intermediate = 0;
    Planes other(2, 1, rotated(kUV, 180));
    // From 90 to 180 degrees there is no direct turn; the answer is to go back to the plain UV map
    // first.
    EXPECT_EQ(convert(converter.get(), turned, other, &intermediate), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(intermediate, kUV);
    Planes grey(2, 1, rotated(kY8, 90));
    Planes yuy2(2, 1, kYUY2);
    // Here the format has to change as well as the angle: first to plain Y8, then the turn.
    EXPECT_EQ(convert(converter.get(), yuy2, grey, &intermediate), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(intermediate, kY8);
}

// ---- Through image access ----

TEST_F(ConversionTest, ReadsThroughImageAccess) {
    constexpr int32_t w = 64, h = 8;
    // YUY2 colour read as RGB24 and RGB32: the kit's own conversion of the same bytes.
    Held colour(make(kYUY2, w, h));
    Planes yuy2(w, h, kYUY2);
    yuy2.random(31);
    Data in = yuy2.data;
    ASSERT_EQ(colour->ImportData(&in, 0), 0);
    for (Format format : {kRGB24, kRGB32}) {
        Planes expected(w, h, format);
        if (format == kRGB24)
            zpkiYUY2ToBGR_8u_C2C3(yuy2.data.planes[0], yuy2.data.pitches[0], expected.data.planes[0],
                                  expected.data.pitches[0], {w, h});
        else
            zpkiYUY2ToBGRA_8u_C2C4(yuy2.data.planes[0], yuy2.data.pitches[0], expected.data.planes[0],
                                   expected.data.pitches[0], {w, h}, 255);
        Planes got(w, h, format);
        Data out = got.data;
        ASSERT_EQ(colour->ExportData(&out, 0), 0);
        EXPECT_EQ(got.bytes(), expected.bytes()) << format;
    }
    // BGRA colour read as RGB24 drops the alpha.
    Held bgra(make(kRGB32, w, h));
    Planes rgb32(w, h, kRGB32);
    rgb32.random(32);
    in = rgb32.data;
    ASSERT_EQ(bgra->ImportData(&in, 0), 0);
    Data read{};
    ASSERT_EQ(bgra->AcquireAccess(Image::ACCESS_READ, kRGB24, 0, &read), 0);
    // Pixel 3 of row 3 on both sides: 9 bytes in at three bytes to a pixel, 12 bytes in at four.
    EXPECT_EQ(std::memcmp(read.planes[0] + read.pitches[0] * 3 + 9, rgb32.row(0, 3) + 12, 3), 0);
    bgra->ReleaseAccess(&read);

    // Float depth read as native with the image's shift and scale.
    Held depth(make(kFloat, w, h));
    static_cast<KZTImageServiceOld*>(depth->QueryInstance(KZTImageServiceOld::CUID))->SetDepthShift(2, 0.25f);
    Planes floats(w, h, kFloat);
    fill<float>(floats, 1234.9f);
    in = floats.data;
    ASSERT_EQ(depth->ImportData(&in, 0), 0);
    // This read leaves a valid native buffer in the image beside the float one, which decides the
    // result of the depth read that follows.
    ASSERT_EQ(depth->AcquireAccess(Image::ACCESS_READ, kNative, 0, &read), 0);
    EXPECT_EQ(reinterpret_cast<uint16_t*>(read.planes[0])[5], 4939);  // 1234.9 x 4, truncated
    depth->ReleaseAccess(&read);
    ASSERT_EQ(depth->AcquireAccess(Image::ACCESS_READ, kDepth, 0, &read), 0);
    // Made from the native buffer, the first valid one in format order: 4939 / 4 rounded.
    EXPECT_EQ(reinterpret_cast<uint16_t*>(read.planes[0])[5], 1235);
    depth->ReleaseAccess(&read);

    // The UV map plane beside the picture, written, read back and read turned.
    Held mapped(make(kDepth, 2, 1));
    Data uv{};
    // The map is a plane of its own: writing it does not need the depth picture to have been
    // written.
    ASSERT_EQ(mapped->AcquireAccess(Image::ACCESS_WRITE, kUV, 0, &uv), 0);
    auto* coordinates = reinterpret_cast<float*>(uv.planes[0]);
    coordinates[0] = 0.2f, coordinates[1] = 0.3f, coordinates[2] = -0.5f, coordinates[3] = 0.1f;
    mapped->ReleaseAccess(&uv);
    ASSERT_EQ(mapped->AcquireAccess(Image::ACCESS_READ, kUV, 0, &uv), 0);
    EXPECT_EQ(reinterpret_cast<float*>(uv.planes[0])[2], -0.5f);
    mapped->ReleaseAccess(&uv);
    // The angle is passed as an option here, not added to the format code. The value follows the
    // rule of the turn above: 1 - 0.3 = 0.7.
    ASSERT_EQ(mapped->AcquireAccess(Image::ACCESS_READ, kUV, 90, &uv), 0);
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(uv.planes[0])[0], 0.7f);
    mapped->ReleaseAccess(&uv);
}

TEST_P(ConversionTable, YUY2ToBGRAAndBackWithinOneLevel) {
    constexpr int32_t w = 64, h = 4;
    // YUY2 that BGRA can hold: made from a picture whose pixel pairs agree.
    Planes picture(w, h, kRGB32);
    picture.random(41);
    // YUY2 keeps one chroma pair for two pixels. Copying each even pixel onto its right neighbour
    // makes the pair fit both, so the halved chroma loses nothing.
    eachPixel<uint8_t>(picture, 0, [](int32_t x, int32_t, uint8_t* row) {
        if (x % 2) std::memcpy(row + 4 * x, row + 4 * (x - 1), 4);
    });
    Held converter = image();
    Planes yuy2(w, h, kYUY2);
    ASSERT_EQ(convert(converter.get(), picture, yuy2), 0);
    Planes bgra(w, h, kRGB32);
    ASSERT_EQ(convert(converter.get(), yuy2, bgra), 0);
    Planes back(w, h, kYUY2);
    ASSERT_EQ(convert(converter.get(), bgra, back), 0);
    // The two YUY2 pictures are compared, not the BGRA ones: the first conversion from random
    // colours already rounds, and the test is about the round trip after it.
    const std::vector<uint8_t> a = yuy2.bytes(), b = back.bytes();
    for (size_t i = 0; i < a.size(); ++i) ASSERT_LE(std::abs(int(a[i]) - int(b[i])), 1) << i;
}

TEST_F(ConversionTest, CopyImageExportAndImport) {
    constexpr int32_t w = 6, h = 4;
    Held source(make(kRGB24, w, h));
    Planes picture(w, h, kRGB24);
    picture.random(51);
    Data in = picture.data;
    ASSERT_EQ(source->ImportData(&in, 0), 0);
    // A UV map beside it comes along.
    Data uv{};
    ASSERT_EQ(source->AcquireAccess(Image::ACCESS_WRITE, kUV, 0, &uv), 0);
    // Element 3 is the v of the second pixel, since each pixel has two floats.
    reinterpret_cast<float*>(uv.planes[0])[3] = 0.625f;
    source->ReleaseAccess(&uv);

    // Made as YUY2 on purpose. The RGB24 bytes come back exactly below, which a passage through
    // YUY2 would not allow, so the copy holds the source's own format.
    Held copy(make(kYUY2, w, h));
    ASSERT_EQ(copy->CopyImage(source.get()), 0);
    Planes out(w, h, kRGB24);
    Data exported = out.data;
    ASSERT_EQ(copy->ExportData(&exported, 0), 0);
    EXPECT_EQ(out.bytes(), picture.bytes());
    ASSERT_EQ(copy->AcquireAccess(Image::ACCESS_READ, kUV, 0, &uv), 0);
    EXPECT_EQ(reinterpret_cast<float*>(uv.planes[0])[3], 0.625f);
    copy->ReleaseAccess(&uv);

    // Export with option 1 mirrors.
    Planes mirrored(w, h, kRGB24);
    exported = mirrored.data;
    ASSERT_EQ(copy->ExportData(&exported, 1), 0);
    // The first pixel of the mirrored row is the last of the original, at 3 x (w - 1) = 15 bytes.
    EXPECT_EQ(std::memcmp(mirrored.row(0, 2), picture.row(0, 2) + 3 * (w - 1), 3), 0);
    // Import with option 1 mirrors too.
    ASSERT_EQ(copy->ImportData(&exported, 1), 0);
    Planes again(w, h, kRGB24);
    exported = again.data;
    ASSERT_EQ(copy->ExportData(&exported, 0), 0);
    EXPECT_EQ(again.bytes(), picture.bytes());

    // One row more than the source: sizes must be equal, as CopyImage neither scales nor crops.
    Held small(make(kRGB24, w, h + 1));
    EXPECT_EQ(small->CopyImage(source.get()), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(small->CopyImage(nullptr), KZT_STATUS_HANDLE_INVALID);
}

TEST_F(ConversionTest, ExportAndImportRefuseBadData) {
    constexpr int32_t w = 6, h = 4;
    Held target(make(kRGB24, w, h));
    Planes picture(w, h, kRGB24);
    picture.random(61);
    Data in = picture.data;
    // The image gets a known picture first; the last lines of the test check that none of the
    // refused calls changed it.
    ASSERT_EQ(target->ImportData(&in, 0), 0);
    struct Case {
        const char* log;
        std::function<void(Data&)> spoil;
        kztStatus status;
    };
    // Each case spoils one field of an otherwise valid record. The pitch of 17 is one byte short
    // of a row of 6 x 3 = 18.
    const Case cases[] = {
        {"failed on data->format", [](Data& d) { d.format = 0; }, KZT_STATUS_PARAM_UNSUPPORTED},
        {"failed on data->planes[0]", [](Data& d) { d.planes[0] = nullptr; }, KZT_STATUS_PARAM_UNSUPPORTED},
        {"failed on data->pitches[0]", [](Data& d) { d.pitches[0] = 0; }, KZT_STATUS_PARAM_UNSUPPORTED},
        {"failed on data->pitches[c] >= plane width", [](Data& d) { d.pitches[0] = 17; }, KZT_STATUS_PARAM_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        Planes scratch(w, h, kRGB24);
        // A copy is spoiled, so `scratch` keeps the pointer and pitch of its own planes.
        Data data = scratch.data;
        c.spoil(data);
        logger_.Clear();
        // Export and import go through the same checks on the record, so one list of cases serves
        // both directions.
        EXPECT_EQ(target->ExportData(&data, 0), c.status);
        EXPECT_EQ(target->ImportData(&data, 0), c.status);
        EXPECT_TRUE(logged(logger_, c.log));
    }
    EXPECT_EQ(target->ExportData(nullptr, 0), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(target->ImportData(nullptr, 0), KZT_STATUS_HANDLE_INVALID);
    // Handing planes over (options 32) is refused before the image loses anything.
    Planes other(w, h, kRGB24);
    Data handed = other.data;
    EXPECT_EQ(target->ImportData(&handed, 32), KZT_STATUS_PARAM_UNSUPPORTED);
    Planes out(w, h, kRGB24);
    Data exported = out.data;
    ASSERT_EQ(target->ExportData(&exported, 0), 0);
    EXPECT_EQ(out.bytes(), picture.bytes());
}

}  // namespace
