#pragma once
// What several benchmarks share: a count of every operator new in the process, and the plain
// condition-variable ping-pong that thread hand-overs are measured against.

namespace benchmark {
class State;
}

namespace bench {

// Heap allocations through operator new since the process started.
long HeapAllocations();

// One round trip per iteration between this thread and an echo thread.
void ConditionVariablePingPong(benchmark::State& state);

}  // namespace bench
