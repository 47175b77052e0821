#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.hpp"

// The read and write loops over a file descriptor: short transfers are
// continued and a signal's interruption is retried. name says what fd is
// (a path, "pipe") in the errors, which are worded like
// "read /x/a.json: is a directory".
namespace korvane {

// Why ReadAll stopped.
enum class ReadStop {
  kEnd,    // end of input
  kLimit,  // more than the limit came; the rest was not read
};

// Appends everything fd yields until the end of input to out, reading
// straight into out (room the caller reserved is used first). With a limit,
// stops as soon as more than limit bytes have been appended. On a read error
// out keeps what came before it.
Result<ReadStop> ReadAll(int fd, std::string& out, std::string_view name,
                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of data to fd.
Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace korvane
