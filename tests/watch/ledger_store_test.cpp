// The daemon's writes to the ledger: gathered on the loop, committed on a
// worker about once a second while files move and never while idle, kept
// and tried again when a commit fails.

#include "watch/ledger_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_sink.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

FileRow Row(const std::string& name, FileState state) {
  FileRow row;
  row.path = "/in/" + name;
  row.dir = "/in";
  row.state = state;
  return row;
}

// The store with an Apply that records each batch, or fails while told to.
class LedgerStoreTest : public ::testing::Test {
 protected:
  LedgerStoreTest() {
    store_ = std::make_unique<LedgerStore>(
        loop_, pool_, "/lib/ledger.db",
        [this](const LedgerBatch& batch) -> Status {
          const std::lock_guard lock(mu_);
          if (full_) return Fail(Error("ledger /lib/ledger.db: disk full"));
          batches_.push_back(batch);
          return {};
        },
        LedgerStore::Options{.log = &sink_.log()});
  }
  std::vector<LedgerBatch> Batches() {
    const std::lock_guard lock(mu_);
    return batches_;
  }
  void Full(bool on) {
    const std::lock_guard lock(mu_);
    full_ = on;
  }

  EventLoop loop_{EventLoop::ClockMode::kManual};
  WorkPool pool_{loop_};
  testing::LogSink sink_;
  std::mutex mu_;
  std::vector<LedgerBatch> batches_;
  bool full_ = false;
  std::unique_ptr<LedgerStore> store_;
};

TEST_F(LedgerStoreTest, WritesWithinASecondAreOneCommitAndTheNewestWins) {
  store_->Put(Row("a.json", FileState::kWaiting));  // the first: committed at once
  loop_.RunUntilIdle();
  ASSERT_THAT(Batches(), SizeIs(1));
  const auto start = loop_.Now();
  for (int i = 0; i < 100; ++i) {
    FileRow row = Row("a.json", FileState::kSending);
    row.attempts = i;
    store_->Put(row);
    store_->Put(Row("b" + std::to_string(i % 10) + ".json", FileState::kWaiting));
    loop_.RunFor(5ms);
  }
  store_->Delete("/in/b3.json");
  ASSERT_TRUE(store_->Pending("/in/a.json").has_value());
  EXPECT_EQ((*store_->Pending("/in/a.json"))->attempts, 99);
  EXPECT_EQ(*store_->Pending("/in/b3.json"), nullptr);
  EXPECT_EQ(store_->Pending("/in/other.json"), std::nullopt);
  loop_.RunUntilIdle();
  auto batches = Batches();
  ASSERT_THAT(batches, SizeIs(2));
  EXPECT_THAT(batches[1].upserts, SizeIs(10));  // a.json and nine b files
  EXPECT_THAT(batches[1].deletes, ElementsAre("/in/b3.json"));
  EXPECT_EQ(loop_.Now() - start, 1s);
  EXPECT_EQ(store_->PendingCount(), 0u);

  // Idle: nothing more, however long.
  loop_.RunFor(1h);
  EXPECT_THAT(Batches(), SizeIs(2));
  EXPECT_THAT(sink_.Records(), IsEmpty());
}

// A delivery not on disk at a kill is sent again at the next start: an
// outcome goes at once, with whatever else waits, not a second later.
TEST_F(LedgerStoreTest, AnOutcomeIsCommittedWithoutWaitingForItsSecond) {
  store_->Put(Row("a.json", FileState::kWaiting));
  loop_.RunUntilIdle();
  const auto start = loop_.Now();
  store_->Put(Row("b.json", FileState::kWaiting));
  loop_.RunFor(100ms);
  EXPECT_THAT(Batches(), SizeIs(1));
  store_->Put(Row("a.json", FileState::kDelivered));
  loop_.RunUntilIdle();
  auto batches = Batches();
  ASSERT_THAT(batches, SizeIs(2));
  EXPECT_THAT(batches[1].upserts, SizeIs(2));
  EXPECT_EQ(loop_.Now() - start, 100ms);
}

