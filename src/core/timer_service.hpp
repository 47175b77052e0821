#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/event_loop.hpp"

namespace korvane {

class LoopThread;

// One-shot timers for debounces and retry pauses, run by an event loop.
// Schedule and Cancel may be called from any thread; callbacks run on the
// loop's thread, one at a time, in deadline order, never on the caller's,
// and must be short (hand long work elsewhere) since they hold up the loop.
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  // A loop of its own, on a thread of its own.
  TimerService();
  // Timers on loop, which must outlive this service.
  explicit TimerService(EventLoop& loop);
  ~TimerService();  // drops pending timers, waits for a running callback
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once after delay. Ids are never 0 and never reused.
  TimerId Schedule(Clock::duration delay, std::function<void()> fn);
  // Drops a pending timer. True when it was pending and now never runs;
  // false when it has fired already (its callback may be running right now).
  bool Cancel(TimerId id);

  // The process's timer service, on the shared background loop.
  static TimerService& Global();

 private:
  // Loop thread only: the alarm at the earliest deadline.
  void Rearm();
  void RunDue();

  std::unique_ptr<LoopThread> own_;
  EventLoop& loop_;
  std::mutex mu_;  // guards next_id_, queue_ and due_
  TimerId next_id_ = 1;
  // Ordered by deadline, then id (so equal deadlines fire in scheduling order).
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> queue_;
  std::unordered_map<TimerId, Clock::time_point> due_;
  // Created last, destroyed first: its callback uses the members above.
  LoopAlarm alarm_;
};

}  // namespace korvane
