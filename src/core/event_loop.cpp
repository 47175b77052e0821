#include "core/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

namespace korvane {

namespace {

// The loop's own descriptors carry these marks in place of a watcher's
// generation; watchers' generations start at 1.
constexpr std::uint64_t kTimerMark = 0;
constexpr std::uint64_t kWakeMark = 0xFFFFFFFFull;

// A CPU left idle for long sleeps deeply and wakes a few hundred
// microseconds after its timer expired (measured: some 0.2 ms on a virtual
// machine after half a second of idling, 0.05 ms after two milliseconds).
// So the loop wakes once shortly before a timer that is far off, and then
// sleeps only lightly until it is due: a debounce ends on time for one more
// wake-up per timer.
constexpr auto kWakeAhead = std::chrono::microseconds(500);
constexpr auto kFarOff = std::chrono::milliseconds(2);

std::uint64_t Pack(std::uint32_t generation, int fd) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop(ClockMode mode)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      timer_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      owner_(std::thread::id()),
      mode_(mode),
      manual_now_(Clock::now()) {
  // Without these three the process cannot work at all.
  if (!epoll_.valid() || !timer_fd_.valid() || !wake_fd_.valid()) std::abort();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Pack(kTimerMark, timer_fd_.get());
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_fd_.get(), &ev);
  ev.data.u64 = Pack(kWakeMark, wake_fd_.get());
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev);
}

EventLoop::~EventLoop() = default;

Status EventLoop::Watch(int fd, std::uint32_t events, FdCallback cb) {
  auto it = watchers_.find(fd);
  bool fresh = it == watchers_.end();
  if (fresh) {
    if (next_generation_ == kWakeMark) next_generation_ = 1;
    it = watchers_.emplace(fd, Watcher{next_generation_++, nullptr}).first;
  }
  it->second.cb = std::make_shared<FdCallback>(std::move(cb));
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Pack(it->second.generation, fd);
  if (::epoll_ctl(epoll_.get(), fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
    int err = errno;
    watchers_.erase(it);
    // A change that failed leaves the fd registered with what it waited for
    // before; with its watcher gone, a ready fd would wake every turn for
    // nothing. Unwatched entirely, it can be watched afresh.
    if (!fresh) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    return Fail(Error::FromErrno("epoll_ctl", err));
  }
  return {};
}

void EventLoop::Unwatch(int fd) {
  auto it = watchers_.find(fd);
  if (it == watchers_.end()) return;
  watchers_.erase(it);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point when, std::function<void()> fn,
                                       Timing timing) {
  TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(when, id), Timer{std::move(fn), timing});
  timer_due_.emplace(id, when);
  // The timerfd is set before the loop next waits (ArmTimer), once however
  // many timers a turn adds: libcurl's "at once" timer, added and cancelled
  // again within one turn, costs no system call.
  return id;
}

bool EventLoop::CancelTimer(TimerId id) {
  auto it = timer_due_.find(id);
  if (it == timer_due_.end()) return false;
  timers_.erase(std::make_pair(it->second, id));
  timer_due_.erase(it);
  // A timerfd armed for a cancelled timer only wakes the loop once for
  // nothing; re-arming on every cancel would cost more.
  return true;
}

EventLoop::Clock::time_point EventLoop::Now() const {
  return mode_ == ClockMode::kManual ? manual_now_ : Clock::now();
}

void EventLoop::ArmTimer() {
  // The manual clock's timers run when the clock is moved, not by the kernel.
  if (timers_.empty() || mode_ == ClockMode::kManual) return;
  // Armed for an earlier time already (a wake-up ahead, or a timer
  // cancelled since): that wakes the loop once for nothing, which costs less
  // than re-arming on every cancel.
  const Clock::time_point due = timers_.begin()->first.first;
  if (due >= armed_) return;
  const bool ahead =
      timers_.begin()->second.timing == Timing::kExact && due - Clock::now() > kFarOff;
  armed_ = ahead ? due - kWakeAhead : due;
  itimerspec setting{};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(armed_.time_since_epoch()).count();
  // 0 would disarm: a deadline at the clock's very start still fires.
  if (ns <= 0) ns = 1;
  setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  ::timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
}

int EventLoop::RunDueTimers() {
  if (mode_ == ClockMode::kReal) {
    // One read takes every expiration; what was armed has passed, and
    // ArmTimer sets the next one before the loop waits again.
    std::uint64_t expirations;
    (void)!::read(timer_fd_.get(), &expirations, sizeof expirations);
    armed_ = Clock::time_point::max();
  }
  // Only what is due now: a timer added by a callback for "now" runs on the
  // next turn, after the descriptors that are ready.
  Clock::time_point now = Now();
  int ran = 0;
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timer_due_.erase(node.key().second);
    node.mapped().fn();
    ++ran;
  }
  return ran;
}

void EventLoop::Post(std::function<void()> fn) { Enqueue(std::move(fn), false); }

void EventLoop::Promise() {
  std::lock_guard lock(mu_);
  ++promised_;
}

void EventLoop::PostPromised(std::function<void()> fn) { Enqueue(std::move(fn), true); }

