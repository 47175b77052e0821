#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/redact.hpp"

namespace korvane {

// Replies that say "not now" rather than "no": a timed-out request, too many
// requests, and a gateway or service that is down for the moment (a proxy in
// front of an API that restarts). They are failed attempts, retried.
inline bool IsTemporaryStatus(std::int64_t code) {
  return code == 408 || code == 429 || code == 502 || code == 503 || code == 504;
}

// How much of a reply body an error, and so a record, shows.
inline constexpr std::size_t kRecordBodyLimit = 1024;

// A reply body as errors and records carry it: its secrets hidden first, so
// that the cut leaves no part of one behind; then at most kRecordBodyLimit
// bytes, cut before a UTF-8 continuation byte, followed by
// "… (N more bytes)" when anything is left out (N counts what is left out,
// secrets hidden, and what was never kept). kept is the start of a body of
// body_size bytes.
std::string RecordBody(std::string_view kept, std::uint64_t body_size, const Redactor& redactor);

// The detail of a temporary reply's error: a failed attempt, not a
// rejection, so the upload tries again, waiting at least retry_after when
// the server asked for that.
class TemporaryHttpError final : public ErrorDetail {
 public:
  TemporaryHttpError(std::int64_t status_code, std::optional<std::chrono::seconds> retry_after)
      : status_code(status_code), retry_after(retry_after) {}

  std::int64_t status_code;
  std::optional<std::chrono::seconds> retry_after;
};

// "temporary HTTP Error: status code <code>, body: <body>", body as
// RecordBody gives it.
korvane::Error NewTemporaryHttpError(std::int64_t status_code, std::string_view body,
                                     std::optional<std::chrono::seconds> retry_after);

}  // namespace korvane
