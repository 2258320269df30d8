// Single-camera calibration of 20 views of a 14 x 14 target beside OpenCV's calibrateCamera on the
// same corners with the same parameters estimated (k1, k2, p1, p2; k3 fixed).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "SolverTestSupport.h"
#include "solver/CalibrationSingle.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

const hxtest::Camera kCamera{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}};

struct Views {
    CalibrationOptions options;
    std::unique_ptr<CalibrationData> data;

    Views() {
        initCalibrationOptions(options, 25, 25, 180);
        const auto poses =
            hxtest::makeVisiblePoses(20, 1000, kCamera, 14, 14, 25, 550, 1000, 15 * M_PI / 180, 40 * M_PI / 180);
        data = hxtest::makeViews(options, 14, 14, 25, kCamera, poses, 0.2, 1);
    }
};

const Views& views() {
    static const Views v;
    return v;
}

void BM_CalibrateSingle(benchmark::State& state) {
    const Views& v = views();
    auto data = std::make_unique<CalibrationData>(*v.data);
    for (auto _ : state) {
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
        rms = cv::calibrateCamera(object, image, cv::Size(640, 480), K, dist, rvecs, tvecs, cv::CALIB_FIX_K3);
        benchmark::DoNotOptimize(rms);
    }
    state.counters["rms"] = rms;
}
BENCHMARK(BM_OpenCVCalibrateCamera)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
