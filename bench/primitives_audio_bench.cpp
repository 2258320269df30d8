// The resampler of mono 16-bit audio, 48000 -> 16000, 44100 -> 16000 and 16000 -> 48000, in
// blocks of 4096 input samples, per class, beside soxr's LQ, MQ and HQ recipes on the same input:
// output samples per second, and as counters the SNR of a logarithmic sweep (20 Hz to 6 kHz at
// -1 dBFS) against the exact sweep at the output rate after aligning delay and gain, and the
// rejection of what lies beyond the lower rate's Nyquist (a sweep above it going down; the
// images above it going up). Also the set-up per rate pair and class, the sample conversions
// of 4096 samples beside memcpy of the same bytes, and the float/double kernels beside plain
// loops. soxr is an anchor here only.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/AudioKernels.h"
#include "primitives_bench_support.h"
#include "zpk/zpk.h"

namespace {

using zpkbench::ForcedClass;

// Ours keeps a reference to the Pair it is given, so a Pair must outlive it; the benchmark lambdas
// capture their own copy for this.
struct Pair {
  int in, out;
  const char* name;
};
constexpr Pair kPairs[] = {{48000, 16000, "48000to16000"}, {44100, 16000, "44100to16000"}, {16000, 48000, "16000to48000"}};
// Serves twice: as the most input samples handed to a resampler at once, and as the sample count
// of the conversion benchmarks.
constexpr int kBlock = 4096;
constexpr double kSeconds = 2.0;
// About 29204, so a rounded sweep sample fits int16_t without clipping. It is const and not
// constexpr because std::pow is evaluated at start-up.
const double kAmplitude = 32767.0 * std::pow(10.0, -1.0 / 20.0);

// A logarithmic sweep from f0 to f1 over kSeconds, at time t (seconds).
double sweepAt(double f0, double f1, double t) {
  // The instantaneous frequency is f0 * exp(t * k / kSeconds), which is f0 at t = 0 and f1 at t =
  // kSeconds. f0 and f1 must differ, since k would otherwise be 0 and is divided by below.
  const double k = std::log(f1 / f0);
  return kAmplitude * std::sin(2 * M_PI * f0 * kSeconds / k * (std::exp(t * k / kSeconds) - 1.0));
}

// Samples the continuous sweep at t = i / rate, 96000 samples at 48000 Hz. As the formula depends
// on time and not on the rate, residual can evaluate the same sweep on the output's grid without
// resampling anything.
std::vector<int16_t> sweepSamples(int rate, double f0, double f1) {
  std::vector<int16_t> v(size_t(kSeconds * rate));
  for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(std::lround(sweepAt(f0, f1, double(i) / rate)));
  return v;
}

// A resampler under test: input in, output out (the whole stream, flushed).
using Resample = std::function<std::vector<int16_t>(const std::vector<int16_t>&)>;

// Residual energy against the exact sweep delayed by d output samples, with the least-squares
// gain; over the middle 80 % of the output.
double residual(const std::vector<int16_t>& y, int rate, double f0, double f1, double d, double* signal) {
  // The ends are dropped because the filter there still sees the zeros around the signal. An
  // output of 32000 samples is compared over 3200 to 28799.
  const size_t a = y.size() / 10, b = y.size() * 9 / 10;
  double yr = 0, rr = 0, yy = 0;
  for (size_t k = a; k < b; ++k) {
    const double t = (double(k) - d) / rate;
    const double r = t >= 0 && t < kSeconds ? sweepAt(f0, f1, t) : 0.0;
    yr += y[k] * r, rr += r * r, yy += double(y[k]) * y[k];
  }
  // yr / rr minimises the sum of (y - g * r)^2, so a constant gain of the resampler does not count
  // as noise. A reference without energy gives gain 0.
  const double g = rr > 0 ? yr / rr : 0;
  if (signal) *signal = g * g * rr;
  // The expanded form of the sum of (y - g * r)^2, which lets one pass gather the three sums
  // before g is known.
  return yy - 2 * g * yr + g * g * rr;
}

// Finds the delay with the smallest residual in two stages: whole samples from -400 to 400, then
// fractions around the best one. The coarse scan is needed because a shifted sine can match at
// several delays, while the refinement assumes one minimum inside its bracket.
double sweepSnr(const std::vector<int16_t>& y, int rate) {
  const double f0 = 20, f1 = 6000;
  double best = 1e300, bestD = 0;
  for (int d = -400; d <= 400; ++d) {
    const double e = residual(y, rate, f0, f1, d, nullptr);
    if (e < best) best = e, bestD = d;
  }
  // Golden-section refinement of the fractional delay.
  double lo = bestD - 1, hi = bestD + 1;
  // The golden ratio's inverse, about 0.618. Each step keeps that share of the bracket, so 50
  // steps shrink the 2 samples to about 7e-11.
  const double phi = (std::sqrt(5.0) - 1) / 2;
  for (int i = 0; i < 50; ++i) {
    const double m1 = hi - phi * (hi - lo), m2 = lo + phi * (hi - lo);
    // The smaller residual tells which outer part cannot hold the minimum, and that part is cut
    // off.
    if (residual(y, rate, f0, f1, m1, nullptr) < residual(y, rate, f0, f1, m2, nullptr)) hi = m2;
    else lo = m1;
  }
  // The energy of the fitted reference, g * g * rr, and not of y, so that the noise in y is not
  // counted as signal.
  double signal = 0;
  const double e = residual(y, rate, f0, f1, (lo + hi) / 2, &signal);
  // The floor keeps the division finite when the residual is zero or rounding has pushed it below
  // zero.
  return 10 * std::log10(signal / std::max(e, 1e-30));
}

// Mean square over [a, b), so that ranges of different lengths can be compared. An empty range
// gives 0, because the divisor is at least 1.
double power(const std::vector<double>& v, size_t a, size_t b) {
  double p = 0;
  for (size_t i = a; i < b; ++i) p += v[i] * v[i];
  return p / double(std::max<size_t>(b - a, 1));
}

// Going down: a sweep from 1.1 to 0.9 of the two Nyquist frequencies, input power over output
// power. Going up: a sweep up to 0.9 of the input's Nyquist, output power over the power a
// Kaiser-windowed high-pass (cut-off 1.025 x the input's Nyquist) keeps of it.
double aliasRejection(const Pair& p, const Resample& resample) {
  // 8000 Hz for each of the three pairs.
  const double lowNyquist = std::min(p.in, p.out) / 2.0;
  if (p.out < p.in) {
    // For 48000 to 16000 this sweeps from 8800 to 21600 Hz, wholly above the 8000 Hz the output
    // can carry. What comes out is therefore aliasing or rounding noise, with no wanted signal to
    // separate from it.
    const std::vector<int16_t> in = sweepSamples(p.in, 1.1 * lowNyquist, 0.9 * p.in / 2.0);
    const std::vector<int16_t> out = resample(in);
    std::vector<double> a(in.begin(), in.end()), b(out.begin(), out.end());
    // Each stream is cut to its own middle 80 %, and the means make the different sample counts
    // irrelevant.
    return 10 * std::log10(power(a, a.size() / 10, a.size() * 9 / 10) /
                           std::max(power(b, b.size() / 10, b.size() * 9 / 10), 1e-30));
  }
  // From 20 to 7200 Hz at 16000 Hz input. Here the wanted signal is present in the output, so the
  // images above 8000 Hz must be filtered out before they can be measured.
  const std::vector<int16_t> in = sweepSamples(p.in, 20, 0.9 * p.in / 2.0);
  const std::vector<int16_t> out = resample(in);
  // An odd length gives the filter a centre tap, at index 1000, which the subtraction from a unit
  // impulse below relies on.
  const int taps = 2001, half = taps / 2;
  // The cut-off in cycles per output sample: 1.025 * 8000 / 48000 is about 0.171. It lies between
  // the sweep's top at 7200 Hz and its lowest image at 8800 Hz.
  const double fc = 1.025 * lowNyquist / p.out, beta = 14.0;
  // The modified Bessel function of order zero by its power series. Each term is the previous one
  // times (x / 2 / k)^2, which avoids computing factorials.
  auto i0 = [](double x) {
    double s = 1, t = 1;
    for (int k = 1; k < 200; ++k) t *= (x / 2 / k) * (x / 2 / k), s += t;
    return s;
  };
  std::vector<double> h(taps);
  for (int i = 0; i < taps; ++i) {
    const int n = i - half;
    // The ideal low-pass response; 2 * fc is its limit at n = 0, where the quotient would be 0 /
    // 0.
    const double lp = n == 0 ? 2 * fc : std::sin(2 * M_PI * fc * n) / (M_PI * n);
    // The Kaiser window: 1 at the centre, falling to 1 / i0(beta) at n = -1000 and n = 1000, where
    // the root is exactly 0.
    const double w = i0(beta * std::sqrt(1 - std::pow(double(n) / half, 2))) / i0(beta);
    // A unit impulse minus the low-pass leaves the high-pass.
    h[size_t(i)] = ((n == 0 ? 1.0 : 0.0) - lp) * w;
  }
  std::vector<double> y(out.begin(), out.end()), hp(out.size(), 0.0);
  // Runs just where all taps fit, so the first and last 1000 values of hp stay 0. With about 96000
  // outputs the power is taken from 9600 on, clear of them. The taps are symmetric, so their order
  // needs no reversal.
  for (size_t k = size_t(half); k + size_t(half) < y.size(); ++k) {
    double s = 0;
    for (int i = 0; i < taps; ++i) s += h[size_t(i)] * y[k + size_t(i) - size_t(half)];
    hp[k] = s;
  }
  const size_t a = y.size() / 10, b = y.size() * 9 / 10;
  return 10 * std::log10(power(y, a, b) / std::max(power(hp, a, b), 1e-30));
}

// Ours, driven over a block stream: 32 samples of history before the first, the time carried.
struct Ours {
  // Raw storage for the resampler's state, filled once by the constructor; stream passes it on as
  // const, so one object can run many streams.
  std::vector<uint8_t> state;
  const Pair& pair;
  explicit Ours(const Pair& p) : pair(p) {
    int32_t size = 0, length = 0, count = 0;
    // Must come before the initialisation, as it reports how many bytes state needs. Both calls
    // take the same rates, the same 64 and the same hint, so that the size fits what is written.
    zpksResamplePolyphaseFixedGetSize_16s(p.in, p.out, 64, &size, &length, &count, zpkAlgHintAccurate);
    state.resize(size_t(size));
    zpksResamplePolyphaseFixedInit_16s(p.in, p.out, 64, 0.95f, 9.0f,
                                       reinterpret_cast<ZpkPolyphaseFixedState_16s*>(state.data()), zpkAlgHintAccurate);
  }
  // The padded input: 32 zeros, the samples, 64 zeros (look-ahead for the last block).
  static std::vector<int16_t> pad(const std::vector<int16_t>& in) {
    // 96 is the 32 leading zeros plus the 64 trailing ones.
    std::vector<int16_t> v(in.size() + 96, 0);
    std::copy(in.begin(), in.end(), v.begin() + 32);
    return v;
  }
  // Runs over the padded input from position 32 in blocks; returns the output count.
  int64_t stream(const std::vector<int16_t>& padded, size_t samples, int16_t* out) const {
    // Position in input samples relative to base. Index 32 is the first real sample, because pad
    // puts 32 zeros before it.
    double time = 32.0;
    int64_t done = 0;
    const int16_t* base = padded.data();
    for (size_t fed = 0; fed < samples;) {
      // The last block may be shorter: 96000 samples make 23 full blocks and one of 1792.
      const int32_t len = int32_t(std::min<size_t>(kBlock, samples - fed));
      int32_t count = 0;
      // The call reports through count how many samples it wrote and moves time on. It is not told
      // the room left in out, so the caller must provide enough.
      zpksResamplePolyphaseFixed_16s(base, len, out + done, 0.98f, &time, &count,
                                     reinterpret_cast<const ZpkPolyphaseFixedState_16s*>(state.data()));
      done += count;
      // Moves base by whole samples so that 32 samples of history again lie before the position.
      // If time ends at 4128.5, base advances by 4096 and time becomes 32.5, which keeps the
      // fraction for the next block.
      const int64_t whole = int64_t(std::floor(time)) - 32;
      base += whole, time -= double(whole), fed += size_t(len);
    }
    return done;
  }
  std::vector<int16_t> operator()(const std::vector<int16_t>& in) const {
    const std::vector<int16_t> padded = pad(in);
    // Multiplying before dividing keeps the ratio exact: 88200 * 16000 / 44100 is 32000, with 64
    // samples of slack for the unchecked writes. The vector is then cut to the count produced.
    std::vector<int16_t> out(in.size() * size_t(pair.out) / size_t(pair.in) + 64);
    out.resize(size_t(stream(padded, in.size(), out.data())));
    return out;
  }
};

// soxr at one recipe, mono 16-bit in and out without dither.
struct Soxr {
  // Owned by this object and deleted with it, which is why copying is disabled: two copies would
  // delete the same resampler.
  soxr_t s = nullptr;
  explicit Soxr(const Pair& p, unsigned long recipe) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    // Dither would add noise to the 16-bit output and lower the measured SNR.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    // One thread, so that the figures compare with a single-threaded call.
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    s = soxr_create(p.in, p.out, 1, &err, &io, &q, &rt);
  }
  ~Soxr() { soxr_delete(s); }
  Soxr(const Soxr&) = delete;
  Soxr& operator=(const Soxr&) = delete;
  // Feeds the input in blocks; with flush, drains the rest.
  int64_t stream(const int16_t* in, size_t n, int16_t* out, size_t room, bool flush) const {
    int64_t done = 0;
    for (size_t fed = 0; fed < n;) {
      size_t idone = 0, odone = 0;
      // soxr may take fewer samples than offered, so the position advances by idone and not by the
      // block size. The room passed shrinks with done, which keeps the writes inside out.
      soxr_process(s, in + fed, std::min<size_t>(kBlock, n - fed), &idone, out + done, room - size_t(done), &odone);
      fed += idone, done += int64_t(odone);
    }
    while (flush) {
      size_t odone = 0;
      // A null input tells soxr that the input has ended; it then hands out what it still holds,
      // and a call that yields nothing ends the loop.
      soxr_process(s, nullptr, 0, nullptr, out + done, room - size_t(done), &odone);
      if (!odone) break;
      done += int64_t(odone);
    }
    return done;
  }
};

