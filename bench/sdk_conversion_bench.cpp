// Conversions on read, at the process's processor class, in one run: a 1920x1080 YUY2 image of a
// session read as RGB32 and as RGB24 through AcquireAccess (each read after a write, so that it
// converts), beside the kit's primitive alone on the same frame and libyuv YUY2ToARGB (and
// ARGBToRGB24 after it); the write and read pairs alone, in the image's own format; a 640x480
// float depth image read as native depth (scale 0.25 in its metadata: the core's own loop; no
// scale: the kit's rounding) beside OpenCV convertTo to 16 bits on one thread. Targets: within
// 1.3x of libyuv, within 1.5x of OpenCV, and the access layer adds at most 5% to the primitive's
// own time.

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "kzt/KZTImage.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTSession.h"
#include "zpk/zpk.h"

namespace {

using Image = KZTImage;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kDepthWidth = 640;
constexpr int kDepthHeight = 480;

KZTSession* session() {
    static KZTSession* s = [] {
        KZTSession* made = nullptr;
        KZTSession_Create(&made);
        return made;
    }();
    return s;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    std::mt19937 rng(seed);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

const std::vector<uint8_t>& frame() {
    static const std::vector<uint8_t> f = randomBytes(size_t(kWidth) * kHeight * 2, 1);
    return f;
}

std::vector<float> depthFrame() {
    std::vector<float> values(size_t(kDepthWidth) * kDepthHeight);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> value(0.0f, 16000.0f);
    for (float& v : values) v = value(rng);
    return values;
}

// An image of the session holding `bytes` in `format`.
KZTImage* imageWith(Image::PixelFormat format, int width, int height, const void* bytes, int pitch) {
    Image::ImageInfo info{width, height, format, 0};
    KZTImage* image = session()->CreateImage(&info, nullptr);
    Image::ImageData data{};
    data.format = format;
    data.pitches[0] = pitch;
    data.planes[0] = static_cast<uint8_t*>(const_cast<void*>(bytes));
    if (!image || image->ImportData(&data, 0) != 0) return nullptr;
    return image;
}

// Each iteration: a write access in the image's own format (which leaves only that buffer valid),
// then a read in `format`, which converts.
void readAs(benchmark::State& state, KZTImage* image, Image::PixelFormat own, Image::PixelFormat format) {
    if (!image) {
        state.SkipWithError("no image");
        return;
    }
    for (auto _ : state) {
        Image::ImageData data{};
        image->AcquireAccess(Image::ACCESS_WRITE, own, 0, &data);
        image->ReleaseAccess(&data);
        if (image->AcquireAccess(Image::ACCESS_READ, format, 0, &data) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(data.planes[0][0]);
        image->ReleaseAccess(&data);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(image->QueryInfo().width) * image->QueryInfo().height);
}

void AccessYUY2AsRGB32(benchmark::State& state) {
    static KZTImage* image = imageWith(Image::PIXEL_FORMAT_YUY2, kWidth, kHeight, frame().data(), 2 * kWidth);
    readAs(state, image, Image::PIXEL_FORMAT_YUY2, Image::PIXEL_FORMAT_RGB32);
}
void AccessYUY2AsRGB24(benchmark::State& state) {
    static KZTImage* image = imageWith(Image::PIXEL_FORMAT_YUY2, kWidth, kHeight, frame().data(), 2 * kWidth);
    readAs(state, image, Image::PIXEL_FORMAT_YUY2, Image::PIXEL_FORMAT_RGB24);
}

// The access layer alone: the same write and read pairs in the image's own format, no conversion.
void AccessYUY2AsYUY2(benchmark::State& state) {
    static KZTImage* image = imageWith(Image::PIXEL_FORMAT_YUY2, kWidth, kHeight, frame().data(), 2 * kWidth);
    readAs(state, image, Image::PIXEL_FORMAT_YUY2, Image::PIXEL_FORMAT_YUY2);
}

void PrimitiveYUY2ToBGRA(benchmark::State& state) {
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        zpkiYUY2ToBGRA_8u_C2C4(frame().data(), 2 * kWidth, out.data(), 4 * kWidth, {kWidth, kHeight}, 255);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
void PrimitiveYUY2ToBGR(benchmark::State& state) {
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    for (auto _ : state) {
        zpkiYUY2ToBGR_8u_C2C3(frame().data(), 2 * kWidth, out.data(), 3 * kWidth, {kWidth, kHeight});
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void LibyuvYUY2ToARGB(benchmark::State& state) {
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
    for (auto _ : state) {
        libyuv::YUY2ToARGB(frame().data(), 2 * kWidth, out.data(), 4 * kWidth, kWidth, kHeight);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
void LibyuvYUY2ToARGBToRGB24(benchmark::State& state) {
    std::vector<uint8_t> argb(size_t(kWidth) * kHeight * 4);
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    for (auto _ : state) {
        libyuv::YUY2ToARGB(frame().data(), 2 * kWidth, argb.data(), 4 * kWidth, kWidth, kHeight);
        libyuv::ARGBToRGB24(argb.data(), 4 * kWidth, out.data(), 3 * kWidth, kWidth, kHeight);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

KZTImage* depthImage(float scale) {
    static const std::vector<float> values = depthFrame();
    KZTImage* image =
        imageWith(Image::PIXEL_FORMAT_DEPTH_FLOAT, kDepthWidth, kDepthHeight, values.data(), 4 * kDepthWidth);
    if (image && scale != 0.0f) {
        auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
        metadata->AttachBuffer(KZTImageServiceOld::kDepthScaleId, reinterpret_cast<const uint8_t*>(&scale), sizeof scale);
    }
    return image;
}
void AccessFloatDepthAsNativeScaled(benchmark::State& state) {
    static KZTImage* image = depthImage(0.25f);
    readAs(state, image, Image::PIXEL_FORMAT_DEPTH_FLOAT, Image::PIXEL_FORMAT_DEPTH_NATIVE);
}
void AccessFloatDepthAsNative(benchmark::State& state) {
    static KZTImage* image = depthImage(0.0f);
    readAs(state, image, Image::PIXEL_FORMAT_DEPTH_FLOAT, Image::PIXEL_FORMAT_DEPTH_NATIVE);
}
void OpenCVConvertTo16U(benchmark::State& state) {
    static const std::vector<float> values = depthFrame();
    cv::setNumThreads(1);
    const cv::Mat in(kDepthHeight, kDepthWidth, CV_32F, const_cast<float*>(values.data()));
    cv::Mat out(kDepthHeight, kDepthWidth, CV_16U);
    const double scale = state.range(0) ? 4.0 : 1.0;
    for (auto _ : state) {
        in.convertTo(out, CV_16U, scale);
        benchmark::DoNotOptimize(out.data[0]);
    }
    state.SetItemsProcessed(state.iterations() * kDepthWidth * kDepthHeight);
}

}  // namespace

BENCHMARK(AccessYUY2AsYUY2)->Unit(benchmark::kMicrosecond);
BENCHMARK(AccessYUY2AsRGB32)->Unit(benchmark::kMicrosecond);
BENCHMARK(PrimitiveYUY2ToBGRA)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibyuvYUY2ToARGB)->Unit(benchmark::kMicrosecond);
BENCHMARK(AccessYUY2AsRGB24)->Unit(benchmark::kMicrosecond);
BENCHMARK(PrimitiveYUY2ToBGR)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibyuvYUY2ToARGBToRGB24)->Unit(benchmark::kMicrosecond);
BENCHMARK(AccessFloatDepthAsNativeScaled)->Unit(benchmark::kMicrosecond);
BENCHMARK(AccessFloatDepthAsNative)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenCVConvertTo16U)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
