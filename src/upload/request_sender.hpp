#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "upload/http_engine.hpp"
#include "upload/url.hpp"

namespace korvane {

using StatusCallback = std::function<void(Status)>;

// Sends one body with PUT and reduces the reply to success (2xx), an
// HTTPError (any other final status) or the transport's error. Redirects are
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
            const std::string& content_type, const std::string& api_key, StatusCallback done) const;

 private:
  HttpEngine& engine_;
  Logger& log_;
  std::chrono::milliseconds timeout_;
};

}  // namespace korvane
