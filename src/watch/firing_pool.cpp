/*
 * Runs posted functions on at most eight detached threads that share one queue. Post adds work and
 * either starts a thread or wakes a sleeping one; Work takes functions in order and ends its
 * thread after ten seconds without any. The mutex guards the queue and both counters but is
 * released while a function runs.
 */
#include "watch/firing_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace korvane {

namespace {

constexpr int kMaxWorkers = 8;
constexpr auto kIdleExit = std::chrono::seconds(10);

class FiringPool {
 public:
  void Post(std::function<void()> fn) {
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      // A notified worker counts as idle until it wakes, so the queue's length is compared with
      // idle_: with one sleeper, a second quick post makes 2 > 1 and starts another thread.
      if (queue_.size() > idle_ && workers_ < kMaxWorkers) {
        ++workers_;
        spawn = true;
      }
    }
    if (spawn) {
      // Detached: the pool itself is never destroyed, so a worker never
      // outlives what it touches.
      std::thread([this] { Work(); }).detach();
    } else {
      more_.notify_one();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = more_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --workers_;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // drop captures outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::function<void()>> queue_;
  int workers_ = 0;
  std::size_t idle_ = 0;
};

FiringPool& Pool() {
  static FiringPool* pool = new FiringPool;  // never destroyed, see Post
  return *pool;
}

}  // namespace

void RunFiring(std::function<void()> fn) { Pool().Post(std::move(fn)); }

}  // namespace korvane
