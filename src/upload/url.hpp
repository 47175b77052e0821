#pragma once

#include <string>
#include <utility>

#include "core/error.hpp"

namespace korvane {

struct UrlParts {
  std::string scheme;
  std::string host;  // lower-case; an IPv6 address without its brackets
  std::string port;  // the scheme's default when the URL names none
};

// Where a request to an absolute URL goes, as libcurl reads the URL (so
// exactly as the transfer will); an unparsable one gives the parser's error,
// worded like: parse "<url>": <reason>.
Result<UrlParts> ParseRequestUrl(const std::string& url);

// An upload target: the URL as given and its parts, parsed once when the
// target is made (at start-up for the daemon's two endpoints), not again
// for every request.
class TargetUrl {
 public:
  // Implicit: a URL text names a target.
  TargetUrl(std::string url);  // NOLINT(google-explicit-constructor)
  TargetUrl(const char* url) : TargetUrl(std::string(url)) {}  // NOLINT

  const std::string& text() const { return text_; }
  // The parts, or the parser's error for a URL that does not parse.
  const Result<UrlParts>& parts() const { return parts_; }

 private:
  std::string text_;
  Result<UrlParts> parts_;
};

// The absolute URL that ref (a Location header, possibly relative) names
// when read against base.
Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// localhost or an address of the loopback network: never reached by proxy.
bool IsLoopbackHost(const std::string& host);

}  // namespace korvane
