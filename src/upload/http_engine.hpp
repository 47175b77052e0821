#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace korvane {

// One HTTP exchange, without redirect following (the sender does that, since
// its rules for methods and the Authorization header are its own).
struct HttpExchangeRequest {
  bool put = true;  // PUT with body and Content-Type; false: GET without body
  std::string url;
  std::string content_type;   // PUT only
  std::string authorization;  // the whole header value; empty: no header
  std::shared_ptr<const std::string> body;
  std::chrono::steady_clock::time_point deadline;  // the whole exchange ends by then
};

struct HttpExchangeReply {
  long status = 0;
  std::string location;  // Location header of the reply, as sent
  // The reply body, kept only for replies that are neither 2xx nor a
  // redirect with a Location; other bodies are read and dropped.
  std::string body;
};

struct HttpEngineOptions {
  // Open connections per host; further transfers wait inside the engine.
  long max_host_connections = 8;
  // Transfers per origin handed to libcurl at once; the rest wait in a
  // cheap queue, so thousands of waiting requests cost no easy handles.
  std::size_t max_active_per_origin = 64;
};

// The process's HTTP engine: one thread owns a libcurl multi handle (and so
// the one connection pool), sleeping in curl_multi_poll until there is work.
// Other threads submit exchanges and get a completion callback, which runs on
// the engine thread and must be short.
//
// Settings read from the environment once, at the first Submit:
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY (or their lower-case forms), and
// SSL_CERT_FILE / SSL_CERT_DIR for the trusted roots.
// How much of a rejection's reply body is kept (decoded); the rest is read
// and dropped.
inline constexpr std::size_t kMaxErrorBody = 1 << 20;

// The redirect statuses the sender follows (when a Location comes with them).
inline bool IsFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

class HttpEngine {
 public:
  using Callback = std::function<void(Result<HttpExchangeReply>)>;

  explicit HttpEngine(HttpEngineOptions options = {});
  // Fails every exchange still in progress, then stops the thread.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // The process's one engine, started on first use.
  static HttpEngine& Global();

  // Starts one exchange. cb runs exactly once, on the engine thread. When
  // ctx is cancelled the exchange is aborted and cb gets a cancellation
  // error; when the deadline passes, a time-out error (DeadlineDetail).
  // ctx must outlive the exchange.
  void Submit(HttpExchangeRequest request, CancelToken* ctx, Callback cb);

  // New connections opened so far (for benchmarks).
  std::uint64_t ConnectionsOpened() const { return connections_opened_.load(); }

 private:
  struct Transfer;
  struct Origin;
  struct Impl;

  void Post(std::function<void()> fn);
  void Loop();

  std::unique_ptr<Impl> impl_;
  std::mutex mu_;  // guards inbox_ and stopping_
  std::vector<std::function<void()>> inbox_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> connections_opened_{0};
  std::once_flag env_once_;
  std::thread thread_;
};

// Raises the soft limit of open files to the hard limit, so many waiting
// uploads never run out of descriptors under a service manager's low default.
Status RaiseOpenFileLimit();

}  // namespace korvane
