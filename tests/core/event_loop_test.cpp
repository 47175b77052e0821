#include "core/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, TimersRunInDeadlineThenAddingOrder) {
  // The manual clock: a late wake-up cannot make two deadlines due at once.
  EventLoop loop(EventLoop::ClockMode::kManual);
  std::vector<std::string> order;
  auto now = loop.Now();
  auto record = [&](std::string what) { return [&order, what] { order.push_back(what); }; };
  loop.AddTimer(now + 30ms, record("c"));
  loop.AddTimer(now + 10ms, record("a"));
  loop.AddTimer(now + 30ms, record("d"));  // same deadline: after c
  EventLoop::TimerId dropped = loop.AddTimer(now + 20ms, record("never"));
  loop.AddTimer(now + 20ms, [&] {
    order.push_back("b");
    // A timer added by a timer, already due, and one more cancelled from here.
    loop.AddTimer(loop.Now(), record("b2"));
    EXPECT_FALSE(loop.CancelTimer(dropped));  // cancelled before: gone
  });
  EXPECT_TRUE(loop.CancelTimer(dropped));
  loop.AddTimer(now + 40ms, record("e"));
  loop.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b2", "c", "d", "e"}));
  EXPECT_EQ(loop.Now() - now, 40ms);
}

TEST(EventLoopTest, RealClockTimerWakesASleepingLoopNotBefore) {
  EventLoop loop;
  const auto start = loop.Now();
  bool fired = false;
  loop.AddTimer(start + 5ms, [&] {
    fired = true;
    EXPECT_GE(loop.Now() - start, 5ms);  // never early
    loop.Stop();
  });
  loop.Run();
  EXPECT_TRUE(fired);
}

// A far-off timer wakes the loop ahead of its time, and the timerfd is set
// once per turn: still no timer runs before its time, and one added later
// but due earlier than what is set is met.
TEST(EventLoopTest, RealClockTimersRunNoEarlierThanDue) {
  using Clock = EventLoop::Clock;
  EventLoop loop;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;  // due, ran
  auto add = [&](Clock::time_point due, bool last) {
    loop.AddTimer(due, [&, due, last] {
      runs.emplace_back(due, Clock::now());
      if (last) loop.Stop();
    });
  };
  const auto now = Clock::now();
  loop.AddTimer(now + 1h, [] { ADD_FAILURE() << "ran an hour early"; });
  add(now + 30ms, true);
  add(now + 5ms, false);
  loop.Post([&] { add(Clock::now() + 1ms, false); });  // near: no wake-up ahead
  loop.Run();
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& [due, ran] : runs) EXPECT_GE(ran, due);
}

// A turn lasts from epoll_wait's return to the end of its callbacks, on the
// loop's clock; the manual clock stands still within a turn.
TEST(EventLoopTest, TurnsAreTimedOnTheLoopsClock) {
  EventLoop loop;
  EXPECT_EQ(loop.LongestTurn(), EventLoop::Clock::duration::zero());
  // Work posted before the loop runs is one turn: both callbacks count.
  loop.Post([] { std::this_thread::sleep_for(3ms); });
  loop.Post([] { std::this_thread::sleep_for(3ms); });
  loop.RunUntilIdle();
  EXPECT_GE(loop.LongestTurn(), 6ms);
  // A quicker turn later leaves the longest as it was.
  loop.Post([] {});
  loop.RunUntilIdle();
  EXPECT_GE(loop.LongestTurn(), 6ms);

  EventLoop manual(EventLoop::ClockMode::kManual);
  manual.Post([] { std::this_thread::sleep_for(1ms); });
  manual.RunUntilIdle();
  EXPECT_EQ(manual.LongestTurn(), EventLoop::Clock::duration::zero());
}

