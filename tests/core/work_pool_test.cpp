#include "core/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// The test's thread runs the loop, on a manual clock: results come back to
// it as they would to the daemon's thread.
class WorkPoolTest : public ::testing::Test {
 protected:
  EventLoop loop_{EventLoop::ClockMode::kManual};
};

// A job that blocks (a large file being hashed) holds up neither the loop
// nor the next job; results come back on the loop.
TEST_F(WorkPoolTest, BlockedJobDelaysNeitherTheLoopNorOtherJobs) {
  WorkPool pool(loop_, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<bool> slow_done, quick_done;
  pool.Run<int>(
      [released] {
        released.wait();
        return 1;
      },
      [&](int) { slow_done = loop_.InLoopThread(); });
  pool.Run<int>([] { return 2; }, [&](int v) { quick_done = v == 2 && loop_.InLoopThread(); });
  ASSERT_TRUE(loop_.RunUntil([&] { return quick_done.has_value(); }, 1h));
  EXPECT_TRUE(*quick_done);
  bool loop_ran = false;
  loop_.Post([&] { loop_ran = true; });
  EXPECT_TRUE(loop_.RunUntil([&] { return loop_ran; }, 1h));
  EXPECT_FALSE(slow_done.has_value());
  release.set_value();
  loop_.RunUntilIdle();
  ASSERT_TRUE(slow_done.has_value());
  EXPECT_TRUE(*slow_done);
}

// Every job's result is in once RunUntilIdle returns, however the workers'
// hand-overs interleave with the loop's look for more.
TEST_F(WorkPoolTest, RunUntilIdleTakesEveryResult) {
  WorkPool pool(loop_, 3);
  int results = 0;
  for (int round = 1; round <= 2000; ++round) {
    for (int i = 0; i < 3; ++i) pool.Run<int>([i] { return i; }, [&](int) { ++results; });
    loop_.RunUntilIdle();
    ASSERT_EQ(results, 3 * round);
  }
}

TEST_F(WorkPoolTest, WorkersStayWithinTheLimitAndLeaveWhenIdle) {
  WorkPool pool(loop_, 2, 1ms);
  std::atomic<int> running{0}, peak{0};
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    pool.Run<int>(
        [&] {
          int now = ++running;
          for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
          }
          std::this_thread::sleep_for(2ms);  // long enough for the others to pile up
          --running;
          return 0;
        },
        [&](int) { ++done; });
  }
  loop_.RunUntilIdle();
  EXPECT_EQ(done, 20);
  EXPECT_LE(peak.load(), 2);
  // Leaving takes the workers' own idle time, which is real time.
  for (int i = 0; i < 5000 && pool.Threads() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // And start again on demand.
  bool again = false;
  pool.Run<int>([] { return 0; }, [&](int) { again = true; });
  loop_.RunUntilIdle();
  EXPECT_TRUE(again);
}

TEST_F(WorkPoolTest, DestructionRunsTheQueuedJobs) {
  std::atomic<int> ran{0};
  {
    WorkPool pool(loop_, 1);
    for (int i = 0; i < 10; ++i) {
      pool.Submit([&]() -> WorkPool::Then {
        std::this_thread::sleep_for(1ms);  // the others queue up meanwhile
        ++ran;
        return nullptr;
      });
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

// A job started by the result of the one before finds that job's worker
// free, however soon: one at a time needs one thread.
TEST_F(WorkPoolTest, AChainOfJobsKeepsToOneWorker) {
  WorkPool pool(loop_, 4);
  int left = 300;
  std::function<void()> next = [&] {
    if (--left == 0) return;
    pool.Run<int>([] { return 0; }, [&](int) { next(); });
  };
  next();
  loop_.RunUntilIdle();
  EXPECT_EQ(left, 0);
  EXPECT_EQ(pool.Threads(), 1u);
}

}  // namespace
}  // namespace korvane
