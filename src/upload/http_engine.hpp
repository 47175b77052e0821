#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/event_loop.hpp"
#include "core/loop_thread.hpp"
#include "upload/url.hpp"

namespace korvane {

// A body read from a file while it is sent: fixed texts around the file's
// bytes, as the file was measured when the attempt began. The file is open
// only while an exchange reads it, a chunk at a time, so a large PDF never
// sits in memory; a file whose size or modification time no longer matches
// the measure fails the exchange.
struct StreamedBody {
  std::string head;
  std::string path;
  std::uint64_t file_size = 0;
  std::int64_t file_mtime_ns = 0;
  std::string tail;

  std::uint64_t Size() const { return head.size() + file_size + tail.size(); }
};

// A request body: bytes in memory, or streamed from a file. Either can be
// sent again (a 307 or 308 repeats it from the start).
struct RequestBody {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const StreamedBody> streamed;
};

// One HTTP exchange, without redirect following (the sender does that, since
// its rules for methods and the Authorization header are its own).
struct HttpExchangeRequest {
  bool put = true;  // PUT with body and Content-Type; false: GET without body
  std::string url;
  UrlParts parts;             // of url, as the sender parsed it
  std::string content_type;   // PUT only
  std::string authorization;  // the whole header value; empty: no header
  RequestBody body;           // PUT only
  // Limit of the exchange, counted from the moment it goes to the network
  // (connecting included); time spent queued in the engine does not count.
  std::chrono::milliseconds timeout{30000};
};

struct HttpExchangeReply {
  long status = 0;
  // When the exchange went to the network.
  std::chrono::steady_clock::time_point started;
  std::string location;  // Location header of the reply, as sent
  // Retry-After of the reply, when it gave one that can be read (seconds
  // or an HTTP date), as a wait from when the reply arrived.
  std::optional<std::chrono::seconds> retry_after;
  // The reply body, kept only for replies that are neither 2xx nor a
  // redirect with a Location; other bodies are read and dropped.
  std::string body;
};

struct HttpEngineOptions {
  // Open connections per origin. Over HTTP/1.1 this is also how many
  // requests are on the wire at once; the rest wait in the engine's queue.
  long max_host_connections = 8;
  // Streams per HTTP/2 connection that the engine hands over at once (libcurl
  // also keeps to the server's own SETTINGS limit).
  std::size_t max_streams_per_connection = 100;
  // While an HTTPS origin has no connection ready, one request opens it and
  // the others wait for its handshake, so that HTTP/2 carries them all on
  // it; each further grace without a ready connection lets one more request
  // open another, so none stalls for long behind a handshake that never
  // completes.
  std::chrono::milliseconds connect_grace{1000};
  // How often in a row one request is sent again at once after the server
  // refused it unprocessed (HTTP/2 GOAWAY or REFUSED_STREAM, a reused
  // connection closed under it) while the server answers nothing else;
  // after that the refusal counts as a failed exchange.
  int max_unprocessed_resends = 10;
};

// How much of a rejection's reply body is kept (decoded); the rest is read
// and dropped.
inline constexpr std::size_t kMaxErrorBody = 1 << 20;

// The redirect statuses the sender follows (when a Location comes with them).
inline bool IsFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The process's HTTP engine: a libcurl multi handle (and so the one
// connection pool) driven by an event loop over libcurl's sockets and timer
// (curl_multi_socket_action), asleep until there is work. Any thread may
// submit exchanges; the completion callback runs on the loop's thread and
// must be short.
//
// The engine hands libcurl only what can go on the wire at once, so a
// request's time limit never runs while it waits for a connection, and one
// stalled request or handshake never holds back the others: plain HTTP uses
// HTTP/1.1 connections side by side; HTTPS waits briefly for the first
// connection's handshake and then multiplexes on it when the server speaks
// HTTP/2.
//
// Settings read from the environment once, at the first Submit:
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY (or their lower-case forms), and
// SSL_CERT_FILE / SSL_CERT_DIR for the trusted roots.
class HttpEngine {
 public:
  using Callback = std::function<void(Result<HttpExchangeReply>)>;

  // An engine with a loop and thread of its own.
  explicit HttpEngine(HttpEngineOptions options = {});
  // An engine on loop (which must outlive it); its callbacks run there.
  explicit HttpEngine(EventLoop& loop, HttpEngineOptions options = {});
  // Fails every exchange still in progress and closes the connections, on
  // the loop's thread; then stops the engine's own loop, if it has one.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // The process's one engine, on the shared background loop, started on
  // first use.
  static HttpEngine& Global();

  // Starts one exchange. cb runs exactly once, on the engine's loop thread
  // (within Submit itself when Submit is called there and the exchange
  // cannot start). When ctx is cancelled the exchange is aborted and cb gets
  // a cancellation error; when its time limit passes, a time-out error
  // (DeadlineDetail). ctx must outlive the exchange.
  void Submit(HttpExchangeRequest request, CancelToken* ctx, Callback cb);

  // New connections opened so far (for benchmarks).
  std::uint64_t ConnectionsOpened() const { return connections_opened_.load(); }
  // Requests sent again because the server refused them unprocessed.
  std::uint64_t UnprocessedResends() const { return resends_.load(); }

 private:
  struct Transfer;
  struct Origin;
  struct Impl;

  void Init(HttpEngineOptions options);
  void Post(std::function<void()> fn);

  std::unique_ptr<LoopThread> own_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> connections_opened_{0};
  std::atomic<std::uint64_t> resends_{0};
  std::once_flag env_once_;
};

// Reads a Retry-After value: delta seconds or an HTTP date (a date in the
// past is no wait). Nothing for text that is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now);

// Raises the soft limit of open files to the hard limit, so many waiting
// uploads never run out of descriptors under a service manager's low default.
Status RaiseOpenFileLimit();

}  // namespace korvane
