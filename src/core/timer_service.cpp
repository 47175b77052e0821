#include "core/timer_service.hpp"

#include <utility>

namespace korvane {

TimerService::TimerService() : thread_([this] { Loop(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    deadlines_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

TimerService::TimerId TimerService::Schedule(Clock::duration delay, std::function<void()> fn) {
  Clock::time_point when = Clock::now() + delay;
  bool earliest;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn)).first;
    deadlines_.emplace(id, when);
    earliest = it == queue_.begin();
  }
  // Only a new earliest deadline changes how long the loop should sleep.
  if (earliest) wake_.notify_one();
  return id;
}

bool TimerService::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto d = deadlines_.find(id);
  if (d == deadlines_.end()) return false;
  queue_.erase({d->second, id});
  deadlines_.erase(d);
  return true;
}

void TimerService::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (Clock::now() < first->first.first) {
      // A copy: Cancel may erase the node while we wait.
      Clock::time_point when = first->first.first;
      wake_.wait_until(lock, when);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    deadlines_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;  // release captures outside the lock too
    lock.lock();
  }
}

TimerService& TimerService::Global() {
  static TimerService service;
  return service;
}

}  // namespace korvane
