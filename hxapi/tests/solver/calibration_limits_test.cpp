// Every stage refuses records beyond the solver's capacities before it writes anything.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "solver/CalibrationExtrinsics.h"
#include "solver/CalibrationHomography.h"
#include "solver/CalibrationModel.h"
#include "solver/CalibrationNormalization.h"

namespace {

const hxtest::Camera kPinhole{600, 602, 322.3, 241.7, {0, 0, 0, 0, 0}};

// One solver stage behind a common signature, so that the test can loop over stages with different
// parameters. The name must be the function's own name, because the test looks for it in the error
// message.
struct Stage {
    const char* name;
    std::function<void(CalibrationData&, const CalibrationOptions&)> run;
};

const Stage kStages[] = {
    {"initIntrinsics", [](CalibrationData& d, const CalibrationOptions& o) { initIntrinsics(d, o); }},
    {"computeExtrinsicRefine", [](CalibrationData& d, const CalibrationOptions& o) { computeExtrinsicRefine(d, o); }},
    {"computeReprojectionErrors",
     [](CalibrationData& d, const CalibrationOptions& o) {
         // The stage needs somewhere to put its results; they are thrown away, since a refusal is
         // expected.
         double a, b, c;
         computeReprojectionErrors(d, o, a, b, c);
     }},
    {"computeNormalization",
     [](CalibrationData& d, const CalibrationOptions& o) {
         double s2[2], k2, s3[3], k3;
         computeNormalization(d, o, s2, k2, s3, k3);
     }},
    {"applyNormalization",
     [](CalibrationData& d, const CalibrationOptions& o) {
         // Any finite values will do: the call has to be refused before they are used.
         const double s2[2] = {319.5, 239.5}, s3[3] = {0, 0, 0};
         applyNormalization(d, o, s2, s3, 100, 319.5);
     }},
};

// One way of making a valid record or its options invalid. Each is applied to fresh copies, so an
// entry must break a rule by itself.
struct Spoil {
    const char* name;
    void (*apply)(CalibrationData&, CalibrationOptions&);
};

const Spoil kSpoils[] = {
    {"601 corners per image", [](CalibrationData&, CalibrationOptions& o) { o.cornerCnt = 601; }},
    {"negative corner count", [](CalibrationData&, CalibrationOptions& o) { o.cornerCnt = -1; }},
    {"grid of 601 corners", [](CalibrationData&, CalibrationOptions& o) { o.gridCols = 601, o.gridRows = 1; }},
    {"record cornerCnt 600", [](CalibrationData& d, CalibrationOptions&) { d.cornerCnt = 600; }},
    {"imageCnt not the valid slots", [](CalibrationData& d, CalibrationOptions&) { d.imageCnt = 2; }},
    {"201 valid images",
     [](CalibrationData& d, CalibrationOptions&) {
         for (bool& v : d.imageValid) v = true;
         // Raised to match the flags, so that the refusal comes from the number of images and not
         // from a wrong count.
         d.imageCnt = 201;
     }},
};

TEST(CalibrationLimits, EveryStageRefusesRecordsBeyondCapacity) {
    CalibrationOptions options;
    initCalibrationOptions(options, 25, 25, 180);
    const auto poses = hxtest::makePoses(3, 91, hxtest::gridCentre(9, 6, 25), 400, 900, 0.26, 0.7);
    auto base = hxtest::makeViews(options, 9, 6, 25, kPinhole, poses);
    hxtest::setIntrinsics(*base, kPinhole);
    // Five stages times six spoils, 30 combinations. The names in each message tell which pair
    // failed.
    for (const Stage& stage : kStages)
        for (const Spoil& spoil : kSpoils) {
            auto data = std::make_unique<CalibrationData>(*base);
            CalibrationOptions o = options;
            spoil.apply(*data, o);
            // Marker values, set after the spoil and checked after the refusal: a stage that wrote
            // to the poses or image points before checking would overwrite them.
            data->translation[0][0] = 4242;
            data->x[0][0][0] = 17;
            try {
                stage.run(*data, o);
                ADD_FAILURE() << stage.name << " accepted " << spoil.name;
            } catch (const HXError& e) {
                EXPECT_EQ(e.status, HX_INVALID_ARG) << stage.name << " " << spoil.name;
                // The message has to name the stage that refused, so that a caller running several
                // in a row can tell them apart.
                EXPECT_NE(std::string(e.message).find(stage.name), std::string::npos) << e.message;
            }
            EXPECT_EQ(data->translation[0][0], 4242) << stage.name << " " << spoil.name;
            EXPECT_EQ(data->x[0][0][0], 17) << stage.name << " " << spoil.name;
        }
}

// These functions take bare arrays and no record, so each must check the corner count for itself.
TEST(CalibrationLimits, PerImageOperationsRefuseLargeCounts) {
    CalibrationOptions options;
    initCalibrationOptions(options, 25, 25, 180);
    options.cornerCnt = 601;
    double pts[kCalibCornerSlots][3] = {}, x[kCalibCornerSlots][2] = {}, out[kCalibCornerSlots][2];
    const double w[3] = {}, T[3] = {0, 0, 1}, fc[2] = {1, 1}, cc[2] = {}, kc[5] = {};
    // Two rows per corner, 2 x 601 = 1202: the matrices are large enough, which leaves the corner
    // count as the reason for the refusal.
    Matrix R(3, 3), J(1202, 6), e(1202, 1), H(3, 3);
    R.setIdentity();
    EXPECT_THROW(projectPoints(pts, R, T, fc, cc, kc, out, options), HXError);
    EXPECT_THROW(extrinsicJacobian(x, pts, w, R, T, fc, cc, options, nullptr, J, e), HXError);
    EXPECT_THROW(computeHomography(x, pts, H, 601, nullptr), HXError);
}

}  // namespace
