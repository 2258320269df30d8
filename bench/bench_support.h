#pragma once
// What several benchmarks share: a count of every operator new in the process, the plain
// condition-variable ping-pong that thread hand-overs are measured against, and a scratch folder
// for benchmarks that write files.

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

}  // namespace bench
