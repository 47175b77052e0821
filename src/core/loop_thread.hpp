#pragma once

#include <thread>

#include "core/event_loop.hpp"

namespace korvane {

// An event loop running on a thread of its own, from construction until
// destruction (which stops the loop after the work posted so far).
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop& loop() { return loop_; }

  // The process's background loop, for code that runs no loop of its own
  // (an uploader or engine made without one). Started on first use.
  static LoopThread& Shared();

 private:
  EventLoop loop_;
  std::thread thread_;
};

// Runs fn on loop's thread and returns when it has run; runs it at once
// when called on that thread.
void RunOnLoop(EventLoop& loop, const std::function<void()>& fn);

}  // namespace korvane