TEST(EventLoopTest, DestructionDropsPendingTimers) {
  // A timer's callback owns what it captured: destroying the loop with the
  // timer pending must release it without running it.
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    EventLoop loop(EventLoop::ClockMode::kManual);
    for (int i = 0; i < 100; ++i) loop.AddTimer(loop.Now() + 1h, [owned] { ++*owned; });
    loop.RunFor(30min);  // the loop runs, but none is due yet
    EXPECT_EQ(*owned, 0);
    owned.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(EventLoopTest, ReadyDescriptorsAndUnwatchingFromACallback) {
  EventLoop loop(EventLoop::ClockMode::kManual);
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  int a_seen = 0, b_seen = 0;
  // Both are readable before the loop's first turn, so one epoll_wait
  // collects both; whichever callback runs first unwatches the other, whose
  // collected event must then be dropped. Neither is read, so a callback
  // still watched would run again on every turn.
  auto first = [&](int self, int other, int& seen) {
    return [&, self, other](std::uint32_t ev) {
      EXPECT_TRUE(ev & EPOLLIN);
      ++seen;
      loop.Unwatch(other);
      loop.Unwatch(self);
    };
  };
  ASSERT_TRUE(loop.Watch(a[0], EPOLLIN, first(a[0], b[0], a_seen)).has_value());
  ASSERT_TRUE(loop.Watch(b[0], EPOLLIN, first(b[0], a[0], b_seen)).has_value());
  ASSERT_EQ(write(b[1], "x", 1), 1);
  ASSERT_EQ(write(a[1], "x", 1), 1);
  loop.RunUntilIdle();
  EXPECT_EQ(a_seen + b_seen, 1);
  EXPECT_FALSE(loop.Watch(-1, EPOLLIN, [](std::uint32_t) {}).has_value());
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(EventLoopTest, AReusedDescriptorNumberGetsOnlyItsNewWatchersEvents) {
  EventLoop loop(EventLoop::ClockMode::kManual);
  int q[2], p[2];
  ASSERT_EQ(pipe(q), 0);  // q first: its read end has the lower number
  ASSERT_EQ(pipe(p), 0);
  int old_seen = 0, new_seen = 0, spurious = 0;
  int r[2] = {-1, -1};
  // p is ready first, q next, both collected in one turn. p's callback
  // closes both and opens a pipe whose read end takes q's old number; q's
  // collected event must not reach the new watcher, which has nothing to read.
  ASSERT_TRUE(loop.Watch(q[0], EPOLLIN, [&](std::uint32_t) { ++old_seen; }).has_value());
  ASSERT_TRUE(loop.Watch(p[0], EPOLLIN,
                         [&](std::uint32_t) {
                           loop.Unwatch(p[0]);
                           loop.Unwatch(q[0]);
                           close(p[0]);
                           close(q[0]);
                           ASSERT_EQ(pipe2(r, O_NONBLOCK), 0);
                           ASSERT_EQ(r[0], q[0]);
                           ASSERT_TRUE(loop.Watch(r[0], EPOLLIN,
                                                  [&](std::uint32_t) {
                                                    char c;
                                                    if (read(r[0], &c, 1) == 1) {
                                                      ++new_seen;
                                                    } else {
                                                      ++spurious;
                                                    }
                                                  })
                                           .has_value());
                         })
                  .has_value());
  ASSERT_EQ(write(p[1], "x", 1), 1);
  ASSERT_EQ(write(q[1], "x", 1), 1);
  loop.RunUntilIdle();
  EXPECT_EQ(old_seen, 0);
  EXPECT_EQ(spurious, 0);
  ASSERT_EQ(write(r[1], "y", 1), 1);
  loop.RunUntilIdle();
  EXPECT_EQ(new_seen, 1);
  loop.Unwatch(r[0]);
  for (int fd : {p[1], q[1], r[0], r[1]}) close(fd);
}

TEST(EventLoopTest, AFailedChangeLeavesTheDescriptorFreeToWatchAgain) {
  EventLoop loop(EventLoop::ClockMode::kManual);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  int seen = 0;
  ASSERT_TRUE(loop.Watch(p[0], EPOLLIN, [&](std::uint32_t) { ++seen; }).has_value());
  // The kernel refuses EPOLLEXCLUSIVE on a change: the fd must not stay
  // registered behind a watcher that is gone.
  EXPECT_FALSE(loop.Watch(p[0], EPOLLIN | EPOLLEXCLUSIVE, [&](std::uint32_t) { ++seen; }));
  loop.RunUntilIdle();
  EXPECT_EQ(seen, 0);
  // Registered afresh (an ADD of an fd still in epoll would fail).
  ASSERT_TRUE(loop.Watch(p[0], EPOLLIN,
                         [&](std::uint32_t) {
                           ++seen;
                           loop.Unwatch(p[0]);
                         })
                  .has_value());
  loop.RunUntilIdle();
  EXPECT_EQ(seen, 1);
  close(p[0]);
  close(p[1]);
}

TEST(EventLoopTest, ManualClockMovesToEachTimerAndWaitsForPromisedWork) {
  EventLoop loop(EventLoop::ClockMode::kManual);
  const auto start = loop.Now();
  std::vector<std::pair<std::string, EventLoop::Clock::duration>> seen;
  auto at = [&](std::string what) {
    return [&, what] { seen.emplace_back(what, loop.Now() - start); };
  };
  loop.AddTimer(start + 2h, at("late"));
  loop.AddTimer(start + 5s, [&] {
    at("timer")();
    // Work another thread promises: the clock must not pass 2 h before it is in.
    loop.Promise();
    std::thread([&] {
      std::this_thread::sleep_for(20ms);
      loop.PostPromised(at("worker"));
    }).detach();
  });
  loop.RunFor(1s);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(loop.Now() - start, 1s);
  loop.RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, EventLoop::Clock::duration>>{
                      {"timer", 5s}, {"worker", 5s}, {"late", 2h}}));
}

