// The projection module's stereo object in one run: QueryUVMap and QueryVertices of 640x480 and
// 1280x720 depth frames beside the same work in OpenCV (cv::projectPoints over the frame's 3D
// points, and the vertex planes as a convertTo/multiply/merge composite; one thread);
// MapColorToDepth for 1 to 10,000 points beside the linear search over every UV-map candidate;
// SetProfile with both fits (the distortion changes every call) and without them.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "HX7Projection.h"
#include "kzt/KZTSession.h"

namespace {

using kzt::projection::HX7Projection;

// Times the depth queries, the point mapping and the profile loading of HX7Projection against
// OpenCV or brute-force equivalents on a synthetic camera pair. Blob writes that pair into a
// profile, Load hands it to a projection object, and Frame joins a loaded projection with a depth
// image painted by Wall. All of them share the one session that Session creates on first use,
// after it has set up the environment. Inputs are built ahead of the timed loops, from the same
// constants on both sides, so that the compared timings describe the same rig. A static
// initialiser registers the benchmarks by name.
struct Size {
    int w, h;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 720}};

// The simulated rig: depth imager (at 640 wide, scaled) to the 1920 x 1080 colour imager.
constexpr float kDepth[4] = {580.94f, 580.94f, 319.99f, 239.5f};
// The order is fx, fy, cx, cy, then k1, k2, p1, p2, k3, as the OpenCV benchmark below unpacks it.
// Index 4 is therefore k1, the one value that Blob lets its caller replace.
constexpr float kColour[9] = {1390.0f, 1391.0f, 962.3f, 538.7f, 0.08f, -0.15f, 0.0006f, 0.0004f, 0.05f};
constexpr float kR[9] = {1, 0, 0, 0, 0.99999391f, -0.00349065f, 0, 0.00349065f, 0.99999391f};
constexpr float kT[3] = {-25.0f, 0.1f, 0.2f};

// Copying the bytes avoids an aligned, typed write into a byte buffer. There is no bounds check,
// so offset plus the size of T must stay within the vector. The explicit template argument at the
// call sites fixes how many bytes are written.
template <class T>
void Put(std::vector<uint8_t>& b, size_t offset, T value) {
    std::memcpy(b.data() + offset, &value, sizeof value);
}

// Builds a profile for a depth size, with k1 as the only free calibration value. Bytes that are
// not written stay zero. The last write ends at 2144 + 272 + 4 = 2420, inside the 2424 allocated.
std::vector<uint8_t> Blob(Size s, float k1) {
    std::vector<uint8_t> b(2424, 0);
    // The depth intrinsics are given for a width of 640 and grow with the width alone: at 1280 the
    // scale is 2, so fx becomes 1161.88 and cx 639.98.
    const float scale = s.w / 640.0f;
    Put<uint32_t>(b, 0, 2);
    Put<uint32_t>(b, 8, 2);
    for (int i = 0; i < 9; ++i) Put<float>(b, 1424 + 4 * i, kR[i]);
    for (int i = 0; i < 3; ++i) Put<float>(b, 1576 + 4 * i, kT[i]);
    for (int i = 0; i < 4; ++i) Put<float>(b, 1672 + 4 * i, kDepth[i] * scale);
    Put<uint32_t>(b, 1852, uint32_t(s.w));
    Put<uint32_t>(b, 1856, uint32_t(s.h));
    const size_t B = 2144;
    for (int i = 0; i < 9; ++i) Put<float>(b, B + 24 + 4 * i, i == 4 ? k1 : kColour[i]);
    Put<uint32_t>(b, B + 60, 1920);
    Put<uint32_t>(b, B + 64, 1080);
    // The pose is stored twice, as floats further up and as doubles here, both from kR and kT. A
    // change to the rig has to reach both copies, or the profile would contradict itself.
    for (int i = 0; i < 3; ++i) Put<double>(b, B + 96 + 8 * i, kT[i]);
    for (int i = 0; i < 9; ++i) Put<double>(b, B + 120 + 8 * i, kR[i]);
    Put<uint32_t>(b, B + 268, 1920);
    Put<uint32_t>(b, B + 272, 1080);
    return b;
}

kztStatus Load(HX7Projection& p, std::vector<uint8_t>& blob) {
    KZTSerializableService::ProfileInfo info{};
    info.dataSize = uint32_t(blob.size());
    return p.SetProfile(&info, blob.data());
}

