// A file's way from its events to its outcome in the ledger: debouncing,
// the extension filter, the content check against the row, one delivery
// per file, waiting and parked files, start-up against the ledger, resend
// requests and the shutdown. The test's own loop runs with a manual clock;
// the hashing and the ledger's commits on a real work pool, the uploads
// through the real uploader with a sender the test answers for.

#include "watch/deliveries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/log_sink.hpp"
#include "core/sha256.hpp"
#include "incident/mapper.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;
using Clock = EventLoop::Clock;

constexpr auto kDelay = 100ms;

// Incident content that names itself: the body sent carries the text.
std::string Incident(const std::string& text) {
  return R"({"casenumber": "B 1", "caseinfo": "@)" + text + R"(@"})";
}

AttemptFailed Refused() {
  return {Error("Put \"http://api.test/x\": connection refused"), std::nullopt};
}

FileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return FileIdentity::Of(st);
}

class DeliveriesTest : public ::testing::Test {
 protected:
  // One exchange the sender got: the text the body names, and when.
  struct Sent {
    std::string text;
    Clock::time_point at;
  };

  void SetUp() override {
    std::filesystem::create_directories(dir_);
    Open();
  }
  void TearDown() override { Close(); }

  // The daemon's objects on the ledger file, as a start makes them.
  void Open() {
    auto opened = Ledger::Open(ledger_path_, Ledger::Mode::kDaemon);
    ASSERT_TRUE(opened) << opened.error().Message();
    ledger_ = std::move(opened->ledger);
    readers_ = std::make_unique<LedgerReaders>(ledger_path_);
    store_ = std::make_unique<LedgerStore>(loop_, pool_, *ledger_, LedgerStore::Options{});
    ctx_ = std::make_unique<CancelToken>();
    uploader_ = std::make_unique<Uploader>(
        loop_,
        [this](CancelToken& ctx, const Endpoint&, RequestBody body, const std::string&,
               OutcomeCallback done) { Send(ctx, std::move(body), std::move(done)); },
        pool_, qdir_, UploaderOptions{.log = &sink_.log()});
    options_.log = &sink_.log();
    options_.resend_seq = ledger_->ResendSeq().value_or(0);
    std::vector<DirWatch> watches = {
        DirWatch{dir_, ".json",
                 std::make_shared<const Endpoint>(
                     Endpoint{Endpoint::Kind::kJson, "http://api.test/api/incident/generic", "k"})},
    };
    d_ = std::make_unique<Deliveries>(loop_, pool_, *store_, *readers_, *ledger_, *uploader_, *ctx_,
                                      std::move(watches), options_);
  }
  // A graceful shutdown, then everything closed (a restart opens again).
  void Close() {
    if (!d_) return;
    ctx_->Cancel();
    bool flushed = false;
    d_->Shutdown([&] { store_->Flush([&] { flushed = true; }); });
    loop_.RunUntilIdle();
    EXPECT_TRUE(flushed);
    d_.reset();
    uploader_.reset();
    store_.reset();
    readers_.reset();
    ledger_.reset();
  }
  void Restart() {
    Close();
    Open();
  }

  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write("in/" + name, Incident(text));
  }
  void Event(const std::string& name, EventKind kinds = EventKind::kCreate | EventKind::kWrite) {
    d_->Handle({dir_ + "/" + name, kinds});
  }
  void Run() { loop_.RunUntilIdle(); }
  // Every request refused (no reply) until api_up_ is set, then uploaded.
  void RefuseUntilApiUp() {
    answer_ = [this](const std::string&) -> SendOutcome {
      if (api_up_) return Uploaded{};
      return Refused();
    };
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // The row of name as the daemon last wrote it (committed or not). The
  // loop is not run: with a parked file it would never be idle.
  std::optional<FileRow> Row(const std::string& name) {
    if (auto pending = store_->Pending(P(name))) {
      return *pending == nullptr ? std::nullopt : std::optional<FileRow>(**pending);
    }
    auto row = ledger_->Get(P(name));
    EXPECT_TRUE(row) << row.error().Message();
    return row.value_or(std::nullopt);
  }
  FileState StateOf(const std::string& name) {
    auto row = Row(name);
    return row ? row->state : static_cast<FileState>(-1);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Sent& s : sent_) out.push_back(s.text);
    return out;
  }
  std::set<std::string> TextSet() const {
    std::vector<std::string> texts = Texts();
    return {texts.begin(), texts.end()};
  }
  std::vector<std::string> Matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const std::string& r : sink_.Records()) {
      if (r.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Answers the exchanges held so far.
  void Release(SendOutcome outcome = Uploaded{}) {
    auto held = std::move(held_);
    held_.clear();
    for (auto& done : held) done(outcome);
    Run();
  }

  testing::TempDir tmp_{"korvane-deliveries"};
  std::string dir_ = tmp_.path() + "/in";
  std::string qdir_ = tmp_.path() + "/q";
  std::string ledger_path_ = tmp_.path() + "/lib/ledger.db";
  EventLoop loop_{EventLoop::ClockMode::kManual};
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<LedgerReaders> readers_;
  WorkPool pool_{loop_};  // after what its jobs use: joined before those go
  testing::LogSink sink_;
  DeliveriesOptions options_{.delay = kDelay, .watched_since = 0};
  std::unique_ptr<LedgerStore> store_;
  std::unique_ptr<CancelToken> ctx_;
  std::unique_ptr<Uploader> uploader_;
  std::unique_ptr<Deliveries> d_;

  // How the sender answers: by the text the body names; uploaded unless
  // told otherwise. Held: the exchange stays open until Release.
  std::function<SendOutcome(const std::string& text)> answer_;
  bool api_up_ = false;  // see RefuseUntilApiUp
  bool hold_ = false;
  bool answer_at_once_ = false;  // within the send, as an exchange that cannot start
  std::vector<Sent> sent_;
  std::vector<OutcomeCallback> held_;
  std::size_t most_held_ = 0;

 private:
  void Send(CancelToken& ctx, RequestBody body, OutcomeCallback done) {
    const std::string& bytes = *body.bytes;
    const auto at = bytes.find('@');
    std::string text = bytes.substr(at + 1, bytes.find('@', at + 1) - at - 1);
    sent_.push_back({text, loop_.Now()});
    if (hold_) {
      // An exchange under way ends when the token is cancelled, as the
      // engine's does.
      ctx.OnCancel([this] {
        loop_.Post([this] { Release(AttemptFailed{Error::Canceled(), std::nullopt}); });
      });
      held_.push_back(std::move(done));
      most_held_ = std::max(most_held_, held_.size());
      return;
    }
    SendOutcome outcome = answer_ ? answer_(text) : SendOutcome(Uploaded{});
    if (answer_at_once_) {
      done(outcome);
      return;
    }
    loop_.Post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
  }
};

TEST_F(DeliveriesTest, BurstGivesOneDeliveryAfterTheLastEvent) {
  Write("a.json", "a");
  Event("a.json", EventKind::kCreate);
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    loop_.RunFor(kDelay / 4);
    last = loop_.Now();
    Event("a.json", i % 2 ? EventKind::kWrite : EventKind::kCreate | EventKind::kWrite);
  }
  Run();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].text, "a");
  EXPECT_EQ(sent_[0].at - last, kDelay);
}

