// A file's way from its events to the hand-over to the uploader: debouncing,
// the extension filter, the content check and the shutdown, on a loop of
// the test's own.

#include "watch/deliveries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "core/loop_thread.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDelay = 100ms;

// Deliveries on a loop thread of their own; the hand-over records each file
// and, unless held, ends the delivery as the uploader would.
class DeliveriesTest : public ::testing::Test {
 protected:
  void Start(std::chrono::nanoseconds delay = kDelay) {
    std::vector<DirWatch> watches = {
        DirWatch{dir_, ".json",
                 std::make_shared<const Endpoint>(
                     Endpoint{Endpoint::kJson, "http://127.0.0.1:1/x", "k"})},
    };
    d_ = std::make_unique<Deliveries>(
        loop_.loop(), pool_, cache_, ctx_, std::move(watches),
        [this](std::shared_ptr<Delivery> d) { Took(std::move(d)); }, started_at_, delay);
  }
  void TearDown() override {
    Hold(false);
    On([this] { d_->Shutdown([] {}); });
    // Let the pool's last continuations reach the loop before it goes.
    WaitUntilIdle();
  }

  // Runs fn on the loop and waits for it.
  void On(const std::function<void()>& fn) { RunOnLoop(loop_.loop(), fn); }
  void Event(const std::string& name, std::uint32_t kinds) {
    On([&] { d_->Handle({dir_ + "/" + name, kinds}); });
  }

  // Waits up to `limit` for n hand-overs; returns the number seen.
  std::size_t WaitFor(std::size_t n, Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    return calls_.size();
  }
  std::vector<std::pair<std::string, Clock::time_point>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // While held, handed-over deliveries stay open; releasing ends them all.
  void Hold(bool on) {
    std::vector<std::shared_ptr<Delivery>> release;
    {
      std::lock_guard lock(mu_);
      hold_ = on;
      if (!on) release.swap(held_);
    }
    for (auto& d : release) On([&] { EndDelivery(d); });
  }
  std::size_t Active() {
    std::size_t n = 0;
    On([&] { n = d_->Active(); });
    return n;
  }
  void WaitUntilIdle() {
    for (int i = 0; i < 500 && Active() != 0; ++i) std::this_thread::sleep_for(10ms);
  }

  // Ends the held deliveries as cancelled by a shutdown.
  void CancelHeld() {
    std::vector<std::shared_ptr<Delivery>> release;
    {
      std::lock_guard lock(mu_);
      release.swap(held_);
    }
    for (auto& d : release) {
      On([&] {
        d->cancelled = true;
        EndDelivery(d);
      });
    }
  }
  std::int64_t Checkpoint() {
    std::int64_t at = 0;
    On([&] { at = d_->CurrentCheckpoints().at(dir_); });
    return at;
  }

  static void EndDelivery(const std::shared_ptr<Delivery>& d) {
    d->state = DeliveryState::kDone;
    if (auto done = std::move(d->done)) done();
  }

  testing::TempDir tmp_{"korvane-deliveries"};
  std::string dir_ = tmp_.path();
  LoopThread loop_;
  WorkPool pool_{loop_.loop()};
  HashCache cache_;
  CancelToken ctx_;
  std::unique_ptr<Deliveries> d_;
  std::int64_t started_at_ = WallClockNs();

 private:
  // On the loop.
  void Took(std::shared_ptr<Delivery> d) {
    EXPECT_EQ(d->state, DeliveryState::kSending);
    std::lock_guard lock(mu_);
    calls_.push_back({d->file, Clock::now()});
    changed_.notify_all();
    if (hold_) {
      held_.push_back(std::move(d));
    } else {
      EndDelivery(d);
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> calls_;
  std::vector<std::shared_ptr<Delivery>> held_;
  bool hold_ = false;
};

TEST_F(DeliveriesTest, BurstGivesOneHandOverAfterTheLastEvent) {
  Start();
  tmp_.Write("a.json", "{}");
  Event("a.json", kCreate);
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(kDelay / 4);
    last = Clock::now();
    Event("a.json", i % 2 ? kWrite : kCreate | kWrite);
  }
  ASSERT_EQ(WaitFor(1), 1u);
  std::this_thread::sleep_for(3 * kDelay);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, dir_ + "/a.json");
  EXPECT_GE(calls[0].second - last, kDelay);
}

