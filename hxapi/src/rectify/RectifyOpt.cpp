#include "rectify/RectifyOpt.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/HXPlatform.h"

namespace hx::rectify {
namespace {

// -1: no class forced; otherwise a ProcessorClass value set by a test.
std::atomic<int> forcedClass{-1};

}  // namespace

bool canRun(ProcessorClass c) {
  switch (c) {
    case ProcessorClass::SSSE3: return cpuHasSSSE3();
    case ProcessorClass::AVX2: return cpuHasSSSE3() && cpuHasAVX2();
    case ProcessorClass::Scalar: break;
  }
  return true;
}

const char* processorClassName(ProcessorClass c) {
  switch (c) {
    case ProcessorClass::SSSE3: return "SSSE3";
    case ProcessorClass::AVX2: return "AVX2";
    case ProcessorClass::Scalar: break;
  }
  return "Scalar";
}

ProcessorClass activeProcessorClass() {
  const int forced = forcedClass.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<ProcessorClass>(forced);
  if (canRun(ProcessorClass::AVX2)) return ProcessorClass::AVX2;
  return cpuHasSSSE3() ? ProcessorClass::SSSE3 : ProcessorClass::Scalar;
}

const RowRoutines& rowRoutines(ProcessorClass c) {
  switch (c) {
    case ProcessorClass::SSSE3: return ssse3::kRowRoutines;
    case ProcessorClass::AVX2: return avx2::kRowRoutines;
    case ProcessorClass::Scalar: break;
  }
  return scalar::kRowRoutines;
}

bool forceProcessorClassForTesting(ProcessorClass c) {
  if (!canRun(c)) return false;
  forcedClass.store(static_cast<int>(c), std::memory_order_relaxed);
  return true;
}

void clearForcedProcessorClassForTesting() { forcedClass.store(-1, std::memory_order_relaxed); }

}  // namespace hx::rectify

namespace {

constexpr int kDefaultThreads = 128;

// One half of a packed entry: the position in 1/32 pixel, kept where both neighbours exist.
uint32_t packCoordinate(float pos, float limit, float clamped) {
  if (!(pos >= 0.0f)) pos = 0.0f;  // also catches NaN
  if (pos >= limit) pos = clamped;
  return static_cast<uint32_t>(static_cast<int32_t>(pos * 32.0f)) & 0xFFFFu;
}

}  // namespace

// The threads that share a frame's rows with the caller. They sleep on a condition variable
// between frames: a frame comes every few tens of milliseconds, and a thread spinning for the
// next one would cost several times the rows' own CPU.
class RectifyBandTeam {
public:
  ~RectifyBandTeam() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
  }

  // Runs row(args, i) for every i in [0, rows) on the caller and up to threads - 1 workers, each row
  // on one thread, taken one at a time as the threads come free. Returns how many threads ran rows.
  int run(int threads, int rows, hx::rectify::RowRoutine row, const hx::rectify::RowArgs& args) {
    const int helpers = std::max(0, std::min(threads, rows) - 1);
    while (static_cast<int>(workers.size()) < helpers) {
      const int index = static_cast<int>(workers.size());
      workers.emplace_back([this, index] { work(index); });
    }
    {
      std::lock_guard lock(mutex);
      job = Job{row, &args, rows, helpers};
      next.store(0, std::memory_order_relaxed);
      rowsDone = 0;
      threadsWithRows = 0;
      open = true;
      ++frame;
    }
    if (helpers > 0) wake.notify_all();
    const int mine = takeRows();
    std::unique_lock lock(mutex);
    rowsDone += mine;
    threadsWithRows += mine > 0 ? 1 : 0;
    // A helper that wakes after the last row finds the frame closed and sleeps again.
    finished.wait(lock, [&] { return rowsDone == rows && inside == 0; });
    open = false;
    return threadsWithRows;
  }

private:
  struct Job {
    hx::rectify::RowRoutine row = nullptr;
    const hx::rectify::RowArgs* args = nullptr;
    int rows = 0;
    int helpers = 0;
  };

  int takeRows() {
    int done = 0;
    for (int i = next.fetch_add(1, std::memory_order_relaxed); i < job.rows;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      job.row(*job.args, i);
      ++done;
    }
    return done;
  }

  void work(int index) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || frame != seen; });
      if (stopping) return;
      seen = frame;
      if (!open || index >= job.helpers) continue;
      ++inside;
      lock.unlock();
      const int mine = takeRows();
      lock.lock();
      --inside;
      rowsDone += mine;
      threadsWithRows += mine > 0 ? 1 : 0;
      if (rowsDone == job.rows && inside == 0) finished.notify_one();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;      // a new frame, or the team ends
  std::condition_variable finished;  // the frame's last row is done and no helper is inside it
  std::vector<std::thread> workers;  // only the caller's thread changes it
  Job job;                           // written under mutex while no helper is inside a frame
  std::atomic<int> next{0};          // the next row to take
  uint64_t frame = 0;                // guarded by mutex
  bool open = false;                 // helpers may join the frame; guarded by mutex
  bool stopping = false;             // guarded by mutex
  int inside = 0;                    // helpers taking rows; guarded by mutex
  int rowsDone = 0;                  // guarded by mutex
  int threadsWithRows = 0;           // guarded by mutex
};