// A quiet file is read once, on a worker, as it fires: its digest, the
// check against its row and the body sent all come from that one read, and
// the loop reads no file, small and alone as it may be.
TEST_F(DeliveriesTest, AQuietFileIsReadOnceOnAWorkerAsItFires) {
  Write("a.json", "one");
  Event("a.json");
  loop_.RunFor(kDelay - 1ms);
  // The pool's jobs but the ledger's commits: the file's reads.
  auto reads = [&] { return pool_.Submitted() - store_->NextCommit(); };
  const std::size_t before = reads();
  ASSERT_TRUE(loop_.RunUntil([&] { return !sent_.empty(); }, kDelay));
  EXPECT_EQ(reads() - before, 1u);
  Run();
  EXPECT_THAT(Texts(), ElementsAre("one"));
  EXPECT_EQ(Row("a.json")->digest, Sha256Hex(Incident("one")));
  EXPECT_EQ(StateOf("a.json"), FileState::kDelivered);
}

TEST_F(DeliveriesTest, QuietGapsAndDistinctPathsGiveSeparateDeliveries) {
  Write("a.json", "one");
  Write("b.json", "b");
  Event("a.json", EventKind::kWrite);
  Run();
  ASSERT_EQ(sent_.size(), 1u);
  Write("a.json", "two");
  Event("a.json", EventKind::kWrite);
  // Path strings are taken as they come: another spelling is another file.
  d_->Handle({dir_ + "//a.json", EventKind::kCreate});
  Event("b.json", EventKind::kCreate);
  Run();
  EXPECT_EQ(sent_.size(), 4u);
}

TEST_F(DeliveriesTest, OtherKindsAloneAndOtherDirectoriesAreIgnored) {
  Write("a.json", "a");
  for (EventKind kinds :
       {EventKind::kChmod, EventKind::kRename, EventKind::kRemove,
        EventKind::kRemove | EventKind::kRename | EventKind::kChmod, EventKind{}}) {
    Event("a.json", kinds);
  }
  d_->Handle({dir_ + "/sub/a.json", EventKind::kCreate});
  d_->Handle({"/elsewhere/a.json", EventKind::kCreate});
  EXPECT_EQ(d_->Active(), 0u);
  Run();
  EXPECT_THAT(sent_, IsEmpty());
}