TEST_F(DeliveriesTest, QuietGapsAndDistinctPathsGiveSeparateHandOvers) {
  Start();
  tmp_.Write("a.json", "one");
  tmp_.Write("b.json", "b");
  Event("a.json", kWrite);
  ASSERT_EQ(WaitFor(1), 1u);
  tmp_.Write("a.json", "two");
  Event("a.json", kWrite);
  // Path strings are taken as they come: another spelling is another entry.
  On([&] { d_->Handle({dir_ + "//a.json", kCreate}); });
  Event("b.json", kCreate);
  EXPECT_EQ(WaitFor(4), 4u);
}

TEST_F(DeliveriesTest, OtherKindsAloneAndOtherDirectoriesAreIgnored) {
  Start();
  tmp_.Write("a.json", "{}");
  for (std::uint32_t kinds : {+kChmod, +kRename, +kRemove, kRemove | kRename | kChmod, 0u}) {
    Event("a.json", kinds);
  }
  On([&] { d_->Handle({dir_ + "/sub/a.json", kCreate}); });
  On([&] { d_->Handle({"/elsewhere/a.json", kCreate}); });
  EXPECT_EQ(Active(), 0u);
  std::this_thread::sleep_for(3 * kDelay);
  EXPECT_EQ(Calls().size(), 0u);
}

TEST_F(DeliveriesTest, ExtensionFilterPassesOnlyTheWatchKind) {
  Start(10ms);
  const char* names[] = {"a.json",   "INCIDENT.JSON", ".json",    "x.Json",    "a.json.tmp",
                         "incident", "incident.",     "scan.pdf", "dir.json/x"};
  for (const char* n : names) {
    if (std::string(n).find('/') == std::string::npos) tmp_.Write(n, n);
    Event(n, kCreate);
  }
  ASSERT_EQ(WaitFor(4), 4u);
  WaitUntilIdle();
  std::set<std::string> passed;
  for (auto& [file, at] : Calls()) passed.insert(file);
  EXPECT_EQ(passed, (std::set<std::string>{dir_ + "/a.json", dir_ + "/INCIDENT.JSON",
                                           dir_ + "/.json", dir_ + "/x.Json"}));
}

TEST_F(DeliveriesTest, UnchangedContentIsNotHandedOverAgainUntilRemoved) {
  Start(10ms);
  tmp_.Write("a.json", "same");
  Event("a.json", kWrite);
  ASSERT_EQ(WaitFor(1), 1u);
  Event("a.json", kWrite);  // saved again with the same bytes
  WaitUntilIdle();
  std::this_thread::sleep_for(5 * 10ms);
  WaitUntilIdle();
  EXPECT_EQ(Calls().size(), 1u);
  Event("a.json", kRemove);  // forgotten with the file
  Event("a.json", kCreate);
  EXPECT_EQ(WaitFor(2), 2u);
}

TEST_F(DeliveriesTest, HandedOverDeliveriesRunSideBySide) {
  Start();
  Hold(true);
  tmp_.Write("a.json", "a");
  tmp_.Write("b.json", "b");
  Event("a.json", kCreate);
  Event("b.json", kCreate);
  EXPECT_EQ(WaitFor(2), 2u);
  EXPECT_EQ(Active(), 2u);
}

TEST_F(DeliveriesTest, EventWhileBeingSentStartsANewDelivery) {
  Start();
  Hold(true);
  tmp_.Write("a.json", "one");
  Event("a.json", kCreate);
  ASSERT_EQ(WaitFor(1), 1u);
  tmp_.Write("a.json", "two");
  Event("a.json", kWrite);
  EXPECT_EQ(WaitFor(2), 2u);
  EXPECT_EQ(Active(), 2u);
}

TEST_F(DeliveriesTest, ShutdownDropsPendingDebouncesAndLaterEvents) {
  Start();
  tmp_.Write("a.json", "a");
  Event("a.json", kCreate);
  Event("b.json", kCreate);
  std::atomic<bool> finished{false};
  On([&] { d_->Shutdown([&] { finished = true; }); });
  EXPECT_TRUE(finished.load());  // nothing else was under way
  Event("c.json", kCreate);
  std::this_thread::sleep_for(3 * kDelay);
  EXPECT_EQ(Calls().size(), 0u);
  EXPECT_EQ(Active(), 0u);
}

TEST_F(DeliveriesTest, ShutdownFinishesOnlyAfterDeliveriesUnderWay) {
  Start();
  Hold(true);
  tmp_.Write("a.json", "a");
  Event("a.json", kCreate);
  ASSERT_EQ(WaitFor(1), 1u);
  std::atomic<bool> finished{false};
  On([&] { d_->Shutdown([&] { finished = true; }); });
  std::this_thread::sleep_for(3 * kDelay);
  EXPECT_FALSE(finished.load());
  Hold(false);
  EXPECT_TRUE(finished.load());
}

// Many events racing with firings and a shutdown: once it has finished,
// every hand-over has ended and none follows.
TEST_F(DeliveriesTest, ShutdownRacingWithFiringsLeavesNothingBehind) {
  Start(1ms);
  for (int i = 0; i < 20; ++i) tmp_.Write(std::to_string(i) + ".json", std::to_string(i));
  auto until = Clock::now() + 300ms;
  for (int i = 0; Clock::now() < until; ++i) {
    loop_.loop().Post([this, i] {
      d_->Handle({dir_ + "/" + std::to_string(i % 20) + ".json", kWrite});
    });
    std::this_thread::sleep_for(50us);
  }
  std::atomic<bool> finished{false};
  On([&] { d_->Shutdown([&] { finished = true; }); });
  WaitUntilIdle();
  EXPECT_TRUE(finished.load());
  std::size_t calls = Calls().size();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Calls().size(), calls);
}

TEST_F(DeliveriesTest, OnlyRegularFilesAreHandedOver) {
  Start(10ms);
  tmp_.Write("target.txt", "secret");
  std::filesystem::create_symlink(dir_ + "/target.txt", dir_ + "/link.json");
  std::filesystem::create_directory(dir_ + "/d.json");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.json").c_str(), 0644), 0);
  tmp_.Write("real.json", "{}");
  for (const char* n : {"link.json", "d.json", "pipe.json", "real.json"}) Event(n, kCreate);
  ASSERT_EQ(WaitFor(1), 1u);
  WaitUntilIdle();
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].first, dir_ + "/real.json");
}

TEST_F(DeliveriesTest, CheckpointStaysBehindOpenAndCancelledDeliveries) {
  Start(10ms);
  EXPECT_EQ(Checkpoint(), started_at_);
  Hold(true);
  tmp_.Write("a.json", "a");
  Event("a.json", kCreate);  // changed after the queue was last found empty
  ASSERT_EQ(WaitFor(1), 1u);
  std::int64_t later = WallClockNs();
  On([&] { d_->Drained(later); });
  EXPECT_EQ(Checkpoint(), started_at_);  // a is still being sent
  Hold(false);                           // a reaches its outcome
  WaitUntilIdle();
  EXPECT_EQ(Checkpoint(), later);

  Hold(true);
  tmp_.Write("b.json", "b");
  Event("b.json", kCreate);
  ASSERT_EQ(WaitFor(2), 2u);
  CancelHeld();
  On([&] { d_->Drained(WallClockNs()); });
  EXPECT_EQ(Checkpoint(), later);  // b was cancelled: the next start sends it
  EXPECT_EQ(d_->LeftBehind(), 1u);
}

TEST_F(DeliveriesTest, ShutdownLeavesDroppedDebouncesBehindTheCheckpoint) {
  Start();  // 100 ms: still debouncing when the shutdown comes
  std::int64_t before = WallClockNs();
  On([&] { d_->Drained(before); });
  Event("a.json", kCreate);
  On([&] { d_->Drained(WallClockNs()); });
  On([&] { d_->Shutdown([] {}); });
  EXPECT_EQ(Checkpoint(), before);
  EXPECT_EQ(d_->LeftBehind(), 1u);
}

TEST_F(DeliveriesTest, CatchUpTakesRegularFilesChangedSinceTheCheckpoint) {
  Start(10ms);
  tmp_.Write("a.json", "a");
  tmp_.Write("B.JSON", "b");
  tmp_.Write("c.pdf", "c");  // another watch's kind
  std::filesystem::create_symlink(dir_ + "/a.json", dir_ + "/link.json");
  std::filesystem::create_directory(dir_ + "/sub.json");
  std::int64_t now = WallClockNs();

  // Changed long before the checkpoint: nothing to catch up.
  On([&] { d_->CatchUp(0, now + 10'000'000'000); });
  std::this_thread::sleep_for(100ms);
  WaitUntilIdle();
  EXPECT_EQ(Calls().size(), 0u);

  On([&] { d_->CatchUp(0, now - 10'000'000'000); });
  ASSERT_EQ(WaitFor(2), 2u);
  WaitUntilIdle();
  std::set<std::string> got;
  for (auto& [file, at] : Calls()) got.insert(file);
  EXPECT_EQ(got, (std::set<std::string>{dir_ + "/a.json", dir_ + "/B.JSON"}));
}

TEST_F(DeliveriesTest, CheckpointWaitsForACatchUpListing) {
  Start(10ms);
  std::int64_t since = started_at_ - 5'000'000'000;
  Hold(true);
  tmp_.Write("a.json", "a");
  On([&] {
    d_->CatchUp(0, since);
    // Until the listing is back, the files it may find hold the checkpoint.
    EXPECT_LE(d_->CurrentCheckpoints().at(dir_), since);
  });
  ASSERT_EQ(WaitFor(1), 1u);
  // a, found by the listing, is open: the checkpoint stays at its change.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a.json").c_str(), &st), 0);
  On([&] { d_->Drained(WallClockNs()); });
  EXPECT_EQ(Checkpoint(), st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
}

TEST(DirWatchesTest, JsonWatchFirstAndPdfWatchOnlyWhenConfigured) {
  Config cfg{.api_key = "k",
             .api_url = "http://127.0.0.1:1",
             .pdf_dir = "",
             .json_dir = "/home/pi/jsons/",
             .quarantine_dir = ""};
  auto one = BuildDirWatches(cfg);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].clean_path, "/home/pi/jsons");
  EXPECT_EQ(one[0].ext, ".json");
  EXPECT_EQ(one[0].endpoint->url.text(), "http://127.0.0.1:1/api/incident/generic");
  ASSERT_TRUE(one[0].endpoint->url.parts().has_value());
  EXPECT_EQ(one[0].endpoint->url.parts()->port, "1");
  EXPECT_EQ(one[0].endpoint->api_key, "k");

  cfg.pdf_dir = "pdfs/../pdf";
  auto two = BuildDirWatches(cfg);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].clean_path, "/home/pi/jsons");
  EXPECT_EQ(two[1].clean_path, "pdf");
  EXPECT_EQ(two[1].ext, ".pdf");
  EXPECT_EQ(two[1].endpoint->kind, Endpoint::kPdf);
  EXPECT_EQ(two[1].endpoint->url.text(), "http://127.0.0.1:1/api/incident/pdf");
}

}  // namespace
}  // namespace korvane
