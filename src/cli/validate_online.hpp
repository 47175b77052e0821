#pragma once

#include <string>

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

}  // namespace korvane
