#include "core/clock.hpp"

#include <time.h>

namespace korvane {

// Weak while the watch module still carries its own copy of this function
// (the same clock), which then takes its place; the attribute goes with
// that copy.
[[gnu::weak]] std::int64_t WallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace korvane
