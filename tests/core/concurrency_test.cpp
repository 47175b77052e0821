#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "core/cancel.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace korvane
