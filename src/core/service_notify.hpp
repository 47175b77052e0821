#pragma once

#include <chrono>
#include <string_view>

namespace korvane {

// What the daemon tells the service manager that started it (systemd's
// notify protocol, through libsystemd's sd_notify): that it is ready, that
// it is alive (the watchdog's ping), a short status line, and that it is
// stopping. Started any other way (no NOTIFY_SOCKET in the environment)
// every call does nothing, and WatchdogInterval() is zero.
class ServiceNotifier {
 public:
  // Reads the environment once.
  ServiceNotifier();

  // A manager listens: status lines are worth making.
  bool Listening() const { return listening_; }
  // How often the manager wants to hear WATCHDOG=1: half its WatchdogSec=,
  // or zero when it watches nothing.
  std::chrono::microseconds WatchdogInterval() const { return watchdog_; }

  // READY=1 with the first status line (none when empty).
  void Ready(std::string_view status) const;
  void Status(std::string_view status) const;
  void Watchdog() const;
  // STOPPING=1 with a last status line.
  void Stopping(std::string_view status) const;

 private:
  void Send(std::string_view state) const;

  bool listening_ = false;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace korvane
