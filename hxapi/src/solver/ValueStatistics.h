#pragma once
// Running statistics (count, mean, spread, extremes) and histograms with quantiles. An object must be
// fed from one thread at a time; str() may be called from any thread.

#include <cstdint>
#include <cstdio>
#include <vector>

class ValueStatistics0 {
  public:
    virtual bool addValue(double x) = 0;
    virtual void clearValues() = 0;
    virtual ~ValueStatistics0();
};

class ValueStatistics : public ValueStatistics0 {
  public:
    // name is not owned; a named object prints its report when destroyed.
    explicit ValueStatistics(const char* name = nullptr);
    ~ValueStatistics() override;

    bool addValue(double x) override;  // false for NaN
    bool addValue(float x);
    bool addValue(int32_t x);
    void addValues(const double* values, int n);
    void addValues(const float* values, int n);
    void addValues(const int32_t* values, int n);
    void addValues(const signed char* values, int n);
    void clearValues() override;

    int getNumVals() const { return numVals; }
    double getMin() const { return minVal; }
    double getMax() const { return maxVal; }
    double getMean() const;
    double getMeanSquare() const;
    double getVariance() const;
    double getStd() const;
    const char* getName() const { return name ? name : ""; }
    void shift(double c);

    // Formats with %N count, %l name, %m mean, %n min, %x max, %s std, %v variance, %% a percent sign.
    // The text lives in a per-thread ring of 20,000 characters and stays valid until later calls on the
    // same thread reuse its place.
    const char* str(const char* format) const;

  private:
    void take(double x);

    double sumVals = 0;
    double sumSquaredVals = 0;
    double maxVal;
    double minVal;
    int32_t numVals = 0;
    const char* name;
};

class Histogram : public ValueStatistics0 {
  public:
    // centred: the first and last bin centres fall on min and max. Needs |max - min| > DBL_EPSILON and
    // numBins >= 1 (>= 2 when centred).
    Histogram(double min, double max, int numBins, bool centred);
    ~Histogram() override;

    bool addValue(double x) override;
    void clearValues() override;
    int getNumVals() const { return numVals; }
    int getNumOutside() const { return numOutside; }
    int getNumBins() const { return static_cast<int>(counts.size()); }
    int getCount(int bin) const { return counts[bin]; }
    double getMinVal() const { return minVal; }
    double getMaxVal() const { return maxVal; }
    double binCenter(int i) const;
    double binBound(int i) const;
    double getMean() const;
    double getVariance() const;
    double getStd() const;
    double quantile(double q) const;
    double density(double x) const;
    void print(FILE* stream = nullptr) const;
    Histogram& merge(const Histogram& other);

    bool ignoreAbove = true;
    bool ignoreBelow = true;
    double densityScale = 0;

  private:
    int binOf(double x) const;

    double minVal;
    double maxVal;
    int32_t numVals = 0;
    int32_t numOutside = 0;
    std::vector<int32_t> counts;
};