RectifyOpt::~RectifyOpt() = default;

int RectifyOpt::setNumThreads(int n) {
  numThreads = n <= 0 ? kDefaultThreads : n;
  return numThreads;
}

void computeRectificationLut(const HXCalibIntrinsicsNonRectified& nonRect, const double* R,
                             const HXCalibIntrinsicsRectified& rect, mycv::Mat& table) {
  const float k1 = nonRect.k[0], k2 = nonRect.k[1], p1 = nonRect.k[2], p2 = nonRect.k[3], k3 = nonRect.k[4];
  const float w = static_cast<float>(nonRect.w), h = static_cast<float>(nonRect.h);
  const float uLimit = w - 1.03125f, uClamped = (w - 1.0f) - 0.03125f;
  const float vLimit = h - 1.03125f, vClamped = (h - 1.0f) - 0.03125f;
  for (int i = 0; i < table.rows; ++i) {
    uint32_t* entry = table.ptr<uint32_t>(i);
    const float yn = (static_cast<float>(i) - rect.rpy) / rect.rfy;
    for (int j = 0; j < table.cols; ++j) {
      const float xn = (static_cast<float>(j) - rect.rpx) / rect.rfx;
      const double xd = xn, yd = yn;
      const float X = static_cast<float>(xd * R[0] + yd * R[1] + R[2]);
      const float Y = static_cast<float>(xd * R[3] + yd * R[4] + R[5]);
      const float W = static_cast<float>(xd * R[6] + yd * R[7] + R[8]);
      const float x = X / W, y = Y / W;
      const float r2 = y * y + x * x;
      const float radial = ((r2 * k3 + k2) * r2 + k1) * r2 + 1.0f;
      const float xr = x * radial, yr = y * radial;
      // Tangential terms on the radially scaled point, with the unscaled r2.
      const float xdist = p2 * (2.0f * xr * xr + r2) + (2.0f * p1 * xr * yr + xr);
      const float ydist = p1 * (2.0f * yr * yr + r2) + (2.0f * p2 * xr * yr + yr);
      const float u = nonRect.fx * xdist + nonRect.px;
      const float v = nonRect.fy * ydist + nonRect.py;
      entry[j] = (packCoordinate(v, vLimit, vClamped) << 16) | packCoordinate(u, uLimit, uClamped);
    }
  }
}

void RectifyOptFast::init(const HXCalibIntrinsicsNonRectified& nonRect, const double* rotation,
                          const HXCalibIntrinsicsRectified& rect, int inImageType, int outImageType) {
  if (inImageType != mycv::HX_8UC4) throw std::invalid_argument("inImageType == HX_8UC4");
  // The packed table addresses 11 bits per coordinate and needs a right and a lower neighbour.
  if (nonRect.w < 2 || nonRect.w > kRectifyMaxSourceSize || nonRect.h < 2 || nonRect.h > kRectifyMaxSourceSize) {
    throw std::invalid_argument("nonRect.w >= 2 && nonRect.w <= 2048 && nonRect.h >= 2 && nonRect.h <= 2048");
  }
  // Whole groups of 4 per row, and column numbers that fit the 16-bit lists.
  if (rect.rw % 8 != 0 || rect.rw > kRectifyMaxTargetSize || rect.rh > kRectifyMaxTargetSize) {
    throw std::invalid_argument("rect.rw % 8 == 0 && rect.rw <= 65535 && rect.rh <= 65535");
  }
  if (rotation == nullptr) throw std::invalid_argument("rotation != nullptr");

  inType = inImageType;
  outType = outImageType;
  srcWidth = static_cast<int>(nonRect.w);
  srcHeight = static_cast<int>(nonRect.h);
  dstWidth = static_cast<int>(rect.rw);
  dstHeight = static_cast<int>(rect.rh);

  const hx::rectify::ProcessorClass cls = hx::rectify::activeProcessorClass();
  simdLevel = static_cast<int>(cls);
  routines = &hx::rectify::rowRoutines(cls);
  const int groupSize = routines->groupSize;

  mycv::MatPtr table = mycv::createMat(dstHeight, dstWidth, mycv::HX_32SC1);
  computeRectificationLut(nonRect, rotation, rect, *table);
  fractions = mycv::createMat(dstHeight, dstWidth, mycv::HX_8UC2);
  groupOffsets = mycv::createMat(dstHeight, dstWidth / groupSize, mycv::HX_32SC1);
  pixelOffsets = mycv::createMat(dstHeight, dstWidth, mycv::HX_32SC1);
  sameSize = nonRect.w == rect.rw && nonRect.h == rect.rh;
  buildGroupTables(table, groupSize, 4, sameSize, srcWidth);
  table.reset();
  isInitialized = true;
}