TEST_F(DeliveriesTest, ExtensionFilterPassesOnlyTheWatchKind) {
  const char* names[] = {"a.json",   "INCIDENT.JSON", ".json",    "x.Json",    "a.json.tmp",
                         "incident", "incident.",     "scan.pdf", "dir.json/x"};
  for (const char* n : names) {
    if (std::string(n).find('/') == std::string::npos) Write(n, n);
    Event(n, EventKind::kCreate);
  }
  Run();
  const std::set<std::string> texts = TextSet();
  EXPECT_EQ(texts, (std::set<std::string>{"a.json", "INCIDENT.JSON", ".json", "x.Json"}));
  EXPECT_EQ(d_->Active(), 0u);
}

TEST_F(DeliveriesTest, OnlyRegularFilesAreSent) {
  tmp_.Write("target.txt", "secret");
  std::filesystem::create_symlink(tmp_.path() + "/target.txt", P("link.json"));
  std::filesystem::create_directory(P("d.json"));
  ASSERT_EQ(::mkfifo(P("pipe.json").c_str(), 0644), 0);
  Write("real.json", "real");
  for (const char* n : {"link.json", "d.json", "pipe.json", "real.json"})
    Event(n, EventKind::kCreate);
  Run();
  EXPECT_THAT(Texts(), ElementsAre("real"));
  EXPECT_EQ(Matching("Skipping file that is not a regular file").size(), 3u);
  EXPECT_EQ(d_->Active(), 0u);
}

// The row says what was delivered: the digest and identity of the bytes
// sent. The same bytes again only bring the identity up to date; a deleted
// file's content is new again.
TEST_F(DeliveriesTest, RowKeepsWhatWasDeliveredAndUnchangedContentIsNotSentAgain) {
  const std::string path = Write("a.json", "same");
  Event("a.json");
  Run();
  ASSERT_THAT(Texts(), ElementsAre("same"));
  auto row = Row("a.json");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, FileState::kDelivered);
  EXPECT_EQ(row->digest, Sha256Hex(Incident("same")));
  EXPECT_EQ(row->identity, IdentityOf(path));
  EXPECT_EQ(row->dir, dir_);

  Write("a.json", "same");  // saved again with the same bytes: a new mtime
  Event("a.json", EventKind::kWrite);
  Run();
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Row("a.json")->identity, IdentityOf(path));
  EXPECT_EQ(d_->Active(), 0u);

  std::filesystem::remove(path);
  Event("a.json", EventKind::kRemove);
  EXPECT_FALSE(Row("a.json"));
  Write("a.json", "same");
  Event("a.json", EventKind::kCreate);
  Run();
  EXPECT_EQ(sent_.size(), 2u);
}

