#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace korvane {

// One thread that runs one-shot timers: debounce timers and retry pauses.
// Callbacks run on the service's thread, one at a time, never on the caller's;
// they must be short (hand long work elsewhere) since they delay later timers.
// Nothing polls: the thread sleeps until the earliest deadline.
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  TimerService();
  ~TimerService();  // drops pending timers, waits for a running callback
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once after delay. Ids are never 0 and never reused.
  TimerId Schedule(Clock::duration delay, std::function<void()> fn);
  // Drops a pending timer. True when it was pending and now never runs;
  // false when it has fired already (its callback may be running right now).
  bool Cancel(TimerId id);

  // The process's one timer service, started on first use.
  static TimerService& Global();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  TimerId next_id_ = 1;
  // Ordered by deadline, then id (so equal deadlines fire in scheduling order).
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> queue_;
  std::map<TimerId, Clock::time_point> deadlines_;
  std::thread thread_;
};

}  // namespace korvane
