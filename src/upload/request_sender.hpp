#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "upload/http_engine.hpp"
#include "upload/url.hpp"

namespace korvane {

// What one Send came to, as data for the retry loop.
struct Uploaded {};  // a 2xx reply
// Any other final status but a temporary one: the server said no.
struct Rejected {
  std::int64_t http_status = 0;
  std::string body;  // the reply body as records show it (RecordBody)
  std::string url;   // the request's, after any redirects; its password hidden
};
// No final reply, or a temporary one (see IsTemporaryStatus): worth another
// attempt, not before retry_after when the server asked for that.
struct AttemptFailed {
  Error error;
  std::optional<std::chrono::seconds> retry_after;
  // An HTTP reply came (a temporary status, a redirect loop ...): the API
  // was reached, whatever the failure.
  bool replied = false;
};
using SendOutcome = std::variant<Uploaded, Rejected, AttemptFailed>;
using OutcomeCallback = std::function<void(SendOutcome)>;

// Sends one body with PUT and reduces the reply to its outcome. Redirects are
// followed here: at most 10 requests; 301/302/303 continue as a GET without
// body, 307/308 repeat the request with its body; the Authorization header
// goes only to the first host and its sub-domains, and once dropped stays
// dropped. The time limit covers the whole chain.
class RequestSender {
 public:
  RequestSender(HttpEngine& engine, Logger& log, std::chrono::milliseconds timeout)
      : engine_(engine), log_(log), timeout_(timeout) {}

  // On the engine's loop thread; done runs exactly once, there (at once when
  // the URL does not parse).
  void Send(CancelToken& ctx, const TargetUrl& target, RequestBody body,
            const std::string& content_type, const std::string& api_key,
            OutcomeCallback done) const;

 private:
  HttpEngine& engine_;
  Logger& log_;
  std::chrono::milliseconds timeout_;
};

}  // namespace korvane