struct Recipe {
  const char* name;
  unsigned long recipe;
};
constexpr Recipe kRecipes[] = {{"LQ", SOXR_LQ}, {"MQ", SOXR_MQ}, {"HQ", SOXR_HQ}};

// Calls r twice with unrelated signals, so r must start from a clean state each time. Callers run
// it after the timed loop, where its cost does not enter the rate.
void reportQuality(benchmark::State& state, const Pair& p, const Resample& r) {
  // 20 and 6000 must equal f0 and f1 in sweepSnr, which rebuilds the reference from its own
  // constants.
  state.counters["snr_dB"] = sweepSnr(r(sweepSamples(p.in, 20, 6000)), p.out);
  state.counters["alias_rejection_dB"] = aliasRejection(p, r);
}

void registerResamplers() {
  for (const Pair& p : kPairs) {
    // Each class gets its own case; ForcedClass skips those the processor cannot run.
    for (int cls = 0; cls < 8; ++cls) {
      benchmark::RegisterBenchmark(
          (std::string("zpksResamplePolyphaseFixed_16s/") + p.name + "/cpu" + std::to_string(cls)).c_str(),
          [p, cls](benchmark::State& state) {
            // Declared before the resampler so that set-up, timed loop and quality run all use the
            // forced class, until the destructor releases it.
            ForcedClass forced(state, cls);
            if (!forced.ok()) return;
            const Ours ours(p);
            // Padding is done once here, so that the timed loop holds the resampling alone.
            const std::vector<int16_t> in = sweepSamples(p.in, 20, 6000), padded = Ours::pad(in);
            std::vector<int16_t> out(in.size() * size_t(p.out) / size_t(p.in) + 64);
            int64_t outputs = 0;
            for (auto _ : state) {
              // Each iteration resamples the whole two seconds from the start, as stream keeps its
              // time in a local variable.
              outputs += ours.stream(padded, in.size(), out.data());
              benchmark::DoNotOptimize(out.data());
            }
            state.counters["out_samples_per_s"] = benchmark::Counter(double(outputs), benchmark::Counter::kIsRate);
            reportQuality(state, p, [&](const std::vector<int16_t>& v) { return ours(v); });
          })
          ->Unit(benchmark::kMicrosecond);
    }
    for (const Recipe& rc : kRecipes) {
      benchmark::RegisterBenchmark((std::string("soxr/") + p.name + "/" + rc.name).c_str(),
                                   [p, rc](benchmark::State& state) {
                                     // One object serves all iterations, as one endless stream
                                     // without flush, so creating it is not timed.
                                     const Soxr sx(p, rc.recipe);
                                     const std::vector<int16_t> in = sweepSamples(p.in, 20, 6000);
                                     std::vector<int16_t> out(in.size() * size_t(p.out) / size_t(p.in) + 4096);
                                     int64_t outputs = 0;
                                     for (auto _ : state) {
                                       outputs += sx.stream(in.data(), in.size(), out.data(), out.size(), false);
                                       benchmark::DoNotOptimize(out.data());
                                     }
                                     state.counters["out_samples_per_s"] =
                                         benchmark::Counter(double(outputs), benchmark::Counter::kIsRate);
                                     reportQuality(state, p, [&](const std::vector<int16_t>& v) {
                                       // A new object per signal, since the flush ends its stream
                                       // and the timed one already holds samples of earlier
                                       // iterations.
                                       const Soxr fresh(p, rc.recipe);
                                       std::vector<int16_t> o(v.size() * size_t(p.out) / size_t(p.in) + 4096);
                                       o.resize(size_t(fresh.stream(v.data(), v.size(), o.data(), o.size(), true)));
                                       return o;
                                     });
                                   })
          ->Unit(benchmark::kMicrosecond);
    }
    for (int cls = 0; cls < 8; ++cls) {
      benchmark::RegisterBenchmark(
          (std::string("zpksResamplePolyphaseFixedInit_16s/") + p.name + "/cpu" + std::to_string(cls)).c_str(),
          [p, cls](benchmark::State& state) {
            ForcedClass forced(state, cls);
            if (!forced.ok()) return;
            int32_t size = 0, length = 0, count = 0;
            // Called once outside the loop to size buf, so that no allocation is timed. The loop
            // repeats it because the size query is part of the set-up cost.
            zpksResamplePolyphaseFixedGetSize_16s(p.in, p.out, 64, &size, &length, &count, zpkAlgHintAccurate);
            std::vector<uint8_t> buf(static_cast<size_t>(size));
            for (auto _ : state) {
              zpksResamplePolyphaseFixedGetSize_16s(p.in, p.out, 64, &size, &length, &count, zpkAlgHintAccurate);
              zpksResamplePolyphaseFixedInit_16s(p.in, p.out, 64, 0.95f, 9.0f,
                                                 reinterpret_cast<ZpkPolyphaseFixedState_16s*>(buf.data()),
                                                 zpkAlgHintAccurate);
              benchmark::DoNotOptimize(buf.data());
            }
          })
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// 4096 samples per call, counted in bytes as memcpy of the destination's bytes would move them.
void registerConversions() {
  // 8192 and 16384 bytes, the destination sizes of the conversions to 16-bit and to float below.
  for (int bytes : {kBlock * 2, kBlock * 4}) {
    benchmark::RegisterBenchmark(("memcpy/" + std::to_string(bytes) + "B").c_str(), [bytes](benchmark::State& state) {
      std::vector<uint8_t> a(static_cast<size_t>(bytes), 1), b(static_cast<size_t>(bytes));
      for (auto _ : state) {
        std::memcpy(b.data(), a.data(), size_t(bytes));
        benchmark::DoNotOptimize(b.data());
      }
      state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    });
  }
  for (int cls = 0; cls < 8; ++cls) {
    const std::string c = "/cpu" + std::to_string(cls);
    benchmark::RegisterBenchmark(("zpksFloatToShortScaled_32f16s/nearest-15" + c).c_str(), [cls](benchmark::State& state) {
      ForcedClass forced(state, cls);
      if (!forced.ok()) return;
      std::vector<float> in(kBlock);
      // A sine within -1 to 1, so the input varies from sample to sample.
      for (int i = 0; i < kBlock; ++i) in[size_t(i)] = float(std::sin(i * 0.01));
      std::vector<int16_t> out(kBlock);
      for (auto _ : state) {
        zpksFloatToShortScaled_32f16s(in.data(), out.data(), kBlock, 1, -15);
        benchmark::DoNotOptimize(out.data());
      }
      // Counts the 2 bytes of each output sample, 8192 per call, to compare with the smaller
      // memcpy.
      state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * 2);
    });
    benchmark::RegisterBenchmark(("zpksShortToFloatScaled_16s32f/15" + c).c_str(), [cls](benchmark::State& state) {
      ForcedClass forced(state, cls);
      if (!forced.ok()) return;
      std::vector<int16_t> in(kBlock, 1234);
      std::vector<float> out(kBlock);
      for (auto _ : state) {
        zpksShortToFloatScaled_16s32f(in.data(), out.data(), kBlock, 15);
        benchmark::DoNotOptimize(out.data());
      }
      // 4 bytes per output float, 16384 per call, to compare with the larger memcpy.
      state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * 4);
    });
  }
}

// The float/double and 16-bit to double kernels through their tables, beside plain loops.
template <typename S, typename D>
void registerKernel(const char* name, std::function<void(const S*, D*, int32_t)> kernel,
                    std::function<D(S)> plain) {
  // Elements per call; float to double thus reads 256 KiB and writes 512 KiB.
  constexpr int32_t n = 65536;
  benchmark::RegisterBenchmark((std::string(name) + "/plain-loop").c_str(), [plain](benchmark::State& state) {
    std::vector<S> in(n, S(3));
    std::vector<D> out(n);
    for (auto _ : state) {
      for (int32_t i = 0; i < n; ++i) out[size_t(i)] = plain(in[size_t(i)]);
      benchmark::DoNotOptimize(out.data());
    }
    // Destination bytes, as in the kernel cases below, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * n * int64_t(sizeof(D)));
  });
  for (int cls = 0; cls < 8; ++cls)
    benchmark::RegisterBenchmark((std::string(name) + "/cpu" + std::to_string(cls)).c_str(),
                                 [kernel, cls](benchmark::State& state) {
                                   ForcedClass forced(state, cls);
                                   if (!forced.ok()) return;
                                   std::vector<S> in(n, S(3));
                                   std::vector<D> out(n);
                                   for (auto _ : state) {
                                     kernel(in.data(), out.data(), n);
                                     benchmark::DoNotOptimize(out.data());
                                   }
                                   state.SetBytesProcessed(int64_t(state.iterations()) * n * int64_t(sizeof(D)));
                                 });
}

// 0x1p-15 is 1 / 32768, so -32768 becomes -1.0 and 16384 becomes 0.5. It must equal the factor
// given to the scaled kernel below.
double scalePlain(int16_t v) { return double(v) * 0x1p-15; }

// Initialising this constant runs the registrations before main starts, so the benchmarks need no
// call from elsewhere.
const bool registered = [] {
  registerResamplers();
  registerConversions();
  registerKernel<float, double>("zpkConvert_32f64f", zpkConvert_32f64f, [](float v) { return double(v); });
  registerKernel<double, float>("zpkConvertSaturate_64f32f", zpkConvertSaturate_64f32f, [](double v) {
    // Clamps to the float range first, as converting a larger double is undefined: 1e39 becomes
    // the largest float. A NaN fails both comparisons and passes through.
    return float(std::min(std::max(v, -3.402823466e+38), 3.402823466e+38));
  });
  registerKernel<int16_t, double>("zpkConvertUnscaled_16s64f", zpkConvertUnscaled_16s64f,
                                  [](int16_t v) { return double(v); });
  registerKernel<int16_t, double>(
      "zpkConvertScaled_16s64f",
      [](const int16_t* s, double* d, int32_t n) {
        // The factor is passed by address, so this lambda adapts the call to the three arguments
        // registerKernel expects.
        const double f = 0x1p-15;
        zpkConvertScaled_16s64f(s, d, n, &f);
      },
      scalePlain);
  return true;
}();

}  // namespace