// Gives a slanted surface with depths from 800 to 3799, and zero for pixels where 7y + 3x is a
// multiple of 97. Pixel (1, 0) gives 3 % 97 = 3, so its depth is 800 + 2 = 802, while (0, 0) is a
// hole. The OpenCV vertex benchmark calls the same function, so both sides see equal depths.
uint16_t Wall(int x, int y) { return (y * 7 + x * 3) % 97 == 0 ? 0 : uint16_t(800 + (2 * x + 3 * y) % 3000); }

// One session in a private world for the whole run.
KZTSession* Session() {
    // The static local runs its initialiser once, so later callers get the same pointer. The
    // session is never released here and lives until the process ends.
    static KZTSession* session = [] {
        // mkdtemp replaces the X characters in place, so the array must be writable. It is static
        // so that the exit handler, a lambda without captures, can still read the final name.
        static char pattern[] = "/tmp/kztprojbench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no folder");
        const std::filesystem::path dir = pattern;
        std::atexit([] {
            // The error_code overload keeps a failed removal from throwing during process exit.
            std::error_code error;
            std::filesystem::remove_all(pattern, error);
        });
        std::filesystem::create_directories(dir / "run");
        std::filesystem::permissions(dir / "run", std::filesystem::perms(0700));
        ::setenv("HX_REGISTRY_PATH", (dir / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
        ::setenv("HX_PROGRAMDATA", (dir / "machine").c_str(), 1);
        KZTSession* made = nullptr;
        // Creation comes after the setenv calls, so that whatever it reads from the environment
        // already points into the temporary folder.
        if (KZTSession_Create(&made) != 0) throw std::runtime_error("no session");
        return made;
    }();
    return session;
}

// The fixture of the depth benchmarks: a projection with its profile loaded and a filled depth
// image of the matching size. The profile is checked before the image is created, so a throw there
// leaves no image behind, which matters because the destructor does not run for a half-built
// object. The destructor body releases the image before the projection member is destroyed.
struct Frame {
    explicit Frame(Size s) : size(s), projection(Session(), false) {
        std::vector<uint8_t> blob = Blob(s, kColour[4]);
        if (Load(projection, blob) != 0) throw std::runtime_error("profile refused");
        KZTImage::ImageInfo info{s.w, s.h, KZTImage::PIXEL_FORMAT_DEPTH, 0};
        depth = Session()->CreateImage(&info, nullptr);
        KZTImage::ImageData data{};
        depth->AcquireAccess(KZTImage::ACCESS_WRITE, KZTImage::PIXEL_FORMAT_DEPTH, 0, &data);
        for (int y = 0; y < s.h; ++y) {
            // The pitch is added before the cast to uint16_t, and rows are addressed through it
            // because the image may pad them beyond the width.
            auto* row = reinterpret_cast<uint16_t*>(data.planes[0] + y * data.pitches[0]);
            for (int x = 0; x < s.w; ++x) row[x] = Wall(x, y);
        }
        depth->ReleaseAccess(&data);
    }
    ~Frame() { depth->Release(); }
    Size size;
    HX7Projection projection;
    KZTImage* depth = nullptr;
};

void BM_QueryUVMap(benchmark::State& state, Size s) {
    Frame frame(s);
    std::vector<KZTPointF32> uv(size_t(s.w) * s.h);
    for (auto _ : state) {
        if (frame.projection.QueryUVMap(frame.depth, uv.data()) != 0) state.SkipWithError("QueryUVMap failed");
        benchmark::DoNotOptimize(uv.data());
    }
    // Items are pixels, so the reported rate can be compared between the two sizes: 307,200 per
    // pass at 640x480 and 921,600 at 1280x720.
    state.SetItemsProcessed(state.iterations() * s.w * s.h);
}

// The frame's 3D points projected by OpenCV with the same lens and pose.
void BM_OpenCvProjectPoints(benchmark::State& state, Size s) {
    // Keeps OpenCV on one thread, so the comparison is not decided by the number of cores.
    cv::setNumThreads(1);
    Frame frame(s);
    std::vector<KZTPoint3DF32> vertices(size_t(s.w) * s.h);
    // The points come from the module's own vertices, produced once before timing. Only the
    // projection is measured, not the step from depth to 3D.
    frame.projection.QueryVertices(frame.depth, vertices.data());
    std::vector<cv::Point3f> points(vertices.size());
    for (size_t k = 0; k < vertices.size(); ++k) points[k] = {vertices[k].x, vertices[k].y, vertices[k].z};
    cv::Matx33d R;
    for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = kR[i];
    cv::Vec3d rvec;
    // projectPoints takes a rotation vector, so the row-major matrix is converted once, outside
    // the loop.
    cv::Rodrigues(R, rvec);
    const cv::Vec3d tvec(kT[0], kT[1], kT[2]);
    const cv::Matx33d K(kColour[0], 0, kColour[2], 0, kColour[1], kColour[3], 0, 0, 1);
    const std::vector<double> dist{kColour[4], kColour[5], kColour[6], kColour[7], kColour[8]};
    std::vector<cv::Point2f> out;
    for (auto _ : state) {
        cv::projectPoints(points, rvec, tvec, K, dist, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * s.w * s.h);
}

void BM_QueryVertices(benchmark::State& state, Size s) {
    Frame frame(s);
    std::vector<KZTPoint3DF32> vertices(size_t(s.w) * s.h);
    for (auto _ : state) {
        if (frame.projection.QueryVertices(frame.depth, vertices.data()) != 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(vertices.data());
    }
    state.SetItemsProcessed(state.iterations() * s.w * s.h);
}

// Vertices in OpenCV: depth to float, times the ray planes, merged into (x, y, z).
void BM_OpenCvVertices(benchmark::State& state, Size s) {
    cv::setNumThreads(1);
    const float scale = s.w / 640.0f;
    cv::Mat depth(s.h, s.w, CV_16U), rx(s.h, s.w, CV_32F), ry(s.h, s.w, CV_32F);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            depth.at<uint16_t>(y, x) = Wall(x, y);
            // The ray planes depend only on the intrinsics, so they are prepared untimed. At 640
            // wide, pixel (1, 0) has rx = (1 - 319.99) / 580.94 = -0.549, and its depth of 802
            // gives x of about -440. The minus sign on ry makes y point up. A hole has depth 0 and
            // ends at the origin.
            rx.at<float>(y, x) = (x - kDepth[2] * scale) / (kDepth[0] * scale);
            ry.at<float>(y, x) = -(y - kDepth[3] * scale) / (kDepth[1] * scale);
        }
    // These are declared outside the loop so that OpenCV allocates them on the first pass and
    // reuses the buffers afterwards.
    cv::Mat z, px, py, xyz;
    for (auto _ : state) {
        depth.convertTo(z, CV_32F);
        cv::multiply(z, rx, px);
        cv::multiply(z, ry, py);
        const cv::Mat planes[3] = {px, py, z};
        cv::merge(planes, 3, xyz);
        benchmark::DoNotOptimize(xyz.data);
    }
    state.SetItemsProcessed(state.iterations() * s.w * s.h);
}

// The fixed seed gives both search benchmarks the same points for the same n, and a smaller n
// yields the first points of a larger one. Braced initialisation evaluates left to right, so x is
// drawn before y.
std::vector<KZTPointF32> ColourPoints(int n) {
    std::mt19937 rng(75);
    std::uniform_real_distribution<float> x(0, 1920), y(0, 1080);
    std::vector<KZTPointF32> p(static_cast<size_t>(n));
    for (auto& q : p) q = {x(rng), y(rng)};
    return p;
}

void BM_MapColorToDepth(benchmark::State& state) {
    Frame frame(kSizes[0]);
    const std::vector<KZTPointF32> points = ColourPoints(int(state.range(0)));
    std::vector<KZTPointF32> out(points.size());
    // Called before the loop and without an output buffer, so that its cost stays out of the
    // mapping time.
    frame.projection.QueryUVMap(frame.depth, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            frame.projection.MapColorToDepth(frame.depth, int32_t(points.size()), points.data(), out.data()));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The search as the operation is defined: every candidate for every point, in collection order.
void BM_LinearColorToDepth(benchmark::State& state) {
    Frame frame(kSizes[0]);
    const std::vector<KZTPointF32> points = ColourPoints(int(state.range(0)));
    std::vector<KZTPointF32> uv(640 * 480), out(points.size()), fast(points.size());
    frame.projection.QueryUVMap(frame.depth, uv.data());
    frame.projection.MapColorToDepth(frame.depth, int32_t(points.size()), points.data(), fast.data());
    struct Candidate {
        float u, v;
        int16_t c, r;
    };
    std::vector<Candidate> candidates;
    // The search radius, as a squared distance in normalised coordinates: twice the squared
    // diagonal of one colour pixel. A candidate one pixel off in both axes scores half of it and
    // is accepted; one that is two pixels off in both scores double and is refused.
    const double start = 2.0 * (1.0 / (1920.0 * 1920) + 1.0 / (1080.0 * 1080));
    for (auto _ : state) {
        candidates.clear();
        // Collecting is part of the timed work. Entries outside [0, 1) are dropped, which also
        // removes (-1, -1). Index 641 becomes column 1, row 1, and rows are scanned in order.
        for (int k = 0; k < 640 * 480; ++k)
            if (uv[k].x >= 0 && uv[k].x < 1 && uv[k].y >= 0 && uv[k].y < 1)
                candidates.push_back({uv[k].x, uv[k].y, int16_t(k % 640), int16_t(k / 640)});
        for (size_t i = 0; i < points.size(); ++i) {
            const float a = points[i].x / 1920.0f, b = points[i].y / 1080.0f;
            double best = start;
            KZTPointF32 found{-1, -1};
            for (const Candidate& c : candidates) {
                // The point is divided in float and only then widened. That order has to stay,
                // since the results are compared bit for bit with the module's.
                const double d = (double(a) - c.u) * (double(a) - c.u) + (double(b) - c.v) * (double(b) - c.v);
                // The strict comparison lets the earliest candidate win a tie. If none lies within
                // the radius, found stays (-1, -1).
                if (d < best) best = d, found = {float(c.c), float(c.r)};
            }
            out[i] = found;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Checks the module's answers against the exhaustive ones after timing, so a mismatch turns
    // into a benchmark error without affecting the measured loop.
    if (std::memcmp(out.data(), fast.data(), out.size() * sizeof out[0]) != 0)
        state.SkipWithError("the accelerated search differs from the linear one");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Both fits every call: the colour distortion alternates between two values.
void BM_SetProfileWithFits(benchmark::State& state) {
    HX7Projection p(Session(), false);
    std::vector<uint8_t> blobs[2] = {Blob(kSizes[0], kColour[4]), Blob(kSizes[0], kColour[4] * 1.01f)};
    int k = 0;
    // The index flips before use, so the calls take blob 1, then 0, then 1. k1 moves between
    // 0.0808 and 0.08, and no call repeats the profile before it.
    for (auto _ : state) benchmark::DoNotOptimize(Load(p, blobs[k ^= 1]));
    state.counters["fits"] = double(p.InverseDistortionFits());
}

// The same blob again: the transform fit only.
void BM_SetProfileTransformFitOnly(benchmark::State& state) {
    HX7Projection p(Session(), false);
    std::vector<uint8_t> blob = Blob(kSizes[0], kColour[4]);
    // The first pass is this object's first load; the repeated blob takes effect from the second
    // pass on.
    for (auto _ : state) benchmark::DoNotOptimize(Load(p, blob));
}

// Runs during static initialisation, so the benchmarks are registered before main starts. The size
// is handed over by value, so the loop reference need not outlive the loop.
const bool kRegistered = [] {
    for (const Size& s : kSizes) {
        const std::string n = std::to_string(s.w) + "x" + std::to_string(s.h);
        benchmark::RegisterBenchmark(("QueryUVMap/" + n).c_str(), BM_QueryUVMap, s);
        benchmark::RegisterBenchmark(("OpenCvProjectPoints/" + n).c_str(), BM_OpenCvProjectPoints, s);
        benchmark::RegisterBenchmark(("QueryVertices/" + n).c_str(), BM_QueryVertices, s);
        benchmark::RegisterBenchmark(("OpenCvVertices/" + n).c_str(), BM_OpenCvVertices, s);
    }
    benchmark::RegisterBenchmark("MapColorToDepth", BM_MapColorToDepth)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
    benchmark::RegisterBenchmark("LinearColorToDepth", BM_LinearColorToDepth)
        ->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SetProfileWithFits", BM_SetProfileWithFits)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SetProfileTransformFitOnly", BM_SetProfileTransformFitOnly)
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
