#include "core/timer_service.hpp"

#include <utility>

#include "core/loop_thread.hpp"

namespace korvane {

TimerService::TimerService()
    : own_(std::make_unique<LoopThread>()),
      loop_(own_->loop()),
      alarm_(loop_, [this] { RunDue(); }) {}

TimerService::TimerService(EventLoop& loop) : loop_(loop), alarm_(loop_, [this] { RunDue(); }) {}

TimerService::~TimerService() {
  // The loop's timer points here: take it back on the loop's thread, which
  // also waits for a callback that is running.
  RunOnLoop(loop_, [this] {
    alarm_.Cancel();
    std::lock_guard lock(mu_);
    queue_.clear();
    due_.clear();
  });
  own_.reset();
}

TimerService::TimerId TimerService::Schedule(Clock::duration delay, std::function<void()> fn) {
  Clock::time_point when = Clock::now() + delay;
  TimerId id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn)).first;
    due_.emplace(id, when);
    earliest = it == queue_.begin();
  }
  // Only a new earliest deadline changes when the loop must wake.
  if (earliest) loop_.Post([this] { Rearm(); });
  return id;
}

bool TimerService::Cancel(TimerId id) {
  // The loop may still wake for it; it then finds nothing due.
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return false;
  queue_.erase(std::make_pair(it->second, id));
  due_.erase(it);
  return true;
}

void TimerService::Rearm() {
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) next = queue_.begin()->first.first;
  }
  alarm_.Set(next);
}

void TimerService::RunDue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || queue_.begin()->first.first > Clock::now()) break;
      auto node = queue_.extract(queue_.begin());
      due_.erase(node.key().second);
      fn = std::move(node.mapped());
    }
    fn();
  }
  Rearm();
}

TimerService& TimerService::Global() {
  static TimerService service(LoopThread::Shared().loop());
  return service;
}

}  // namespace korvane
