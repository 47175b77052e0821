#include "core/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace korvane {

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  listening_ = socket != nullptr && *socket != '\0';
  // Also checks WATCHDOG_PID: a watchdog meant for another process is none.
  std::uint64_t usec = 0;
  if (listening_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceNotifier::Send(std::string_view state) const {
  if (!listening_) return;
  // A manager that went away, or a full socket buffer, is nothing the
  // daemon could act on: the next message tries again.
  (void)sd_notify(0, std::string(state).c_str());
}

void ServiceNotifier::Ready(std::string_view status) const {
  std::string state = "READY=1";
  if (!status.empty()) state.append("\nSTATUS=").append(status);
  Send(state);
}

void ServiceNotifier::Status(std::string_view status) const {
  Send(std::string("STATUS=").append(status));
}

void ServiceNotifier::Watchdog() const { Send("WATCHDOG=1"); }

void ServiceNotifier::Stopping(std::string_view status) const {
  Send(std::string("STOPPING=1\nSTATUS=").append(status));
}

}  // namespace korvane