// An exchange may end within the call that starts it (one that cannot
// start does): the file's delivery ends there too.
TEST_F(DeliveriesTest, ExchangeEndingWithinItsStartEndsTheDelivery) {
  answer_at_once_ = true;
  for (const char* name : {"a.json", "b.json"}) {
    Write(name, name);
    Event(name);
  }
  Run();
  EXPECT_EQ(TextSet(), (std::set<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(StateOf("a.json"), FileState::kDelivered);
  EXPECT_EQ(d_->Active(), 0u);
}

// A file deleted before its debounce ends still fires: it cannot be read,
// counts as changed, and its first attempt fails; at its next turn it is
// found gone and, with nothing to send it from, forgotten: no further
// attempts, no give-up and no quarantine copy to fail.
TEST_F(DeliveriesTest, FileGoneBeforeItsDebounceEndsIsTriedAndForgotten) {
  const std::string path = Write("gone.json", "gone");
  Event("gone.json", EventKind::kCreate);
  std::filesystem::remove(path);
  Event("gone.json", EventKind::kRemove);
  Run();
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(Matching("HashCache: failed to hash file, assuming changed").size(), 1u);
  EXPECT_EQ(Matching("Failed to check file size, proceeding with upload").size(), 1u);
  EXPECT_EQ(Matching("Upload attempt failed").size(), 1u);
  EXPECT_THAT(Matching("level=ERROR"), IsEmpty());
  EXPECT_FALSE(Row("gone.json"));
  EXPECT_EQ(d_->Active(), 0u);
}

// A file rewritten while its delivery only waits (here: a pause after a
// failed attempt) is taken over: the old content never goes, attempts start
// again, and there is no record of the old delivery's end.
TEST_F(DeliveriesTest, NewContentTakesOverADeliveryThatWaits) {
  answer_ = [](const std::string& text) -> SendOutcome {
    if (text == "v1") return Refused();
    return Uploaded{};
  };
  Write("a.json", "v1");
  Event("a.json");
  ASSERT_TRUE(loop_.RunUntil([&] { return !sent_.empty(); }, 1min));
  loop_.RunFor(kDelay);  // in its one-second pause
  EXPECT_EQ(StateOf("a.json"), FileState::kWaiting);
  EXPECT_EQ(Row("a.json")->attempts, 1);
  Write("a.json", "v2");
  Event("a.json", EventKind::kWrite);
  Run();
  EXPECT_THAT(Texts(), ElementsAre("v1", "v2"));
  EXPECT_EQ(Matching("Upload attempt failed").size(), 1u);
  EXPECT_THAT(Matching("cancelled"), IsEmpty());
  auto row = Row("a.json");
  EXPECT_EQ(row->state, FileState::kDelivered);
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->digest, Sha256Hex(Incident("v2")));
}

// An exchange under way finishes; the new version follows it, never beside
// it.
TEST_F(DeliveriesTest, NewContentFollowsAnExchangeUnderWay) {
  hold_ = true;
  Write("a.json", "v1");
  Event("a.json");
  Run();
  ASSERT_EQ(held_.size(), 1u);
  Write("a.json", "v2");
  Event("a.json", EventKind::kWrite);
  Run();
  EXPECT_EQ(held_.size(), 1u);
  Release();  // v1 delivered; v2 now goes
  ASSERT_THAT(Texts(), ElementsAre("v1", "v2"));
  EXPECT_EQ(most_held_, 1u);
  Release();
  EXPECT_EQ(Row("a.json")->digest, Sha256Hex(Incident("v2")));
}

// Delivered is said only by a 2xx: content that failed, was parked or was
// cancelled goes again when written again, even unchanged; a rejected one
// stays rejected.
TEST_F(DeliveriesTest, OnlyDeliveredOrDecidedContentCountsAsSent) {
  struct Case {
    const char* name;
    SendOutcome first;
    FileState after_first;
    bool sent_again;
  };
  const Case cases[] = {
      {"given-up.json", Refused(), FileState::kParked, true},
      {"rejected.json", Rejected{422, "no", "http://api.test/x"}, FileState::kRejected, false},
      {"delivered.json", Uploaded{}, FileState::kDelivered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    answer_ = [&](const std::string&) { return c.first; };
    Write(c.name, c.name);
    Event(c.name);
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
          const WatchState s = d_->StateOf(P(c.name));
          return s == WatchState::kParked || s == WatchState::kDone;
        },
        10min));
    EXPECT_EQ(StateOf(c.name), c.after_first);
    answer_ = nullptr;
    sent_.clear();
    Write(c.name, c.name);  // the same bytes
    Event(c.name, EventKind::kWrite);
    loop_.RunFor(kDelay * 2);
    EXPECT_EQ(sent_.size(), c.sent_again ? 1u : 0u);
  }

  // Cancelled by the shutdown: the next start sends it.
  hold_ = true;
  Write("cancelled.json", "c");
  Event("cancelled.json");
  loop_.RunFor(kDelay * 2);
  ASSERT_EQ(held_.size(), 1u);
  Restart();
  EXPECT_EQ(StateOf("cancelled.json"), FileState::kWaiting);
  hold_ = false;
  sent_.clear();
  d_->Scan(0);
  Run();
  EXPECT_THAT(Texts(), ElementsAre("c"));
}

