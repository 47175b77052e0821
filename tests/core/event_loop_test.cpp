#include "core/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, TimersRunInDeadlineThenAddingOrder) {
  EventLoop loop;
  std::vector<std::string> order;
  auto now = EventLoop::Clock::now();
  auto record = [&](std::string what) { return [&order, what] { order.push_back(what); }; };
  loop.AddTimer(now + 30ms, record("c"));
  loop.AddTimer(now + 10ms, record("a"));
  loop.AddTimer(now + 30ms, record("d"));  // same deadline: after c
  EventLoop::TimerId dropped = loop.AddTimer(now + 20ms, record("never"));
  loop.AddTimer(now + 20ms, [&] {
    order.push_back("b");
    // A timer added by a timer, already due, and one more cancelled from here.
    loop.AddTimer(EventLoop::Clock::now(), record("b2"));
    EXPECT_FALSE(loop.CancelTimer(dropped));  // cancelled before: gone
  });
  EXPECT_TRUE(loop.CancelTimer(dropped));
  loop.AddTimer(now + 40ms, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b2", "c", "d"}));
  EXPECT_GE(EventLoop::Clock::now() - now, 40ms);
}

TEST(EventLoopTest, DestructionDropsPendingTimers) {
  int fired = 0;
  {
    EventLoop loop;
    for (int i = 0; i < 100; ++i) loop.AddTimer(EventLoop::Clock::now() + 1h, [&] { ++fired; });
  }
  EXPECT_EQ(fired, 0);
}

TEST(EventLoopTest, ReadyDescriptorsAndUnwatchingFromACallback) {
  EventLoop loop;
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  int a_seen = 0, b_seen = 0;
  // Both become readable in the same turn; a's callback unwatches b, whose
  // collected event must then be dropped.
  ASSERT_TRUE(loop.Watch(a[0], EPOLLIN,
                         [&](std::uint32_t ev) {
                           EXPECT_TRUE(ev & EPOLLIN);
                           ++a_seen;
                           char c;
                           ASSERT_EQ(read(a[0], &c, 1), 1);
                           loop.Unwatch(b[0]);
                           loop.Unwatch(a[0]);
                           loop.AddTimer(EventLoop::Clock::now() + 20ms, [&] { loop.Stop(); });
                         })
                  .has_value());
  ASSERT_TRUE(loop.Watch(b[0], EPOLLIN, [&](std::uint32_t) { ++b_seen; }).has_value());
  ASSERT_EQ(write(b[1], "x", 1), 1);
  ASSERT_EQ(write(a[1], "x", 1), 1);
  loop.Run();
  EXPECT_EQ(a_seen, 1);
  EXPECT_LE(b_seen, 1);  // at most the turn before a's callback ran
  EXPECT_FALSE(loop.Watch(-1, EPOLLIN, [](std::uint32_t) {}).has_value());
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(EventLoopTest, PostedWorkRunsOnTheLoopInOrderAndBeforeStopEnds) {
  EventLoop loop;
  std::vector<int> seen;
  std::thread::id loop_thread;
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    loop.Run();
  });
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) {
      loop.Post([&, i] {
        EXPECT_TRUE(loop.InLoopThread());
        seen.push_back(i);
      });
    }
    loop.Stop();
  });
  poster.join();
  runner.join();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(loop.InLoopThread());
}

}  // namespace
}  // namespace korvane
