/*
 * Searches the rectified plane for the bounds of a rectangle that both cameras can fill from their
 * raw regions of interest, in two independent ways. The first labels a coarse grid, subdivides
 * blocks whose corners disagree, and reads the four sides from the places where labels change. The
 * second maps every pixel through both cameras, flags the bad ones and grows a rectangle outwards
 * from a seed. Both search the raw image size plus a margin of about half of it on every side, and
 * both treat a side at the edge of that area as not found.
 */
#include "geometry/InteriorRect.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/RectifyPt.h"
#include "maths/Check.h"
#include "solver/CalibrationData.h"
#include "maths/FatalError.h"

namespace {

constexpr const char* kSource = "InteriorRect";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
// Cells of one searched area; beyond this the mode's raw size cannot be a real image.
constexpr int64_t kMaxAreaCells = int64_t{1} << 26;

struct Roi {
    double x, y, w, h;
};

// The two cameras differ in their x offset alone; y offset, width and height are shared entries of
// rawROI.
Roi roiOf(const RectificationMode& mode, bool rightCamera) {
    return {static_cast<double>(rightCamera ? mode.rawROI[1] : mode.rawROI[0]),
            static_cast<double>(mode.rawROI[2]), static_cast<double>(mode.rawROI[3]),
            static_cast<double>(mode.rawROI[4])};
}

// Classifies one rectified pixel by where it lands in raw. The column tests come first, so a point
// that is both left of and above the region gets 1, not 3. Floor and ceil demand that the
// whole-pixel neighbours on both sides of the point lie in the region: with roi.x = 0 and roi.w =
// 640, u = 638.2 passes, while u = 639.2 has the ceiling 640 and gets 2.
int32_t labelOf(double x, double y, const CalibrationData& cam, const Matrix& invRot, const Matrix& kinv,
                const Roi& roi) {
    double u, v;
    rectifiedPtToRaw(x, y, invRot, kinv, cam.kc, cam.fc, cam.cc, u, v);
    // A ray that does not reach the raw image (non-finite map) is outside, never inside.
    if (!std::isfinite(u) || !std::isfinite(v)) return 1;
    if (std::floor(u) < roi.x) return 1;
    if (std::ceil(u) > roi.x + roi.w - 1) return 2;
    if (std::floor(v) < roi.y) return 3;
    if (std::ceil(v) > roi.y + roi.h - 1) return 4;
    return 5;
}

// Grid lines of [a, b - 1]: a, then a11, a11 + S, ..., b - 1.
std::vector<int> gridLines(int a, int b, int S) {
    // Counting back from b - 1 in steps of S makes the last line fall exactly on the region's end;
    // the first gap takes up the remainder. For a = 0, b = 960, S = 32 this gives 960 - 32 * 29 -
    // 1 = 31, so the lines are 0, 31, 63, ..., 959.
    const int a11 = b - S * ((b - a - 2) / S) - 1;
    // Holds whenever b > a + 1. A smaller region would make the first two lines coincide and leave
    // a block of no width.
    hx::maths::require(a11 > a, kSource, "c11 > c1");
    hx::maths::require(a11 <= a + S, kSource, "c11 <= c1 + S");
    std::vector<int> lines{a};
    for (int g = a11; g <= b - 1; g += S) lines.push_back(g);
    return lines;
}

// Running bounds that start at the edges of the searched area and can only move inwards. The flags
// tell a side that was found from one that still has its start value.
struct Sides {
    double top, bottom, left, right;
    bool topSeen = false, bottomSeen = false, leftSeen = false, rightSeen = false;
};

// Transitions 3 over 5, 5 over 4, 1 left of 5 and 5 left of 2 bound the inside region.
void scanTransitions(const LabelImage& img, Sides& s) {
    for (int r = 0; r < img.height; ++r) {
        const int32_t* row = img.cells.data() + static_cast<size_t>(r) * img.width;
        const int32_t* below = r + 1 < img.height ? row + img.width : nullptr;
        const double y = img.y0 + r;
        for (int c = 0; c < img.width; ++c) {
            const double x = img.x0 + c;
            if (below) {
                // The inside cell is the lower one, hence y + 1: a 3 at y = -4 above a 5 at y = -3
                // gives top = -3. Taking the maximum over all columns keeps the innermost
                // crossing, even one in a column that the final rectangle does not span.
                if (row[c] == 3 && below[c] == 5) {
                    s.top = std::max(s.top, y + 1);
                    s.topSeen = true;
                }
                // Here the inside cell is the current one, so y is used as it is.
                if (row[c] == 5 && below[c] == 4) {
                    s.bottom = std::min(s.bottom, y);
                    s.bottomSeen = true;
                }
            }
            // Without this test the last column would be compared with the first cell of the next
            // row.
            if (c + 1 < img.width) {
                if (row[c] == 1 && row[c + 1] == 5) {
                    s.left = std::max(s.left, x + 1);
                    s.leftSeen = true;
                }
                if (row[c] == 5 && row[c + 1] == 2) {
                    s.right = std::min(s.right, x);
                    s.rightSeen = true;
                }
            }
        }
    }
}

void logHeader(FILE* log, const char* kind, const RectificationMode& mode, const Matrix& invRotL,
               const Matrix& kinvL, const Matrix& invRotR, const Matrix& kinvR) {
    std::fprintf(log, "InteriorRect (%s): image %d %d\n", kind, mode.rawSourceImageWidth,
                 mode.rawSourceImageHeight);
    invRotL.print("invRotLeftMatrix", log, nullptr);
    kinvL.print("kinvLeft", log, nullptr);
    invRotR.print("invRotRightMatrix", log, nullptr);
    kinvR.print("kinvRight", log, nullptr);
    std::fprintf(log, "rawROI: %d (L) %d (R) %d %d %d\n", mode.rawROI[0], mode.rawROI[1], mode.rawROI[2],
                 mode.rawROI[3], mode.rawROI[4]);
}

void logImagerFOV(FILE* log, const CalibrationData& cam, bool right, double l, double r, double t, double b) {
    // NaN stands for a side that was not found. The angle needs both ends, so one missing side
    // drops the whole line.
    if (!std::isnan(l) && !std::isnan(r))
        std::fprintf(log,
                     right ? "Horizontal FOV of right raw imager: %8.2f degrees\n"
                           : "Horizontal FOV of left raw imager:  %8.2f degrees\n",
                     rawImagerFOVDeg(l, r, cam.fc[0], cam.cc[0]));
    if (!std::isnan(t) && !std::isnan(b))
        std::fprintf(log,
                     right ? "Vertical   FOV of right raw imager: %8.2f degrees\n"
                           : "Vertical   FOV of left raw imager:  %8.2f degrees\n",
                     rawImagerFOVDeg(t, b, cam.fc[1], cam.cc[1]));
}

bool areaFits(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxAreaCells; }

}  // namespace

