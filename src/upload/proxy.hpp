#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace korvane {

// A proxy setting from the environment and the name it was found under.
struct ProxySetting {
  std::string name;
  std::string value;
};

// A proxy setting as libcurl reads it.
struct Proxy {
  ProxySetting setting;  // as configured: what libcurl is handed
  std::string host;      // without brackets
  std::string port;
  bool speaks_http = false;          // http:// or https://, so a tunnel is a CONNECT
  std::vector<std::string> secrets;  // its password, as written and decoded
};

// The setting read as libcurl reads it: a URL whose scheme defaults to http
// and whose port defaults to 1080 (443 for https).
Result<Proxy> ParseProxy(ProxySetting setting);

// The setting as an operator sees it, its password hidden (libcurl takes one
// without a scheme too).
std::string ShownProxy(const std::string& value);

// text with the proxy's password hidden: libcurl's texts may quote the
// setting, password and all. proxy may be null.
std::string HideProxySecrets(std::string text, const Proxy* proxy);

// Whether no_proxy (a NO_PROXY value) exempts host from the proxy, by
// libcurl's rules: "*" alone exempts every host; else a comma- or
// blank-separated list of names, each matching itself and its sub-domains
// (a leading or trailing dot ignored, letter case too), and of IP addresses
// with an optional /bits prefix length. host is a URL's host: an IPv6
// address within brackets.
bool NoProxyExempts(std::string_view host, std::string_view no_proxy);

}  // namespace korvane
