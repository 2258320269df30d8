#pragma once
// Moves a fake clock only while one thread sleeps on it, and exactly to the end of that sleep, so
// the time that passes is what that thread slept: a thread woken but not yet running, a call
// waiting for its reply, or a thread another test left behind never moves it. Keeps the sleeps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace hxtest {

class SleepPump {
 public:
  explicit SleepPump(platform::FakeClock& clock, std::thread::id sleeper = std::this_thread::get_id())
      : clock_(clock), sleeper_(sleeper), thread_([this] { run(); }) {}
  ~SleepPump() {
    stop_ = true;
    thread_.join();
  }
  SleepPump(const SleepPump&) = delete;
  SleepPump& operator=(const SleepPump&) = delete;

  // The sleeper's sleeps since the last call, in milliseconds, in order. Called by the sleeper
  // itself: the pump writes each sleep before it ends it, and the clock's lock orders the two.
  std::vector<int64_t> takeSleepsMs() {
    std::vector<int64_t> ms;
    for (const auto d : sleeps_) ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    sleeps_.clear();
    return ms;
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    while (!stop_) {
      platform::Clock::TimePoint until;
      if (!clock_.awaitSleep(sleeper_, until, 5ms)) continue;
      const platform::Clock::Duration step = until - clock_.now();
      sleeps_.push_back(step);
      clock_.advance(step);
    }
  }

  platform::FakeClock& clock_;
  const std::thread::id sleeper_;
  std::vector<platform::Clock::Duration> sleeps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest stands
};

}  // namespace hxtest