// Takes the arc cosine of the normalised dot product of the rays (a - p, f) and (b - p, f). For f
// = 100, p = 100, a = 0, b = 200 the dot product is 100 * 100 - 100 * 100 = 0, which gives 90
// degrees.
double rawImagerFOVDeg(double a, double b, double f, double p) {
    const double pa = p - a, bp = b - p;
    return std::acos((f * f - pa * bp) / std::sqrt((pa * pa + f * f) * (bp * bp + f * f))) * 180 / kPi;
}

// Maps the crossings of a grid first, then settles each block from its four corners: equal corners
// fill the block without further mapping, unequal ones lead to labelling cell by cell or to a
// recursive call with half the block size. The fill relies on labels changing smoothly enough for
// the corners to speak for the block.
void labelRegion(LabelImage& labels, int c1, int r1, int c2, int r2, const CalibrationData& camera,
                 const Matrix& invRot, const Matrix& kinv, const RectificationMode& modeDesc,
                 bool rightCamera, int S) {
    hx::maths::require(!labels.cells.empty(), kSource, "labels");
    hx::maths::require(c2 > c1 + 1, kSource, "c2 > c1 + 1");
    hx::maths::require(r2 > r1 + 1, kSource, "r2 > r1 + 1");
    hx::maths::require(c1 >= 0 && r1 >= 0 && c2 <= labels.width && r2 <= labels.height, kSource,
                       "region within the label image");
    const Roi roi = roiOf(modeDesc, rightCamera);
    auto cell = [&](int c, int r) -> int32_t& {
        return labels.cells[static_cast<size_t>(r) * labels.width + c];
    };
    auto label = [&](int c, int r) {
        int32_t& l = cell(c, r);
        // Zero means not yet labelled, so a cell shared by neighbouring blocks or by a recursive
        // call is mapped once and then reused.
        if (l == 0) l = labelOf(labels.x0 + c, labels.y0 + r, camera, invRot, kinv, roi);
        return l;
    };
    const std::vector<int> cols = gridLines(c1, c2, S);
    const std::vector<int> rows = gridLines(r1, r2, S);
    // All crossings must be labelled before the block loop, which reads the corners through cell
    // and would otherwise compare zeros.
    for (int r : rows)
        for (int c : cols) label(c, r);
    for (size_t j = 0; j + 1 < rows.size(); ++j)
        for (size_t i = 0; i + 1 < cols.size(); ++i) {
            const int ca = cols[i], cb = cols[i + 1], ra = rows[j], rb = rows[j + 1];
            const int32_t l = cell(ca, ra);
            if (cell(cb, ra) == l && cell(ca, rb) == l && cell(cb, rb) == l) {
                for (int r = ra; r <= rb; ++r)
                    for (int c = ca; c <= cb; ++c) cell(c, r) = l;
            } else if (cb - ca + 1 < 4 || rb - ra + 1 < 4 || S < 4) {
                // Too small to split again: a further call needs at least two cells each way and a
                // usable step, so every cell is mapped directly.
                for (int r = ra; r <= rb; ++r)
                    for (int c = ca; c <= cb; ++c) label(c, r);
            } else {
                // Ends are exclusive in the call, hence cb + 1 and rb + 1. A block from 0 to 31
                // with S = 32 becomes the region 0 to 32 with S = 16, whose lines are 0, 15 and
                // 31, so its corners are already labelled.
                labelRegion(labels, ca, ra, cb + 1, rb + 1, camera, invRot, kinv, modeDesc, rightCamera,
                            S / 2);
            }
        }
}

