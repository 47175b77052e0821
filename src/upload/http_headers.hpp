#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// What an exchange keeps of its reply's header lines: the Location and the
// Retry-After of the final header block. The lines of an earlier block (a
// proxy's CONNECT reply, a 1xx) must not leak into the final reply.
struct ReplyHeaders {
  std::string location;     // as sent, trimmed; empty: none
  std::string retry_after;  // the raw value, trimmed; empty: none

  // Takes one header line as libcurl hands it over, its CRLF included.
  void Take(std::string_view line);
};

// Reads a Retry-After value: delta seconds or an HTTP date (a date in the
// past is no wait). Nothing for text that is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now);

}  // namespace korvane
