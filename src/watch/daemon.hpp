#pragma once

#include <chrono>
#include <string>

#include "config/config.hpp"

namespace korvane {

// The long-running mode: loads and validates the configuration, watches the
// configured directories and uploads new or changed files until SIGINT or
// SIGTERM, then shuts down gracefully and returns. A fatal start-up error, or
// a watcher that stops, is logged and ends the process with exit status 1.
void RunDaemon();

// What a run of the daemon measured of itself, for benchmarks.
struct DaemonReport {
  // The longest time one turn of the event loop ran its callbacks.
  std::chrono::nanoseconds longest_turn{};
};

// The files the daemon keeps: its delivery ledger, and the state file of
// earlier versions, read once (when present) and removed.
struct DaemonFiles {
  std::string ledger;
  std::string state;
};

// The daemon on a configuration loaded and validated already; runs on the
// calling thread until it has shut down, and returns the exit status: 0
// after SIGINT or SIGTERM, 1 when start-up failed or the watcher stopped
// (then after the same shutdown). With report, fills it in before returning.
int RunDaemon(const Config& cfg, const DaemonFiles& files, DaemonReport* report = nullptr);

}  // namespace korvane