bool InteriorRect(const CalibrationData& leftCalibration, const CalibrationData& rightCalibration,
                  const Matrix& invRotLeftMatrix, const Matrix& kinvLeft, const Matrix& invRotRightMatrix,
                  const Matrix& kinvRight, const RectificationMode& modeDesc, double& left, double& right,
                  double& top, double& bottom, FILE* log) {
    const int W = modeDesc.rawSourceImageWidth, H = modeDesc.rawSourceImageHeight;
    // This is a warning and the search goes on; the area check below decides whether the size is
    // refused.
    if (W > 10000 || H > 10000) {
        std::fputs("interiorRect_orig: left rawSourceImageWidth or rawSourceImageHeight are probably wrong",
                   stderr);
        std::fputs("interiorRect_orig: right rawSourceImageWidth or rawSourceImageHeight are probably wrong",
                   stderr);
    }
    // The halves are rounded down, so W = 640 gives 1280 columns and W = 5 gives 9. The 64-bit
    // type keeps the extended width and height from overflowing an int.
    const int64_t areaW = int64_t{W} + 2 * (W / 2), areaH = int64_t{H} + 2 * (H / 2);
    // A width or height of 1 would give a single-cell span, which labelRegion rejects by throwing;
    // here it is refused before any side is written.
    if (W < 2 || H < 2 || !areaFits(areaW, areaH)) {
        std::printf("InteriorRect: raw image size %d x %d cannot be searched\n", W, H);
        return false;
    }
    if (log) logHeader(log, "orig", modeDesc, invRotLeftMatrix, kinvLeft, invRotRightMatrix, kinvRight);

    LabelImage images[2];
    const CalibrationData* cams[2] = {&leftCalibration, &rightCalibration};
    const Matrix* invRots[2] = {&invRotLeftMatrix, &invRotRightMatrix};
    const Matrix* kinvs[2] = {&kinvLeft, &kinvRight};
    for (int side = 0; side < 2; ++side) {
        LabelImage& img = images[side];
        img.x0 = -(W / 2);
        img.y0 = -(H / 2);
        img.width = static_cast<int32_t>(areaW);
        img.height = static_cast<int32_t>(areaH);
        // The cells must start at 0, which labelRegion takes as unlabelled.
        img.cells.assign(static_cast<size_t>(areaW * areaH), 0);
        // Starting from 32, blocks with mixed corners are split with steps of 16, 8, 4 and 2.
        labelRegion(img, 0, 0, img.width, img.height, *cams[side], *invRots[side], *kinvs[side], modeDesc,
                    side == 1, 32);
    }
    // Both label images have the same origin and size, so the extents of the first serve for both.
    const double first = images[0].y0, last = images[0].y0 + images[0].height - 1;
    const double firstCol = images[0].x0, lastCol = images[0].x0 + images[0].width - 1;
    if (log) {
        for (int side = 0; side < 2; ++side) {
            // Each camera gets its own bounds for the log, apart from the joint ones computed
            // below.
            Sides own{first, last, firstCol, lastCol};
            scanTransitions(images[side], own);
            logImagerFOV(log, *cams[side], side == 1, own.leftSeen ? own.left : kNaN,
                         own.rightSeen ? own.right : kNaN, own.topSeen ? own.top : kNaN,
                         own.bottomSeen ? own.bottom : kNaN);
        }
    }
    // Both scans tighten the same record, so each side ends at the stricter of the two cameras and
    // the result is their common rectangle.
    Sides s{first, last, firstCol, lastCol};
    scanTransitions(images[0], s);
    scanTransitions(images[1], s);
    left = s.left;
    right = s.right;
    top = s.top;
    bottom = s.bottom;
    FILE* out = log ? log : stdout;
    if (!s.leftSeen) std::fputs("InteriorRect: Left side not within sample range\n", out);
    if (!s.rightSeen) std::fputs("InteriorRect: Right side not within sample range\n", out);
    if (!s.topSeen) std::fputs("InteriorRect: Top side not within sample range\n", out);
    if (!s.bottomSeen) std::fputs("InteriorRect: Bottom side not within sample range\n", out);
    return s.leftSeen && s.rightSeen && s.topSeen && s.bottomSeen;
}

