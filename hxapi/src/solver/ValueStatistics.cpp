/*
 * Gathers numbers one at a time and answers questions about their distribution. ValueStatistics
 * keeps only a count, two sums and the extremes, and works out mean and variance from them on
 * request; Histogram keeps counts per bin and estimates the same figures, plus quantiles and
 * densities, from bin positions. Both drop NaN on entry. With nothing counted their means and
 * variances are NaN. Formatted text from str() goes into a ring buffer that belongs to the calling
 * thread.
 */
#include "solver/ValueStatistics.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "maths/Check.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kRingSize = 20000;

// Each thread formats into its own ring, so that str() is safe from any thread.
struct Ring {
    char text[kRingSize];
    int position = 0;
};

// The ring is created on a thread's first call and destroyed with the thread, so text returned by
// str() must not be used after that thread has ended.
Ring& ring() {
    thread_local Ring r;
    return r;
}

// With %g at its default precision a double takes at most 13 characters, as in -1.23457e-308, so
// the buffer has ample room.
void appendFormatted(std::string& out, const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}  // namespace

ValueStatistics0::~ValueStatistics0() = default;

// The extremes stay NaN until a first value arrives.
ValueStatistics::ValueStatistics(const char* name_) : maxVal(kNaN), minVal(kNaN), name(name_) {}

ValueStatistics::~ValueStatistics() {
    if (name)
        std::printf("%s: mean: %f, std: %f, min: %f, max: %f, numVals: %i\n", name, getMean(), getStd(),
                    minVal, maxVal, numVals);
}

// The first value sets both extremes, which is why a later value can pass at most one of them and
// else-if is enough. Callers must keep NaN out, since one would stay in the sums for good.
void ValueStatistics::take(double x) {
    if (numVals == 0) {
        maxVal = minVal = x;
    } else if (x > maxVal) {
        maxVal = x;
    } else if (x < minVal) {
        minVal = x;
    }
    ++numVals;
    sumSquaredVals += x * x;
    sumVals += x;
}

bool ValueStatistics::addValue(double x) {
    if (std::isnan(x)) return false;
    take(x);
    return true;
}

bool ValueStatistics::addValue(float x) { return addValue(static_cast<double>(x)); }

// An integer cannot be NaN and converts to double exactly, so it skips the check.
bool ValueStatistics::addValue(int32_t x) {
    take(static_cast<double>(x));
    return true;
}

// NaN entries are skipped without notice, so getNumVals() may grow by less than n.
void ValueStatistics::addValues(const double* values, int n) {
    for (int i = 0; i < n; ++i) addValue(values[i]);
}

void ValueStatistics::addValues(const float* values, int n) {
    for (int i = 0; i < n; ++i) addValue(values[i]);
}

void ValueStatistics::addValues(const int32_t* values, int n) {
    for (int i = 0; i < n; ++i) addValue(values[i]);
}

void ValueStatistics::addValues(const signed char* values, int n) {
    for (int i = 0; i < n; ++i) addValue(static_cast<int32_t>(values[i]));
}

// The extremes become 0 here, not NaN as after construction; take() replaces them with the next
// value because the count is 0 again.
void ValueStatistics::clearValues() {
    sumVals = sumSquaredVals = maxVal = minVal = 0;
    numVals = 0;
}

double ValueStatistics::getMean() const { return numVals ? sumVals / numVals : kNaN; }

double ValueStatistics::getMeanSquare() const { return numVals ? sumSquaredVals / numVals : kNaN; }

// Population variance, the mean square minus the squared mean: 2 and 4 give 20 / 2 - 3 * 3 = 1.
// Rounding can push nearly equal values slightly below zero, and the clamp keeps getStd() from
// taking the root of a negative number.
double ValueStatistics::getVariance() const {
    if (numVals == 0) return kNaN;
    const double mean = sumVals / numVals;
    const double v = sumSquaredVals / numVals - mean * mean;
    return v < 0 ? 0 : v;
}

double ValueStatistics::getStd() const { return std::sqrt(getVariance()); }

// Acts as if c had been added to every value so far. The squares must be updated first because
// they need the old sum: for 2 and 4 with c = 1, 20 + 2 * 6 + 2 = 34, which is 9 + 25.
void ValueStatistics::shift(double c) {
    if (numVals <= 0) return;
    sumSquaredVals += 2 * c * sumVals + numVals * c * c;
    sumVals += numVals * c;
    maxVal += c;
    minVal += c;
}

