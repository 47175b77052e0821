/*
 * Picks Location and Retry-After out of a reply's header lines and turns a Retry-After value into
 * a wait. Take is fed line by line and stores raw text; ParseRetryAfter reads such text against a
 * time the caller supplies.
 */
#include "upload/http_headers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>

namespace korvane {

namespace {

// Folds the case of s but not of prefix, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void ReplyHeaders::Take(std::string_view line) {
  constexpr std::string_view kRetryAfter = "retry-after:";
  constexpr std::string_view kLocation = "location:";
  if (line.starts_with("HTTP/")) {
    *this = ReplyHeaders{};
  } else if (StartsWithNoCase(line, kRetryAfter)) {
    // "Retry-After: 120" with its CRLF leaves "120"; a repeated header in the same block replaces
    // the earlier value.
    retry_after = std::string(Trim(line.substr(kRetryAfter.size())));
  } else if (StartsWithNoCase(line, kLocation)) {
    location = std::string(Trim(line.substr(kLocation.size())));
  }
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten digits or more skip the sum below, so n cannot overflow.
    if (value.size() > 9) return std::chrono::seconds(999999999);  // "very long"
    long long n = 0;
    for (char c : value) n = n * 10 + (c - '0');
    return std::chrono::seconds(n);
  }
  // curl_getdate needs a terminated string, which a view does not promise.
  std::string text(value);
  time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // A date 30 s after now gives 30; one at or before now gives 0.
  return std::chrono::seconds(when > now ? when - now : 0);
}

}  // namespace korvane
