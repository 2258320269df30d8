// Calibration access of the live camera: refusals and their order, the values every getter hands
// out from a known record, and their precision.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/HXError.h"
#include "live/HX7Impl.h"

namespace {

// A rotation by `angle` about the axis (ax, ay, az), rounded to single precision.
void rotation(float out[9], double angle, double ax, double ay, double az) {
    // The axis may have any length except zero, which would divide by zero and fill the matrix
    // with NaN.
    const double n = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= n, ay /= n, az /= n;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    // The axis-angle formula, row by row. With angle 0, c = 1 and s = t = 0, which leaves the
    // identity.
    const double m[9] = {t * ax * ax + c,      t * ax * ay - s * az, t * ax * az + s * ay,
                         t * ax * ay + s * az, t * ay * ay + c,      t * ay * az - s * ax,
                         t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c};
    // Rounds once, after all the arithmetic in double, so the matrix is orthogonal only to single
    // precision.
    for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(m[i]);
}

// Builds a record whose cameras have different intrinsics, rotations and offsets, so a getter that
// reads the wrong field gives a visibly wrong answer. Fields not set here stay zero.
CalibRectParameters knownRecord() {
    CalibRectParameters r{};
    r.versionNumber = 2;
    r.numIntrinsicsRight = 1;
    r.intrinsicsLeft = {600.5f, 601.25f, 320.125f, 240.375f, {0.1f, -0.2f, 0.001f, 0.002f, 0.03f}, 640, 480};
    r.intrinsicsRight[0] = {598.75f, 599.5f, 318.5f, 241.0f, {0.11f, -0.21f, 0.0015f, 0.0025f, 0.031f},
                            640,     480};
    r.intrinsicsRight[1] = {1.f, 1.f, 1.f, 1.f, {}, 1, 1};  // never read
    rotation(r.Rleft[0], 0.013, 0.2, 1.0, 0.1);
    rotation(r.Rright[0], 0.021, 1.0, -0.3, 0.05);
    rotation(r.Rthird[0], 0.037, -0.4, 0.9, 0.3);
    rotation(r.Rplatform[0], 0.051, 0.7, 0.1, -0.6);
    rotation(r.Rworld, 0.3, 0.1, 0.2, 1.0);
    r.B[0] = -58.123f;
    // A second baseline that differs from the first: the getters are expected to use entry 0.
    r.B[1] = -1.f;
    r.T[0][0] = 25.125f, r.T[0][1] = -0.3125f, r.T[0][2] = 1.2f;
    r.Tplatform[0][0] = -12.5f, r.Tplatform[0][1] = 4.75f, r.Tplatform[0][2] = 0.33f;
    r.Tworld[0] = 10.f, r.Tworld[1] = -20.f, r.Tworld[2] = 1500.5f;
    return r;
}

// Element (i, j) of a·b (or a·bᵀ), summed in double and rounded to single.
double productElement(const float* a, const float* b, bool transposeB, int i, int j) {
    // Matrices are stored by rows. For i = 1 and j = 2, a supplies elements 3, 4, 5; b supplies 2,
    // 5, 8, or 6, 7, 8 when transposed.
    double sum = 0;
    for (int k = 0; k < 3; ++k)
        sum += double(a[3 * i + k]) * double(transposeB ? b[3 * j + k] : b[3 * k + j]);
    // Rounding happens once, after the sum. Widening back to double is exact, so callers can
    // compare without a tolerance.
    return static_cast<float>(sum);
}

HXCalibIntrinsicsRectified rectified(float f, uint32_t w, uint32_t h) {
    // The focal lengths differ by 0.5 so that swapping them would show. rectified(300.25f, 320,
    // 240) gives 300.25, 300.75, 160, 120, 320, 240.
    return {f, f + 0.5f, w / 2.f, h / 2.f, w, h};
}

// Holds a new camera without calibration, a record to load into it and intrinsics for the output
// modes. A test that needs rectified modes calls assign() first and chooseModes() second, because
// loading a calibration resets the modes.
class LiveCalibration : public ::testing::Test {
  protected:
    // Passes the record as it stands now, so a test that edits record must do so before this call.
    // The two flags are independent of each other.
    void assign(bool valid = true, bool platformValid = true) {
        camera.state.assignCalibration(valid, platformValid, record);
    }
    // Writes the modes straight into the state, without touching the validity flags. All shapes
    // get intrinsics here, which makes them rectified, unlike default shapes.
    void chooseModes() {
        camera.state.lrzMode.zOutput = HXImageShape(HX_LUMINANCE16, 16, zIntrinsics);
        camera.state.lrzMode.lrOutput = HXImageShape(HX_LUMINANCE8, 10, lrIntrinsics);
        camera.state.lrzMode.lrOutputCropped = HXImageShape(HX_LUMINANCE8, 10, lrCroppedIntrinsics);
        camera.state.lrzMode.framerate = 30;
        camera.state.thirdMode.thirdOutput = HXImageShape(HX_BGRA8, 8, thirdIntrinsics);
        camera.state.platformMode = HXImageShape(HX_LUMINANCE8, 8, platformIntrinsics);
    }
    // The getter has already run when its result arrives here, so the last error belongs to that
    // call. No other camera call may come in between.
    void expectRefused(bool result, HXStatus status, const std::string& text) {
        EXPECT_FALSE(result);
        EXPECT_EQ(camera.getLastErrorStatus(), status);
        EXPECT_EQ(std::string(camera.getLastErrorText()), text);
    }
    // Success must also clear the error of an earlier refusal, so status and text are checked
    // besides the result.
    void expectAnswered(bool result) {
        EXPECT_TRUE(result) << camera.getLastErrorText();
        EXPECT_EQ(camera.getLastErrorStatus(), HX_NO_ERROR);
        EXPECT_STREQ(camera.getLastErrorText(), "");
    }

