#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"

// The daemon's state file: how far it got in each watched directory, so that
// files changed while it was not running are still sent at the next start.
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

// Writes the state file atomically (see WriteFileAtomic): a crash or power
// cut leaves the old file or the new one. The file has mode 0600; its
// directory is created with mode 0700 (parents as needed) when missing. On
// failure nothing but the old file is left and the error says what failed.
// A negative time is refused before anything is written. Directory names are
// written as given; bytes that are not valid UTF-8 come back as U+FFFD.
Status SaveCheckpoints(const std::string& path, const Checkpoints& checkpoints);

}  // namespace korvane
