#pragma once
// Running statistics of one calibration quantity (count, sums, extremes) and their report text.
//
// Threads: an accumulator belongs to one thread. The texts of str() are carved from one ring shared
// by the whole process without a lock, so reports are built on one thread at a time.

namespace CalibParamQarlim {

class CalibQuantityStatistics {
  public:
    static constexpr int kRingSize = 20000;

    CalibQuantityStatistics();
    explicit CalibQuantityStatistics(const char* label) : CalibQuantityStatistics() { label_ = label; }

    void reset();
    // Refuse a NaN sample.
    bool add(double x);
    bool add(float x);
    // Take the sample as it is.
    bool addRaw(double x);
    bool addRaw(float x);
    bool add(int x);

    // Moves every sample by d; the count.
    int shift(double d);

    double mean() const;
    double meanOfSquares() const;
    double variance() const;
    double stdDev() const;

    int getCount() const { return count_; }
    double getMaximum() const { return maximum_; }
    double getMinimum() const { return minimum_; }
    const char* getLabel() const { return label_ ? label_ : ""; }
    void setLabel(const char* label) { label_ = label; }

    // The format with %N count, %l label, %m mean, %n minimum, %s standard deviation, %v variance
    // and %x maximum filled in. The text lives in the shared ring until the ring wraps over it.
    const char* str(const char* format) const;

  private:
    void take(double x);

    double sum_ = 0.0;
    double sumOfSquares_ = 0.0;
    double maximum_;
    double minimum_;
    int count_ = 0;
    const char* label_ = nullptr;  // borrowed
};

}  // namespace CalibParamQarlim