// A parked file is tried once after a minute, then after doubling waits up
// to ten minutes, and at once when another upload gets through; from its
// quarantine copy when its source is gone. Its copy goes once it is
// delivered.
TEST_F(DeliveriesTest, ParkedFilesAreTriedAgainOnTheirOwn) {
  RefuseUntilApiUp();
  const std::string path = Write("p.json", "p");
  Event("p.json");
  ASSERT_TRUE(loop_.RunUntil([&] { return d_->StateOf(path) == WatchState::kParked; }, 10min));
  const Clock::time_point parked_at = loop_.Now();
  auto row = Row("p.json");
  EXPECT_EQ(row->state, FileState::kParked);
  EXPECT_EQ(row->attempts, 5);
  ASSERT_FALSE(row->quarantine_copy.empty());
  EXPECT_EQ(testing::ReadFile(row->quarantine_copy), Incident("p"));
  const std::string copy = row->quarantine_copy;

  loop_.RunFor(1h);
  std::vector<Clock::duration> retries;
  for (std::size_t i = 5; i < sent_.size(); ++i) retries.push_back(sent_[i].at - parked_at);
  EXPECT_THAT(retries, ElementsAre(1min, 3min, 7min, 15min, 25min, 35min, 45min, 55min));
  EXPECT_EQ(Row("p.json")->attempts, 13);
  EXPECT_EQ(Matching("Copied failed file to quarantine").size(), 1u);

  // The source goes; the copy stays. Another file gets through: p is sent
  // from its copy at once.
  std::filesystem::remove(path);
  Event("p.json", EventKind::kRemove);
  EXPECT_EQ(StateOf("p.json"), FileState::kParked);
  api_up_ = true;
  sent_.clear();
  Write("q.json", "q");
  Event("q.json");
  const Clock::time_point q_at = loop_.Now() + kDelay;
  Run();
  ASSERT_THAT(Texts(), ElementsAre("q", "p"));
  EXPECT_EQ(sent_[1].at, q_at);
  EXPECT_EQ(StateOf("p.json"), FileState::kDelivered);
  EXPECT_THAT(
      Matching("Parked file delivered"),
      ElementsAre("level=INFO msg=\"Parked file delivered\" file=" + path + " copy=" + copy));
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// A turn whose row cannot be read (here: the ledger file moved away from
// under the readers) does not start the file over: it counts on from the
// attempts made, so it still gives up after the fifth. A parked file, whose
// row names the copy it may be sent from, waits for its next time without
// an attempt, and goes once the row can be read again.
TEST_F(DeliveriesTest, ATurnWhoseRowCannotBeReadCountsOnOrWaits) {
  RefuseUntilApiUp();
  const std::string path = Write("a.json", "a");
  Event("a.json");
  ASSERT_TRUE(loop_.RunUntil([&] { return !sent_.empty(); }, 1min));
  const std::string moved = ledger_path_ + ".moved";
  std::filesystem::rename(ledger_path_, moved);
  readers_->CloseIdle();
  ASSERT_TRUE(loop_.RunUntil([&] { return d_->StateOf(path) == WatchState::kParked; }, 10min));
  EXPECT_EQ(sent_.size(), 5u);
  EXPECT_EQ(Matching("Failed to upload file after multiple retries").size(), 1u);
  EXPECT_EQ(Matching("Failed to read delivery ledger").size(), 4u);
  const auto parked = Row("a.json");
  ASSERT_TRUE(parked);
  ASSERT_FALSE(parked->quarantine_copy.empty());

  loop_.RunFor(30min);
  EXPECT_EQ(sent_.size(), 5u);
  EXPECT_EQ(d_->StateOf(path), WatchState::kParked);
  EXPECT_EQ(Row("a.json")->quarantine_copy, parked->quarantine_copy);

  std::filesystem::rename(moved, ledger_path_);
  api_up_ = true;
  loop_.RunFor(10min);
  EXPECT_THAT(Texts(), Contains("a").Times(6));
  EXPECT_EQ(StateOf("a.json"), FileState::kDelivered);
}

// The measured outage: the API gone for three minutes while an incident
// comes every five seconds. One file at a time tries it; when it answers
// again every file is delivered, once, and only the files that tried have
// quarantine copies.
TEST_F(DeliveriesTest, AnOutageLosesNothingAndCostsOnlyTheTriersRecords) {
  const Clock::time_point back = loop_.Now() + 3min;
  answer_ = [&](const std::string&) -> SendOutcome {
    if (loop_.Now() < back) return Refused();
    return Uploaded{};
  };
  for (int i = 0; i < 36; ++i) {
    Write("f" + std::to_string(i) + ".json", std::to_string(i));
    Event("f" + std::to_string(i) + ".json");
    loop_.RunFor(5s);
  }
  Run();
  std::map<std::string, int> delivered;
  auto rows = ledger_->Counts();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Of(FileState::kDelivered), 36);
  const std::set<std::string> texts = TextSet();
  EXPECT_EQ(texts.size(), 36u);
  // A file tries for 31 s before it is parked: some six of them, not 36.
  const auto copies = std::distance(std::filesystem::directory_iterator(qdir_),
                                    std::filesystem::directory_iterator());
  EXPECT_LE(copies, 7);
  EXPECT_LE(Matching("Upload attempt failed").size(), 5u * 7 + 3);
}

// Memory follows the work in flight: however many files wait, only the
// slots' worth is with the uploader; the rest wait in line, in order.
TEST_F(DeliveriesTest, WaitingFilesQueueBehindTheSlots) {
  options_.slots = 3;
  Restart();
  hold_ = true;
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.json", i);
    Write(name, name);
    Event(name);
  }
  Run();
  EXPECT_EQ(held_.size(), 3u);
  EXPECT_EQ(uploader_->Active(), 3u);
  EXPECT_EQ(d_->StateOf(P("f19.json")), WatchState::kWaiting);
  EXPECT_EQ(StateOf("f19.json"), FileState::kWaiting);
  while (!held_.empty()) Release();
  EXPECT_EQ(sent_.size(), 20u);
  EXPECT_EQ(most_held_, 3u);
  EXPECT_EQ(ledger_->Counts()->Of(FileState::kDelivered), 20);
}

// A slot is taken again only once the outcome of the delivery that held it
// is committed: a process killed before that sends the file again at its
// next start, so what may go twice stays within the slots.
TEST_F(DeliveriesTest, ASlotIsFreedOnlyOnceItsOutcomeIsCommitted) {
  options_.slots = 1;
  Restart();
  std::vector<std::optional<FileState>> before_next;  // the last file's state on disk
  std::string last;
  answer_ = [&](const std::string& text) -> SendOutcome {
    if (!last.empty()) {
      auto row = ledger_->Get(P(last + ".json"));
      before_next.push_back(row && *row ? std::optional((*row)->state) : std::nullopt);
    }
    last = text;
    return text == "r" ? SendOutcome(Rejected{400, "no", "http://api.test/x"}) : Uploaded{};
  };
  for (const char* name : {"a", "r", "b"}) {
    Write(std::string(name) + ".json", name);
    Event(std::string(name) + ".json");
  }
  Run();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_THAT(before_next, Each(Optional(AnyOf(FileState::kDelivered, FileState::kRejected))));
}

