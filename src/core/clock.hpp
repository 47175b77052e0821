#pragma once

#include <cstdint>

namespace korvane {

// Wall-clock nanoseconds since the epoch, from the clock the kernel stamps
// file changes with (CLOCK_REALTIME_COARSE): a change made after this was
// read never gets an earlier ctime, so these times compare with the ctimes
// of watched files without a safety margin. For the ledger's times and what
// the operator is shown; never to decide whether a file was delivered.
std::int64_t WallClockNs();

}  // namespace korvane
