// The path record of the threshold tests: which strategy a variant took, per thread.
#include "core/Core.h"
#include "core/Testing.h"

namespace zpk {

std::atomic<bool> zpkPathRecording{false};

namespace {

// Fixed size: recording allocates nothing on the paths it watches.
constexpr int kMaxTags = 64;
thread_local const char* tags[kMaxTags];
thread_local int tagCount = 0;

}  // namespace

void zpkRecordPathSlow(const char* tag) {
  if (tagCount < kMaxTags) tags[tagCount++] = tag;
}

namespace testing {

void startPathRecord() {
  tagCount = 0;
  zpkPathRecording.store(true, std::memory_order_relaxed);
}

std::vector<std::string> stopPathRecord() {
  zpkPathRecording.store(false, std::memory_order_relaxed);
  std::vector<std::string> out(tags, tags + tagCount);
  tagCount = 0;
  return out;
}

}  // namespace testing
}  // namespace zpk
