/*
 * Finds a rectangle on a shared rectified image plane that the added cameras can all see, and
 * turns it into camera matrices or full parameter records. Cameras are added first. computeBounds
 * then starts from a small rectangle, alternates between measuring how far each edge stays from
 * the raw image borders and rescaling the edges, and finally applies the field-of-view, centring
 * and aspect limits. The bounds are the state everything shares: the getters only read them, so
 * they need computeBounds to have run. A small logger provides the trace output.
 */
#include "modes/CommonFOV.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>

#include "geometry/RectifyPt.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "maths/RadialDistortion.h"
#include "maths/FatalError.h"

namespace {

using hx::maths::require;
constexpr const char* kSource = "CommonFOV";
constexpr float kPiF = 3.1415927f;
// Guards of the searches below: a calibration that never converges ends the search instead of hanging.
constexpr int kMaxHalvings = 64;
constexpr int kMaxRetractions = 200;
constexpr int kMaxBoundUpdates = 10000;

const char* yesNo(bool b) { return b ? "true" : "false"; }

Matrix identity3() {
    Matrix m(3, 3);
    m.setIdentity();
    return m;
}

// An identity K turns rectified coordinates into plain tangents, so cameras with different
// rectified focal lengths can be compared in one unit. The real K is derived from the bounds at
// the end.
void resetK(RectParams& rp) { rp.cameraMatrix.setK(identity3()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Logger

Logger::~Logger() {
    // A stream handed in through setLogFile belongs to the caller and is left open.
    if (ownsLogFile && logFile) std::fclose(logFile);
}

bool Logger::openLogFile(const char* path) {
    // The new file is opened before the old one is closed, so a failed open leaves the current log
    // in use. A null path counts as a failure.
    FILE* f = path ? std::fopen(path, "w") : nullptr;
    if (!f) {
        std::printf("Couldn't open log file '%s'\n", path ? path : "");
        return false;
    }
    if (ownsLogFile && logFile) std::fclose(logFile);
    logFile = f;
    ownsLogFile = true;
    return true;
}

bool Logger::setLogFile(FILE* file) {
    // An owned stream is closed when it is replaced, unless the same stream is handed back;
    // ownership then passes to the caller.
    if (ownsLogFile && logFile && logFile != file) std::fclose(logFile);
    logFile = file;
    ownsLogFile = false;
    return true;
}

FILE* Logger::getLogFile() { return logFile; }
void Logger::setVerbosity(int v) { verbosity = v; }
int Logger::getVerbosity() { return verbosity; }

bool Logger::closeLogFile() {
    if (!logFile) return false;
    // Unlike the destructor, this closes a borrowed stream too. The pointer is cleared before the
    // result is examined, because a stream must not be used after fclose even when that reports an
    // error.
    const int r = std::fclose(logFile);
    logFile = nullptr;
    ownsLogFile = false;
    if (r != 0) {
        std::printf("Couldn't close logfile\n");
        return false;
    }
    return true;
}

int Logger::write(const char* format, va_list args) {
    int n = 0;
    if (logFile) {
        va_list copy;
        // A va_list is used up by one formatting call, so each sink works from its own copy. With
        // both sinks active the result is the count from the console.
        va_copy(copy, args);
        n = std::vfprintf(logFile, format, copy);
        va_end(copy);
        std::fflush(logFile);
    }
    if (echoToStdout) {
        va_list copy;
        va_copy(copy, args);
        n = std::vprintf(format, copy);
        va_end(copy);
        std::fflush(stdout);
    }
    return n;
}

int Logger::log(const char* format, ...) {
    if (verbosity <= 0) return 0;
    va_list args;
    va_start(args, format);
    const int n = write(format, args);
    va_end(args);
    return n;
}

int Logger::logAt(int level, const char* format, ...) {
    // A message appears only when its level is below the verbosity: level 2 needs a verbosity of 3
    // or more.
    if (level >= verbosity) return 0;
    va_list args;
    va_start(args, format);
    const int n = write(format, args);
    va_end(args);
    return n;
}

// ---------------------------------------------------------------------------------------------
// CommonFOV

float intervalFOVDeg(float a, float b) {
    // Angle between the rays (a, 1) and (b, 1), from their dot product over the product of their
    // lengths. For a = -1 and b = 1 the dot product is 0, which gives 90 degrees. The clamp keeps
    // rounding from pushing the value past 1, where acos returns NaN.
    const double c = (static_cast<double>(a) * b + 1.0) /
                     std::sqrt((static_cast<double>(a) * a + 1.0) * (static_cast<double>(b) * b + 1.0));
    return static_cast<float>(std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / kPiF);
}

CommonFOV::CommonFOV() : FOVProperties(0, 1, 180.0f, 180.0f) {}

CommonFOV::CommonFOV(const FOVProperties& p) : FOVProperties(p) {}

void CommonFOV::addRectParams(const RectParams& rp) { params.push_back(rp); }

bool CommonFOV::addFullCalibration(const char* path) {
    StereoRectParams stereo;
    if (!stereo.loadStereoRectParams(path)) {
        std::printf("CommonFOV::addFullCalibration (): Couldn't load '%s'\n", path ? path : "");
        return false;
    }
    return addStereoRectParams(stereo);
}

// The first record contributes both cameras and the baseline, each later one only its right
// camera. Thus params holds one entry more than stereoParams, and params[i] with i >= 1 belongs to
// stereoParams[i - 1]. getFullCalibration checks this count.
bool CommonFOV::addStereoRectParams(const StereoRectParams& stereoIn) {
    StereoRectParams stereo = stereoIn;
    if (stereoParams.empty()) {
        // Cameras added earlier through addRectParams would shift these indices, so they are
        // refused here.
        require(params.empty(), kSource, "params.empty()");
        RectParams l = stereo.recL, r = stereo.recR;
        if (verbosity > 1) {
            std::printf("Adding calib %i from L = \n", 0);
            l.cameraMatrix.getR().printToConsole();
            std::printf("K = \n");
            l.cameraMatrix.getK().printToConsole();
            std::printf("Adding calib %i from R = \n", 1);
            r.cameraMatrix.getR().printToConsole();
            std::printf("K = \n");
            r.cameraMatrix.getK().printToConsole();
        }
        l.cameraMatrix.getR();
        r.cameraMatrix.getR();
        resetK(l);
        resetK(r);
        params.push_back(l);
        params.push_back(r);
        const double* t = stereo.fullPars + 23;
        const double len2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
        const double len = std::sqrt(len2);
        // A zero translation leaves nBaseline at zero, which getFullCalibration refuses later.
        for (int i = 0; i < 3; ++i) nBaseline[i] = len > 0 ? t[i] / len : 0.0;
        // In a rectified pair the baseline runs along the x axis of the rectified frame, which is
        // the first column of the right rotation. The absolute dot product accepts either sign: a
        // translation of (-30, 0, 0) against the column (1, 0, 0) gives 1. Written as !(dot >=
        // ...), the test also fails for NaN.
        if (len2 > 1.1920929e-5) {
            Matrix R(3, 3);
            rotationFromVector(R, stereo.fullPars[29], stereo.fullPars[30], stereo.fullPars[31]);
            const double col[3] = {R[1][1], R[2][1], R[3][1]};
            const double dot =
                std::fabs(col[0] * nBaseline[0] + col[1] * nBaseline[1] + col[2] * nBaseline[2]);
            if (!(dot >= 1.0 - 10 * FLT_EPSILON))
                tsFatalError(
                    "Whoa! baseline given by stereoTranslation (%f,%f,%f) differs from that of rotRightVect  "
                    "(%f,%f,%f). Dot prod is 1%+-g != 1\n",
                    nBaseline[0], nBaseline[1], nBaseline[2], col[0], col[1], col[2], dot - 1.0);
        }
    } else {
        // Changes the local copy, so the caller's record stays as it was. It has to run before
        // recR is copied, or the stored camera would keep its own image plane.
        stereo.setImagePlaneFrom(stereoParams.front());
        RectParams r = stereo.recR;
        const int index = static_cast<int>(params.size());
        if (verbosity != 0) {
            std::printf("Adding calib %i with R = \n", index);
            r.cameraMatrix.getR().printToConsole();
            std::printf("K = \n");
            r.cameraMatrix.getK().printToConsole();
        }
        r.cameraMatrix.getR();
        resetK(r);
        if (verbosity != 0) {
            std::printf("After setting image plane: R = \n");
            r.cameraMatrix.getR().printToConsole();
        }
        params.push_back(r);
    }
    stereoParams.push_back(stereo);
    return true;
}

// Smallest distance over all cameras from the raw image of p to the left and right borders, or to
// the top and bottom ones, in units of half the larger image side. In a 640 x 480 image u = 32
// gives 32 * 2 / 640 = 0.1. Points that map outside give negative values, so an overshooting edge
// can still be measured.
float CommonFOV::minDistanceToBorder(const PointF& p, Distance mode) {
    float best = std::numeric_limits<float>::infinity();
    for (RectParams& rp : params) {
        double u = 0, v = 0;
        rectifiedPtToRawCombined(p.x, p.y, rp.cameraMatrix.getInvRotInvK(), rp.distortion, rp.rawFL, rp.rawPP,
                                 u, v);
        const double W = rp.rawImSz[0], H = rp.rawImSz[1];
        const double d = mode == Distance::Horizontal ? std::min(u, W - 1 - u) : std::min(v, H - 1 - v);
        best = std::min(best, static_cast<float>(d * 2.0 / std::max(W, H)));
    }
    return best;
}

// Differs from minDistanceToBorder in that rectToRawValidated may refuse the point and both axes
// count at once. d is written only when the result is true.
bool CommonFOV::isInsideAll(const PointF& p, float& d) {
    float best = std::numeric_limits<float>::infinity();
    for (RectParams& rp : params) {
        PointF raw;
        if (!rp.rectToRawValidated(p, raw)) return false;
        const double W = rp.rawImSz[0], H = rp.rawImSz[1];
        const double dist =
            std::min(std::min<double>(raw.x, W - 1 - raw.x), std::min<double>(raw.y, H - 1 - raw.y));
        // A NaN distance is not inside.
        if (std::isnan(dist)) return false;
        best = std::min(best, static_cast<float>(dist * 2.0 / std::max(W, H)));
    }
    d = best;
    return true;
}

// Searches along one edge, with x or y held at fixed, for the point closest to a raw border. Each
// round takes 12 samples and narrows the range to the neighbours of the lowest one, so around an
// inner minimum 2/11 of the length remains: 0.8, 0.145, 0.026, 0.0048. With tol = 0.001 the search
// stops there, as the length is below 11 * tol = 0.011. The result tells whether both ends of the
// range moved inwards.
bool CommonFOV::findEdgeMin(bool vertical, float fixed, float tol, const float range[2], float& loc,
                            float& min) {
    require(tol > 0, kSource, "tol > 0");
    const float start[2] = {range[0], range[1]};
    float lo = range[0], hi = range[1];
    require(lo < hi, kSource, "lo < hi");
    float bestLoc = lo, bestVal = std::numeric_limits<float>::infinity();
    for (;;) {
        int bestK = 0;
        bestVal = std::numeric_limits<float>::infinity();
        for (int k = 0; k < 12; ++k) {
            const float s = lo + k * (hi - lo) / 11;
            const PointF p = vertical ? PointF{fixed, s} : PointF{s, fixed};
            const float val = minDistanceToBorder(p, vertical ? Distance::Horizontal : Distance::Vertical);
            if (k == 0 || val < bestVal) {
                bestVal = val;
                bestLoc = s;
                bestK = k;
            }
        }
        if (11 * tol >= hi - lo) break;
        const float step = (hi - lo) / 11;
        float nlo = lo, nhi = hi;
        // At either end only the one adjoining interval is kept, so the range does not leave the
        // starting one by more than rounding, which slack allows for.
        if (bestK == 0) {
            nhi = lo + step;
        } else if (bestK == 11) {
            nlo = hi - step;
        } else {
            nlo = bestLoc - step;
            nhi = bestLoc + step;
        }
        const float slack = 11 * FLT_EPSILON;
        require(nlo >= start[0] - slack && nhi <= start[1] + slack && nlo < nhi, kSource,
                "range within the starting range and lo < hi");
        // Float steps that no longer narrow the range end the search.
        if (nlo == lo && nhi == hi) break;
        lo = nlo;
        hi = nhi;
    }
    loc = bestLoc;
    min = bestVal;
    return lo != start[0] && hi != start[1];
}

// Has to follow every change of the bounds during growth, because updateBounds derives its factors
// from these minima. Vertical edges are measured against the left and right raw borders,
// horizontal edges against the top and bottom ones.
void CommonFOV::computeEdgeMins() {
    const float tol = edgeSearchTol;
    for (int i = 0; i < 2; ++i) {
        float loc = 0;
        findEdgeMin(true, boundsX[i], tol, boundsY, loc, minDV[i]);
        minDVLoc[i] = PointF{boundsX[i], loc};
        findEdgeMin(false, boundsY[i], tol, boundsX, loc, minDH[i]);
        minDHLoc[i] = PointF{loc, boundsY[i]};
    }
    logAt(2, "computeEdgeMins() : minDV/H = [%.4f, %.4f], [%.4f,%.4f]\n", minDV[0], minDV[1], minDH[0],
          minDH[1]);
}

void CommonFOV::setInitialBounds() {
    require(!params.empty(), kSource, "!params.empty()");
    double X = 0, Y = 0;
    for (const RectParams& rp : params) {
        // Starts at half the tangent of the half field of view, ignoring distortion: 640 pixels at
        // a focal length of 740 give 640 / 2960 = 0.216. The largest value over the cameras is
        // taken on each axis.
        X = std::max(X, rp.rawImSz[0] / (4 * rp.rawFL[0]));
        Y = std::max(Y, rp.rawImSz[1] / (4 * rp.rawFL[1]));
    }
    boundsX[0] = static_cast<float>(-X);
    boundsX[1] = static_cast<float>(X);
    boundsY[0] = static_cast<float>(-Y);
    boundsY[1] = static_cast<float>(Y);
    float d = 0;
    // A corner that some camera cannot map pulls both of its edges halfway to the centre, up to
    // kMaxHalvings times.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int n = 0; n < kMaxHalvings && !isInsideAll(PointF{boundsX[i], boundsY[j]}, d); ++n) {
                boundsX[i] /= 2;
                boundsY[j] /= 2;
            }
    // Each edge belongs to two corners, so halving for a later corner also moves one tested
    // earlier. All four are therefore tested again.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            if (!isInsideAll(PointF{boundsX[i], boundsY[j]}, d) || !boundsSet())
                tsFatalError("CommonFOV::setInitialBounds() : Can't find rectangle within bounds\n");
    computeEdgeMins();
}

// Moves each edge by its own factor and reports whether the size changed enough to go on. The
// bounds are replaced only once all four corners pass; if the retries give up, they stay as they
// were and the result is false.
bool CommonFOV::updateBounds() {
    const float mins[4] = {minDV[0], minDV[1], minDH[0], minDH[1]};
    float scale[4];
    for (int k = 0; k < 4; ++k) {
        require(mins[k] < 1, kSource, "edge minimum < 1");
        // The factor is 1 when the edge sits at the target distance. With a target of 0, a minimum
        // of 0.2 gives 1 / 0.8 = 1.25 and moves the edge outwards, while -0.25 gives 0.8 and pulls
        // it in. Growth is capped at 2 per call. The check above keeps the denominator positive,
        // as the target is not negative.
        scale[k] = std::min(2.0f, 1.0f / (targetDistanceToBorder + 1.0f - mins[k]));
    }
    float* scaleX = scale;
    float* scaleY = scale + 2;
    logAt(2,
          "Updating bounds [%.4f, %.4f] x [%.4f, %.4f]. minDV/H = [%.4f, %.4f], [%.4f,%.4f], scaleX/Y = "
          "[%.4f, %.4f], "
          "[%.4f,%.4f]\n",
          boundsX[0], boundsX[1], boundsY[0], boundsY[1], minDV[0], minDV[1], minDH[0], minDH[1], scaleX[0],
          scaleX[1], scaleY[0], scaleY[1]);
    float bx[2], by[2];
    for (int n = 0;; ++n) {
        for (int i = 0; i < 2; ++i) {
            bx[i] = scaleX[i] * boundsX[i];
            by[i] = scaleY[i] * boundsY[i];
        }
        logAt(2, "Trying scaleX/Y = [%.4f, %.4f], [%.4f,%.4f] -> boundsX/Y =  [%.4f, %.4f] x [%.4f, %.4f]\n",
              scaleX[0], scaleX[1], scaleY[0], scaleY[1], bx[0], bx[1], by[0], by[1]);
        bool retractX[2] = {false, false}, retractY[2] = {false, false};
        bool anyFailed = false;
        float d = 0;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                if (!isInsideAll(PointF{bx[i], by[j]}, d)) {
                    anyFailed = true;
                    // Edges with a factor of 1 or less are left alone, since the square root below
                    // would move them outwards again: 0.8 would become 0.894.
                    if (scaleX[i] > 1) retractX[i] = true;
                    if (scaleY[j] > 1) retractY[j] = true;
                }
        if (!anyFailed) break;
        const bool anyMarked = retractX[0] || retractX[1] || retractY[0] || retractY[1];
        // A failing corner that no growth caused cannot be mended by retracting: keep the bounds.
        if (!anyMarked || n >= kMaxRetractions) return false;
        logAt(2, "retractX/Y = [%s, %s], [%s, %s]\n", yesNo(retractX[0]), yesNo(retractX[1]),
              yesNo(retractY[0]), yesNo(retractY[1]));
        for (int i = 0; i < 2; ++i) {
            // The square root brings a factor closer to 1 without crossing it, for example 1.25,
            // 1.118, 1.057, so a growing edge backs off towards its old place.
            if (retractX[i]) scaleX[i] = std::sqrt(scaleX[i]);
            if (retractY[i]) scaleY[i] = std::sqrt(scaleY[i]);
        }
    }
    // Taken before the copy, as the ratios need the old bounds. The larger ratio decides, so
    // growth on one axis is enough to continue.
    const float gX = (bx[1] - bx[0]) / (boundsX[1] - boundsX[0]);
    const float gY = (by[1] - by[0]) / (boundsY[1] - boundsY[0]);
    std::copy(bx, bx + 2, boundsX);
    std::copy(by, by + 2, boundsY);
    computeEdgeMins();
    return std::fabs(std::max(gX, gY) - 1.0f) >= updateExitConditionMinGrowth;
}

void CommonFOV::computeBounds() {
    require(maxDistanceToBorder > targetDistanceToBorder, kSource,
            "maxDistanceToBorder > targetDistanceToBorder");
    require(updateExitConditionMinGrowth > 0, kSource, "updateExitConditionMinGrowth > 0");
    require(targetDistanceToBorder >= 0, kSource, "targetDistanceToBorder >= 0");
    require(!params.empty(), kSource, "!params.empty()");
    setInitialBounds();
    bool grew = true;
    // Edges may end up somewhat closer to the border than the target, down to half of it.
    const float minDist = targetDistanceToBorder / 2;
    for (int n = 0; n < kMaxBoundUpdates; ++n) {
        const float m[4] = {minDV[0], minDV[1], minDH[0], minDH[1]};
        bool allInside = true, allFlush = true;
        for (float v : m) {
            allInside = allInside && v >= minDist;
            allFlush = allFlush && v <= maxDistanceToBorder;
        }
        logAt(2, "minDist = %.6g,  minD V = %.6g, %.6g,    H = %.6g, %.6g, allInside=%s, allFlush=%s\n",
              minDist, m[0], m[1], m[2], m[3], yesNo(allInside), yesNo(allFlush));
        // Ends when all edges are inside and either none is farther from the border than
        // maxDistanceToBorder or the last update hardly changed the size. The second case covers a
        // rectangle whose corners block further growth while some edge still has room.
        if (allInside && (allFlush || !grew)) break;
        grew = updateBounds();
    }
    // The loop can also end by its round limit, so the edges are checked once more, with a small
    // allowance below zero.
    require(minDV[0] >= -0.0001f && minDV[1] >= -0.0001f && minDH[0] >= -0.0001f && minDH[1] >= -0.0001f,
            kSource, "every edge minimum >= -0.0001");
    float h0 = 0, v0 = 0;
    if (verbosity != 0) getFOV(&h0, &v0);
    // The constraints only shrink the rectangle and come last, because growth after them would
    // undo them.
    enforceConstraints();
    if (verbosity != 0) {
        float h1 = 0, v1 = 0;
        getFOV(&h1, &v1);
        std::printf("Common FOV is %.4f x %.4f degrees", h1, v1);
        if (std::fabs(h1 - h0) < 0.001f && std::fabs(v1 - v0) < 0.001f)
            std::printf(".\n");
        else
            std::printf(", down from %.4f x %.4f before enforcing constraints.\n", h0, v0);
    }
}

void CommonFOV::getFOV(float* h, float* v) const {
    require(boundsSet(), kSource, "bounds set");
    if (h) *h = intervalFOVDeg(boundsX[0], boundsX[1]);
    if (v) *v = intervalFOVDeg(boundsY[0], boundsY[1]);
}

// Cuts an interval around 0 down to maxFOVDeg. The shorter side s is kept while -s..s alone stays
// below the limit, and only the longer side is recomputed; otherwise both sides end at the same
// distance. Returns false when the interval already fits.
bool CommonFOV::restrictFOV(float b[2], float maxFOVDeg) {
    require(b[0] <= 0 && b[1] >= 0 && maxFOVDeg >= 0 && maxFOVDeg <= 180, kSource,
            "b0 <= 0 <= b1 && 0 <= maxFOVDeg <= 180");
    if (intervalFOVDeg(b[0], b[1]) <= maxFOVDeg) return false;
    const float old[2] = {b[0], b[1]};
    const float s = std::min(-b[0], b[1]);
    if (intervalFOVDeg(-s, s) < maxFOVDeg) {
        // The angle between -s and L has to be alpha, so cos(alpha) = (1 - s L) / sqrt((1 + s^2)(1
        // + L^2)). Squaring this gives the quadratic in L below. For s = 0 and 45 degrees it is
        // -0.5 L^2 + 0.5 = 0, which L = 1 solves.
        const double alpha = maxFOVDeg * M_PI / 180.0;
        const double sa = std::sin(alpha), ca = std::cos(alpha), sd = s;
        double r1 = 0, r2 = 0;
        const int n =
            solveQuadraticEquation(sd * sd * sa * sa - ca * ca, -2 * sd, sa * sa - sd * sd * ca * ca, r1, r2);
        if (n == 0)
            tsFatalError("Can't solve for longer side, w/ ll=%g, rl=%g, maxFOVDeg=%g\n", -old[0], old[1],
                         maxFOVDeg);
        const double L = n == 1 ? r1 : std::max(r1, r2);
        require(L >= s + FLT_EPSILON, kSource, "L >= s + FLT_EPSILON");
        if (-b[0] <= b[1])
            b[1] = static_cast<float>(L);
        else
            b[0] = static_cast<float>(-L);
    } else {
        const float a = maxFOVDeg * kPiF / 180.0f;
        // This is tan(a / 2) by the half-angle formula, so -t..t spans the angle a. A limit of 90
        // degrees gives t = 1.
        const float t = std::sqrt((1 - std::cos(a)) / (1 + std::cos(a)));
        b[0] = -t;
        b[1] = t;
        require(b[0] >= old[0] && b[1] <= old[1], kSource, "new bounds within the old ones");
    }
    const float now = intervalFOVDeg(b[0], b[1]);
    if (now > maxFOVDeg + 1e-6)
        tsFatalError(
            "restrictFOV() does not do its job with [%g, %g], maxHAng=%g, I get becomes[%g,%g], newFOV=%g, "
            "too big by %g\n",
            old[0], old[1], maxFOVDeg, b[0], b[1], now, now - maxFOVDeg);
    return true;
}

void CommonFOV::enforceConstraints() {
    require(boundsX[0] != boundsX[1] && boundsY[0] != boundsY[1], kSource,
            "boundsX[0] != boundsX[1] && boundsY[0] != boundsY[1]");
    // The order is field of view, centring, aspect ratio. Each step only shrinks, so an earlier
    // limit still holds, and an interval centred by the second step stays centred in the third.
    restrictFOV(boundsX, maxHFOVDeg);
    restrictFOV(boundsY, maxVFOVDeg);
    if (forcePrincPointFloats == 0) {
        // Keeping the shorter side on each axis puts the principal point in the middle of the
        // rectified image: -0.4..0.3 becomes -0.3..0.3.
        const float x = std::min(std::fabs(boundsX[0]), std::fabs(boundsX[1]));
        const float y = std::min(std::fabs(boundsY[0]), std::fabs(boundsY[1]));
        boundsX[0] = -x;
        boundsX[1] = x;
        boundsY[0] = -y;
        boundsY[1] = y;
    }
    if (forceRectAspectRatioFloats != 1) {
        // The ratio counts pixel intervals, hence the - 1, just as rectifiedIntrinsics does.
        // Fitting the rectangle to it makes fx and fy equal there. Only the axis that is too long
        // is cut.
        const float a = static_cast<float>(params.front().recImSz[0] - 1) /
                        static_cast<float>(params.front().recImSz[1] - 1);
        const float width = boundsX[1] - boundsX[0], height = boundsY[1] - boundsY[0];
        const float maxWidth = height * a, maxHeight = width / a;
        // Shortens an interval to length L and takes from the longer side as long as the shorter
        // one can be kept. Cut to 0.6, -0.2..0.5 becomes -0.2..0.4; cut to 0.3, it becomes
        // -0.15..0.15.
        auto shrink = [](float bnd[2], float L) {
            const float s = std::min(-bnd[0], bnd[1]);
            if (L <= 2 * s) {
                bnd[0] = -L / 2;
                bnd[1] = L / 2;
            } else if (-bnd[0] <= bnd[1]) {
                bnd[1] = L - s;
            } else {
                bnd[0] = -(L - s);
            }
        };
        if (width > maxWidth)
            shrink(boundsX, maxWidth);
        else if (height > maxHeight)
            shrink(boundsY, maxHeight);
    }
}

// Maps boundsX[0] to pixel 0 and boundsX[1] to the last column, and likewise for rows. With 640
// columns and bounds of -0.5..0.5, fx = 639 and px = 319.5. The size comes from the first camera,
// so all cameras share one set of intrinsics.
void CommonFOV::rectifiedIntrinsics(double& fx, double& fy, double& px, double& py) const {
    const RectParams& first = params.front();
    fx = (first.recImSz[0] - 1) / (static_cast<double>(boundsX[1]) - boundsX[0]);
    fy = (first.recImSz[1] - 1) / (static_cast<double>(boundsY[1]) - boundsY[0]);
    px = -static_cast<double>(boundsX[0]) * fx;
    py = -static_cast<double>(boundsY[0]) * fy;
}

void CommonFOV::getRectParams(int i, RectParams& out) {
    require(i >= 0 && i < static_cast<int>(params.size()), kSource, "0 <= i < params.size()");
    require(boundsSet(), kSource, "bounds set");
    double fx, fy, px, py;
    rectifiedIntrinsics(fx, fy, px, py);
    // Only the copy receives the new intrinsics; the stored entry must keep its K, because the
    // bounds search maps points through it.
    out = params[i];
    out.cameraMatrix.setFocalLength(fx, fy);
    out.cameraMatrix.setPrincipalPoint(px, py);
    float d = static_cast<float>(std::max(params.front().recImSz[0], params.front().recImSz[1]));
    if (!out.checkValidity(0, &d))
        std::printf(
            "CommonFOV::getRectParams(): Whoa! rectification parameters seem to have a problem. YMMV\n");
    else if (d > 1.0001f)
        std::printf(
            "CommonFOV::getRectParams(): The rectification parameters are ok, but some FOV seems to be "
            "lost:\n"
            "    The rectified image never maps closer than %.2f pixels of the raw image boundaries\n",
            d);
}

void CommonFOV::getFullCalibration(int i, StereoRectParams& stereo) {
    require(i >= 1 && i < static_cast<int>(params.size()), kSource, "1 <= i < params.size()");
    require(stereoParams.size() + 1 == params.size(), kSource, "stereoParams.size() + 1 == params.size()");
    require(nBaseline[0] != 0 || nBaseline[1] != 0 || nBaseline[2] != 0, kSource, "nBaseline != 0");
    const RectParams& c0 = params.front();
    const RectParams& ci = params[i];
    // Cross-multiplied in 64 bits, so no division rounds and the products do not overflow an int.
    // Sizes count intervals: 640 x 480 matches 1279 x 959 but not 1280 x 960.
    require(static_cast<int64_t>(ci.recImSz[0] - 1) * (c0.recImSz[1] - 1) ==
                static_cast<int64_t>(c0.recImSz[0] - 1) * (ci.recImSz[1] - 1),
            kSource, "same rectified aspect");
    require(boundsSet(), kSource, "bounds set");
    double fx, fy, px, py;
    rectifiedIntrinsics(fx, fy, px, py);
    // In this mode enforceConstraints has fitted the rectangle to the aspect ratio, so fx and fy
    // differ only by rounding, and the mean makes them identical.
    if (forceRectAspectRatioFloats == 0) fx = fy = (fx + fy) / 2;
    stereo.recL = c0;
    stereo.recR = ci;
    for (RectParams* half : {&stereo.recL, &stereo.recR}) {
        half->cameraMatrix.setFocalLength(fx, fy);
        half->cameraMatrix.setPrincipalPoint(px, py);
    }
    stereo.fillFullPars(stereo.fullPars + 23, stereo.fullPars);
    const float start = static_cast<float>(std::max(c0.recImSz[0], c0.recImSz[1]));
    float d = start;
    const bool okL = stereo.recL.checkValidity(0, &d);
    const bool okR = stereo.recR.checkValidity(0, &d);
    if (!okL || !okR)
        std::printf(
            "CommonFOV::getFullCalibration(): Whoa! rectification parameters seem to have a problem. YMMV\n");
    else if (d > 1.0001f)
        std::printf(
            "CommonFOV::getFullCalibration(): The rectification parameters are ok, but some FOV seems to be "
            "lost:\n    The rectified image never maps closer than %.2f pixels of the raw image boundaries\n",
            d);
    // Takes the smallest raw focal length relative to image width over all cameras and scales it
    // to the first camera's width. With 740 at width 640 (1.156) and 1200 at width 1280 (0.9375),
    // f = 640 * 0.9375 = 600.
    double smallest = std::numeric_limits<double>::infinity();
    for (const RectParams& rp : params)
        smallest = std::min(smallest, std::min(rp.rawFL[0], rp.rawFL[1]) / rp.rawImSz[0]);
    const double f = c0.rawImSz[0] * smallest;
    const double cx = (stereo.recL.rawImSz[0] - 1) / 2.0, cy = (stereo.recL.rawImSz[1] - 1) / 2.0;
    // Written after fillFullPars, which fills the same record. The bounds become pixels on a plane
    // of focal length f: -0.5..0.5 with f = 600 and cx = 319.5 gives 19.5..619.5.
    // rectArrayFromFullPars divides by this extent, so f and the centre cancel out and the same
    // rectified intrinsics result.
    double* p = stereo.fullPars;
    p[35] = p[36] = f;
    p[37] = stereo.recPP[0] = cx;
    p[38] = stereo.recPP[1] = cy;
    p[39] = boundsX[0] * f + cx;
    p[40] = boundsX[1] * f + cx;
    p[41] = boundsY[0] * f + cy;
    p[42] = boundsY[1] * f + cy;
}

// second may be null; the result then covers the first pair alone. Otherwise three cameras take
// part, both of the first record and the right one of the second.
void reportCommonFOV(const StereoRectParams& first, const StereoRectParams* second) {
    CommonFOV fov;
    fov.addStereoRectParams(first);
    if (second) fov.addStereoRectParams(*second);
    fov.computeBounds();
    float h = 0, v = 0;
    fov.getFOV(&h, &v);
    std::printf("Common FOV is %.1f x %.1f degrees\n", h, v);
}