void EventLoop::Enqueue(std::function<void()> fn, bool promised) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // In one step with the push: a loop that finds nothing promised any
    // more finds the work posted.
    if (promised) --promised_;
    // Work posted before is not taken yet: its wake-up covers this too. The
    // loop's own thread needs none: Turn looks for posted work before it
    // waits.
    wake = posted_.empty() && !InLoopThread();
    posted_.push_back(std::move(fn));
  }
  if (!wake) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void EventLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

int EventLoop::RunPosted(bool wake) {
  if (wake) {
    // One read takes the whole count.
    std::uint64_t count;
    (void)!::read(wake_fd_.get(), &count, sizeof count);
  }
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mu_);
    work.swap(posted_);
  }
  for (auto& fn : work) fn();
  return static_cast<int>(work.size());
}

int EventLoop::Turn(int timeout_ms) {
  ArmTimer();
  bool posted;
  {
    std::lock_guard lock(mu_);
    posted = !posted_.empty();
  }
  // Work the loop posted itself (no wake-up written) runs now, after
  // whatever else is ready.
  if (posted) timeout_ms = 0;
  const bool idle = timeout_ms != 0 && idle_ &&
                    (timers_.empty() || timers_.begin()->first.first > Now());
  if (idle) {
    idle_();
    // A timer the hook set, or work it posted, counts for this wait.
    ArmTimer();
    std::lock_guard lock(mu_);
    if (!posted_.empty()) {
      posted = true;
      timeout_ms = 0;
    }
  }
  epoll_event events[64];
  int n = ::epoll_wait(epoll_.get(), events, 64, timeout_ms);
  if (idle && woken_) woken_();
  if (n < 0) {
    if (errno == EINTR) return 0;
    std::abort();  // only a programming error makes epoll_wait fail otherwise
  }
  // A wait that timed out ran nothing.
  if (n == 0 && mode_ == ClockMode::kReal && !posted) return 0;
  const Clock::time_point started = Now();
  int ran = 0;
  bool took_posted = false;
  for (int i = 0; i < n; ++i) {
    std::uint64_t data = events[i].data.u64;
    auto mark = static_cast<std::uint32_t>(data >> 32);
    int fd = static_cast<int>(static_cast<std::uint32_t>(data));
    if (fd == timer_fd_.get() && mark == kTimerMark) {
      ran += RunDueTimers();
      continue;
    }
    if (fd == wake_fd_.get() && mark == kWakeMark) {
      ran += RunPosted(true);
      took_posted = true;
      continue;
    }
    // The watcher may have gone (or the fd been reused) since the events
    // were collected: the generation tells.
    auto it = watchers_.find(fd);
    if (it == watchers_.end() || it->second.generation != mark) continue;
    std::shared_ptr<FdCallback> cb = it->second.cb;
    (*cb)(events[i].events);
    ++ran;
  }
  if (posted && !took_posted) ran += RunPosted(false);
  if (mode_ == ClockMode::kManual) ran += RunDueTimers();
  longest_turn_ = std::max(longest_turn_, Now() - started);
  return ran;
}

void EventLoop::Run() {
  owner_.store(std::this_thread::get_id());
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_ && posted_.empty()) break;
    }
    Turn(mode_ == ClockMode::kManual ? WaitMs(Clock::time_point::max()) : -1);
  }
}

int EventLoop::WaitMs(Clock::time_point limit) const {
  if (mode_ == ClockMode::kManual) return -1;
  Clock::time_point until = limit;
  if (!timers_.empty()) until = std::min(until, timers_.begin()->first.first);
  if (until == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool EventLoop::WorkComing() {
  // Posted work whose wake-up may not have been written yet counts too.
  std::lock_guard lock(mu_);
  return promised_ > 0 || !posted_.empty();
}

void EventLoop::RunUntilIdle() {
  owner_.store(std::this_thread::get_id());
  for (;;) {
    if (Turn(0) > 0) continue;
    if (WorkComing()) {
      Turn(-1);  // a worker's result is on its way
      continue;
    }
    if (timers_.empty()) return;
    if (mode_ == ClockMode::kManual) {
      manual_now_ = std::max(manual_now_, timers_.begin()->first.first);
    } else {
      Turn(WaitMs(Clock::time_point::max()));
    }
  }
}

bool EventLoop::RunUntil(const std::function<bool()>& done, Clock::duration limit) {
  owner_.store(std::this_thread::get_id());
  const Clock::time_point end = Now() + limit;
  for (;;) {
    if (done()) return true;
    if (Now() >= end) return false;
    if (Turn(0) > 0) continue;
    if (mode_ == ClockMode::kReal) {
      Turn(WaitMs(end));
    } else if (WorkComing()) {
      Turn(-1);
    } else if (!timers_.empty() && timers_.begin()->first.first < end) {
      manual_now_ = std::max(manual_now_, timers_.begin()->first.first);
    } else {
      // Nothing can happen before the end without outside input, which a
      // manual-clock test does not wait for.
      manual_now_ = end;
    }
  }
}

void LoopAlarm::Set(EventLoop::Clock::time_point when) {
  if (when == at_) return;
  if (timer_ != 0) loop_.CancelTimer(timer_);
  timer_ = 0;
  at_ = when;
  if (when == EventLoop::Clock::time_point::max()) return;
  timer_ = loop_.AddTimer(
      when,
      [this] {
        // Cleared first: fn may set the alarm again.
        timer_ = 0;
        at_ = EventLoop::Clock::time_point::max();
        fn_();
      },
      timing_);
}

}  // namespace korvane