TEST(EventLoopTest, AlarmRunsOnceAtTheTimeLastSet) {
  EventLoop loop(EventLoop::ClockMode::kManual);
  const auto start = loop.Now();
  std::vector<EventLoop::Clock::duration> fired;
  LoopAlarm alarm(loop, [&] { fired.push_back(loop.Now() - start); });
  alarm.Set(start + 10s);
  alarm.Set(start + 3s);  // moved earlier
  alarm.Set(start + 3s);  // the same time again: still one
  loop.RunUntilIdle();
  EXPECT_EQ(fired, (std::vector<EventLoop::Clock::duration>{3s}));
  alarm.Set(start + 20s);
  alarm.Cancel();
  loop.RunUntilIdle();
  EXPECT_EQ(fired.size(), 1u);
  {
    LoopAlarm gone(loop, [&] { fired.push_back(0s); });
    gone.Set(start + 30s);
  }  // destroyed before its time: never runs
  loop.RunUntilIdle();
  EXPECT_EQ(fired.size(), 1u);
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

// Stops loop after 5 s unless done is set first, so that a loop left
// waiting fails its test rather than hanging it; join it after Run.
std::thread StopUnlessDone(EventLoop& loop, const std::atomic<bool>& done) {
  return std::thread([&loop, &done] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done) loop.Stop();
  });
}

// What the idle hook sets up counts for the wait it comes before: a timer
// it adds wakes the loop, and work it posts runs without a wait.
TEST(EventLoopTest, WhatTheIdleHookSetsUpCountsForItsWait) {
  EventLoop loop;
  std::atomic<bool> done{false};
  // The loop sleeping through what the hook set up ends the test, not CI.
  std::thread watchdog = StopUnlessDone(loop, done);
  loop.ClaimThread();
  int idles = 0;
  std::vector<std::string> seen;
  loop.OnIdle(
      [&] {
        if (++idles == 1) {
          loop.AddTimer(loop.Now() + 20ms, [&] { seen.push_back("timer"); });
        } else if (seen.size() == 1) {  // the next wait once the timer ran
          loop.Post([&] {
            seen.push_back("posted");
            done = true;
            loop.Stop();
          });
        }
      },
      [] {});
  loop.Run();
  watchdog.join();
  EXPECT_THAT(seen, ::testing::ElementsAre("timer", "posted"));
}

// What the loop posts to itself runs before it waits again, though no
// wake-up is written for it; the idle hook runs only before a wait that
// nothing due cuts short, and the woken hook after it.
TEST(EventLoopTest, SelfPostedWorkRunsBeforeTheIdleWait) {
  EventLoop loop;
  std::vector<std::string> seen;
  loop.OnIdle([&] { seen.push_back("idle"); }, [&] { seen.push_back("woken"); });
  std::atomic<bool> done{false};
  // The loop waiting for work it posted itself ends the test, not CI.
  std::thread watchdog = StopUnlessDone(loop, done);
  loop.ClaimThread();
  loop.AddTimer(loop.Now(), [&] {
    seen.push_back("timer");
    loop.Post([&] {
      seen.push_back("posted");
      loop.Post([&] { seen.push_back("posted again"); });
    });
  });
  loop.AddTimer(loop.Now() + 20ms, [&] {
    seen.push_back("later");
    loop.Post([&] {
      seen.push_back("stop");
      done = true;
      loop.Stop();
    });
  });
  loop.Run();
  watchdog.join();
  // The wait for the later timer may take more than one turn: each idle
  // is followed by its woken.
  std::vector<std::string> work;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == "idle") {
      ASSERT_LT(i + 1, seen.size());
      EXPECT_EQ(seen[i + 1], "woken");
      EXPECT_EQ(work.size(), 3u) << "idle while work was due";
      ++i;
      continue;
    }
    work.push_back(seen[i]);
  }
  EXPECT_EQ(work, (std::vector<std::string>{"timer", "posted", "posted again", "later", "stop"}));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "idle"), seen.end());
}

}  // namespace
}  // namespace korvane
