/*
 * Accumulates samples as a count, a sum, a sum of squares and two extremes, and derives mean,
 * variance and standard deviation from them on request, so no sample is stored. The add forms lead
 * to one private step that updates all five values together. The report text is written straight
 * into a character ring that all accumulators share, from a position that moves on with each
 * report.
 */
#include "hxdevice/CalibQuantityStatistics.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace CalibParamQarlim {

namespace {

char g_ring[CalibQuantityStatistics::kRingSize];
// Next free place in the ring. It may equal kRingSize after a report that filled the ring to its
// end; the next call then starts again at 0.
int g_position = 0;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

CalibQuantityStatistics::CalibQuantityStatistics() : maximum_(kNaN), minimum_(kNaN) {}

// Extremes read 0 after a reset but NaN after construction. Either is replaced by the first
// sample, because take goes by count_. The label is kept.
void CalibQuantityStatistics::reset() {
    sum_ = 0.0;
    sumOfSquares_ = 0.0;
    maximum_ = 0.0;
    minimum_ = 0.0;
    count_ = 0;
}

// The first sample sets both extremes, so later ones need only one of the two comparisons. A NaN
// let in through addRaw makes both sums NaN until the next reset, and as the first sample it holds
// both extremes as well.
void CalibQuantityStatistics::take(double x) {
    if (count_ == 0) {
        maximum_ = x;
        minimum_ = x;
    } else if (x > maximum_) {
        maximum_ = x;
    } else if (x < minimum_) {
        minimum_ = x;
    }
    ++count_;
    sumOfSquares_ += x * x;
    sum_ += x;
}

bool CalibQuantityStatistics::add(double x) {
    if (std::isnan(x)) return false;
    take(x);
    return true;
}

bool CalibQuantityStatistics::add(float x) { return add(static_cast<double>(x)); }

bool CalibQuantityStatistics::addRaw(double x) {
    take(x);
    return true;
}

bool CalibQuantityStatistics::addRaw(float x) { return addRaw(static_cast<double>(x)); }

bool CalibQuantityStatistics::add(int x) { return addRaw(static_cast<double>(x)); }

int CalibQuantityStatistics::shift(double d) {
    if (count_ > 0) {
        const double n = count_;
        // The old sum is needed for both updates, as (x + d)^2 summed is the old sum of squares +
        // 2 d * sum + n d^2. Samples 1 and 2 shifted by 10: sum 3 becomes 23, squares 5 + 60 + 200
        // = 265 = 121 + 144.
        const double s = sum_;
        sum_ = s + n * d;
        sumOfSquares_ += 2.0 * d * s + n * d * d;
        maximum_ += d;
        minimum_ += d;
    }
    return count_;
}

double CalibQuantityStatistics::mean() const { return count_ == 0 ? kNaN : sum_ / count_; }

double CalibQuantityStatistics::meanOfSquares() const { return count_ == 0 ? kNaN : sumOfSquares_ / count_; }

double CalibQuantityStatistics::variance() const {
    if (count_ == 0) return kNaN;
    const double m = sum_ / count_;
    const double v = sumOfSquares_ / count_ - m * m;
    // Divides by n, not n - 1: samples 1 and 3 give 5 - 4 = 1. For nearly equal samples rounding
    // can push the difference below 0, and the clamp keeps stdDev from taking the root of that.
    return v > 0.0 ? v : 0.0;
}

double CalibQuantityStatistics::stdDev() const { return std::sqrt(variance()); }

const char* CalibQuantityStatistics::str(const char* format) const {
    const size_t length = format ? std::strlen(format) : 0;
    const size_t labelLength = label_ ? std::strlen(label_) : 0;

    // Space is estimated before writing: 20 characters for a value, the real length for the label.
    // "m=%m n=%N" counts 40 plus 5 literal characters, and 2 more below for the last character and
    // the terminator, 47 in all.
    long estimate = 0;
    long literal = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (format[i] != '%') {
            ++literal;
            continue;
        }
        estimate += format[i + 1] == 'l' ? static_cast<long>(labelLength) : 20;
        ++i;
    }
    if (estimate > kRingSize) {
        std::printf("ValueStatistics::str(): String is too long\n");
        if (g_position >= kRingSize) g_position = 0;
        char* empty = g_ring + g_position;
        *empty = '\0';
        g_position += 1;
        return empty;
    }
    // The literal text counts too when deciding to wrap, so a result is not cut at the ring's end
    // while the ring has room for it; what is still too long is cut there.
    if (g_position >= kRingSize || g_position + estimate + literal + 2 > kRingSize) g_position = 0;

    char* const start = g_ring + g_position;
    char* const last = g_ring + kRingSize - 1;  // the terminator's place at the latest
    char* out = start;
    auto put = [&](char c) {
        if (out < last) *out++ = c;
    };
    // snprintf returns the length it wanted, not what it wrote. On a cut, out therefore moves only
    // to the terminator's place, and later puts have no effect.
    auto putValue = [&](const char* fmt, auto value) {
        const size_t room = static_cast<size_t>(last - out) + 1;
        const int n = std::snprintf(out, room, fmt, value);
        if (n > 0) out += static_cast<size_t>(n) < room ? n : room - 1;
    };

    bool lastConsumed = false;
    for (size_t i = 0; i + 1 < length; ++i) {
        const char c = format[i];
        // There is no escape for a percent sign: "%%" copies both, and in "%%m" the second one
        // still starts a directive.
        if (c != '%' || !std::isalpha(static_cast<unsigned char>(format[i + 1]))) {
            put(c);
            continue;
        }
        const char directive = format[i + 1];
        switch (directive) {
            case 'N':
                putValue("%i", count_);
                break;
            case 'l':
                putValue("%s", getLabel());
                break;
            case 'm':
                putValue("%g", mean());
                break;
            case 'n':
                putValue("%g", minimum_);
                break;
            case 's':
                putValue("%g", stdDev());
                break;
            case 'v':
                putValue("%g", variance());
                break;
            case 'x':
                putValue("%g", maximum_);
                break;
            default:
                std::printf("CalibParamQarlim::ValueStatistics::str(): ignoring unknown format '%%%c'\n",
                            directive);
                break;
        }
        ++i;
        // The loop stops one short so that format[i + 1] stays inside the string. The last
        // character is copied afterwards unless it was the letter of a directive, as in "%m".
        if (i == length - 1) lastConsumed = true;
    }
    if (length > 0 && !lastConsumed) put(format[length - 1]);
    *out = '\0';

    g_position += static_cast<int>(out - start) + 1;
    if (g_position > kRingSize) {
        std::printf("CalibParamQarlim::ValueStatistics::str(): base pointer went too far (%i > %i)\n",
                    g_position, kRingSize);
        g_position = 0;
    }
    return start;
}

}  // namespace CalibParamQarlim