    HX7Impl camera;
    CalibRectParameters record = knownRecord();
    HXCalibIntrinsicsRectified zIntrinsics = rectified(300.25f, 320, 240);
    HXCalibIntrinsicsRectified lrIntrinsics = rectified(310.5f, 332, 252);
    // Equal in value to zIntrinsics; what tells the crop apart in the tests is the difference from
    // lrIntrinsics.
    HXCalibIntrinsicsRectified lrCroppedIntrinsics = rectified(300.25f, 320, 240);
    HXCalibIntrinsicsRectified thirdIntrinsics = rectified(500.75f, 640, 480);
    HXCalibIntrinsicsRectified platformIntrinsics = rectified(222.5f, 200, 100);
};

// Every trapped getter with the flag it tests; the platform camera's test their own flag alone.
struct Getter {
    // Must be the exact method name, since the expected refusal text is built from it.
    const char* name;
    // True when the getter depends on the platform flag, false when it depends on the flag for LRZ
    // and Third.
    bool platform;
    std::function<bool(HX7Impl&)> call;
};

std::vector<Getter> getters() {
    // Static storage lets the lambdas use these outputs without capturing them, and keeps them
    // alive after the function returns. The calls overwrite one another's results, so only the
    // return value and the last error are of use here.
    static HXCalibIntrinsicsRectified r;
    static HXCalibIntrinsicsNonRectified n;
    static double rot[9], tr[3], b;
    // The identity and a zero offset, as valid input for the one setter in the list.
    static const double g[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, gt[3] = {};
    return {
        {"getCalibIntrinsicsZ", false, [](HX7Impl& c) { return c.getCalibIntrinsicsZ(r); }},
        {"getCalibIntrinsicsRectLeftRight", false,
         [](HX7Impl& c) { return c.getCalibIntrinsicsRectLeftRight(r); }},
        {"getCalibExtrinsicsRectLeftToRectRight", false,
         [](HX7Impl& c) { return c.getCalibExtrinsicsRectLeftToRectRight(b); }},
        {"getCalibIntrinsicsNonRectLeft", false,
         [](HX7Impl& c) { return c.getCalibIntrinsicsNonRectLeft(n); }},
        {"getCalibIntrinsicsNonRectRight", false,
         [](HX7Impl& c) { return c.getCalibIntrinsicsNonRectRight(n); }},
        {"getCalibExtrinsicsNonRectLeftToNonRectRight", false,
         [](HX7Impl& c) { return c.getCalibExtrinsicsNonRectLeftToNonRectRight(rot, tr); }},
        {"getCalibZToWorldTransform", false, [](HX7Impl& c) { return c.getCalibZToWorldTransform(rot, tr); }},
        {"setCalibZToWorldTransform", false, [](HX7Impl& c) { return c.setCalibZToWorldTransform(g, gt); }},
        {"getCalibIntrinsicsRectThird", false, [](HX7Impl& c) { return c.getCalibIntrinsicsRectThird(r); }},
        {"getCalibExtrinsicsZToRectThird", false,
         [](HX7Impl& c) { return c.getCalibExtrinsicsZToRectThird(tr); }},
        {"getCalibIntrinsicsNonRectThird", false,
         [](HX7Impl& c) { return c.getCalibIntrinsicsNonRectThird(n); }},
        {"getCalibExtrinsicsZToNonRectThird", false,
         [](HX7Impl& c) { return c.getCalibExtrinsicsZToNonRectThird(rot, tr); }},
        {"getCalibExtrinsicsRectThirdToNonRectThird", false,
         [](HX7Impl& c) { return c.getCalibExtrinsicsRectThirdToNonRectThird(rot); }},
        {"getCalibIntrinsicsRectPlatformCamera", true,
         [](HX7Impl& c) { return c.getCalibIntrinsicsRectPlatformCamera(r); }},
        {"getCalibExtrinsicsZToRectPlatformCamera", true,
         [](HX7Impl& c) { return c.getCalibExtrinsicsZToRectPlatformCamera(tr); }},
        {"getCalibIntrinsicsNonRectPlatformCamera", true,
         [](HX7Impl& c) { return c.getCalibIntrinsicsNonRectPlatformCamera(n); }},
        {"getCalibExtrinsicsZToNonRectPlatformCamera", true,
         [](HX7Impl& c) { return c.getCalibExtrinsicsZToNonRectPlatformCamera(rot, tr); }},
        {"getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera", true,
         [](HX7Impl& c) { return c.getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(rot); }},
    };
}

TEST_F(LiveCalibration, NewObjectRefusesEveryGetterWithItsText) {
    // Nothing has been assigned, so both flags still have their constructor value of false.
    EXPECT_FALSE(camera.isCalibrationValid());
    for (const Getter& getter : getters()) {
        SCOPED_TRACE(getter.name);
        expectRefused(getter.call(camera), HX_INVALID_CALIBRATION,
                      std::string(getter.name) + "(...) requires valid calibration data");
    }
}

TEST_F(LiveCalibration, EachValidityFlagGuardsOnlyItsOwnGetters) {
    chooseModes();
    // The chosen modes are copied before the loop because both passes wipe them by assigning a
    // calibration.
    const HXLRZResolutionMode lrz = camera.state.lrzMode;
    const HXThirdResolutionMode third = camera.state.thirdMode;
    const HXImageShape platform = camera.state.platformMode;
    for (bool platformValid : {false, true}) {
        // Exactly one flag is set in each pass: first the one for LRZ and Third, then the
        // platform's.
        assign(!platformValid, platformValid);
        // assignCalibration forgets the modes; put them back for the getters that read them.
        camera.state.lrzMode = lrz;
        camera.state.platformMode = platform;
        camera.state.thirdMode = third;
        for (const Getter& getter : getters()) {
            SCOPED_TRACE(std::string(getter.name) +
                         (platformValid ? " platform only" : " LRZ and Third only"));
            // True when the flag this getter depends on is the one that is set. In the first pass
            // platformValid is false, so the getters with platform == false must get past the
            // validity check.
            if (getter.platform == platformValid) {
                // The non-rectified Third getter refuses a rectified Third mode; everything else answers.
                if (std::string(getter.name) == "getCalibIntrinsicsNonRectThird" ||
                    std::string(getter.name) == "getCalibIntrinsicsNonRectPlatformCamera") {
                    // Both non-rectified intrinsics getters land here, as chooseModes() made their
                    // shapes rectified. The status HX_INVALID_CALL shows that they passed the
                    // validity check and were stopped by the mode.
                    EXPECT_FALSE(getter.call(camera));
                    EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_CALL);
                } else {
                    expectAnswered(getter.call(camera));
                }
            } else {
                // The modes are in place, so only the missing flag can cause this refusal.
                expectRefused(getter.call(camera), HX_INVALID_CALIBRATION,
                              std::string(getter.name) + "(...) requires valid calibration data");
            }
        }
    }
}

TEST_F(LiveCalibration, ModeRefusalsComeAfterTheValidityCheck) {
    assign();  // valid, and no mode chosen: default shapes are not rectified
    HXCalibIntrinsicsRectified r{};
    HXCalibIntrinsicsNonRectified n{};
    // With valid flags the refusal changes from HX_INVALID_CALIBRATION to HX_INVALID_CALL, and the
    // text names the kind of mode.
    expectRefused(camera.getCalibIntrinsicsZ(r), HX_INVALID_CALL,
                  "getCalibIntrinsicsZ(...) cannot be called for a non-rectified LRZ mode");
    expectRefused(camera.getCalibIntrinsicsRectLeftRight(r), HX_INVALID_CALL,
                  "getCalibIntrinsicsRectLeftRight(...) cannot be called for a non-rectified LRZ mode");
    expectRefused(camera.getCalibIntrinsicsRectThird(r), HX_INVALID_CALL,
                  "getCalibIntrinsicsRectThird(...) cannot be called for a non-rectified third mode");
    expectRefused(camera.getCalibIntrinsicsRectPlatformCamera(r), HX_INVALID_CALL,
                  "getCalibIntrinsicsRectPlatformCamera(...) cannot be called for a non-rectified platform "
                  "camera mode");

    // The default Third and platform shapes are not rectified: the non-rectified getters answer zeros.
    n.fx = 7.f;
    // The 7 put into fx must be replaced by 0, which shows that the getter wrote its output and
    // did not merely return true.
    expectAnswered(camera.getCalibIntrinsicsNonRectThird(n));
    EXPECT_EQ(n.fx, 0.f);
    EXPECT_EQ(n.w, 0u);
    expectAnswered(camera.getCalibIntrinsicsNonRectPlatformCamera(n));

    // The flags stay valid, so making the shapes rectified is enough to turn the same two getters
    // from answering to refusing.
    chooseModes();
    expectRefused(camera.getCalibIntrinsicsNonRectThird(n), HX_INVALID_CALL,
                  "getCalibIntrinsicsNonRectThird(...) cannot be called for a rectified third mode");
    expectRefused(
        camera.getCalibIntrinsicsNonRectPlatformCamera(n), HX_INVALID_CALL,
        "getCalibIntrinsicsNonRectPlatformCamera(...) cannot be called for a rectified platform camera mode");
}

TEST_F(LiveCalibration, RefusedGetterLeavesItsOutputs) {
    HXCalibIntrinsicsRectified r = {1.f, 2.f, 3.f, 4.f, 5, 6};
    // No calibration is loaded yet, so the validity check refuses before r is written.
    EXPECT_FALSE(camera.getCalibIntrinsicsZ(r));
    EXPECT_EQ(r.rfx, 1.f);
    EXPECT_EQ(r.rh, 6u);
    double rot[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9}, tr[3] = {8, 8, 8};
    // Only the first flag is set, which does not help a platform getter. The 9s and 8s must
    // survive in both arrays.
    assign(true, false);
    EXPECT_FALSE(camera.getCalibExtrinsicsZToNonRectPlatformCamera(rot, tr));
    for (double v : rot) EXPECT_EQ(v, 9);
    for (double v : tr) EXPECT_EQ(v, 8);
}

TEST_F(LiveCalibration, IntrinsicsFollowTheCurrentShapes) {
    assign();
    chooseModes();
    HXCalibIntrinsicsRectified r{};
    ASSERT_TRUE(camera.getCalibIntrinsicsZ(r));
    // Compares the bytes, so the intrinsics must come through without any rounding or
    // recomputation.
    EXPECT_EQ(std::memcmp(&r, &zIntrinsics, sizeof r), 0);

    ASSERT_TRUE(camera.getCalibIntrinsicsRectLeftRight(r));  // crop on after construction
    EXPECT_EQ(std::memcmp(&r, &lrCroppedIntrinsics, sizeof r), 0);
    // The flag is read when the getter runs: changing it switches the answer at once, with no new
    // calibration or mode.
    camera.state.lrCropEnabled = false;
    ASSERT_TRUE(camera.getCalibIntrinsicsRectLeftRight(r));
    EXPECT_EQ(std::memcmp(&r, &lrIntrinsics, sizeof r), 0);
    ASSERT_TRUE(camera.getCalibIntrinsicsZ(r));  // not affected by the crop
    EXPECT_EQ(std::memcmp(&r, &zIntrinsics, sizeof r), 0);

    ASSERT_TRUE(camera.getCalibIntrinsicsRectThird(r));
    EXPECT_EQ(std::memcmp(&r, &thirdIntrinsics, sizeof r), 0);
    ASSERT_TRUE(camera.getCalibIntrinsicsRectPlatformCamera(r));
    EXPECT_EQ(std::memcmp(&r, &platformIntrinsics, sizeof r), 0);

    HXCalibIntrinsicsNonRectified n{};
    ASSERT_TRUE(camera.getCalibIntrinsicsNonRectLeft(n));
    EXPECT_EQ(std::memcmp(&n, &record.intrinsicsLeft, sizeof n), 0);
    ASSERT_TRUE(camera.getCalibIntrinsicsNonRectRight(n));
    // Entry 0 of the right intrinsics is expected; entry 1 holds ones and would fail this
    // comparison.
    EXPECT_EQ(std::memcmp(&n, &record.intrinsicsRight[0], sizeof n), 0);
}

// Expected values straight from the record, by the rule and precision each getter promises.
TEST_F(LiveCalibration, ExtrinsicsOfAKnownRecord) {
    assign();
    const float* L = record.Rleft[0];
    const float* R = record.Rright[0];
    const float* P3 = record.Rthird[0];
    const float* PP = record.Rplatform[0];
    // Kept in float on purpose, because the expected translation is a float product.
    const float b = record.B[0];

    // One getter with functions that compute its expected outputs. The call takes both arrays, and
    // a getter with a single output ignores the other.
    struct Case {
        const char* name;
        std::function<bool(double*, double*)> call;
        std::function<double(int, int)> rotation;  // null: no rotation output
        std::function<double(int)> translation;    // null: no translation output
    };
    // Between the unrectified cameras the rotation is R * L transposed, and the translation is R
    // applied to (b, 0, 0), that is b times elements 0, 3 and 6 of R. The world rotation is Rworld
    // * L without a transpose, and its translation is copied from the record. The remaining
    // rotations are copied and widened.
    const std::vector<Case> cases = {
        {"NonRectLeftToNonRectRight",
         [&](double* r, double* t) { return camera.getCalibExtrinsicsNonRectLeftToNonRectRight(r, t); },
         [&](int i, int j) { return productElement(R, L, true, i, j); },
         [&](int i) { return double(float(b * R[3 * i])); }},
        {"ZToWorld", [&](double* r, double* t) { return camera.getCalibZToWorldTransform(r, t); },
         [&](int i, int j) { return productElement(record.Rworld, L, false, i, j); },
         [&](int i) { return double(record.Tworld[i]); }},
        {"ZToRectThird", [&](double*, double* t) { return camera.getCalibExtrinsicsZToRectThird(t); },
         nullptr, [&](int i) { return double(record.T[0][i]); }},
        {"ZToNonRectThird",
         [&](double* r, double* t) { return camera.getCalibExtrinsicsZToNonRectThird(r, t); },
         [&](int i, int j) { return double(P3[3 * i + j]); },
         [&](int i) {
             // Rthird applied to the offset T[0]. The terms are added in the order k = 0, 1, 2;
             // another order could change the last bits, and the comparison is exact.
             double s = 0;
             for (int k = 0; k < 3; ++k) s += double(P3[3 * i + k]) * double(record.T[0][k]);
             return s;  // kept in double
         }},
        {"RectThirdToNonRectThird",
         [&](double* r, double*) { return camera.getCalibExtrinsicsRectThirdToNonRectThird(r); },
         [&](int i, int j) { return double(P3[3 * i + j]); }, nullptr},
        {"ZToRectPlatform",
         [&](double*, double* t) { return camera.getCalibExtrinsicsZToRectPlatformCamera(t); }, nullptr,
         [&](int i) { return double(record.Tplatform[0][i]); }},
        {"ZToNonRectPlatform",
         [&](double* r, double* t) { return camera.getCalibExtrinsicsZToNonRectPlatformCamera(r, t); },
         [&](int i, int j) { return double(PP[3 * i + j]); },
         [&](int i) {
             // The same rule for the platform camera, with Rplatform and Tplatform, and again no
             // rounding to single.
             double s = 0;
             for (int k = 0; k < 3; ++k) s += double(PP[3 * i + k]) * double(record.Tplatform[0][k]);
             return s;
         }},
        {"RectPlatformToNonRectPlatform",
         [&](double* r, double*) {
             return camera.getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(r);
         },
         [&](int i, int j) { return double(PP[3 * i + j]); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double rot[9] = {}, tr[3] = {};
        expectAnswered(c.call(rot, tr));
        for (int i = 0; i < 3; ++i) {
            // An empty std::function converts to false, so outputs that a getter does not have are
            // skipped.
            if (c.rotation) {
                // Exact equality without a tolerance: a change of precision or rounding in a
                // getter is meant to fail here.
                for (int j = 0; j < 3; ++j) EXPECT_EQ(rot[3 * i + j], c.rotation(i, j)) << i << "," << j;
            }
            if (c.translation) {
                EXPECT_EQ(tr[i], c.translation(i)) << i;
            }
        }
    }
    double baseline = 0;
    expectAnswered(camera.getCalibExtrinsicsRectLeftToRectRight(baseline));
    // The baseline keeps its sign, so the expected value is negative.
    EXPECT_EQ(baseline, double(b));
}

TEST_F(LiveCalibration, RotationsAreRoundedToSingleAfterADoubleSum) {
    // Products whose double sum lies between two floats: a float sum would round each step.
    for (int i = 0; i < 9; ++i) record.Rleft[0][i] = (i % 4 == 0) ? 1.f : 0.f;
    // Rleft becomes the identity with one small extra term, so that sums mix large and small
    // products. Element (0, 0) of the result is 0.1 * 1 + 0.7 * 0.0001 + 1.3 * 0, about 0.10007.
    // The matrix is no longer a true rotation, and the getter is expected to answer all the same.
    record.Rleft[0][1] = 1e-4f;
    const float r[9] = {0.1f, 0.7f, 1.3f, 1e-8f, 3.f, 1e-8f, 0.3f, 0.2f, 0.1f};
    // Both matrices must be changed before assign(), which is what passes the record to the
    // camera.
    std::memcpy(record.Rright[0], r, sizeof r);
    assign();
    double rot[9], tr[3];
    ASSERT_TRUE(camera.getCalibExtrinsicsNonRectLeftToNonRectRight(rot, tr));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += double(r[3 * i + k]) * double(record.Rleft[0][3 * j + k]);
            EXPECT_EQ(rot[3 * i + j], double(float(sum)));
            // A value that survives the trip through float unchanged has no more than single
            // precision, whatever the expected sum was.
            EXPECT_EQ(double(float(rot[3 * i + j])), rot[3 * i + j]);  // representable in single
        }
    }
}

TEST_F(LiveCalibration, IdentityLeftGivesTheRightRotationAndScaledColumn) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(record.Rleft[0], identity, sizeof identity);
    assign();
    double rot[9], tr[3];
    ASSERT_TRUE(camera.getCalibExtrinsicsNonRectLeftToNonRectRight(rot, tr));
    // Multiplying by the identity adds only zeros to each element, so the right rotation must come
    // back exactly.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rot[i], double(record.Rright[0][i]));
    // The product is formed in float and widened afterwards; a product formed in double could
    // differ in the low digits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tr[i], double(record.B[0] * record.Rright[0][3 * i]));
}