// A pause takes no slot: while the files on every slot fail for their own
// reasons (a 503 for their bodies: the API answers), a new file's first
// attempt goes at its debounce and nothing is held.
TEST_F(DeliveriesTest, NewFilesAreNotHeldBackByFilesRetrying) {
  options_.slots = 2;
  Restart();
  answer_ = [&](const std::string& text) -> SendOutcome {
    if (text[0] == 'n') return Uploaded{};
    return AttemptFailed{Error("Put \"http://api.test/x\": 503 Service Unavailable"), std::nullopt,
                         true};
  };
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    Write(name, name);
    Event(name);
  }
  loop_.RunFor(kDelay + 2s);  // each has failed once or twice and pauses
  ASSERT_FALSE(d_->Unreachable());
  sent_.clear();
  Write("n1.json", "n1");
  Event("n1.json");
  Write("n2.json", "n2");
  Event("n2.json");
  const Clock::time_point due = loop_.Now() + kDelay;
  loop_.RunFor(kDelay + 1ms);
  std::vector<std::string> tried;
  for (const Sent& s : sent_) {
    if (s.text[0] != 'n') continue;
    tried.push_back(s.text);
    EXPECT_EQ(s.at, due) << s.text;
  }
  EXPECT_THAT(tried, UnorderedElementsAre("n1", "n2"));
  EXPECT_THAT(Matching("API unreachable"), IsEmpty());
}

// Only unanswered requests make the API unreachable: then a new file is
// still tried at once, and unanswered it waits with the others, its
// attempt not counted. Once the API answers, every held file goes.
TEST_F(DeliveriesTest, WhileTheApiIsUnreachableANewFileIsTriedAtOnce) {
  RefuseUntilApiUp();
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    Write(name, name);
    Event(name);
  }
  loop_.RunFor(kDelay + 5s);
  ASSERT_TRUE(d_->Unreachable());
  sent_.clear();
  Write("n1.json", "n1");
  Event("n1.json");
  const Clock::time_point due = loop_.Now() + kDelay;
  loop_.RunFor(kDelay + 1ms);
  std::vector<Clock::time_point> tried;
  for (const Sent& s : sent_) {
    if (s.text == "n1") tried.push_back(s.at);
  }
  EXPECT_THAT(tried, ElementsAre(due));
  // Waits for its turn as a plain entry: no delivery held for it.
  EXPECT_EQ(d_->StateOf(P("n1.json")), WatchState::kWaiting);
  EXPECT_EQ(Row("n1.json")->attempts, 0);
  EXPECT_EQ(StateOf("n1.json"), FileState::kWaiting);
  EXPECT_THAT(Matching("Upload attempt failed"), Not(Contains(HasSubstr(P("n1.json")))));
  EXPECT_THAT(Matching("New file tried at once"), ElementsAre(HasSubstr(P("n1.json"))));

  api_up_ = true;
  const Clock::time_point back = loop_.Now();
  Run();
  EXPECT_EQ(ledger_->Counts()->Of(FileState::kDelivered), 4);
  // The next probe found it: at most 16 s after the API came back.
  EXPECT_LE(sent_.back().at - back, 16s);
  EXPECT_THAT(Matching("API reachable again"), ElementsAre(HasSubstr("held=")));
}

// What a burst left behind is given back once its last file has ended; a
// file now and then does not call for it.
TEST_F(DeliveriesTest, QuietAfterABurstIsToldOnceItsLastFileHasEnded) {
  std::vector<std::size_t> active_when_quiet;
  options_.quiet_after = 3;
  options_.on_quiet = [&] { active_when_quiet.push_back(d_->Active()); };
  Restart();
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    Write(name, name);
    Event(name);
  }
  loop_.RunFor(kDelay / 2);
  Write("d.json", "d");
  Event("d.json");
  Run();
  EXPECT_EQ(sent_.size(), 4u);
  EXPECT_THAT(active_when_quiet, ElementsAre(0u));
  for (const char* name : {"e.json", "f.json"}) {
    Write(name, name);
    Event(name);
  }
  Run();
  EXPECT_EQ(sent_.size(), 6u);
  EXPECT_THAT(active_when_quiet, ElementsAre(0u));
}

