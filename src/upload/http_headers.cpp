#include "upload/http_headers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>

#include "core/text.hpp"

namespace korvane {

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiLower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

void ReplyHeaders::Take(std::string_view line) {
  constexpr std::string_view kRetryAfter = "retry-after:";
  constexpr std::string_view kLocation = "location:";
  if (line.starts_with("HTTP/")) {
    *this = ReplyHeaders{};
  } else if (StartsWithNoCase(line, kRetryAfter)) {
    retry_after = std::string(TrimAsciiSpace(line.substr(kRetryAfter.size())));
  } else if (StartsWithNoCase(line, kLocation)) {
    location = std::string(TrimAsciiSpace(line.substr(kLocation.size())));
  }
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = TrimAsciiSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::seconds(999999999);  // "very long"
    long long n = 0;
    for (char c : value) n = n * 10 + (c - '0');
    return std::chrono::seconds(n);
  }
  std::string text(value);
  time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return std::chrono::seconds(when > now ? when - now : 0);
}

}  // namespace korvane
