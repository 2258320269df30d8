// The path record of the threshold tests: which strategy a variant took, per thread.
#include "core/CoreState.h"

namespace zpk {

std::atomic<bool> zpkPathRecording{false};

namespace state {

thread_local const char* pathTags[kMaxPathTags];
thread_local int pathTagCount = 0;

}  // namespace state

void zpkRecordPathSlow(const char* tag) {
  if (state::pathTagCount < state::kMaxPathTags) state::pathTags[state::pathTagCount++] = tag;
}

}  // namespace zpk