TEST_F(LiveCalibration, WorldTransformRoundTripsAndLivesOnlyInTheObject) {
    assign();
    float gf[9];
    rotation(gf, 0.7, 0.3, -0.2, 0.9);
    // The offsets have more digits than a float can hold, so the rounding on the way in becomes
    // visible.
    double g[9], gt[3] = {12.345678901, -0.1, 2000.000001};
    for (int i = 0; i < 9; ++i) g[i] = gf[i];
    expectAnswered(camera.setCalibZToWorldTransform(g, gt));

    double rot[9], tr[3];
    ASSERT_TRUE(camera.getCalibZToWorldTransform(rot, tr));
    // A tolerance is needed: the setter stores G times L transposed, rounded to single, and the
    // getter multiplies by L again. L transposed times L is the identity only to single precision.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rot[i], g[i], 1e-6) << i;
    // The offset is rounded once and not multiplied, so this comparison can be exact.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tr[i], double(float(gt[i])));

    // The stored rotation is G·Lᵀ rounded to single.
    CalibRectParameters copy{};
    ASSERT_TRUE(camera.getCalibRectParameters(copy));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += g[3 * i + k] * double(record.Rleft[0][3 * j + k]);
            // Reads the stored matrix through the record copy, which shows the value before the
            // getter multiplies it by L.
            EXPECT_EQ(copy.Rworld[3 * i + j], float(sum));
        }
        EXPECT_EQ(copy.Tworld[i], float(gt[i]));
    }

    assign();  // the record's own transform comes back
    ASSERT_TRUE(camera.getCalibRectParameters(copy));
    // The setter changed the camera's copy and not the fixture's record, so a new assignment
    // undoes it completely.
    EXPECT_EQ(std::memcmp(copy.Rworld, record.Rworld, sizeof record.Rworld), 0);
    EXPECT_EQ(std::memcmp(copy.Tworld, record.Tworld, sizeof record.Tworld), 0);
}