// SIGTERM: what only waits (debounce, line, a connection) is no attempt and
// logs nothing; it stays waiting for the next start. Exchanges under way
// end as the upload's rules say.
TEST_F(DeliveriesTest, ShutdownLeavesWaitingFilesForTheNextStartWithoutRecords) {
  options_.slots = 2;
  Restart();
  hold_ = true;
  for (const char* name : {"a.json", "b.json", "c.json", "d.json"}) {
    Write(name, name);
    Event(name);
  }
  Run();
  ASSERT_EQ(held_.size(), 2u);
  Write("late.json", "late");
  Event("late.json");  // still debouncing at the signal
  ctx_->Cancel();
  bool finished = false;
  d_->Shutdown([&] { finished = true; });
  Run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(d_->LeftBehind(), 5u);
  // The two exchanges under way: their attempt, then the pause's end. The
  // two in line: nothing.
  EXPECT_EQ(Matching("Upload attempt failed").size(), 2u);
  EXPECT_EQ(Matching("Upload cancelled during backoff").size(), 2u);
  const std::set<std::string> under_way = TextSet();
  EXPECT_EQ(under_way.size(), 2u);
  for (const char* name : {"a.json", "b.json", "c.json", "d.json"}) {
    if (under_way.count(name) == 0) {
      EXPECT_THAT(Matching(std::string("Upload")), Not(Contains(HasSubstr(P(name))))) << name;
    }
  }
  Restart();
  for (const char* name : {"a.json", "b.json", "c.json", "d.json"}) {
    EXPECT_EQ(StateOf(name), FileState::kWaiting) << name;
  }
  hold_ = false;
  sent_.clear();
  d_->Scan(0);
  Run();
  const std::set<std::string> texts = TextSet();
  EXPECT_EQ(texts, (std::set<std::string>{"a.json", "b.json", "c.json", "d.json", "late"}));
}

TEST_F(DeliveriesTest, ShutdownAmidFiringsAndHashingLeavesNothingUnderWay) {
  options_.delay = 1ms;
  Restart();
  for (int i = 0; i < 20; ++i) Write(std::to_string(i) + ".json", std::to_string(i));
  for (int i = 0; i < 300; ++i) {
    Event(std::to_string(i % 20) + ".json", EventKind::kWrite);
    loop_.RunFor(std::chrono::microseconds(50 * (i % 7)));
  }
  ctx_->Cancel();
  bool finished = false;
  d_->Shutdown([&] { finished = true; });
  Run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(d_->Active(), 0u);
  std::size_t sent = sent_.size();
  Event("0.json", EventKind::kWrite);
  Run();
  EXPECT_EQ(sent_.size(), sent);
}

// At start-up every file is held against its row, with no clock involved:
// a file changed while the daemon was away is sent whatever its times say,
// one only touched is not, and what the ledger says is still to go goes.
TEST_F(DeliveriesTest, StartUpSendsWhatTheLedgerSaysIsOwed) {
  d_->Scan(0);  // the directory is known from here
  for (const char* name : {"kept.json", "touched.json", "changed.json"}) {
    Write(name, name);
    Event(name);
  }
  Run();
  // A parked file keeps its time across a restart.
  FileRow parked;
  parked.path = Write("parked.json", "parked.json");
  parked.dir = dir_;
  parked.state = FileState::kParked;
  parked.attempts = 5;
  parked.identity = IdentityOf(parked.path);
  parked.updated_ns = WallClockNs();
  parked.next_try_ns = parked.updated_ns + std::chrono::nanoseconds(2min).count();
  ASSERT_TRUE(ledger_->Apply({.upserts = {parked}}));
  Restart();
  sent_.clear();
  d_->Scan(0);
  loop_.RunFor(1min);
  EXPECT_THAT(sent_, IsEmpty());
  loop_.RunFor(1min + 1s);
  EXPECT_THAT(Texts(), ElementsAre("parked.json"));
  EXPECT_EQ(Row("parked.json")->attempts, 6);

  // While the daemon is away: one file touched, one changed and then given
  // times from long ago, and rows that say files still have to go.
  Restart();
  sent_.clear();
  std::filesystem::last_write_time(P("touched.json"), std::filesystem::file_time_type{});
  Write("changed.json", "changed again");
  std::filesystem::last_write_time(P("changed.json"), std::filesystem::file_time_type{});
  for (auto [name, state] : {std::pair{"waiting.json", FileState::kWaiting},
                             std::pair{"sending.json", FileState::kSending}}) {
    FileRow row;
    row.path = Write(name, name);
    row.dir = dir_;
    row.state = state;
    row.attempts = 2;
    row.identity = IdentityOf(row.path);
    ASSERT_TRUE(ledger_->Apply({.upserts = {row}}));
  }
  d_->Scan(0);
  Run();
  EXPECT_EQ(TextSet(), (std::set<std::string>{"changed again", "waiting.json", "sending.json"}));
  EXPECT_EQ(Row("touched.json")->identity, IdentityOf(P("touched.json")));
  EXPECT_THAT(Matching("Catching up on files changed while not watched"),
              ElementsAre(HasSubstr(" files=1"), HasSubstr(" files=4")));
  // Attempts count on from the earlier run.
  EXPECT_EQ(Row("waiting.json")->attempts, 3);
  EXPECT_THAT(Matching("Upload attempt failed"), IsEmpty());
}

