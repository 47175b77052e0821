#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/event_loop.hpp"
#include "upload/http_engine.hpp"
#include "upload/url.hpp"

namespace korvane {

// Where one kind of file goes: the JSON incidents' endpoint or the PDFs'.
struct Endpoint {
  enum Kind { kJson, kPdf } kind = kJson;
  TargetUrl url;
  std::string api_key;
};

// How failed attempts are retried.
struct RetryPolicy {
  int max_attempts = 5;
  // Pause after the first failed attempt; it doubles after each further one.
  std::chrono::milliseconds initial_delay{1000};
  // A server's Retry-After longer than this is not waited for: the usual
  // pause applies, so one reply cannot park an incident for long.
  std::chrono::seconds max_retry_after{60};

  // The pause after failed attempt number attempt (from 1) that ended with
  // error: the doubling pause, or the server's Retry-After when that is
  // longer and within max_retry_after.
  std::chrono::milliseconds PauseAfter(int attempt, const Error& error) const;
};

// What a worker prepares for one attempt: on the first, whether the file
// is empty; the request body, or why it could not be built.
struct PreparedAttempt {
  std::optional<Result<bool>> empty;
  Result<RequestBody> body = Fail(Error("no body"));
  std::string content_type;
};

// Where a delivery stands.
enum class DeliveryState {
  kDebouncing,  // waiting for the file to be quiet
  kHashing,     // a worker takes the content's digest
  kSending,     // a worker builds the body, then the request is on its way
  kPausing,     // between a failed attempt and the next
  kCopying,     // a worker copies the failed file to quarantine
  kDone,        // an outcome was reached (or the delivery was dropped)
};

// One file on its way from its first event to its outcome. Every field is
// read and written on one event loop's thread only.
struct Delivery {
  std::string file;
  std::shared_ptr<const Endpoint> endpoint;
  CancelToken* ctx = nullptr;  // ends pauses and transfers; outlives the delivery
  DeliveryState state = DeliveryState::kDebouncing;
  // Ended without an outcome: cancelled by the shutdown.
  bool cancelled = false;

  // The retry state.
  int attempt = 0;  // attempts started
  EventLoop::Clock::time_point next_attempt{};
  std::string last_error;

  // The loop timer of the debounce or the pause, and (while pausing) the
  // token callback that ends the pause early.
  EventLoop::TimerId timer = 0;
  CancelToken::CallbackId cancel_hook = 0;

  // The next attempt's body when a worker has prepared it already (the
  // worker that hashes a file prepares its first attempt on the way).
  std::unique_ptr<PreparedAttempt> prepared;

  // Runs on the loop once the state is kDone.
  std::function<void()> done;
};

}  // namespace korvane
