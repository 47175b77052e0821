#pragma once

#include <string>

#include "core/error.hpp"

namespace korvane {

struct UrlParts {
  std::string scheme;
  std::string host;  // lower-case; an IPv6 address without its brackets
  std::string port;  // the scheme's default when the URL names none
};

// Splits an absolute URL; an unparsable one gives the parser's error,
// worded like: parse "<url>": <reason>.
Result<UrlParts> ParseUrl(const std::string& url);

// The absolute URL that ref (a Location header, possibly relative) names
// when read against base.
Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// localhost or an address of the loopback network: never reached by proxy.
bool IsLoopbackHost(const std::string& host);

}  // namespace korvane