// A full disk: uploads go on, the writes wait, one ERROR a minute; what was
// written meanwhile is newer than the failed batch and wins.
TEST_F(LedgerStoreTest, FailedCommitIsTriedAgainWithOneErrorAMinute) {
  Full(true);
  FileRow sent = Row("a.json", FileState::kSending);
  store_->Put(sent);
  loop_.RunFor(100ms);
  FileRow delivered = Row("a.json", FileState::kDelivered);
  store_->Put(delivered);
  // A backlog's worth of rows meanwhile: kept, and the writer not held up.
  for (int i = 0; i < 2000; ++i) store_->Put(Row(std::to_string(i) + ".json", FileState::kWaiting));
  EXPECT_FALSE(store_->Full());
  loop_.RunFor(150s);
  EXPECT_THAT(sink_.Records(),
              ElementsAre("level=ERROR msg=\"Failed to write delivery ledger\" "
                          "file=/lib/ledger.db error=\"ledger /lib/ledger.db: disk full\"",
                          ::testing::HasSubstr("disk full"), ::testing::HasSubstr("disk full")));
  EXPECT_THAT(Batches(), IsEmpty());
  Full(false);
  loop_.RunUntilIdle();
  auto batches = Batches();
  ASSERT_THAT(batches, SizeIs(1));
  EXPECT_THAT(batches[0].upserts, SizeIs(2001));
  EXPECT_THAT(batches[0].upserts, Contains(delivered));
  EXPECT_THAT(batches[0].upserts, Not(Contains(sent)));
}

// A backlog's rows go in batches of batch_rows, each as soon as it is
// full, so they are never all held in memory; Full() tells the writer to
// wait for the next commit.
TEST_F(LedgerStoreTest, AFullBatchIsCommittedAtOnce) {
  store_ = std::make_unique<LedgerStore>(
      loop_, pool_, "/lib/ledger.db",
      [this](const LedgerBatch& batch) -> Status {
        const std::lock_guard lock(mu_);
        batches_.push_back(batch);
        return {};
      },
      LedgerStore::Options{.batch_rows = 3, .log = &sink_.log()});
  int committed = 0;
  store_->AddCommitListener([&] { ++committed; });
  store_->Put(Row("a.json", FileState::kWaiting));
  loop_.RunUntilIdle();
  const auto start = loop_.Now();
  for (const char* name : {"b.json", "c.json"}) store_->Put(Row(name, FileState::kWaiting));
  EXPECT_FALSE(store_->Full());
  store_->Put(Row("d.json", FileState::kWaiting));
  EXPECT_TRUE(store_->Full());  // being committed, not yet in
  loop_.RunUntilIdle();
  EXPECT_FALSE(store_->Full());
  EXPECT_EQ(loop_.Now(), start);
  EXPECT_EQ(committed, 2);
  ASSERT_THAT(Batches(), SizeIs(2));
  EXPECT_THAT(Batches()[1].upserts, SizeIs(3));
}

TEST_F(LedgerStoreTest, FlushCommitsAtOnceAndEndsOnAFailureToo) {
  store_->Put(Row("a.json", FileState::kWaiting));
  loop_.RunUntilIdle();
  store_->Put(Row("b.json", FileState::kWaiting));
  bool flushed = false;
  const auto start = loop_.Now();
  store_->Flush([&] { flushed = true; });
  loop_.RunUntilIdle();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(loop_.Now(), start);
  EXPECT_THAT(Batches(), SizeIs(2));

  Full(true);
  store_->Put(Row("c.json", FileState::kWaiting));
  flushed = false;
  store_->Flush([&] { flushed = true; });
  loop_.RunUntilIdle();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(store_->PendingCount(), 1u);
}

}  // namespace
}  // namespace korvane