void RectifyOptFast::buildGroupTables(const mycv::MatPtr& table, int groupSize, int bytesPerPixel, bool same,
                                      int width) {
  srcStride = bytesPerPixel * width;
  irregularGroups.assign(static_cast<std::size_t>(table->rows), {});
  const int cols = table->cols;
  for (int i = 0; i < table->rows; ++i) {
    const uint32_t* e = table->ptr<const uint32_t>(i);
    int32_t* groupOffset = groupOffsets->ptr<int32_t>(i);
    int32_t* pixelOffset = pixelOffsets->ptr<int32_t>(i);
    uint8_t* weights = fractions->ptr(i);
    std::vector<uint16_t>& irregular = irregularGroups[static_cast<std::size_t>(i)];
    int cursor = 0;
    for (int g = 0; g < cols; g += groupSize) {
      const int x0 = static_cast<int>((e[g] & 0xFFFFu) >> 5);
      const int y0 = static_cast<int>(e[g] >> 21);
      groupOffset[g / groupSize] = x0 * bytesPerPixel + y0 * srcStride;
      bool regular = same && g < cols - groupSize;
      for (int j = 0; j < groupSize; ++j) {
        const uint32_t ej = e[g + j];
        weights[2 * (g + j)] = static_cast<uint8_t>((ej & 31u) >> 1);
        weights[2 * (g + j) + 1] = static_cast<uint8_t>(((ej >> 16) & 31u) >> 1);
        if (static_cast<int>((ej & 0xFFFFu) >> 5) != x0 + j || static_cast<int>(ej >> 21) != y0) regular = false;
      }
      if (!regular) {
        irregular.push_back(static_cast<uint16_t>(g));
        for (int j = 0; j < groupSize; ++j) {
          const uint32_t ej = e[g + j];
          pixelOffset[cursor++] =
              static_cast<int32_t>((ej & 0xFFFFu) >> 5) * bytesPerPixel + static_cast<int32_t>(ej >> 21) * srcStride;
        }
      }
    }
  }
}

void RectifyOptFast::rectify(const void* in, void* out) {
  if (in == nullptr || out == nullptr || !isInitialized) {
    throw std::invalid_argument("in != nullptr && out != nullptr && this->isInitialized == true");
  }
  // Views for this call only; they never free the caller's buffers. They live on the stack and the
  // shared pointers own nothing (aliasing an empty owner), so a frame allocates nothing.
  mycv::Mat inMat(srcHeight, srcWidth, inType, const_cast<void*>(in));
  mycv::Mat outMat(dstHeight, dstWidth, outType, out);
  const mycv::MatPtr inView(mycv::MatPtr(), &inMat);
  const mycv::MatPtr outView(mycv::MatPtr(), &outMat);
  rectifyMats(inView, outView);
}

void RectifyOptFast::rectifyMats(const mycv::MatPtr& in, const mycv::MatPtr& out) {
  hx::rectify::RowRoutine row = nullptr;
  if (outType == mycv::HX_8UC3) {
    row = sameSize ? routines->rgb8SameSize : routines->rgb8OtherSize;
  } else if (outType == mycv::HX_8UC4) {
    row = sameSize ? routines->bgra8SameSize : routines->bgra8OtherSize;
  }
  if (row == nullptr) return;

  const std::ptrdiff_t step = in->step;
  const hx::rectify::RowArgs args{{step, in->data, in->data + 4, in->data + step, in->data + step + 4},
                                  out->data,
                                  out->step,
                                  &irregularGroups,
                                  groupOffsets.get(),
                                  pixelOffsets.get(),
                                  fractions.get()};
  // Dynamic teams take no more threads than the processor runs at once.
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = dynamicTeams ? std::min(numThreads, hardware) : numThreads;
  if (!team) team = std::make_unique<RectifyBandTeam>();
  lastThreadsWithRows = team->run(threads, dstHeight, row, args);
}

RectifyOptFast::RectifyOptFast() = default;
RectifyOptFast::~RectifyOptFast() = default;
