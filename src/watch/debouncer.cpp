#include "watch/debouncer.hpp"

#include <utility>

#include "core/logger.hpp"
#include "watch/firing_pool.hpp"

namespace korvane {

Debouncer::Debouncer(Private, std::chrono::nanoseconds delay, Handler handler, TimerService& timers)
    : delay_(delay), handler_(std::move(handler)), service_(timers) {}

std::shared_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay, Debouncer::Handler handler,
                                        TimerService& timers) {
  return std::make_shared<Debouncer>(Debouncer::Private(), delay, std::move(handler), timers);
}

void Debouncer::Handle(WatchEvent event) {
  if (!event.Has(kCreate | kWrite)) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto it = timers_.find(event.path);
  auto fire = [self = shared_from_this(), path = event.path] { self->Fire(path); };
  if (it != timers_.end()) {
    // Re-arming: a timer that already fired keeps its running callback; the
    // new one fires once more after the delay, as a re-armed timer would.
    service_.Cancel(it->second);
    it->second = service_.Schedule(delay_, std::move(fire));
    logger().Debug("Debouncer: reset timer", {{"file", event.path}});
    return;
  }
  logger().Debug("Debouncer: new timer", {{"file", event.path}});
  timers_.emplace(event.path, service_.Schedule(delay_, std::move(fire)));
}

// Runs on the timer service's thread: only the bookkeeping, then the handler
// goes to a worker.
void Debouncer::Fire(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timers_.erase(path);
    // Counted under the lock Stop takes to set stopped_: either Stop sees
    // this firing in flight, or the firing sees stopped_.
    inflight_.Add(1);
  }
  RunFiring([self = shared_from_this(), path] {
    logger().Info("Debouncer: File event triggered", {{"file", path}});
    self->handler_(path);
    self->inflight_.Done();
  });
}

void Debouncer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [path, id] : timers_) service_.Cancel(id);
    timers_.clear();
  }
  inflight_.Wait();
}

}  // namespace korvane