// A directory the ledger does not know: files there before the watch are
// not sent (one INFO says how many); an old state file's checkpoint, where
// there is one, says which of them still had to go.
TEST_F(DeliveriesTest, NewDirectoryAndOneTakenOverFromTheStateFile) {
  Write("before.json", "before");
  options_.watched_since = WallClockNs() + 1'000'000'000;
  Restart();
  d_->Scan(0);
  Run();
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_THAT(Matching("Directory new"),
              ElementsAre("level=INFO msg=\"Directory new to the delivery ledger, files present "
                          "are not sent\" dir=" +
                          dir_ + " files=1"));
  EXPECT_EQ(StateOf("before.json"), FileState::kBaseline);
  Write("before.json", "before, changed");
  Event("before.json", EventKind::kWrite);
  Run();
  EXPECT_THAT(Texts(), ElementsAre("before, changed"));

  // A new ledger, and the state file's checkpoint between two files.
  Write("old.json", "old");
  const std::int64_t checkpoint = IdentityOf(P("old.json")).ctime_ns + 1;
  do {
    Write("new.json", "new");
  } while (IdentityOf(P("new.json")).ctime_ns < checkpoint);
  ledger_path_ = tmp_.path() + "/lib2/ledger.db";
  Restart();
  sent_.clear();
  d_->Scan(0, checkpoint);
  Run();
  EXPECT_THAT(Texts(), ElementsAre("new"));
  EXPECT_EQ(StateOf("old.json"), FileState::kBaseline);
  EXPECT_EQ(StateOf("before.json"), FileState::kBaseline);
  EXPECT_THAT(Matching("Catching up"), ElementsAre(HasSubstr(" files=1")));
}

// The operator asks for files again (the `resend` command): the daemon
// takes up the rows it does not hold, and one it holds parked goes at once.
TEST_F(DeliveriesTest, ResendRequestsAreTakenUp) {
  RefuseUntilApiUp();
  Write("parked.json", "parked");
  Event("parked.json");
  ASSERT_TRUE(
      loop_.RunUntil([&] { return d_->StateOf(P("parked.json")) == WatchState::kParked; }, 10min));
  api_up_ = true;
  Write("done.json", "done");
  Event("done.json");
  Run();  // delivered; the parked file goes at once after it
  Write("later.json", "later");
  answer_ = [](const std::string&) -> SendOutcome {
    return Rejected{400, "no", "http://api.test/x"};
  };
  Event("later.json");
  Run();
  EXPECT_EQ(StateOf("later.json"), FileState::kRejected);
  answer_ = nullptr;
  sent_.clear();

  auto writer = Ledger::Open(ledger_path_, Ledger::Mode::kWriter);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->ledger->RequestResend(std::vector<std::string>{P("done.json")}));
  ASSERT_TRUE(writer->ledger->RequestResend(std::vector<FileState>{FileState::kRejected}));
  d_->TakeUpResends();
  Run();
  const std::set<std::string> texts = TextSet();
  EXPECT_EQ(texts, (std::set<std::string>{"done", "later"}));
  EXPECT_THAT(Matching("Files asked for again"),
              ElementsAre("level=INFO msg=\"Files asked for again\" files=2"));
  EXPECT_EQ(StateOf("done.json"), FileState::kDelivered);
  // Nothing new asked for: nothing happens.
  sent_.clear();
  d_->TakeUpResends();
  Run();
  EXPECT_THAT(sent_, IsEmpty());
}

// A 401 or 403 is kept with the credentials it was refused for; a start
// with other ones sends the file again.
TEST_F(DeliveriesTest, UnauthorisedFilesGoAgainWithNewCredentials) {
  d_->Scan(0);
  answer_ = [](const std::string&) -> SendOutcome {
    return Rejected{401, "bad key", "http://api.test/x"};
  };
  options_.credential = "old";
  Restart();
  Write("a.json", "a");
  Event("a.json");
  Run();
  EXPECT_EQ(Row("a.json")->credential, "old");
  answer_ = nullptr;
  sent_.clear();
  Restart();  // the same credentials: stays rejected
  d_->Scan(0);
  Run();
  EXPECT_THAT(sent_, IsEmpty());
  options_.credential = "new";
  Restart();
  d_->Scan(0);
  Run();
  EXPECT_THAT(Texts(), ElementsAre("a"));
  EXPECT_EQ(StateOf("a.json"), FileState::kDelivered);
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
  EXPECT_EQ(two[1].endpoint->kind, Endpoint::Kind::kPdf);
  EXPECT_EQ(two[1].endpoint->url.text(), "http://127.0.0.1:1/api/incident/pdf");

  // The fingerprint kept with a 401 or 403 changes with the address or key.
  const std::string print = CredentialFingerprint(cfg);
  EXPECT_EQ(print, Sha256Hex("http://127.0.0.1:1\nk").substr(0, 16));
  cfg.api_key = "k2";
  EXPECT_NE(CredentialFingerprint(cfg), print);
}

}  // namespace
}  // namespace korvane
