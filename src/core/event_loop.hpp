#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

// One thread's event loop: epoll over the descriptors it watches, one
// timerfd for all its timers, and an eventfd that wakes it for work posted
// from other threads. Watch, Unwatch, AddTimer and CancelTimer belong to the
// loop's own thread (its callbacks included); Post, Promise and Stop may
// come from any thread. Nothing polls: the thread sleeps until a descriptor
// is ready, the earliest timer is due, or work is posted.
//
// Its time is Now(): the steady clock, or for tests a manual clock that
// stands still until RunUntilIdle, RunFor or RunUntil move it to the next
// timer, once nothing else is left to run. Code on the loop asks the loop
// for the time, never the clock itself.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;
  // Gets the epoll events that were ready (EPOLLIN, EPOLLOUT, EPOLLERR, ...).
  using FdCallback = std::function<void(std::uint32_t events)>;
  enum class ClockMode { kReal, kManual };
  // How closely a timer keeps its time. An exact one is run on time for
  // a second wake-up shortly before it (see kWakeAhead in the .cpp); a lax
  // one costs a single wake-up and may run some hundred microseconds late
  // (a regular ping, say).
  enum class Timing { kExact, kLax };

  explicit EventLoop(ClockMode mode = ClockMode::kReal);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts watching fd for events (EPOLLIN and/or EPOLLOUT), or changes what
  // a watched fd waits for and its callback.
  Status Watch(int fd, std::uint32_t events, FdCallback cb);
  // Stops watching fd (before it is closed). A callback may unwatch any fd,
  // its own included; events already collected for it are dropped.
  void Unwatch(int fd);

  // Runs fn once at when. Ids are never 0 and never reused; timers due at
  // the same moment run in the order they were added.
  TimerId AddTimer(Clock::time_point when, std::function<void()> fn,
                   Timing timing = Timing::kExact);
  // True when the timer was pending and now never runs.
  bool CancelTimer(TimerId id);

  // The loop's time: the steady clock's, or the manual clock's.
  Clock::time_point Now() const;

  // Runs fn on the loop's thread, soon, in posting order. From the loop's
  // own thread it costs no system call: the loop looks for posted work
  // before it waits.
  void Post(std::function<void()> fn);
  // Announces work that another thread will Post later (a worker's job):
  // the loop counts it as pending until PostPromised hands it over, so
  // RunUntilIdle waits for it rather than moving its clock past it.
  void Promise();
  void PostPromised(std::function<void()> fn);

  // Runs callbacks on the calling thread until Stop; work posted before Stop
  // still runs.
  void Run();
  void Stop();

  // The same, on the calling thread, until nothing is left that could run
  // without outside input: no posted or promised work, no ready descriptor,
  // and (manual clock) no timer, the clock moving to each next one in turn.
  // On the real clock pending timers are waited for.
  void RunUntilIdle();
  // Runs until done() holds or the loop's time has moved on by limit (the
  // manual clock stops there); true when done() held.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit);
  // Runs for d of the loop's time.
  void RunFor(Clock::duration d) { RunUntil([] { return false; }, d); }

  // The longest that any turn has run its callbacks so far: the time
  // between epoll_wait returning and the loop asking it again, on the loop's
  // clock (so always zero on the manual clock, which stands still within a
  // turn). A long turn delays everything else that became ready meanwhile.
  // Loop thread.
  Clock::duration LongestTurn() const { return longest_turn_; }

  // idle runs when the loop is about to wait with nothing posted and no
  // timer due, woken when such a wait has ended: what the loop's callbacks
  // hold back for its quiet moments (the daemon's log records) goes then.
  // Loop thread; set before it runs.
  void OnIdle(std::function<void()> idle, std::function<void()> woken) {
    idle_ = std::move(idle);
    woken_ = std::move(woken);
  }

  bool InLoopThread() const { return std::this_thread::get_id() == owner_.load(); }
  // Makes the calling thread the loop's own before it calls Run, so that
  // what it sets up there (an engine on this loop, say) runs inline.
  void ClaimThread() { owner_.store(std::this_thread::get_id()); }

 private:
  struct Watcher {
    std::uint32_t generation = 0;
    std::shared_ptr<FdCallback> cb;
  };
  struct Timer {
    std::function<void()> fn;
    Timing timing;
  };

  // Before each wait: sets the timerfd for the earliest timer, unless it is
  // set for an earlier time already.
  void ArmTimer();
  void Enqueue(std::function<void()> fn, bool promised);
  // Each returns how many callbacks it ran.
  int RunDueTimers();
  // wake: the wake-up eventfd is ready and is read first.
  int RunPosted(bool wake);
  // One turn: waits up to timeout_ms (-1: no limit) for something to be
  // ready, then runs what is.
  int Turn(int timeout_ms);
  // Milliseconds until the earliest timer on the real clock, at most limit
  // from now, or -1 when neither exists.
  int WaitMs(Clock::time_point limit) const;
  // True while another thread has work for the loop: promised or posted.
  bool WorkComing();

  UniqueFd epoll_;
  UniqueFd timer_fd_;
  UniqueFd wake_fd_;
  std::unordered_map<int, Watcher> watchers_;
  std::uint32_t next_generation_ = 1;
  TimerId next_timer_ = 1;
  std::map<std::pair<Clock::time_point, TimerId>, Timer> timers_;
  std::unordered_map<TimerId, Clock::time_point> timer_due_;
  Clock::time_point armed_ = Clock::time_point::max();  // max: the timerfd is not set
  std::atomic<std::thread::id> owner_;
  const ClockMode mode_;
  Clock::time_point manual_now_;
  // Two clock reads per turn that ran something; nothing else is measured.
  Clock::duration longest_turn_{};
  std::function<void()> idle_;
  std::function<void()> woken_;

  std::mutex mu_;  // guards posted_, promised_ and stop_
  std::vector<std::function<void()>> posted_;
  long promised_ = 0;
  bool stop_ = false;
};

// One timer of a loop kept at a moving time: Set moves it (or, with
// Clock::time_point::max(), drops it), and fn runs once at the time last set.
// Belongs to the loop's thread, like the loop's own timers; drop it with
// Cancel there before destroying it while the loop still runs.
class LoopAlarm {
 public:
  LoopAlarm(EventLoop& loop, std::function<void()> fn,
            EventLoop::Timing timing = EventLoop::Timing::kExact)
      : loop_(loop), fn_(std::move(fn)), timing_(timing) {}
  ~LoopAlarm() { Cancel(); }
  LoopAlarm(const LoopAlarm&) = delete;
  LoopAlarm& operator=(const LoopAlarm&) = delete;

  void Set(EventLoop::Clock::time_point when);
  void Cancel() { Set(EventLoop::Clock::time_point::max()); }

 private:
  EventLoop& loop_;
  std::function<void()> fn_;
  EventLoop::Timing timing_;
  EventLoop::TimerId timer_ = 0;
  EventLoop::Clock::time_point at_ = EventLoop::Clock::time_point::max();
};

}  // namespace korvane
