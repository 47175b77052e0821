// `korvane daemon` of the test-paths program for watch_daemon_bench.py,
// telling at its end what the daemon measured of itself: the same daemon
// code on the same configuration, started without the command tree, and
// one extra line on standard error once it has shut down.
#include <chrono>
#include <cstdio>

#include "cli/root.hpp"
#include "config/config.hpp"
#include "config/validate.hpp"
#include "core/paths.hpp"
#include "watch/daemon.hpp"

int main() {
  korvane::InitProcessState();
  korvane::LoadResult loaded = korvane::LoadConfig();
  if (!loaded.status) {
    std::fprintf(stderr, "config: %s\n", loaded.status.error().Message().c_str());
    return 1;
  }
  if (korvane::Status valid = korvane::ValidateConfigAndCreateDirs(loaded.cfg); !valid) {
    std::fprintf(stderr, "config: %s\n", valid.error().Message().c_str());
    return 1;
  }
  korvane::DaemonReport report;
  int status = korvane::RunDaemon(loaded.cfg,
                                  korvane::DaemonFiles{std::string(korvane::paths::LedgerFile()),
                                                       std::string(korvane::paths::StateFile())},
                                  &report);
  std::fprintf(stderr, "loop longest turn: %.3f ms\n",
               std::chrono::duration<double, std::milli>(report.longest_turn).count());
  return status;
}
