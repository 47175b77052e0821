#include "core/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/loop_thread.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A job that blocks (a large file being hashed) holds up neither the loop
// nor the next job; results come back on the loop.
TEST(WorkPoolTest, BlockedJobDelaysNeitherTheLoopNorOtherJobs) {
  LoopThread loop;
  WorkPool pool(loop.loop(), 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> slow_done, quick_done;
  pool.Run<int>(
      [released] {
        released.wait();
        return 1;
      },
      [&](int) { slow_done.set_value(loop.loop().InLoopThread()); });
  pool.Run<int>([] { return 2; },
                [&](int v) { quick_done.set_value(v == 2 && loop.loop().InLoopThread()); });
  auto quick = quick_done.get_future();
  ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(quick.get());
  std::promise<void> loop_ran;
  loop.loop().Post([&] { loop_ran.set_value(); });
  EXPECT_EQ(loop_ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  auto slow = slow_done.get_future();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slow.get());
}

TEST(WorkPoolTest, WorkersStayWithinTheLimitAndLeaveWhenIdle) {
  LoopThread loop;
  WorkPool pool(loop.loop(), 2, 50ms);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    pool.Submit([&]() -> WorkPool::Then {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
      return nullptr;
    });
  }
  for (int i = 0; i < 500 && done.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 2);
  for (int i = 0; i < 500 && pool.Threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // And start again on demand.
  std::promise<void> again;
  pool.Run<int>([] { return 0; }, [&](int) { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(WorkPoolTest, DestructionRunsTheQueuedJobs) {
  LoopThread loop;
  std::atomic<int> ran{0};
  {
    WorkPool pool(loop.loop(), 1);
    for (int i = 0; i < 10; ++i) {
      pool.Submit([&]() -> WorkPool::Then {
        std::this_thread::sleep_for(1ms);
        ++ran;
        return nullptr;
      });
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace korvane
