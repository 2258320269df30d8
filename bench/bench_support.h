#pragma once
// What several benchmarks share: a count of every operator new in the process, the plain
// condition-variable ping-pong that thread hand-overs are measured against, a scratch folder for
// benchmarks that write files, and memcpy at a frame path's pace.

#include <cstddef>
#include <filesystem>
#include <string>

namespace benchmark {
class State;
}

namespace bench {

// Heap allocations through operator new since the process started.
long HeapAllocations();

// One round trip per iteration between this thread and an echo thread.
void ConditionVariablePingPong(benchmark::State& state);

// A fresh folder "<name>-<pid>", removed with its contents when the object goes. It lies under
// $TMPDIR when that is set, else on the memory file system /dev/shm when there is one (so that a
// shared disk's write-back does not enter the figures), else in the system's temporary folder.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// This thread's CPU microseconds per memcpy of `bytes`, made as a frame path meets each frame:
// once a frame interval, after a sleep, `copies` chained copies (a to b, b to c, ...), over
// `frames` frames. A thread that slept a frame finds caches, TLB and clock colder than back-to-back
// copies do.
double PacedMemcpyMicroseconds(std::size_t bytes, int copies, int frames, double framesPerSecond);

}  // namespace bench
