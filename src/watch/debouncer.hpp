#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/timer_service.hpp"
#include "core/wait_group.hpp"
#include "watch/watcher.hpp"

namespace korvane {

// Turns a burst of Create/Write events for one path into one handler call,
// made `delay` after the last event of the burst. Paths are independent.
//
// Timers live on the shared timer service; a firing's bookkeeping runs there
// (briefly, under mu), the handler itself on a firing worker, so a slow
// handler never delays other timers or the event loop.
class Debouncer : public std::enable_shared_from_this<Debouncer> {
 public:
  using Handler = std::function<void(const std::string& path)>;
  struct Private {
    explicit Private() = default;
  };

  // Use NewDebouncer: a Debouncer must be owned by a shared_ptr.
  Debouncer(Private, std::chrono::nanoseconds delay, Handler handler, TimerService& timers);
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Starts or re-arms the path's timer on Create or Write; other kinds alone
  // are ignored. Called by the event loop, one event at a time.
  void Handle(WatchEvent event);

  // Drops pending timers, then waits until no handler call is running. After
  // it returns no handler call begins any more. Not from inside a handler.
  void Stop();

 private:
  void Fire(const std::string& path);

  std::mutex mu_;
  std::map<std::string, TimerService::TimerId> timers_;  // guarded by mu_
  std::chrono::nanoseconds delay_;
  Handler handler_;
  bool stopped_ = false;  // guarded by mu_
  WaitGroup inflight_;    // incremented only under mu_
  TimerService& service_;
};

// Debouncers are shared with their pending timers, so one always outlives
// the callbacks that refer to it.
std::shared_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay, Debouncer::Handler handler,
                                        TimerService& timers = TimerService::Global());

}  // namespace korvane
