#pragma once

#include <string>
#include <string_view>

// `validate --online`: reaches the configured API the way the daemon does
// (its proxy settings and trusted roots, from the environment), one step at
// a time, so that an operator sees which step fails and why. Synchronous,
// one libcurl easy transfer; nothing is uploaded and the API key is never
// sent.
namespace korvane {

// Resolves the first host (the proxy's, else the API's), connects, opens
// the proxy's tunnel and the TLS session where they apply, and sends a HEAD
// of base_url's root; prints one line per step on standard output, the
// failed one ending the check. Returns the exit status: 0 when the API (or
// the proxy on its behalf) answered, 1 otherwise. Any HTTP status counts as
// an answer but a proxy's 407.
int CheckApiOnline(const std::string& base_url);

// Whether no_proxy (a NO_PROXY value) exempts host from the proxy, by
// libcurl's rules: "*" alone exempts every host; else a comma- or
// blank-separated list of names, each matching itself and its sub-domains
// (a leading or trailing dot ignored, letter case too), and of IP addresses
// with an optional /bits prefix length. host is a URL's host: an IPv6
// address within brackets.
bool NoProxyExempts(std::string_view host, std::string_view no_proxy);

}  // namespace korvane