TEST_F(LiveCalibration, RecordCopyNeedsNoCalibration) {
    CalibRectParameters copy;
    // Fills the output with a pattern first, so any byte the getter fails to write shows up as
    // non-zero.
    std::memset(&copy, 0xAB, sizeof copy);
    // The record getter does not look at the validity flags: a new camera answers with an all-zero
    // record.
    expectAnswered(camera.getCalibRectParameters(copy));
    const std::vector<unsigned char> zeros(sizeof copy, 0);
    EXPECT_EQ(std::memcmp(&copy, zeros.data(), sizeof copy), 0);

    // Both flags are false, yet the record is stored, so success here tells nothing about
    // validity; isCalibrationValid() does.
    assign(false, false);  // copied even when marked invalid
    ASSERT_TRUE(camera.getCalibRectParameters(copy));
    EXPECT_EQ(std::memcmp(&copy, &record, sizeof copy), 0);
    EXPECT_FALSE(camera.isCalibrationValid());
}

TEST_F(LiveCalibration, ZToDisparityConstantThrowsAndLeavesTheLastError) {
    // Puts a known error in place, to see whether it survives the exceptions below.
    camera.setLastErrorStatus(HX_FILE_ERROR);
    try {
        camera.getZToDisparityConstant();
        // Reached only if the call returns normally. It records a failure without throwing, so the
        // test goes on.
        ADD_FAILURE() << "no exception";
    } catch (const HXError& error) {
        EXPECT_EQ(error.status, HX_INVALID_CALIBRATION);
        EXPECT_STREQ(error.message, "getZToDisparityConstant(...) requires valid calibration data");
    }
    assign();
    try {
        camera.getZToDisparityConstant();
        ADD_FAILURE() << "no exception";
    } catch (const HXError& error) {
        EXPECT_EQ(error.status, HX_INVALID_CALL);
        // The text names getCalibIntrinsicsZ, not the method called: once the validity check has
        // passed, the refusal is worded as that getter's.
        EXPECT_STREQ(error.message, "getCalibIntrinsicsZ(...) cannot be called for a non-rectified LRZ mode");
    }
    // Neither exception may replace the stored error, so callers have to take status and text from
    // the exception object.
    EXPECT_EQ(camera.getLastErrorStatus(), HX_FILE_ERROR);
    EXPECT_STREQ(camera.getLastErrorText(), "User specified error");

    chooseModes();
    // The baseline is negative, so the minus sign makes the constant positive: 58.123 * 300.25,
    // about 17451.4. It needs the focal length of the current Z mode, which is why the modes are
    // chosen first.
    EXPECT_EQ(camera.getZToDisparityConstant(), -(record.B[0] * zIntrinsics.rfx));
}

