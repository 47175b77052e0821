#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace korvane {

// A cancellation token: cancelled once (the daemon ties it to SIGINT and
// SIGTERM); waiting parties register a callback instead of polling.
class CancelToken {
 public:
  using CallbackId = std::uint64_t;

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Cancels the token and runs every registered callback on this thread.
  // Later calls do nothing.
  void Cancel();
  bool Cancelled() const;

  // Runs fn once when the token is cancelled; at once (on this thread, and
  // returning 0) when it already is. Keep callbacks short: they run on the
  // cancelling thread, outside the token's lock.
  CallbackId OnCancel(std::function<void()> fn);
  // Forgets a callback. Returns false when it already ran or is running; a
  // callback running on another thread has finished when this returns.
  bool Remove(CallbackId id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  CallbackId next_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  bool running_ = false;  // Cancel() is running callbacks
  std::thread::id runner_;
  std::condition_variable done_;
};

}  // namespace korvane
