#pragma once
// Synthetic calibration views for the solver tests: a camera, target poses and the test's own
// projection (written out here, not taken from the solver or the projection module), filled into
// the solver's records (several megabytes each, so they live on the heap).

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "maths/Matrix.h"
#include "solver/CalibrationData.h"

namespace hxtest {

struct Camera {
    double fx, fy, cx, cy;
    double k[5];  // k1, k2, p1, p2, k3
};

struct Pose {
    double omega[3];
    double T[3];
};

// Deterministic on every machine: splitmix64, uniform and Box-Muller normal values.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double normal() {
        const double u1 = 1.0 - uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    }

  private:
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

inline Eigen::Matrix3d rotationOf(const double omega[3]) {
    const Eigen::Vector3d w(omega[0], omega[1], omega[2]);
    const double angle = w.norm();
    if (angle == 0) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

inline Matrix toMatrix(const Eigen::Matrix3d& m) {
    Matrix out(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r + 1][c + 1] = m(r, c);
    return out;
}

// The solver's model: tangential terms at the radially scaled point, with the unscaled r2.
inline Eigen::Vector2d referenceProject(const Camera& cam, const Eigen::Matrix3d& R, const Eigen::Vector3d& T,
                                        const Eigen::Vector3d& X) {
    const Eigen::Vector3d P = R * X + T;
    const double xn = P.x() / P.z(), yn = P.y() / P.z();
    const double r2 = xn * xn + yn * yn;
    const double q = 1 + cam.k[0] * r2 + cam.k[1] * r2 * r2 + cam.k[4] * r2 * r2 * r2;
    const double xr = q * xn, yr = q * yn;
    const double xd = xr + cam.k[2] * 2 * xr * yr + cam.k[3] * (r2 + 2 * xr * xr);
    const double yd = yr + cam.k[2] * (r2 + 2 * yr * yr) + cam.k[3] * 2 * xr * yr;
    return {cam.fx * xd + cam.cx, cam.fy * yd + cam.cy};
}

inline Eigen::Vector2d referenceProject(const Camera& cam, const Pose& pose, const Eigen::Vector3d& X) {
    return referenceProject(cam, rotationOf(pose.omega), Eigen::Vector3d(pose.T[0], pose.T[1], pose.T[2]), X);
}

// Poses that put the target's centre near the optical axis at depths in [near, far] (target
// units), tilted by tiltLo..tiltHi radians about a random axis in the target plane, with a small
// turn about the viewing axis.
inline std::vector<Pose> makePoses(int count, uint64_t seed, const Eigen::Vector3d& centre, double nearDepth,
                                   double farDepth, double tiltLo, double tiltHi) {
    Rng rng(seed);
    std::vector<Pose> poses;
    for (int i = 0; i < count; ++i) {
        const double axisAngle = rng.uniform(0, 2 * M_PI), tilt = rng.uniform(tiltLo, tiltHi);
        const Eigen::Matrix3d R =
            (Eigen::AngleAxisd(rng.uniform(-0.3, 0.3), Eigen::Vector3d::UnitZ()) *
             Eigen::AngleAxisd(tilt, Eigen::Vector3d(std::cos(axisAngle), std::sin(axisAngle), 0)))
                .toRotationMatrix();
        const double depth = rng.uniform(nearDepth, farDepth);
        const Eigen::Vector3d T =
            Eigen::Vector3d(rng.uniform(-0.05, 0.05) * depth, rng.uniform(-0.05, 0.05) * depth, depth) - R * centre;
        const Eigen::AngleAxisd aa(R);
        const Eigen::Vector3d w = aa.axis() * aa.angle();
        poses.push_back({{w.x(), w.y(), w.z()}, {T.x(), T.y(), T.z()}});
    }
    return poses;
}

// Poses as makePoses, keeping only those whose every grid corner lands at least 5 pixels inside a
// width x height image through cam.
inline std::vector<Pose> makeVisiblePoses(int count, uint64_t seed, const Camera& cam, int cols, int rows, double square,
                                          double nearDepth, double farDepth, double tiltLo, double tiltHi,
                                          int width = 640, int height = 480) {
    std::vector<Pose> kept;
    const Eigen::Vector3d centre((cols - 1) * square / 2, (rows - 1) * square / 2, 0);
    for (uint64_t s = seed; static_cast<int>(kept.size()) < count && s < seed + 100000; ++s) {
        const Pose pose = makePoses(1, s, centre, nearDepth, farDepth, tiltLo, tiltHi)[0];
        bool inside = true;
        for (int r = 0; r < rows && inside; ++r)
            for (int c = 0; c < cols && inside; ++c) {
                const Eigen::Vector2d p = referenceProject(cam, pose, Eigen::Vector3d(c * square, r * square, 0));
                inside = p.x() >= 5 && p.y() >= 5 && p.x() <= width - 6 && p.y() <= height - 6;
            }
        if (inside) kept.push_back(pose);
    }
    return kept;
}

// A record whose valid images 0 .. poses.size() - 1 hold the projections of the options' grid,
// with Gaussian noise of sigma pixels, every corner selected.
inline std::unique_ptr<CalibrationData> makeViews(CalibrationOptions& options, int cols, int rows, double square,
                                                  const Camera& cam, const std::vector<Pose>& poses,
                                                  double sigma = 0, uint64_t seed = 1, int width = 640,
                                                  int height = 480) {
    options.gridCols = cols;
    options.gridRows = rows;
    options.squareWidth = options.squareHeight = square;
    options.cornerCnt = cols * rows;
    auto data = std::make_unique<CalibrationData>(options, width, height);
    data->cornerCnt = options.cornerCnt - 1;
    Rng rng(seed);
    for (size_t i = 0; i < poses.size(); ++i) {
        for (int j = 0; j < options.cornerCnt; ++j) {
            const double* X = data->targetPts[i][j];
            const Eigen::Vector2d p = referenceProject(cam, poses[i], Eigen::Vector3d(X[0], X[1], X[2]));
            data->x[i][j][0] = p.x() + sigma * rng.normal();
            data->x[i][j][1] = p.y() + sigma * rng.normal();
            data->selected[i][j] = true;
        }
        data->imageValid[i] = true;
    }
    data->imageCnt = static_cast<int>(poses.size());
    return data;
}

inline Eigen::Vector3d gridCentre(int cols, int rows, double square) {
    return {(cols - 1) * square / 2, (rows - 1) * square / 2, 0};
}

// Sets fc, cc, alpha = 0 and K of a record.
inline void setIntrinsics(CalibrationData& data, const Camera& cam) {
    data.fc[0] = cam.fx, data.fc[1] = cam.fy, data.cc[0] = cam.cx, data.cc[1] = cam.cy;
    for (int i = 0; i < 5; ++i) data.kc[i] = cam.k[i];
    data.K.setZero();
    data.K[1][1] = cam.fx, data.K[1][3] = cam.cx, data.K[2][2] = cam.fy, data.K[2][3] = cam.cy, data.K[3][3] = 1;
}

// Collects what the solver writes to its log stream while alive; restores "no stream" after.
class LogCapture {
  public:
    LogCapture() : file_(std::tmpfile()) { setLogFile(file_); }
    ~LogCapture() {
        setLogFile(nullptr);
        if (file_) std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, got);
        return out;
    }

  private:
    FILE* file_;
};

}  // namespace hxtest