const char* ValueStatistics::str(const char* format) const {
    Ring& r = ring();
    if (!format) format = "";
    const int length = static_cast<int>(std::strlen(format));
    const int nameLength = name ? static_cast<int>(std::strlen(name)) : 0;

    // Allows 20 characters per placeholder and the name's length for %l; literal text is not
    // counted. "%l: %m" with the name "err" gives 3 + 20 = 23.
    long estimate = 0;
    for (int i = 0; i + 1 < length; ++i) {
        if (format[i] != '%') continue;
        estimate += format[i + 1] == 'l' ? nameLength : 20;
        // Steps over the code letter, so the second sign of "%%" does not start another
        // placeholder.
        ++i;
    }
    if (estimate > kRingSize) {
        std::printf("ValueStatistics::str(): String is too long\n");
        if (r.position >= kRingSize) r.position = 0;
        char* empty = r.text + r.position;
        *empty = '\0';
        ++r.position;
        return empty;
    }
    if (r.position + estimate > kRingSize) r.position = 0;

    // Formatted in full first, then copied into the ring within its bounds.
    std::string out;
    int i = 0;
    // Stops one short of the end so that format[i + 1] is still a character of the format.
    for (; i + 1 < length;) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        const char code = format[i + 1];
        i += 2;
        char buffer[32];
        switch (code) {
            case 'N':
                std::snprintf(buffer, sizeof buffer, "%i", numVals);
                out += buffer;
                break;
            case 'l':
                out += name ? name : "";
                break;
            case 'm':
                appendFormatted(out, "%g", getMean());
                break;
            case 'n':
                appendFormatted(out, "%g", minVal);
                break;
            case 'x':
                appendFormatted(out, "%g", maxVal);
                break;
            case 's':
                appendFormatted(out, "%g", getStd());
                break;
            case 'v':
                appendFormatted(out, "%g", getVariance());
                break;
            case '%':
                out += '%';
                break;
            // An unknown code is reported on stdout and leaves nothing in the text.
            default:
                std::printf("ValueStatistics::str(): ignoring unknown format '%%%c'\n", code);
                break;
        }
    }
    // The last character, when no placeholder used it, is copied as it is, even a lone percent
    // sign.
    if (i == length - 1) out += format[i];

    char* result = r.text + r.position;
    const int room = kRingSize - r.position - 1;
    const int copied = static_cast<int>(out.size()) < room ? static_cast<int>(out.size()) : room;
    std::memcpy(result, out.data(), static_cast<size_t>(copied));
    result[copied] = '\0';
    // Counts the whole text and its terminator, including what was cut off. From position 19,990,
    // 30 characters reach 20,021, so only 9 were copied and the next call starts at the front.
    const long reached = r.position + static_cast<long>(out.size()) + 1;
    if (reached > kRingSize) {
        std::printf("ValueStatistics::str(): base pointer went too far (%li > %i)\n", reached, kRingSize);
        r.position = 0;
    } else {
        r.position = static_cast<int>(reached);
    }
    return result;
}

// Centring widens the range by half a bin on each side: 0 to 10 with 11 bins becomes -0.5 to 10.5,
// so the bins are 1 wide and centred on 0, 1 and so on up to 10. A bin count below 1 becomes 1.
Histogram::Histogram(double min, double max, int numBins, bool centred)
    : minVal(min), maxVal(max), counts(static_cast<size_t>(numBins > 0 ? numBins : 1), 0) {
    if (centred && numBins >= 2) {
        const double h = std::fabs(max - min) / (numBins - 1) / 2;
        minVal = min - h;
        maxVal = max + h;
    }
}

Histogram::~Histogram() = default;

// Values beyond the range fall into the end bins. Over 0 to 10 with 5 bins, 3 gives 5 * 3 / 10 =
// 1.5 and so bin 1. The last clamp catches a quotient that rounds up to n.
int Histogram::binOf(double x) const {
    const int n = getNumBins();
    if (x < minVal) return 0;
    if (x >= maxVal) return n - 1;
    const int b = static_cast<int>(n * (x - minVal) / (maxVal - minVal));
    return b < n ? b : n - 1;
}

// numVals also counts the values refused as outside, so the bins add up to numVals - numOutside. A
// value equal to maxVal is inside and goes to the last bin. With an ignore flag off, values beyond
// that side go to the end bin.
bool Histogram::addValue(double x) {
    if (std::isnan(x)) return false;
    ++numVals;
    if ((x < minVal && ignoreBelow) || (x > maxVal && ignoreAbove)) {
        ++numOutside;
        return false;
    }
    ++counts[binOf(x)];
    return true;
}

void Histogram::clearValues() {
    std::fill(counts.begin(), counts.end(), 0);
    numVals = numOutside = 0;
}

double Histogram::binCenter(int i) const {
    return minVal + (maxVal - minVal) * (2.0 * i + 1) / (2.0 * getNumBins());
}

double Histogram::binBound(int i) const { return minVal + (maxVal - minVal) * i / getNumBins(); }

// Treats each value as lying at its bin's centre. With bins 2 wide from 0, one value each in bins
// 1 and 3 gives a mean index of 2 and a mean of 2 * 2.5 = 5.
double Histogram::getMean() const {
    if (numOutside >= numVals) return kNaN;
    const double N = numVals - numOutside, w = (maxVal - minVal) / getNumBins();
    double s1 = 0;
    for (int i = 0; i < getNumBins(); ++i) s1 += static_cast<double>(i) * counts[i];
    return minVal + w * (s1 / N + 0.5);
}

