/*
 * Runs an event loop on its own thread and lets callers wait for work done there.
 */
#include "core/loop_thread.hpp"

#include <future>

namespace korvane {

LoopThread::LoopThread() : thread_([this] { loop_.Run(); }) {}

LoopThread::~LoopThread() {
  loop_.Stop();
  thread_.join();
}

LoopThread& LoopThread::Shared() {
  static LoopThread shared;
  return shared;
}

void RunOnLoop(EventLoop& loop, const std::function<void()>& fn) {
  // Posting and then waiting on the loop's own thread would deadlock.
  if (loop.InLoopThread()) {
    fn();
    return;
  }
  std::promise<void> ran;
  loop.Post([&] {
    fn();
    ran.set_value();
  });
  ran.get_future().wait();
}

}  // namespace korvane
