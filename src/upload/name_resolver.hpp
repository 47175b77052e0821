#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/event_loop.hpp"

namespace korvane {

// The addresses of a host (as text, IPv6 without brackets, each once), or
// why there are none.
using LookupResult = Result<std::vector<std::string>>;

// getaddrinfo(3) for a TCP connection to host:port; blocks.
LookupResult SystemLookup(const std::string& host, const std::string& port);

// Looks up the names of the engine's requests before they go to libcurl, so
// that a request waiting for its name holds no connection slot, and a name
// server that never answers costs a bounded number of threads (libcurl's
// own resolver starts one per request and leaves it behind when the request
// ends, however long getaddrinfo blocks):
// - one lookup per host:port at a time, whatever the number of requests
//   waiting for it, and its addresses kept for a while;
// - at most max_lookups lookups at once, counting those nobody waits for
//   any more but that have not returned; other names wait for one to end.
// A request gives up waiting at its own deadline. Loop thread only.
class NameResolver {
 public:
  using Clock = EventLoop::Clock;
  using Done = std::function<void(LookupResult)>;
  // Runs one blocking lookup off the loop's thread.
  using Runner = std::function<void(std::function<void()> job)>;
  using Lookup = std::function<LookupResult(const std::string& host, const std::string& port)>;

  struct Options {
    std::size_t max_lookups = 4;
    std::chrono::milliseconds keep{60000};  // how long addresses found are used
    Lookup lookup = SystemLookup;
    Runner run = {};  // empty: a thread of its own per lookup, detached
  };

  NameResolver(EventLoop& loop, Options options);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // The addresses of host:port: at once (within the call) when they are
  // known, else when a lookup ends, or an error (DeadlineDetail) once
  // deadline passes. Returns an id for Cancel; 0 when done already.
  std::uint64_t Resolve(const std::string& host, const std::string& port,
                        Clock::time_point deadline, Done done);
  // Drops a waiting request without calling its done.
  void Cancel(std::uint64_t id);
  // Lookups that have not returned, abandoned ones included.
  std::size_t Running() const { return running_; }

 private:
  struct Waiter {
    std::string key;
    Clock::time_point since, deadline;
    Done done;
  };
  struct Name {
    std::string host, port;
    std::vector<std::uint64_t> waiters;
    std::uint64_t lookup = 0;  // the lookup the waiters follow; 0: none
    bool queued = false;       // waits for a lookup to end before it starts its own
    Clock::time_point found_at{};
    std::vector<std::string> addresses;  // found at found_at
  };
  // What lookup threads post their results through; it outlives the
  // resolver as long as a lookup runs.
  struct Mailbox;

  void Start(const std::string& key);
  void StartQueued();
  void OnLookup(const std::string& key, std::uint64_t lookup, LookupResult result);
  void OnDeadline();
  void Leave(std::uint64_t id);
  void Arm();

  EventLoop& loop_;
  Options options_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unordered_map<std::string, Name> names_;  // by "host:port"
  std::unordered_map<std::uint64_t, Waiter> waiters_;
  std::deque<std::string> queue_;  // names waiting for a lookup to end
  std::size_t running_ = 0;
  std::uint64_t next_id_ = 1;
  LoopAlarm alarm_;
};

}  // namespace korvane
