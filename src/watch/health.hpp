#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_loop.hpp"
#include "ledger/ledger.hpp"
#include "watch/deliveries.hpp"

namespace korvane {

// What the daemon tells about itself: its files by ledger state, whether the
// API counts as reachable, what its deliveries came to, and when it started.
struct Health {
  StateCounts files;
  bool api_reachable = true;
  DeliveryTally tally;
  std::int64_t started_ns = 0;  // wall clock

  friend bool operator==(const Health&, const Health&) = default;
};

// The short line systemd shows under "Status:", as of now_ns (wall clock):
// "3 waiting, 0 parked, 1 rejected; last delivery 12 s ago; API reachable".
// Waiting counts the files being sent too; the age is told in s, min, h or
// d, whichever is the largest unit it has reached.
std::string StatusLine(const Health& health, std::int64_t now_ns);

// The metrics in the Prometheus text format, for node_exporter's textfile
// collector; version labels korvane_build_info.
std::string MetricsText(const Health& health, std::string_view version);

// Publishes the daemon's health as it changes, without waking the daemon
// for it: what changed goes out the next time the loop is awake anyway
// (Woken), as often as the limits allow; a change that a limit holds back
// sets one timer for the moment the limit ends. Nothing changed: nothing
// goes, and no timer is set. Loop thread.
class HealthReport {
 public:
  struct Options {
    // Sends the status line; null: no service manager listens. It goes at
    // most every status_every, and only when its text changed.
    std::function<void(const std::string&)> send_status = {};
    std::chrono::milliseconds status_every{5000};
    // Writes the metrics (on a worker), then calls done on the loop; null:
    // no metrics. At most every metrics_every, and only when a value
    // changed.
    std::function<void(std::string text, std::function<void()> done)> write_metrics = {};
    std::chrono::milliseconds metrics_every{15000};
    std::string version = {};
    std::function<std::int64_t()> wall_now = {};  // null: WallClockNs
  };

  HealthReport(EventLoop& loop, std::function<Health()> collect, Options options);
  HealthReport(const HealthReport&) = delete;
  HealthReport& operator=(const HealthReport&) = delete;

  // The status line to send with READY=1, counted as sent now.
  std::string FirstStatus();
  // The loop is awake: publishes what changed. aged: also brings the
  // status line's "ago" up to date (a wake-up that comes regularly anyway,
  // the watchdog's ping, so an idle daemon's line does not stand still).
  void Woken(bool aged = false);

 private:
  // What the status line tells, its times apart.
  struct StatusFacts {
    std::int64_t waiting = 0;
    std::int64_t parked = 0;
    std::int64_t rejected = 0;
    bool reachable = true;
    std::int64_t last_upload_ns = 0;
    friend bool operator==(const StatusFacts&, const StatusFacts&) = default;
  };
  static StatusFacts FactsOf(const Health& health);

  void Status(const Health& health, EventLoop::Clock::time_point now, bool aged);
  void Metrics(const Health& health, EventLoop::Clock::time_point now);
  void Later(EventLoop::Clock::time_point when);
  std::int64_t WallNow() const;

  EventLoop& loop_;
  std::function<Health()> collect_;
  Options options_;
  LoopAlarm later_;
  EventLoop::Clock::time_point later_at_ = EventLoop::Clock::time_point::max();

  std::optional<StatusFacts> status_facts_;  // as the line last looked at told them
  std::string status_text_;
  std::optional<EventLoop::Clock::time_point> status_sent_;

  std::optional<Health> metrics_health_;  // as last written
  std::optional<EventLoop::Clock::time_point> metrics_written_;
  bool writing_ = false;
};

}  // namespace korvane
