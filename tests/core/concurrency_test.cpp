#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "core/cancel.hpp"
#include "core/timer_service.hpp"
#include "core/wait_group.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(TimerServiceTest, FiresInDeadlineOrderOffTheCallersThread) {
  TimerService timers;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  auto record = [&](int v) {
    return [&, v] {
      if (std::this_thread::get_id() == caller) on_caller = true;
      std::lock_guard lock(mu);
      order.push_back(v);
      if (order.size() == 4) all.set_value();
    };
  };
  timers.Schedule(30ms, record(3));
  timers.Schedule(10ms, record(1));
  timers.Schedule(20ms, record(2));
  timers.Schedule(30ms, record(4));  // same deadline: scheduling order
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(on_caller);
}

TEST(TimerServiceTest, CancelTellsWhetherTheTimerWasStillPending) {
  TimerService timers;
  std::atomic<int> fired{0};
  auto pending = timers.Schedule(1h, [&] { ++fired; });
  EXPECT_TRUE(timers.Cancel(pending));
  EXPECT_FALSE(timers.Cancel(pending));

  std::promise<void> ran;
  auto done = timers.Schedule(0ms, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(timers.Cancel(done));
  EXPECT_EQ(fired, 0);
}

TEST(TimerServiceTest, DestructionDropsPendingTimers) {
  std::atomic<int> fired{0};
  {
    TimerService timers;
    for (int i = 0; i < 100; ++i) timers.Schedule(1h, [&] { ++fired; });
  }
  EXPECT_EQ(fired, 0);
}

TEST(CancelTokenTest, CallbacksRunOnceAndLateOnesRunAtOnce) {
  CancelToken token;
  int a = 0, b = 0, removed = 0;
  token.OnCancel([&] { ++a; });
  auto id = token.OnCancel([&] { ++removed; });
  token.OnCancel([&] { ++b; });
  EXPECT_TRUE(token.Remove(id));
  EXPECT_FALSE(token.Cancelled());
  token.Cancel();
  token.Cancel();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  EXPECT_EQ(token.OnCancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(CancelTokenTest, RemoveWaitsForACallbackRunningElsewhere) {
  CancelToken token;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto id = token.OnCancel([&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { token.Cancel(); });
  entered.get_future().wait();
  EXPECT_FALSE(token.Remove(id));
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(WaitGroupTest, WaitReturnsWhenEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace korvane
