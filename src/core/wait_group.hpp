#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvane {

// A counter that threads add to and subtract from; Wait blocks until zero.
class WaitGroup {
 public:
  void Add(std::int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ == 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  std::int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

}  // namespace korvane
