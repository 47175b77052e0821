/*
 * Drives a debouncer with real timers and threads. Events go in through Handle, and the Recorder's
 * callback notes each path and firing time under a mutex, where the test thread waits for them. A
 * test that expects no call sleeps for three delays and then counts. Holding the callback open
 * lets a test overlap it with another path, a new event or Stop; it must be released for Stop to
 * finish.
 */
#include "watch/debouncer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records handler calls; lets a test hold handlers inside the call.
class Recorder {
 public:
  // The closure keeps a pointer to the recorder, so the recorder has to outlive the debouncer; the
  // tests declare it first. A call is recorded before it can be held, so WaitFor counts held calls
  // too.
  Debouncer::Handler Handler() {
    return [this](const std::string& path) {
      std::unique_lock lock(mu_);
      calls_.push_back({path, Clock::now()});
      ++running_;
      changed_.notify_all();
      // Waiting gives up the mutex, so several handlers can stand here at once and running_ can
      // pass 1.
      changed_.wait(lock, [this] { return !hold_; });
      --running_;
      changed_.notify_all();
    };
  }
  // Waits up to `limit` for n calls; returns the number seen.
  std::size_t WaitFor(std::size_t n, Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    return calls_.size();
  }
  std::vector<std::pair<std::string, Clock::time_point>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    changed_.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return running_ >= n; });
  }

 private:
  std::mutex mu_;
  // Serves waiters with different conditions (calls, running handlers, the hold), hence notify_all
  // throughout.
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> calls_;
  int running_ = 0;
  bool hold_ = false;
};

constexpr auto kDelay = 100ms;

TEST(DebouncerTest, BurstGivesOneCallAfterTheLastEvent) {
  Recorder rec;
  auto d = NewDebouncer(kDelay, rec.Handler());
  d->Handle({"/d/a.json", kCreate});
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    // Six gaps of 25 ms put the last event at least 150 ms after the first: a timer that events
    // did not restart would fire at 100 ms, amid the burst.
    std::this_thread::sleep_for(kDelay / 4);
    // Read before Handle, so the gap measured below cannot come out shorter than the real one.
    last = Clock::now();
    d->Handle({"/d/a.json", i % 2 ? kWrite : kCreate | kWrite});
  }
  ASSERT_EQ(rec.WaitFor(1), 1u);
  std::this_thread::sleep_for(3 * kDelay);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "/d/a.json");
  EXPECT_GE(calls[0].second - last, kDelay);
  d->Stop();
}

TEST(DebouncerTest, QuietGapsAndDistinctPathsGiveSeparateCalls) {
  Recorder rec;
  auto d = NewDebouncer(kDelay, rec.Handler());
  d->Handle({"/d/a.json", kWrite});
  // The first call must be in before the next event, or the two would merge into one.
  ASSERT_EQ(rec.WaitFor(1), 1u);
  d->Handle({"/d/a.json", kWrite});
  // Path strings are taken as they come: another spelling is another entry.
  d->Handle({"/d//a.json", kCreate});
  d->Handle({"/d/b.json", kCreate});
  EXPECT_EQ(rec.WaitFor(4), 4u);
  d->Stop();
}

TEST(DebouncerTest, HandlersForDifferentPathsRunAtTheSameTime) {
  Recorder rec;
  rec.Hold(true);
  auto d = NewDebouncer(kDelay, rec.Handler());
  d->Handle({"/d/a.json", kCreate});
  d->Handle({"/d/b.json", kCreate});
  // Neither handler can leave while held, so a count of 2 needs both inside together; run one
  // after the other, they would time out here.
  EXPECT_TRUE(rec.WaitRunning(2));
  rec.Hold(false);
  d->Stop();
}

TEST(DebouncerTest, OtherKindsAloneAreIgnored) {
  Recorder rec;
  auto d = NewDebouncer(kDelay, rec.Handler());
  for (std::uint32_t kinds : {+kChmod, +kRename, +kRemove, kRemove | kRename | kChmod, 0u}) {
    d->Handle({"/d/a.json", kinds});
  }
  std::this_thread::sleep_for(3 * kDelay);
  EXPECT_EQ(rec.Calls().size(), 0u);
  d->Stop();
}

TEST(DebouncerTest, StopDropsPendingTimersAndLaterEvents) {
  Recorder rec;
  auto d = NewDebouncer(kDelay, rec.Handler());
  d->Handle({"/d/a.json", kCreate});
  d->Handle({"/d/b.json", kCreate});
  d->Stop();
  d->Handle({"/d/c.json", kCreate});
  std::this_thread::sleep_for(3 * kDelay);
  EXPECT_EQ(rec.Calls().size(), 0u);
  d->Stop();  // a second Stop returns at once
}

TEST(DebouncerTest, StopWaitsForARunningHandler) {
  Recorder rec;
  rec.Hold(true);
  auto d = NewDebouncer(kDelay, rec.Handler());
  d->Handle({"/d/a.json", kCreate});
  ASSERT_TRUE(rec.WaitRunning(1));
  // Stop blocks until the handler returns, and this thread has to release it, so Stop runs on
  // another.
  auto stopped = std::async(std::launch::async, [&] { d->Stop(); });
  EXPECT_EQ(stopped.wait_for(3 * kDelay), std::future_status::timeout);
  rec.Hold(false);
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST(DebouncerTest, EventDuringRunningHandlerStartsANewTimer) {
  Recorder rec;
  rec.Hold(true);
  auto d = NewDebouncer(kDelay, rec.Handler());
  d->Handle({"/d/a.json", kCreate});
  ASSERT_TRUE(rec.WaitRunning(1));
  // The first timer has already fired, so this event can only show up as a second call.
  d->Handle({"/d/a.json", kWrite});
  rec.Hold(false);
  EXPECT_EQ(rec.WaitFor(2), 2u);
  d->Stop();
}

// Many events racing with firings and a final Stop: every call counted
// before Stop returns, none after it (run under ThreadSanitizer too).
TEST(DebouncerTest, StopRacingWithFiringsLeavesNoCallBehind) {
  std::atomic<int> running{0}, after{0};
  std::atomic<bool> stopped{false};
  auto d = NewDebouncer(1ms, [&](const std::string&) {
    if (stopped.load()) after++;
    running++;
    std::this_thread::sleep_for(200us);
    running--;
  });
  auto until = Clock::now() + 300ms;
  for (int i = 0; Clock::now() < until; ++i) {
    // Twenty paths at 50 us or more apart bring each path back after about 1 ms, close to the
    // delay, so events land around the moment timers fire.
    d->Handle({"/d/" + std::to_string(i % 20), kWrite});
    std::this_thread::sleep_for(50us);
  }
  d->Stop();
  stopped = true;
  EXPECT_EQ(running.load(), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(after.load(), 0);
}

}  // namespace
}  // namespace korvane
