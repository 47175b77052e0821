#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"

// The state file of earlier versions of the daemon: how far it got in each
// watched directory. Read once, to start the delivery ledger from it, and
// then removed.
//
// The file is JSON: {"checkpoints":{"<dir>":"<ns>"},"version":1}. A time is
// a decimal string rather than a JSON number because JSON numbers are read
// as doubles here, which do not hold every 64-bit nanosecond count exactly.
namespace korvane {

// Per watched directory (its cleaned path, as the daemon registers it): a
// time in nanoseconds since the epoch (the scale of a file's ctime).
using Checkpoints = std::map<std::string, std::int64_t>;

// Reads the state file. Missing file: empty, no log record. Unreadable or
// corrupt (not a regular file, bad JSON, wrong shape, a version other than 1,
// a time that is not a decimal string of a non-negative 64-bit count): one
// WARN record "State file unreadable, starting without it" with "file" and
// "error", and empty; never a crash. A directory named twice keeps its last
// time.
Checkpoints LoadCheckpoints(const std::string& path, Logger& log);

}  // namespace korvane