bool InteriorRect_mine(const CalibrationData& leftCalibration, const CalibrationData& rightCalibration,
                       const Matrix& invRotLeftMatrix, const Matrix& kinvLeft,
                       const Matrix& invRotRightMatrix, const Matrix& kinvRight,
                       const RectificationMode& modeDesc, double& left, double& right, double& top,
                       double& bottom, FILE* log) {
    const int W = modeDesc.rawSourceImageWidth, H = modeDesc.rawSourceImageHeight;
    // The margins are rounded up, so even W = 1 has a margin of one pixel; W = 5 gives 3 on each
    // side and an area 11 wide.
    const int bw = (W + 1) / 2, bh = (H + 1) / 2;
    const int64_t areaW = int64_t{W} + 2 * bw, areaH = int64_t{H} + 2 * bh;
    if (W < 1 || H < 1 || !areaFits(areaW, areaH)) {
        std::printf("InteriorRect_mine: raw image size %d x %d cannot be searched\n", W, H);
        return false;
    }
    if (log) logHeader(log, "mine", modeDesc, invRotLeftMatrix, kinvLeft, invRotRightMatrix, kinvRight);
    const int AW = static_cast<int>(areaW);
    // A tolerance of 2^-23 pixel, so that a pixel mapping exactly onto the region's border is not
    // lost to rounding.
    const double eps = std::ldexp(1.0, -23);
    // Two separate maps, because the seed is tested against outside alone while growth is stopped
    // by either.
    std::vector<uint8_t> outside(static_cast<size_t>(areaW * areaH), 0), wrap(outside.size(), 0);
    // Shifts coordinates so that (-bw, -bh) is index 0. For W = H = 4 the margins are 2 and a row
    // has 8 cells, so (0, 0) is 2 * 8 + 2 = 18. There is no range check; callers must stay within
    // the area.
    auto at = [&](int x, int y) { return static_cast<size_t>(y + bh) * AW + (x + bw); };

    const CalibrationData* cams[2] = {&leftCalibration, &rightCalibration};
    const Matrix* invRots[2] = {&invRotLeftMatrix, &invRotRightMatrix};
    const Matrix* kinvs[2] = {&kinvLeft, &kinvRight};
    Roi rois[2] = {roiOf(modeDesc, false), roiOf(modeDesc, true)};
    // Holds, per camera and column, the v of the row above. It is filled from row -bh - 1, just
    // outside the area, so the first row has something to compare with.
    std::vector<double> prevV[2];
    for (int c = 0; c < 2; ++c) {
        prevV[c].resize(AW);
        for (int x = -bw; x < W + bw; ++x) {
            double u, v;
            rectifiedPtToRaw(x, -bh - 1, *invRots[c], *kinvs[c], cams[c]->kc, cams[c]->fc, cams[c]->cc, u, v);
            prevV[c][x + bw] = v;
        }
    }
    int64_t count = 0;
    double sumX = 0, sumY = 0;
    int boxMinX[2] = {INT32_MAX, INT32_MAX}, boxMaxX[2] = {INT32_MIN, INT32_MIN};
    int boxMinY[2] = {INT32_MAX, INT32_MAX}, boxMaxY[2] = {INT32_MIN, INT32_MIN};
    for (int y = -bh; y < H + bh; ++y) {
        // The same for u along a row, restarted on every row from the column left of the area.
        double prevU[2];
        for (int c = 0; c < 2; ++c) {
            double u, v;
            rectifiedPtToRaw(-bw - 1, y, *invRots[c], *kinvs[c], cams[c]->kc, cams[c]->fc, cams[c]->cc, u, v);
            prevU[c] = u;
        }
        for (int x = -bw; x < W + bw; ++x) {
            bool goodBoth = true;
            for (int c = 0; c < 2; ++c) {
                double u, v;
                rectifiedPtToRaw(x, y, *invRots[c], *kinvs[c], cams[c]->kc, cams[c]->fc, cams[c]->cc, u, v);
                const Roi& roi = rois[c];
                // Comparisons with NaN are false, so a point without a valid mapping counts as
                // outside.
                const bool inside = roi.x - eps <= u && u <= roi.x + roi.w - 1 + eps && roi.y - eps <= v &&
                                    v <= roi.y + roi.h - 1 + eps;
                // In an unfolded mapping u grows to the right and v grows downwards. Where lens
                // distortion turns the mapping back, a pixel can land inside the raw region and
                // still be unusable.
                const bool monotonic = u > prevU[c] && v > prevV[c][x + bw];
                // Stored for bad pixels too: each test is against the direct neighbour, not
                // against the last good pixel.
                prevU[c] = u;
                prevV[c][x + bw] = v;
                if (!inside) outside[at(x, y)] = 1;
                if (!monotonic) wrap[at(x, y)] = 1;
                // These boxes are kept per camera and serve the log; the seed comes from pixels
                // that are good in both.
                if (inside && monotonic) {
                    boxMinX[c] = std::min(boxMinX[c], x);
                    boxMaxX[c] = std::max(boxMaxX[c], x);
                    boxMinY[c] = std::min(boxMinY[c], y);
                    boxMaxY[c] = std::max(boxMaxY[c], y);
                } else {
                    goodBoth = false;
                }
            }
            if (goodBoth) {
                ++count;
                sumX += x;
                sumY += y;
            }
        }
    }
    // The centroid below divides by count, so an empty overlap has to end here.
    if (count == 0) tsFatalError("%s", "Calibration must be extremely bad : no pixel maps inside raw image");
    // A box that received no pixel still has its minimum above its maximum and is skipped.
    if (log)
        for (int c = 0; c < 2; ++c)
            if (boxMinX[c] <= boxMaxX[c])
                logImagerFOV(log, *cams[c], c == 1, boxMinX[c], boxMaxX[c], boxMinY[c], boxMaxY[c]);

    const bool centred = modeDesc.rectPPInCenter;
    int L, R, T, B, cx, cy;
    // The free seed is a 2 x 2 block at the centroid of the common good pixels. Coordinates can be
    // negative, so floor is needed: -1.5 must become -2, where a plain cast would give -1.
    if (!centred) {
        cx = static_cast<int>(std::floor(sumX / static_cast<double>(count)));
        cy = static_cast<int>(std::floor(sumY / static_cast<double>(count)));
        L = cx;
        R = cx + 1;
        T = cy;
        B = cy + 1;
    } else {
        // The centred seed is symmetric about (W - 1) / 2: W = 640 gives columns 319 and 320, W =
        // 5 gives column 2 alone.
        cx = (W - 1) / 2;
        cy = (H - 1) / 2;
        L = cx;
        R = W / 2;  // ceil((W - 1) / 2)
        T = cy;
        B = H / 2;
    }
    auto inArea = [&](int x, int y) { return x >= -bw && x < W + bw && y >= -bh && y < H + bh; };
    // The area test must come first, since a seed at the centroid plus one can lie beyond the last
    // row or column and at would index wrongly.
    auto outsideAt = [&](int x, int y) { return !inArea(x, y) || outside[at(x, y)] != 0; };
    if (outsideAt(L, T) || outsideAt(R, T) || outsideAt(L, B) || outsideAt(R, B)) {
        std::printf("Four central pixels are not in mapped inside raw image!!\n");
        return false;
    }
    // Checks a candidate column over the current rows T to B; clearRow does the same for a row
    // over L to R.
    auto clearColumn = [&](int x) {
        for (int y = T; y <= B; ++y)
            if (outside[at(x, y)] || wrap[at(x, y)]) return false;
        return true;
    };
    auto clearRow = [&](int y) {
        for (int x = L; x <= R; ++x)
            if (outside[at(x, y)] || wrap[at(x, y)]) return false;
        return true;
    };
    // A flag that drops to false stays so. The span a candidate is checked over never shrinks, so
    // a blocked column or row remains blocked.
    bool growL = true, growR = true, growT = true, growB = true;
    for (;;) {
        if (!growL && !growR && !growT && !growB) break;
        if (L < -bw || T < -bh || R >= W + bw || B >= H + bh) {
            std::printf(
                "InteriorRect_mine: Whoa! Borders of search zone extend outside of allocated area. "
                "Returning\n");
            break;
        }
        bool canL = false, canR = false, canT = false, canB = false;
        // At the edge of the area the test is skipped: canL stays false while growL keeps its
        // value, and clearColumn never reads outside the maps.
        if (growL && L > -bw) growL = canL = clearColumn(L - 1);
        if (growR && R < W + bw - 1) growR = canR = clearColumn(R + 1);
        if (growT && T > -bh) growT = canT = clearRow(T - 1);
        if (growB && B < H + bh - 1) growB = canB = clearRow(B + 1);
        // A centred rectangle must move both opposite sides together or it would leave the centre;
        // a free one can move whichever side is clear.
        const bool canWiden = centred ? (canL && canR) : (canL || canR);
        const bool canHeighten = centred ? (canT && canB) : (canT || canB);
        // Must be called only when canWiden holds, since the !canL branch takes canR for granted.
        // With both sides clear, the one nearer cx moves: from L = cx, R = cx + 1 the left goes
        // first, then the right, and so on in turn.
        auto widen = [&] {
            if (centred) {
                --L;
                ++R;
            } else if (!canL) {
                ++R;
            } else if (canR && R - cx <= cx - L) {
                ++R;
            } else {
                --L;
            }
        };
        auto heighten = [&] {
            if (centred) {
                --T;
                ++B;
            } else if (!canT) {
                ++B;
            } else if (canB) {
                if (cy - T < B - cy)
                    --T;
                else
                    ++B;
            } else {
                --T;
            }
        };
        // Steers the shape towards that of the raw image. For W = 640, H = 480, square pixels and
        // 4 x 4 extents, 4 * 480 = 1920 is below 4 * 640 = 2560, so it widens; at 6 x 4, 2880 is
        // not, so it grows in height.
        const bool preferWide =
            static_cast<double>(R - L) * H * modeDesc.pixelAspectRatio < static_cast<double>(B - T) * W ||
            (!canT && !canB);
        // Each pass grows in one direction at most. Columns are checked over the old rows and rows
        // over the old columns, so growing both at once would take in corner pixels that nobody
        // tested.
        if (preferWide) {
            if (canWiden)
                widen();
            else if (canHeighten)
                heighten();
            else
                break;
        } else {
            if (canHeighten)
                heighten();
            else if (canWiden)
                widen();
            else
                break;
        }
    }
    // The sides are written even when the result is false because one reached the edge; the
    // earlier returns leave them untouched.
    left = L;
    right = R;
    top = T;
    bottom = B;
    // A side that reached the searched area's edge was not found.
    return L != -bw && R != W + bw - 1 && T != -bh && B != H + bh - 1;
}
