#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/event_loop.hpp"

namespace korvane {

// Threads for blocking file work (hashing, reading, building bodies,
// copying) next to an event loop: a job runs on a worker, and what it
// returns runs on the loop, through the loop's own posted-work queue. So a
// large file being hashed never holds up the loop or another file's job.
//
// Workers start on demand, up to the limit, and leave after a while without
// work, so an idle pool holds no threads.
class WorkPool {
 public:
  // The continuation a job hands back to the loop.
  using Then = std::function<void()>;

  // limit 0: the machine's core count, at least 2.
  explicit WorkPool(EventLoop& loop, std::size_t limit = 0,
                    std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  // Runs the jobs already queued to their end (their continuations go to
  // the loop, which may have stopped and drop them), then joins the workers.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs job on a worker and posts what it returns (if anything) to the
  // loop. Any thread.
  void Submit(std::function<Then()> job);

  // Runs work on a worker and then done(result) on the loop.
  template <class T>
  void Run(std::function<T()> work, std::function<void(T)> done) {
    Submit([work = std::move(work), done = std::move(done)]() mutable -> Then {
      return [result = work(), done = std::move(done)]() mutable { done(std::move(result)); };
    });
  }

  // Workers alive now (for tests and benchmarks).
  std::size_t Threads() const;
  // Jobs submitted since the pool was made (for tests).
  std::size_t Submitted() const;

 private:
  void Work();
  void JoinFinished();

  EventLoop& loop_;
  std::size_t limit_;
  std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::function<Then()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // left after idling, not yet joined
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t returning_ = 0;  // workers posting a result, back for more next
  std::size_t submitted_ = 0;
  bool stopping_ = false;
};

}  // namespace korvane
