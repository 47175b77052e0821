#include "core/timer_service.hpp"

#include <utility>

#include "core/loop_thread.hpp"

namespace korvane {

TimerService::TimerService() : own_(std::make_unique<LoopThread>()), loop_(own_->loop()) {}

TimerService::TimerService(EventLoop& loop) : loop_(loop) {}

TimerService::~TimerService() {
  // The loop's timers point here: take them back on the loop's thread, which
  // also waits for a callback that is running.
  RunOnLoop(loop_, [this] {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : entries_) {
      if (e.loop_timer != 0) loop_.CancelTimer(e.loop_timer);
    }
    entries_.clear();
  });
  own_.reset();
}

TimerService::TimerId TimerService::Schedule(Clock::duration delay, std::function<void()> fn) {
  Clock::time_point when = Clock::now() + delay;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{std::move(fn), 0});
  }
  loop_.Post([this, id, when] {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;  // cancelled on the way
    it->second.loop_timer = loop_.AddTimer(when, [this, id] { Fire(id); });
  });
  return id;
}

bool TimerService::Cancel(TimerId id) {
  EventLoop::TimerId loop_timer;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    loop_timer = it->second.loop_timer;
    entries_.erase(it);
  }
  // Not yet on the loop: the posted AddTimer finds it gone. On the loop: a
  // firing without its entry does nothing, so dropping it is only tidiness.
  if (loop_timer != 0) {
    if (loop_.InLoopThread()) {
      loop_.CancelTimer(loop_timer);
    } else {
      loop_.Post([this, loop_timer] { loop_.CancelTimer(loop_timer); });
    }
  }
  return true;
}

void TimerService::Fire(TimerId id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    fn = std::move(it->second.fn);
    entries_.erase(it);
  }
  fn();
}

TimerService& TimerService::Global() {
  static TimerService service(LoopThread::Shared().loop());
  return service;
}

}  // namespace korvane
