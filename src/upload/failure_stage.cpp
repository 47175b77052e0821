/*
 * Derives a failed attempt's stage from the details attached to its error, trying the exchange
 * step before the temporary HTTP status, and gives stages their printed names.
 */
#include "upload/failure_stage.hpp"

#include <array>

#include "upload/failure_text.hpp"
#include "upload/http_error.hpp"

namespace korvane {

std::string_view FailureStageName(FailureStage stage) {
  // Indexed by the enumerator's value, so the names must keep FailureStage's order.
  static constexpr std::array<std::string_view, kFailureStageCount> kNames = {
      "lookup", "connect", "proxy", "tls", "reply", "http_4xx", "http_5xx", "file", "other"};
  return kNames[static_cast<std::size_t>(stage)];
}

FailureStage StageOfFailure(const Error& error) {
  if (const auto* step = error.Find<ExchangeStepDetail>()) {
    switch (step->step) {
      case ExchangeStep::kResolve:
        return FailureStage::kLookup;
      case ExchangeStep::kConnect:
        return FailureStage::kConnect;
      case ExchangeStep::kTunnel:
        return FailureStage::kProxy;
      case ExchangeStep::kTls:
        return FailureStage::kTls;
      case ExchangeStep::kRequest:
        return FailureStage::kReply;
    }
  }
  if (const auto* reply = error.Find<TemporaryHttpError>()) {
    // 503 gives kHttp5xx, 429 gives kHttp4xx.
    return reply->status_code >= 500 ? FailureStage::kHttp5xx : FailureStage::kHttp4xx;
  }
  return FailureStage::kOther;
}

}  // namespace korvane
