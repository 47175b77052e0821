#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace korvane {

// Where on the way to the API a failed attempt failed, as the daemon counts
// failures: the steps of the exchange that `validate --online` shows, a
// temporary reply (busy, or a gateway without its API), the file itself,
// or anything else.
enum class FailureStage {
  kLookup,   // the name (of the API, or of the proxy)
  kConnect,  // the connection (to the API, or to the proxy)
  kProxy,    // the proxy's tunnel
  kTls,      // the TLS handshake
  kReply,    // no reply, or a cut one, once the request went out
  kHttp4xx,  // a temporary 4xx reply: 408, 429
  kHttp5xx,  // a temporary 5xx reply: 502, 503, 504
  kFile,     // its body could not be made (unreadable, not an incident)
  kOther,    // a redirect that went nowhere, refused requests, ...
};
inline constexpr std::size_t kFailureStageCount = 9;

// "lookup", "connect", "proxy", "tls", "reply", "http_4xx", "http_5xx",
// "file", "other".
std::string_view FailureStageName(FailureStage stage);

// The stage of a failed exchange's error, from the marks the HTTP engine
// and the request sender put on it; kOther for an unmarked one.
FailureStage StageOfFailure(const Error& error);

}  // namespace korvane
