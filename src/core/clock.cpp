/*
 * Folds a coarse wall-clock reading into one nanosecond count, multiplying in 64 bits.
 */
#include "core/clock.hpp"

#include <time.h>

namespace korvane {

std::int64_t WallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace korvane
