// Single-camera calibration of 20 views of a 14 x 14 target beside OpenCV's calibrateCamera on the
// same corners with the same parameters estimated (k1, k2, p1, p2; k3 fixed), and stereo calibration
// of 20 pairs beside OpenCV's stereoCalibrate (intrinsics refined from the single calibrations, k3
// free as the solver's rule chooses for these cameras). The stereo run reports the peak of the heap
// it holds through operator new while it runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "SolverTestSupport.h"
#include "StereoTestSupport.h"
#include "solver/CalibrationSingle.h"
#include "solver/StereoCalibrationSolver.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

// Both count bytes as malloc_usable_size reports them: liveBytes is what operator new handed out
// and operator delete has not taken back, peakBytes the highest liveBytes since BM_CalibrateStereo
// last reset it. Their constant initialisation makes them valid for allocations made by other
// static constructors.
std::atomic<long> liveBytes{0}, peakBytes{0};

}  // namespace

// The replaced pair allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    // malloc(0) may return null, which the next check would take for exhausted memory, so an empty
    // request asks for one byte.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    // The usable size is counted, not the requested one, because operator delete gets only the
    // pointer and must subtract the same amount.
    const long now = liveBytes += static_cast<long>(malloc_usable_size(p));
    // A failed exchange reloads peak. With now at 500 and peak read as 400, another thread storing
    // 450 causes a retry that stores 500; had it stored 600, the loop would end and keep 600.
    for (long peak = peakBytes; now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read while the block is still allocated, so this comes before free.
    liveBytes -= static_cast<long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

const hxtest::Camera kCamera{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}};

struct Views {
    CalibrationOptions options;
    std::unique_ptr<CalibrationData> data;

    Views() {
        initCalibrationOptions(options, 25, 25, 180);
        const auto poses =
            hxtest::makeVisiblePoses(20, 1000, kCamera, 14, 14, 25, 550, 1000, 15 * M_PI / 180, 40 * M_PI / 180);
        // Reads the options, so they must be initialised first.
        data = hxtest::makeViews(options, 14, 14, 25, kCamera, poses, 0.2, 1);
    }
};

const Views& views() {
    // Built on the first call and then shared, so both single-camera benchmarks work on identical
    // corners.
    static const Views v;
    return v;
}

void BM_CalibrateSingle(benchmark::State& state) {
    const Views& v = views();
    auto data = std::make_unique<CalibrationData>(*v.data);
    for (auto _ : state) {
        // The solver writes its results into data, so each iteration starts again from the
        // untouched views, with the copying left out of the time.
        state.PauseTiming();
        *data = *v.data;
        CalibrationOptions options = v.options;
        state.ResumeTiming();
        benchmark::DoNotOptimize(calibrateSingle(*data, options));
    }
    state.counters["rms"] = data->rms;
}
BENCHMARK(BM_CalibrateSingle)->Unit(benchmark::kMillisecond);

#ifdef HX_HAVE_OPENCV
void BM_OpenCVCalibrateCamera(benchmark::State& state) {
    const Views& v = views();
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
    for (int i = 0; i < v.data->imageCnt; ++i) {
        object.emplace_back();
        image.emplace_back();
        for (int j = 0; j < v.options.cornerCnt; ++j) {
            object.back().emplace_back(v.data->targetPts[i][j][0], v.data->targetPts[i][j][1], 0);
            image.back().emplace_back(v.data->x[i][j][0], v.data->x[i][j][1]);
        }
    }
    double rms = 0;
    for (auto _ : state) {
        cv::Mat K, dist;
        std::vector<cv::Mat> rvecs, tvecs;
        // K and dist are new and empty in each iteration, so OpenCV finds its own starting values
        // and k3 stays at 0.
        rms = cv::calibrateCamera(object, image, cv::Size(640, 480), K, dist, rvecs, tvecs, cv::CALIB_FIX_K3);
        benchmark::DoNotOptimize(rms);
    }
    state.counters["rms"] = rms;
}
BENCHMARK(BM_OpenCVCalibrateCamera)->Unit(benchmark::kMillisecond);
#endif

struct RigData {
    hxtest::RigViews views = hxtest::makeRig(hxtest::kRig600, 20, 0.2, 1);
};

const RigData& rig() {
    static const RigData r;
    return r;
}

void BM_CalibrateStereo(benchmark::State& state) {
    const hxtest::RigViews& v = rig().views;
    auto left = std::make_unique<CalibrationData>(*v.left), right = std::make_unique<CalibrationData>(*v.right);
    auto stereo = std::make_unique<StereoCalibration>();
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        *left = *v.left;
        *right = *v.right;
        CalibrationOptions options = v.options;
        // The working copies are already live here, so they drop out of the difference: 5 MB live
        // before and a peak of 12 MB give 7 MB for the solver.
        const long before = liveBytes;
        peakBytes = before;
        // The solver names every empty slot on standard output: send it elsewhere for the run.
        std::fflush(stdout);
        // saved keeps the real standard output open so that it can be put back after the run.
        const int saved = dup(STDOUT_FILENO), sink = open("/dev/null", O_WRONLY);
        dup2(sink, STDOUT_FILENO);
        state.ResumeTiming();
        calibrateStereo(*left, *right, *stereo, options, 20);
        state.PauseTiming();
        // Flushed while the descriptor still leads to /dev/null; otherwise buffered solver text
        // would appear on the restored output.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(sink);
        // Keeps the largest growth of all iterations, not the last one.
        peak = std::max(peak, peakBytes - before);
        state.ResumeTiming();
    }
    state.counters["rms"] = stereo->rms;
    state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_CalibrateStereo)->Unit(benchmark::kMillisecond);

#ifdef HX_HAVE_OPENCV
void BM_OpenCVStereoCalibrate(benchmark::State& state) {
    const hxtest::RigViews& v = rig().views;
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> left, right;
    for (int i = 0; i < 20; ++i) {
        object.emplace_back();
        left.emplace_back();
        right.emplace_back();
        for (int j = 0; j < v.options.cornerCnt; ++j) {
            object.back().emplace_back(v.left->targetPts[i][j][0], v.left->targetPts[i][j][1], 0);
            left.back().emplace_back(v.left->x[i][j][0], v.left->x[i][j][1]);
            right.back().emplace_back(v.right->x[i][j][0], v.right->x[i][j][1]);
        }
    }
    auto K = [](const CalibrationData& d) {
        return cv::Mat((cv::Mat_<double>(3, 3) << d.fc[0], 0, d.cc[0], 0, d.fc[1], d.cc[1], 0, 0, 1));
    };
    auto D = [](const CalibrationData& d) {
        return cv::Mat((cv::Mat_<double>(1, 5) << d.kc[0], d.kc[1], d.kc[2], d.kc[3], d.kc[4]));
    };
    double rms = 0;
    for (auto _ : state) {
        // stereoCalibrate refines these matrices in place, so they are rebuilt each time; reused
        // ones would start the next iteration from an already converged result.
        cv::Mat K1 = K(*v.left), D1 = D(*v.left), K2 = K(*v.right), D2 = D(*v.right), R, T, E, F;
        rms = cv::stereoCalibrate(object, left, right, K1, D1, K2, D2, cv::Size(640, 480), R, T, E, F,
                                  cv::CALIB_USE_INTRINSIC_GUESS);
        benchmark::DoNotOptimize(rms);
    }
    state.counters["rms"] = rms;
}
BENCHMARK(BM_OpenCVStereoCalibrate)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
