#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/event_loop.hpp"
#include "upload/name_resolver.hpp"
#include "upload/streamed_body.hpp"
#include "upload/url.hpp"

namespace korvane {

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
  // When the exchange went to the network, on the loop's clock.
  EventLoop::Clock::time_point started;
  std::string location;  // Location header of the reply, as sent
  // Retry-After of the reply, when it gave one that can be read (seconds
  // or an HTTP date), as a wait from when the reply arrived.
  std::optional<std::chrono::seconds> retry_after;
  // The reply body, kept only for replies that are neither 2xx nor a
  // redirect with a Location; other bodies are read and dropped.
  std::string body;
  // That body's decoded size in all, kept or not.
  std::uint64_t body_size = 0;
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
  // The engine's own name lookups (requests without a proxy to a host that
  // is neither an address nor localhost): a request goes to libcurl, and so
  // takes a connection slot, only with its host's addresses in hand.
  NameResolver::Options resolver = {};
};

// Marks the cancellation of an exchange that never went to the network (it
// waited for a connection): the server cannot have seen it, so it was no
// attempt. The error is a cancellation all the same (CanceledDetail).
class NotSentDetail final : public ErrorDetail {};

// How much of a rejection's reply body is kept (decoded); the rest is read
// and dropped. A record shows the first KiB (RecordBody); the rest is room
// for a secret that crosses that cut to be recognised whole and hidden.
inline constexpr std::size_t kMaxErrorBody = 4 << 10;

// The redirect statuses the sender follows (when a Location comes with them).
inline bool IsFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The process's HTTP engine: a libcurl multi handle (and so the one
// connection pool) driven by an event loop over libcurl's sockets and timer
// (curl_multi_socket_action), asleep until there is work. It belongs to the
// loop's thread: Submit is called there, and the completion callback runs
// there and must be short.
//
// The engine hands libcurl only what can go on the wire at once (see
// OriginAdmission), so a request's time limit never runs while it waits for
// a connection, and one stalled request or handshake never holds back the
// others. A request whose host name must be looked up waits for the
// engine's own resolver (NameResolver) before that, holding no connection.
//
// Settings read from the environment once, at the first Submit:
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY (or their lower-case forms), and
// SSL_CERT_FILE / SSL_CERT_DIR for the trusted roots.
class HttpEngine {
 public:
  using Callback = std::function<void(Result<HttpExchangeReply>)>;

  // An engine on loop (which must outlive it); its callbacks run there.
  explicit HttpEngine(EventLoop& loop, HttpEngineOptions options = {});
  // Fails every exchange still in progress and closes the connections. On
  // the loop's thread.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Starts one exchange; on the loop's thread. cb runs exactly once, there
  // (within Submit itself when the exchange cannot start). When ctx is
  // cancelled (from any thread) the exchange is aborted and cb gets a
  // cancellation error (with NotSentDetail when it was still waiting for a
  // connection); when its time limit passes, a time-out error
  // (DeadlineDetail). ctx must outlive the exchange.
  void Submit(HttpExchangeRequest request, CancelToken* ctx, Callback cb);

  // The loop the engine runs on; its clock is the engine's.
  EventLoop& loop() const;
  // New connections opened so far (for benchmarks).
  std::uint64_t ConnectionsOpened() const;

 private:
  struct Impl;
  // Shared with the work the engine posts to its loop (a cancellation, a
  // submission deferred to the next turn), so that work finds the engine
  // gone rather than freed.
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane
