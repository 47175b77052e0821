// A file's way from its events to the hand-over to the uploader: debouncing,
// the extension filter, the content check and the shutdown, on the test's
// own loop with a manual clock, the hashing on a real work pool.

#include "watch/deliveries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "core/sha256.hpp"
#include "incident/mapper.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

constexpr auto kDelay = 100ms;

// Deliveries on a manual-clock loop that the test runs; the hand-over
// records each delivery and, unless held, ends it as uploaded.
class DeliveriesTest : public ::testing::Test {
 protected:
  struct Call {
    std::string file;
    Clock::time_point at;  // on the loop's clock
    Delivery delivery;
  };

  void Start(std::chrono::nanoseconds delay = kDelay) {
    std::vector<DirWatch> watches = {
        DirWatch{dir_, ".json",
                 std::make_shared<const Endpoint>(
                     Endpoint{Endpoint::kJson, "http://127.0.0.1:1/x", "k"})},
    };
    d_ = std::make_unique<Deliveries>(
        loop_, pool_, cache_, ctx_, std::move(watches),
        [this](Delivery d, DeliveryDone done) { Took(std::move(d), std::move(done)); }, started_at_,
        delay);
  }
  void TearDown() override {
    Hold(false);
    d_->Shutdown([] {});
    loop_.RunUntilIdle();
  }

  void Event(const std::string& name, std::uint32_t kinds) {
    d_->Handle({dir_ + "/" + name, kinds});
  }
  void Run() { loop_.RunUntilIdle(); }

  // While held, handed-over deliveries stay open; releasing ends them all
  // as uploaded.
  void Hold(bool on) {
    hold_ = on;
    if (!on) End(DeliveryOutcome::kUploaded);
  }
  // Ends the held deliveries as the uploader would.
  void End(DeliveryOutcome outcome) {
    std::vector<DeliveryDone> release;
    release.swap(held_);
    for (auto& done : release) done(DeliveryResult{.outcome = outcome});
  }
  std::int64_t Checkpoint() { return d_->CurrentCheckpoints().at(dir_); }
  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const Call& c : calls_) files.insert(c.file);
    return files;
  }

  testing::TempDir tmp_{"korvane-deliveries"};
  std::string dir_ = tmp_.path();
  EventLoop loop_{EventLoop::ClockMode::kManual};
  WorkPool pool_{loop_};
  HashCache cache_;
  CancelToken ctx_;
  std::unique_ptr<Deliveries> d_;
  std::int64_t started_at_ = WallClockNs();
  std::vector<Call> calls_;

 private:
  void Took(Delivery d, DeliveryDone done) {
    calls_.push_back({d.file, loop_.Now(), std::move(d)});
    if (hold_) {
      held_.push_back(std::move(done));
    } else {
      done(DeliveryResult{.outcome = DeliveryOutcome::kUploaded});
    }
  }

  std::vector<DeliveryDone> held_;
  bool hold_ = false;
};

TEST_F(DeliveriesTest, BurstGivesOneHandOverAfterTheLastEvent) {
  Start();
  tmp_.Write("a.json", "{}");
  Event("a.json", kCreate);
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    loop_.RunFor(kDelay / 4);
    last = loop_.Now();
    Event("a.json", i % 2 ? kWrite : kCreate | kWrite);
  }
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].file, dir_ + "/a.json");
  EXPECT_EQ(calls_[0].at - last, kDelay);
}

TEST_F(DeliveriesTest, QuietGapsAndDistinctPathsGiveSeparateHandOvers) {
  Start();
  tmp_.Write("a.json", "one");
  tmp_.Write("b.json", "b");
  Event("a.json", kWrite);
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  tmp_.Write("a.json", "two");
  Event("a.json", kWrite);
  // Path strings are taken as they come: another spelling is another entry.
  d_->Handle({dir_ + "//a.json", kCreate});
  Event("b.json", kCreate);
  Run();
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(DeliveriesTest, OtherKindsAloneAndOtherDirectoriesAreIgnored) {
  Start();
  tmp_.Write("a.json", "{}");
  for (std::uint32_t kinds : {+kChmod, +kRename, +kRemove, kRemove | kRename | kChmod, 0u}) {
    Event("a.json", kinds);
  }
  d_->Handle({dir_ + "/sub/a.json", kCreate});
  d_->Handle({"/elsewhere/a.json", kCreate});
  EXPECT_EQ(d_->Active(), 0u);
  Run();
  EXPECT_TRUE(calls_.empty());
}

TEST_F(DeliveriesTest, ExtensionFilterPassesOnlyTheWatchKind) {
  Start(10ms);
  const char* names[] = {"a.json",   "INCIDENT.JSON", ".json",    "x.Json",    "a.json.tmp",
                         "incident", "incident.",     "scan.pdf", "dir.json/x"};
  for (const char* n : names) {
    if (std::string(n).find('/') == std::string::npos) tmp_.Write(n, n);
    Event(n, kCreate);
  }
  Run();
  EXPECT_EQ(Files(), (std::set<std::string>{dir_ + "/a.json", dir_ + "/INCIDENT.JSON",
                                            dir_ + "/.json", dir_ + "/x.Json"}));
  EXPECT_EQ(d_->Active(), 0u);
}

TEST_F(DeliveriesTest, UnchangedContentIsNotHandedOverAgainUntilRemoved) {
  Start(10ms);
  tmp_.Write("a.json", "same");
  Event("a.json", kWrite);
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  Event("a.json", kWrite);  // saved again with the same bytes
  Run();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(d_->Active(), 0u);  // an outcome all the same
  Event("a.json", kRemove);     // forgotten with the file
  Event("a.json", kCreate);
  Run();
  EXPECT_EQ(calls_.size(), 2u);
}

// One read gives the digest the cache records and the body handed over, so
// the two are always of the same version of the file, however often it
// changes; the same bytes again are not read into a body at all.
TEST_F(DeliveriesTest, HandOverCarriesTheBodyOfTheBytesWhoseDigestIsRecorded) {
  Start(10ms);
  Hold(true);
  const std::string v1 = R"({"casenumber": "1", "caseinfo": "first"})";
  const std::string v2 = R"({"casenumber": "1", "caseinfo": "second"})";
  const std::string path = tmp_.Write("a.json", v1);
  Event("a.json", kCreate);
  Run();
  // Written again while the first version is being sent: a delivery of its own.
  tmp_.Write("a.json", v2);
  Event("a.json", kWrite);
  Run();
  ASSERT_EQ(calls_.size(), 2u);
  const std::string* versions[] = {&v1, &v2};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::optional<FirstRead>& first = calls_[i].delivery.first;
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->digest.has_value());
    EXPECT_EQ(*first->digest, Sha256Hex(*versions[i]));
    ASSERT_TRUE(first->body.has_value() && first->body->body.has_value());
    ASSERT_NE(first->body->body->bytes, nullptr);
    EXPECT_EQ(*first->body->body->bytes, BuildJsonBodyFromBytes(*versions[i], "a.json").value());
  }
  EXPECT_EQ(cache_.Find(path), Sha256Hex(v2));
  Hold(false);

  Event("a.json", kWrite);  // v2 once more
  Run();
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(cache_.Find(path), Sha256Hex(v2));
}

TEST_F(DeliveriesTest, HandedOverDeliveriesRunSideBySide) {
  Start();
  Hold(true);
  tmp_.Write("a.json", "a");
  tmp_.Write("b.json", "b");
  Event("a.json", kCreate);
  Event("b.json", kCreate);
  Run();
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(d_->Active(), 2u);
}

TEST_F(DeliveriesTest, EventWhileBeingSentStartsANewDelivery) {
  Start();
  Hold(true);
  tmp_.Write("a.json", "one");
  Event("a.json", kCreate);
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  tmp_.Write("a.json", "two");
  Event("a.json", kWrite);
  Run();
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(d_->Active(), 2u);
}

TEST_F(DeliveriesTest, ShutdownDropsPendingDebouncesAndLaterEvents) {
  Start();
  tmp_.Write("a.json", "a");
  Event("a.json", kCreate);
  Event("b.json", kCreate);
  bool finished = false;
  d_->Shutdown([&] { finished = true; });
  EXPECT_TRUE(finished);  // nothing else was under way
  Event("c.json", kCreate);
  Run();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(d_->Active(), 0u);
}

TEST_F(DeliveriesTest, ShutdownFinishesOnlyAfterDeliveriesUnderWay) {
  Start();
  Hold(true);
  tmp_.Write("a.json", "a");
  Event("a.json", kCreate);
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  bool finished = false;
  d_->Shutdown([&] { finished = true; });
  Run();
  EXPECT_FALSE(finished);
  Hold(false);
  EXPECT_TRUE(finished);
}

// Events interleaved with firings, some files still being hashed when the
// shutdown comes: once it has finished, every hand-over has ended and none
// follows.
TEST_F(DeliveriesTest, ShutdownAmidFiringsAndHashingLeavesNothingBehind) {
  Start(1ms);
  for (int i = 0; i < 20; ++i) tmp_.Write(std::to_string(i) + ".json", std::to_string(i));
  for (int i = 0; i < 300; ++i) {
    Event(std::to_string(i % 20) + ".json", kWrite);
    loop_.RunFor(std::chrono::microseconds(50 * (i % 7)));
  }
  bool finished = false;
  d_->Shutdown([&] { finished = true; });
  Run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(d_->Active(), 0u);
  std::size_t calls = calls_.size();
  Event("0.json", kWrite);
  Run();
  EXPECT_EQ(calls_.size(), calls);
}

TEST_F(DeliveriesTest, OnlyRegularFilesAreHandedOver) {
  Start(10ms);
  tmp_.Write("target.txt", "secret");
  std::filesystem::create_symlink(dir_ + "/target.txt", dir_ + "/link.json");
  std::filesystem::create_directory(dir_ + "/d.json");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.json").c_str(), 0644), 0);
  tmp_.Write("real.json", "{}");
  for (const char* n : {"link.json", "d.json", "pipe.json", "real.json"}) Event(n, kCreate);
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].file, dir_ + "/real.json");
  EXPECT_EQ(d_->Active(), 0u);
}

TEST_F(DeliveriesTest, CheckpointStaysBehindOpenAndCancelledDeliveries) {
  Start(10ms);
  EXPECT_EQ(Checkpoint(), started_at_);
  Hold(true);
  tmp_.Write("a.json", "a");
  Event("a.json", kCreate);  // changed after the queue was last found empty
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  std::int64_t later = WallClockNs();
  d_->Drained(later);
  EXPECT_EQ(Checkpoint(), started_at_);  // a is still being sent
  Hold(false);                           // a reaches its outcome
  EXPECT_EQ(Checkpoint(), later);

  Hold(true);
  tmp_.Write("b.json", "b");
  Event("b.json", kCreate);
  Run();
  ASSERT_EQ(calls_.size(), 2u);
  End(DeliveryOutcome::kCancelled);
  d_->Drained(WallClockNs());
  EXPECT_EQ(Checkpoint(), later);  // b was cancelled: the next start sends it
  EXPECT_EQ(d_->LeftBehind(), 1u);
}

TEST_F(DeliveriesTest, ShutdownLeavesDroppedDebouncesBehindTheCheckpoint) {
  Start();  // still debouncing when the shutdown comes
  std::int64_t before = WallClockNs();
  d_->Drained(before);
  Event("a.json", kCreate);
  d_->Drained(WallClockNs());
  d_->Shutdown([] {});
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
  d_->CatchUp(0, now + 10'000'000'000);
  Run();
  EXPECT_TRUE(calls_.empty());

  d_->CatchUp(0, now - 10'000'000'000);
  Run();
  EXPECT_EQ(Files(), (std::set<std::string>{dir_ + "/a.json", dir_ + "/B.JSON"}));
}

TEST_F(DeliveriesTest, CheckpointWaitsForACatchUpListing) {
  Start(10ms);
  std::int64_t since = started_at_ - 5'000'000'000;
  Hold(true);
  tmp_.Write("a.json", "a");
  d_->CatchUp(0, since);
  // Until the listing is back, the files it may find hold the checkpoint.
  EXPECT_LE(Checkpoint(), since);
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  // a, found by the listing, is open: the checkpoint stays at its change.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a.json").c_str(), &st), 0);
  std::int64_t ctime = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  d_->Drained(ctime + 1'000'000'000);
  EXPECT_EQ(Checkpoint(), ctime);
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