// The variance is taken over bin indices and scaled by the squared width: indices 1 and 3 with
// width 2 give (5 - 4) * 4 = 4.
double Histogram::getVariance() const {
    if (numOutside >= numVals) return kNaN;
    const double N = numVals - numOutside, w = (maxVal - minVal) / getNumBins();
    double s1 = 0, s2 = 0;
    for (int i = 0; i < getNumBins(); ++i) {
        s1 += static_cast<double>(i) * counts[i];
        s2 += static_cast<double>(i) * i * counts[i];
    }
    return (s2 / N - (s1 / N) * (s1 / N)) * w * w;
}

double Histogram::getStd() const { return std::sqrt(getVariance()); }

double Histogram::quantile(double q) const {
    if (q <= 0) return minVal;
    if (q >= 1) return maxVal;
    const double t = static_cast<double>(numVals - numOutside) * q;
    // With no counted values the middle of the range is returned.
    if (t == 0) return (maxVal + minVal) * 0.5;
    double c = 0;
    int i = 0;
    for (; i < getNumBins(); ++i) {
        c += counts[i];
        if (c >= t) break;
    }
    if (i >= getNumBins()) return maxVal;  // counts that do not add up: no bin reaches the threshold
    // counts[i] cannot be zero: t is positive, and this bin is the one that lifted the sum to it.
    const double w = (c - t) / counts[i];
    return binBound(i) * w + binBound(i + 1) * (1 - w);
}

// A densityScale of 0 gives the raw bin count; otherwise it is the total the bins are scaled to,
// so 3 of 12 values with scale 100 give 25.
double Histogram::density(double x) const {
    if (numVals == numOutside) return kNaN;
    if (x < minVal || x > maxVal) return 0;
    const int b = binOf(x);
    if (densityScale == 0) return counts[b];
    return counts[b] * densityScale / (numVals - numOutside);
}

void Histogram::print(FILE* stream) const {
    FILE* out = stream ? stream : stdout;
    long sum = 0;
    for (const int32_t c : counts) sum += c;
    const int S = static_cast<int>(sum);
    if (S != numVals - numOutside)
        std::fprintf(out, "sumCounts == %i != %i - %i == %i == numVals\n", S, numVals, numOutside,
                     numVals - numOutside);
    const int last = getNumBins() - 1;
    // The larger of the two outer centres picks one number format for the whole row: 9 has a
    // logarithm of about 0.95 and gets three decimals, 50 has 1.7 and gets one.
    const double m = std::log10(std::fmax(std::fabs(binCenter(0)), std::fabs(binCenter(last))));
    const char* centreFormat = m <= -3 ? "  % 6.1e" : m <= 1 ? "  % 6.3f" : m < 3 ? "  % 6.1f" : "  % 6g";
    if (ignoreAbove || ignoreBelow)
        std::fprintf(out,
                     "### Bin centers and counts (total: %i values, plus %i outside bounds (ignored)):\n", S,
                     numOutside);
    else
        std::fprintf(out, "### Bin centers and counts (total: %i values):\n", S);
    for (int i = 0; i <= last; ++i) std::fprintf(out, centreFormat, binCenter(i));
    std::fprintf(out, "\n");
    for (int i = 0; i <= last; ++i) {
        if (densityScale == 0) {
            std::fprintf(out, "  %6i", counts[i]);
        } else {
            const double v = S == 0 ? 0 : counts[i] * densityScale / S;
            std::fprintf(out, densityScale <= 1 ? "  %6.4f" : densityScale <= 100 ? " %6.2f" : " %6g", v);
        }
    }
    std::fprintf(out, "\n");
    if (ignoreAbove && ignoreBelow)
        std::fprintf(out, "### Num values outside interval: %i\n", numOutside);
    else if (ignoreBelow)
        std::fprintf(out, "### Num values below %g: %i (values above %g go to last bin)\n", minVal,
                     numOutside, maxVal);
    else if (ignoreAbove)
        std::fprintf(out, "### Num values above %g: %i (values below %g go to first bin)\n", maxVal,
                     numOutside, minVal);
    else
        std::fprintf(out, "### Values outside interval go to extremity bins\n");
}

// Bounds must match exactly, since counts are added bin by bin. The ignore flags and densityScale
// are not compared; this object keeps its own.
Histogram& Histogram::merge(const Histogram& other) {
    hx::maths::require(other.minVal == minVal && other.maxVal == maxVal && other.getNumBins() == getNumBins(),
                       "ValueStatistics", "histograms of equal shape");
    numVals += other.numVals;
    numOutside += other.numOutside;
    for (int i = 0; i < getNumBins(); ++i) counts[i] += other.counts[i];
    return *this;
}
