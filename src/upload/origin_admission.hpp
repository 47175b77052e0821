#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace korvane {

// Which of the requests waiting for an origin (scheme://host:port) the
// engine hands to libcurl now. Only what can go on the wire at once goes,
// so a request's time limit never runs while it waits for a connection:
// plain HTTP is HTTP/1.1, one request per connection, up to the connection
// limit side by side. An HTTPS origin without a ready connection lets one
// request open it and holds the others for its handshake, so that HTTP/2
// can carry them all on it; each further grace without a ready connection
// lets one more open a connection of its own, so none stalls for long behind
// a handshake that never completes. Once the origin is known to speak HTTP/2
// each ready connection carries up to the stream limit.
//
// It keeps no clock: the caller passes the time (the loop's). There are only
// ever a few origins, so what it learns of each is kept while it lives.
class OriginAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t connections = 8;  // per origin
    std::size_t streams = 100;    // per HTTP/2 connection
    Clock::duration grace = std::chrono::seconds(1);
  };
  // Hands one request to libcurl; pipewait: it should wait to share a
  // connection rather than open one. It calls Started when it did (not for
  // a request that ended while it waited).
  using Start = std::function<void(std::uint64_t id, bool pipewait)>;

  explicit OriginAdmission(Limits limits) : limits_(limits) {}

  // Puts a request in the origin's line: last, or first (a request the
  // server refused unprocessed goes again before the others).
  void Queue(const std::string& origin, bool tls, std::uint64_t id, bool first = false);
  // Starts the origin's waiting requests that may go at now, oldest first.
  void Admit(const std::string& origin, Clock::time_point now, const Start& start);
  void AdmitAll(Clock::time_point now, const Start& start);
  // When the next connect grace ends for an origin whose requests wait
  // (Clock::time_point::max(): none does).
  Clock::time_point NextGate(Clock::time_point now) const;

  // What the engine sees happen to the origin's requests and connections.
  void Started(const std::string& origin);
  void Stopped(const std::string& origin);
  void ConnectionReady(const std::string& origin);  // handshake done
  void ReadyConnectionClosed(const std::string& origin, Clock::time_point now);
  // An exchange on a TLS origin told its HTTP version.
  void LearnedProtocol(const std::string& origin, bool multiplexed);
  void Replied(const std::string& origin);
  // Replies of any status received from the origin so far.
  std::uint64_t Replies(const std::string& origin) const;

 private:
  struct Origin {
    enum class Protocol { kUnknown, kSerial, kMultiplexed };
    bool tls = false;
    Protocol protocol = Protocol::kUnknown;
    std::deque<std::uint64_t> pending;  // oldest first; no clock runs here
    std::size_t active = 0;             // handed to libcurl
    std::size_t ready = 0;              // connected, handshake done
    // Since when the origin has had no ready connection.
    Clock::time_point unready_since = Clock::time_point::min();
    std::uint64_t replies = 0;
  };

  std::size_t Capacity(const Origin& o, Clock::time_point now, bool* pipewait) const;
  Origin* Find(const std::string& origin);

  Limits limits_;
  std::unordered_map<std::string, Origin> origins_;
};

}  // namespace korvane