TEST_F(LiveCalibration, AssignmentResetsModesAndKeepsTheRest) {
    // Gives the modes and the other fields values that differ from their defaults, so that both a
    // reset and a kept value can be seen.
    chooseModes();
    camera.state.zEnabled = true;
    camera.state.zUnits = 100;
    camera.state.cameraInfo.serialNumber = 42;
    camera.state.firmwareVersion = "1.2.3.4";
    camera.state.captureStartTime = 5.5;
    assign();
    // The frame rate was 30 and goes back to 0 together with the LRZ shapes.
    EXPECT_EQ(camera.getLRZFramerate(), 0);
    EXPECT_EQ(camera.state.lrzMode.zOutput.getWidth(), 0);
    EXPECT_FALSE(camera.state.thirdMode.thirdOutput.isRectified());
    EXPECT_EQ(camera.state.platformMode.getWidth(), 0);
    // From here on the fields lie outside calibration and modes; loading a calibration must not
    // disturb the settings, the camera's identity or the capture start time.
    EXPECT_TRUE(camera.state.zEnabled);
    EXPECT_EQ(camera.state.zUnits, 100);
    EXPECT_EQ(camera.state.cameraInfo.serialNumber, 42u);
    EXPECT_EQ(camera.state.firmwareVersion, "1.2.3.4");
    EXPECT_EQ(camera.state.captureStartTime, 5.5);
}

TEST(LiveCameraState, ConstructorValues) {
    const HXCameraState s;
    EXPECT_FALSE(s.calibrationValid);
    EXPECT_FALSE(s.platformCalibrationValid);
    EXPECT_FALSE(s.zEnabled || s.leftEnabled || s.rightEnabled || s.thirdEnabled);
    EXPECT_EQ(s.disparityShift, 0);
    // These defaults matter to code that converts depth before any setting has been made, so a
    // change here alters results for callers that rely on them.
    EXPECT_EQ(s.disparityMultiplier, 32.0);
    EXPECT_EQ(s.zUnits, 1000);
    EXPECT_EQ(s.minZ, 0);
    // Together with minZ of 0 this admits the whole range of an unsigned 16-bit value.
    EXPECT_EQ(s.maxZ, 65535);
    EXPECT_FALSE(s.disparityOutputEnabled);
    EXPECT_TRUE(s.emitterEnabled);
    EXPECT_EQ(s.captureStartTime, 0.0);
    // Cropping starts switched on, which is why the left and right getter first answers with the
    // cropped intrinsics.
    EXPECT_TRUE(s.lrCropEnabled);
    EXPECT_TRUE(s.firmwareVersion.empty() && s.softwareVersion.empty());
    const std::vector<unsigned char> zeros(sizeof s.cameraInfo, 0);
    // Compares raw bytes, so fields added to the structure later are covered too.
    EXPECT_EQ(std::memcmp(&s.cameraInfo, zeros.data(), sizeof s.cameraInfo), 0);
    EXPECT_EQ(std::memcmp(&s.calibration, zeros.data(), sizeof s.calibration), 0);
}

}  // namespace
