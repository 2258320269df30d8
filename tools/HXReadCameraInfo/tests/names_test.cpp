// The type names and the calibration time text of the camera information report.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "ReadCameraInfo.h"

namespace {

struct NameCase {
    int32_t type;
    // Expected name without the "[" that nameOf puts in front.
    const char* text;
};

// Takes any of the three name functions and returns what the stream holds after the call, "["
// included. A function that cleared or replaced the earlier contents would fail each comparison.
template <typename Name>
std::string nameOf(Name name, int32_t type) {
    std::ostringstream out;
    out << "[";  // the name is appended, not written over what the stream holds
    name(out, type);
    return out.str();
}

// Covers each table entry and both edges: 12 is the first number past the end and -1 the first
// below it. The smallest int32_t shows that a large negative number is printed whole and never
// used as an index.
TEST(ReadCameraInfoNames, LensTypes) {
    const NameCase cases[] = {
        {0, "Unknown lens type"},
        {1, "Lensor HXL103: Internal standard"},
        {2, "Lensor HXL 821C"},
        {3, "Lensor HXL 202A"},
        {4, "Lensor HXL 203"},
        {5, "Pentar cmount lens 25mm"},
        {6, "Lensor HXL 924a"},
        {7, "58 degree lenses on the AZW boards (HX-526)"},
        {8, "50 HFOV 38 VFOV (60DFOV): CTM2/6 Module L&R"},
        {9, "Nuvmax 67.8 x 41.4 degs in 1080p"},
        {10, "Nuvmax 71.7 x 44.2 degs in 1080p"},
        {11, "Nuvmax 58.9 x 45.9 degs in VGA"},
        {12, "Other lens type (12), application needs update"},
        {-1, "Other lens type (-1), application needs update"},
        {std::numeric_limits<int32_t>::min(), "Other lens type (-2147483648), application needs update"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameOf(LensTypeName, c.type), std::string("[") + c.text) << "lens type " << c.type;
    }
}

// A coating name added to the table makes 5 a named type, so the fallback case here must then move
// up with it.
TEST(ReadCameraInfoNames, LensCoatingTypes) {
    const NameCase cases[] = {
        {0, "Unknown lens coating type"},
        {1, "IR coating"},
        {2, "No IR coating"},
        {3, "Visible-light block / IR pass"},
        {4, "Visible-light block / IR pass 43 nm width"},
        {5, "Other lens coating type (5), application needs update"},
        {-7, "Other lens coating type (-7), application needs update"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameOf(LensCoatingTypeName, c.type), std::string("[") + c.text) << "coating " << c.type;
    }
}

// Number 3 is the first without a name.
TEST(ReadCameraInfoNames, EmitterTypes) {
    const NameCase cases[] = {
        {0, "No emitter"},
        {1, "Laser Driver 2, NO PWM Controls"},
        {2, "Laser Driver 3"},
        {3, "Other emitter type (3), application needs update"},
        {-1, "Other emitter type (-1), application needs update"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameOf(EmitterTypeName, c.type), std::string("[") + c.text) << "emitter " << c.type;
    }
}

TEST(ReadCameraInfoNames, CalibrationTimes) {
    const struct {
        double seconds;
        // Empty where the time has no calendar date.
        const char* text;
    } cases[] = {
        {0.5, "1970-01-01 00:00:00.50 UTC"},
        {0.0, "1970-01-01 00:00:00.00 UTC"},
        {1700000000.0, "2023-11-14 22:13:20.00 UTC"},
        {1700000000.987, "2023-11-14 22:13:20.98 UTC"},  // hundredths are cut, not rounded
        {951782400.25, "2000-02-29 00:00:00.25 UTC"},
        {-1.25, "1969-12-31 23:59:58.75 UTC"},
        // An erased head reads as all ones: not a number.
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
        {1e300, ""},
        {-1e300, ""},
    };
    // Covers the start of 1970, a leap day (2000-02-29), a negative time whose fraction must be
    // carried, and values refused before conversion. 1e300 is finite, so it tests the magnitude
    // limit rather than the finiteness check.
    for (const auto& c : cases) {
        // The left side is a std::string, so the texts are compared by content, not by pointer.
        EXPECT_EQ(FormatCalibrationTime(c.seconds), c.text) << "seconds " << c.seconds;
    }
}

}  // namespace
