#include "ledger/ledger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr FileState kAllStates[] = {FileState::kWaiting,   FileState::kSending,  FileState::kParked,
                                    FileState::kDelivered, FileState::kRejected, FileState::kEmpty,
                                    FileState::kBaseline};

FileRow Row(const std::string& dir, const std::string& name, FileState state) {
  FileRow row;
  row.path = dir + "/" + name;
  row.dir = dir;
  row.state = state;
  row.identity = {.dev = 2049, .ino = 77, .size = 120, .mtime_ns = 5, .ctime_ns = 6};
  return row;
}

std::vector<std::string> Paths(const std::vector<FileRow>& rows) {
  std::vector<std::string> paths;
  for (const FileRow& row : rows) paths.push_back(row.path);
  return paths;
}

// The value of a call that must succeed (a default value after the failure).
template <class T>
T Ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().Message();
    return T{};
  }
  return std::move(*result);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs SQL on a database file behind the ledger's back.
void RawSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// When the ledger last committed, as its meta table holds it for a
// recovery to read back; none before its first commit.
std::optional<std::int64_t> LastWriteNs(const std::string& path) {
  sqlite3* db = nullptr;
  std::optional<std::int64_t> last;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    sqlite3_stmt* stmt = nullptr;
    const char* sql = "SELECT value FROM meta WHERE key = 'last_write_ns'";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) last = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return last;
}

// Overwrites a page halfway through a database file that is closed (its WAL
// folded in): only a read of that page, such as the quick check's, notices.
void DamageMiddlePage(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  unsigned char header[18];
  ASSERT_TRUE(f.read(reinterpret_cast<char*>(header), sizeof header));
  std::size_t page_size = header[16] << 8 | header[17];
  if (page_size == 1) page_size = 65536;
  const std::size_t pages = fs::file_size(path) / page_size;
  ASSERT_GE(pages, 20u) << "too few pages to damage one nobody reads at opening";
  f.seekp(static_cast<std::streamoff>(pages / 2 * page_size));
  const std::string junk(page_size, '\xa5');
  ASSERT_TRUE(f.write(junk.data(), static_cast<std::streamsize>(junk.size())));
}

class LedgerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Ledger> OpenAs(Ledger::Mode mode) {
    auto opened = Ledger::Open(path_, mode);
    if (!opened) {
      ADD_FAILURE() << opened.error().Message();
      return nullptr;
    }
    EXPECT_FALSE(opened->recovery.has_value()) << opened->recovery->why.Message();
    return std::move(opened->ledger);
  }
  static void ApplyOk(Ledger& ledger, const LedgerBatch& batch) {
    auto applied = ledger.Apply(batch);
    ASSERT_TRUE(applied) << applied.error().Message();
  }
  static std::optional<FileRow> GetOk(Ledger& ledger, const std::string& path) {
    return Ok(ledger.Get(path));
  }
  // A ledger of 3,000 delivered rows, closed, after a clean stop or not.
  void WriteLedger(bool clean_stop) {
    auto ledger = OpenAs(Ledger::Mode::kDaemon);
    ASSERT_TRUE(ledger);
    LedgerBatch batch;
    for (int i = 0; i < 3000; ++i) {
      batch.upserts.push_back(
          Row("/srv/in", "incident-" + std::to_string(i) + ".json", FileState::kDelivered));
    }
    ApplyOk(*ledger, batch);
    if (clean_stop) {
      ASSERT_TRUE(ledger->MarkCleanStop());
    }
  }

  testing::TempDir tmp_{"korvane-ledger"};
  std::string path_ = tmp_.path() + "/var/lib/korvane/ledger.db";
};

TEST(FileStateTest, NamesAreStableAndParseBack) {
  const std::pair<FileState, std::string_view> table[] = {
      {FileState::kWaiting, "waiting"},   {FileState::kSending, "sending"},
      {FileState::kParked, "parked"},     {FileState::kDelivered, "delivered"},
      {FileState::kRejected, "rejected"}, {FileState::kEmpty, "empty"},
      {FileState::kBaseline, "baseline"},
  };
  for (const auto& [state, name] : table) {
    EXPECT_EQ(StateName(state), name);
    EXPECT_EQ(ParseState(name), state) << name;
  }
  EXPECT_EQ(ParseState("Waiting"), std::nullopt);
  EXPECT_EQ(ParseState(""), std::nullopt);
}

TEST_F(LedgerTest, RowsRoundTripInEveryStateAndSurviveReopening) {
  std::vector<FileRow> rows;
  for (const FileState state : kAllStates) {
    // Extreme values: device and inode numbers above 2^63, times before
    // 1970, a path that is not UTF-8.
    FileRow row = Row("/srv/in \"x\"", "f\xff\xfe-" + std::string(StateName(state)), state);
    row.identity = {.dev = std::numeric_limits<std::uint64_t>::max() - rows.size(),
                    .ino = (std::uint64_t{1} << 63) + rows.size(),
                    .size = std::numeric_limits<std::int64_t>::max(),
                    .mtime_ns = -1,
                    .ctime_ns = std::numeric_limits<std::int64_t>::min()};
    row.digest = std::string(64, 'a' + static_cast<char>(rows.size()));
    row.attempts = static_cast<int>(rows.size()) + 1;
    row.last_error = "connect: connection refused\nline two";
    row.http_status = 401;
    row.quarantine_copy = "/srv/q/alarm_20240305-070809.json";
    row.credential = "c0ffee";
    row.first_seen_ns = 1;
    row.updated_ns = 1797421909118110123;
    row.next_try_ns = -7;
    row.resend_seq = 3;
    rows.push_back(row);
  }
  {
    auto ledger = OpenAs(Ledger::Mode::kDaemon);
    ASSERT_TRUE(ledger);
    ApplyOk(*ledger, {.upserts = rows});
    for (const FileRow& row : rows) EXPECT_EQ(GetOk(*ledger, row.path), row) << row.path;
    EXPECT_EQ(GetOk(*ledger, "/srv/in \"x\"/missing"), std::nullopt);

    // A row written again replaces the whole row; a deleted one is gone.
    rows[0].state = FileState::kDelivered;
    rows[0].digest = std::string(64, 'f');
    rows[0].last_error.clear();
    ApplyOk(*ledger, {.upserts = {rows[0]}, .deletes = {rows[1].path}});
  }
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(GetOk(*ledger, rows[0].path), rows[0]);
  EXPECT_EQ(GetOk(*ledger, rows[1].path), std::nullopt);
  for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(GetOk(*ledger, rows[i].path), rows[i]);
}

TEST_F(LedgerTest, DirectoryListingCountsAndPaging) {
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  // Neighbours of /srv/in by prefix and by byte order (just below and just
  // above its paths' range, '/' being between '.' and '0') must stay out of
  // its listing; its own rows come back in byte order of path.
  ApplyOk(*ledger, {.upserts = {Row("/srv/in", "c.json", FileState::kParked),
                                Row("/srv/in", "\xc3\xa4.json", FileState::kWaiting),
                                Row("/srv/in", "B.json", FileState::kDelivered),
                                Row("/srv/in", "a.json", FileState::kWaiting),
                                Row("/srv/in2", "a.json", FileState::kWaiting),
                                Row("/srv/in/sub", "a.json", FileState::kParked),
                                Row("/srv/im", "z.json", FileState::kRejected),
                                Row("/srv/in.d", "a.json", FileState::kEmpty),
                                Row("/srv/in0", "a.json", FileState::kEmpty)}});

  std::vector<std::string> listed;
  auto each = ledger->ForEachInDir("/srv/in", [&](const FileRow& row) {
    EXPECT_EQ(row.dir, "/srv/in");
    listed.push_back(row.path);
  });
  ASSERT_TRUE(each) << each.error().Message();
  EXPECT_THAT(listed, ElementsAre("/srv/in/B.json", "/srv/in/a.json", "/srv/in/c.json",
                                  "/srv/in/\xc3\xa4.json"));

  auto counts = ledger->Counts();
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(counts->Of(FileState::kWaiting), 3);
  EXPECT_EQ(counts->Of(FileState::kParked), 2);
  EXPECT_EQ(counts->Of(FileState::kDelivered), 1);
  EXPECT_EQ(counts->Of(FileState::kRejected), 1);
  EXPECT_EQ(counts->Of(FileState::kBaseline), 0);
  EXPECT_EQ(counts->Total(), 9);

  // Pages of two over waiting and parked rows: every one once, in path order.
  std::vector<std::string> paged;
  std::string after;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10) << "paging does not end";
    auto page = ledger->ListByState({FileState::kParked, FileState::kWaiting}, 2, after);
    ASSERT_TRUE(page) << page.error().Message();
    if (page->empty()) break;
    EXPECT_LE(page->size(), 2u);
    for (const FileRow& row : *page) paged.push_back(row.path);
    after = page->back().path;
  }
  EXPECT_THAT(paged, ElementsAre("/srv/in/a.json", "/srv/in/c.json", "/srv/in/sub/a.json",
                                 "/srv/in/\xc3\xa4.json", "/srv/in2/a.json"));
  auto rejected = ledger->ListByState({FileState::kRejected}, 10);
  ASSERT_TRUE(rejected);
  EXPECT_THAT(Paths(*rejected), ElementsAre("/srv/im/z.json"));
}

TEST_F(LedgerTest, KnownDirectoriesAndLastWrite) {
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(Ok(ledger->KnowsDir("/srv/in")), false);
  EXPECT_EQ(LastWriteNs(path_), std::nullopt);
  ApplyOk(*ledger, {.dirs = {"/srv/in"}});
  EXPECT_EQ(Ok(ledger->KnowsDir("/srv/in")), true);
  EXPECT_EQ(Ok(ledger->KnowsDir("/srv/in2")), false);
  const auto last = LastWriteNs(path_);
  ASSERT_TRUE(last);
  EXPECT_GT(*last, 0);
  // Registering a known directory again is no error.
  ApplyOk(*ledger, {.dirs = {"/srv/in"}});
}

TEST_F(LedgerTest, ApplyCommitsAllOrNothing) {
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  const FileRow kept = Row("/srv/in", "kept.json", FileState::kDelivered);
  const FileRow doomed = Row("/srv/in", "doomed.json", FileState::kParked);
  ApplyOk(*ledger, {.upserts = {kept, doomed}});
  const auto last_write = LastWriteNs(path_);
  ASSERT_TRUE(last_write);

  FileRow changed = kept;
  changed.state = FileState::kWaiting;
  FileRow bad = Row("/srv/in", "bad.json", static_cast<FileState>(42));
  LedgerBatch batch{.upserts = {changed, Row("/srv/in", "new.json", FileState::kWaiting), bad},
                    .deletes = {doomed.path},
                    .dirs = {"/srv/in"}};
  // The bad row goes last among the upserts, but the deletes and dirs come
  // after it: nothing at all may be left, the time of the last write included.
  auto applied = ledger->Apply(batch);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().Message(),
              StartsWith("ledger " + path_ + ": write /srv/in/bad.json: "));
  EXPECT_EQ(GetOk(*ledger, kept.path), kept);
  EXPECT_EQ(GetOk(*ledger, doomed.path), doomed);
  EXPECT_EQ(GetOk(*ledger, "/srv/in/new.json"), std::nullopt);
  EXPECT_EQ(Ok(ledger->KnowsDir("/srv/in")), false);
  EXPECT_EQ(LastWriteNs(path_), last_write);

  // The ledger is still usable, and the batch without the bad row goes in.
  batch.upserts.pop_back();
  ApplyOk(*ledger, batch);
  EXPECT_EQ(GetOk(*ledger, kept.path), changed);
  EXPECT_EQ(GetOk(*ledger, doomed.path), std::nullopt);
  EXPECT_TRUE(GetOk(*ledger, "/srv/in/new.json"));
  EXPECT_EQ(Ok(ledger->KnowsDir("/srv/in")), true);
}

// A directory's first listing may be written after the daemon wrote a row
// of one of its files: that row stays.
TEST_F(LedgerTest, InsertsOnlyFillPathsWithoutARow) {
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  const FileRow written = Row("/srv/in", "a.json", FileState::kDelivered);
  ApplyOk(*ledger, {.upserts = {written}});
  const FileRow listed_a = Row("/srv/in", "a.json", FileState::kBaseline);
  const FileRow listed_b = Row("/srv/in", "b.json", FileState::kBaseline);
  FileRow newer_b = listed_b;
  newer_b.state = FileState::kWaiting;
  // In one batch the upserts win over the inserts, whatever their order.
  ApplyOk(*ledger, {.upserts = {newer_b}, .dirs = {"/srv/in"}, .inserts = {listed_a, listed_b}});
  EXPECT_EQ(GetOk(*ledger, written.path), written);
  EXPECT_EQ(GetOk(*ledger, listed_b.path), newer_b);
  ApplyOk(*ledger, {.inserts = {Row("/srv/in", "c.json", FileState::kBaseline)}});
  EXPECT_EQ(Ok(ledger->Counts()).Of(FileState::kBaseline), 1);
  EXPECT_TRUE(Ok(ledger->KnowsDir("/srv/in")));
}

TEST_F(LedgerTest, ReaderSeesCommittedWritesWhileDaemonHoldsTheLedger) {
  auto daemon = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(daemon);
  ApplyOk(*daemon, {.upserts = {Row("/srv/in", "a.json", FileState::kDelivered)}});

  auto reader = OpenAs(Ledger::Mode::kReader);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(GetOk(*reader, "/srv/in/a.json"));
  ApplyOk(*daemon, {.upserts = {Row("/srv/in", "b.json", FileState::kWaiting)}});
  EXPECT_TRUE(GetOk(*reader, "/srv/in/b.json"));
  EXPECT_EQ(Ok(reader->Counts()).Total(), 2);

  auto write = reader->Apply({.deletes = {"/srv/in/a.json"}});
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().Message(), HasSubstr("readonly"));
  EXPECT_FALSE(reader->RequestResend({FileState::kDelivered}));

  // Once the daemon is gone (its WAL folded in and removed), a reader still
  // opens it.
  reader.reset();
  daemon.reset();
  reader = OpenAs(Ledger::Mode::kReader);
  ASSERT_TRUE(reader);
  EXPECT_EQ(Ok(reader->Counts()).Total(), 2);
}

TEST_F(LedgerTest, ReaderAndWriterNeverCreateALedger) {
  for (const auto mode : {Ledger::Mode::kReader, Ledger::Mode::kWriter}) {
    auto opened = Ledger::Open(path_, mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Errno(), ENOENT);
    EXPECT_THAT(opened.error().Message(), StartsWith("ledger " + path_ + ": "));
  }
  EXPECT_FALSE(fs::exists(tmp_.path() + "/var"));
}

TEST_F(LedgerTest, ResendByPathAndByState) {
  auto daemon = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(daemon);
  FileRow parked = Row("/srv/in", "p.json", FileState::kParked);
  parked.attempts = 5;
  parked.next_try_ns = 99;
  parked.last_error = "timeout";
  ApplyOk(*daemon, {.upserts = {parked, Row("/srv/in", "r.json", FileState::kRejected),
                                Row("/srv/in", "d.json", FileState::kDelivered),
                                Row("/srv/in", "q.json", FileState::kParked)}});
  EXPECT_EQ(Ok(daemon->ResendSeq()), 0);

  // `resend` runs in its own process while the daemon holds the ledger.
  auto cli = OpenAs(Ledger::Mode::kWriter);
  ASSERT_TRUE(cli);
  auto by_path = cli->RequestResend(
      std::vector<std::string>{"/srv/in/d.json", "/srv/in/gone.json", "/srv/in/d.json"});
  ASSERT_TRUE(by_path) << by_path.error().Message();
  EXPECT_EQ(by_path->requeued, 1);
  EXPECT_THAT(by_path->unknown, ElementsAre("/srv/in/gone.json"));
  EXPECT_EQ(by_path->seq, 1);
  EXPECT_EQ(Ok(daemon->ResendSeq()), 1);
  auto d = GetOk(*daemon, "/srv/in/d.json");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, FileState::kWaiting);
  EXPECT_EQ(d->resend_seq, 1);

  auto by_state = cli->RequestResend({FileState::kParked, FileState::kRejected});
  ASSERT_TRUE(by_state) << by_state.error().Message();
  EXPECT_EQ(by_state->requeued, 3);
  EXPECT_EQ(by_state->seq, 2);
  auto p = GetOk(*daemon, parked.path);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, FileState::kWaiting);
  EXPECT_EQ(p->attempts, 0);
  EXPECT_EQ(p->next_try_ns, 0);
  EXPECT_EQ(p->resend_seq, 2);
  EXPECT_EQ(p->last_error, "timeout");  // what went wrong before stays to be seen
  const StateCounts counts = Ok(daemon->Counts());
  EXPECT_EQ(counts.Of(FileState::kWaiting), 4);

  // Nothing left to resend: the sequence stays where it is.
  auto none = cli->RequestResend({FileState::kParked});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->requeued, 0);
  EXPECT_EQ(none->seq, 2);
  EXPECT_EQ(Ok(daemon->ResendSeq()), 2);

  // The daemon parks the file again from what it knew before the request:
  // the request wins. Once it has taken the request up, its writes count.
  ApplyOk(*daemon, {.upserts = {parked}});
  EXPECT_EQ(GetOk(*daemon, parked.path)->state, FileState::kWaiting);
  parked.resend_seq = 2;
  parked.state = FileState::kDelivered;
  ApplyOk(*daemon, {.upserts = {parked}});
  EXPECT_EQ(GetOk(*daemon, parked.path), parked);
}

// The counts the daemon shows are kept from its own commits: after every
// kind of write they are what the database would count, a write that
// changed nothing, a failed batch and a request held back included.
TEST_F(LedgerTest, TrackedCountsFollowEveryCommitAsTheDatabaseCountsIt) {
  auto daemon = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(daemon);
  ApplyOk(*daemon, {.upserts = {Row("/srv/in", "old.json", FileState::kDelivered)}});
  EXPECT_EQ(daemon->TrackedCounts(), std::nullopt);
  EXPECT_EQ(Ok(daemon->TrackCounts()).Of(FileState::kDelivered), 1);

  FileRow held = Row("/srv/in", "held.json", FileState::kRejected);
  held.resend_seq = 5;
  FileRow stale = held;
  stale.resend_seq = 4;
  stale.state = FileState::kParked;
  struct Case {
    const char* what;
    LedgerBatch batch;
  };
  const Case cases[] = {
      {"new rows", {.upserts = {Row("/srv/in", "a.json", FileState::kWaiting), held}}},
      {"a state changed", {.upserts = {Row("/srv/in", "a.json", FileState::kSending)}}},
      {"the same state written again",
       {.upserts = {Row("/srv/in", "a.json", FileState::kSending)}}},
      {"an upsert an older request holds back", {.upserts = {stale}}},
      {"inserts, one of them over a row",
       {.inserts = {Row("/srv/in", "a.json", FileState::kBaseline),
                    Row("/srv/in", "b.json", FileState::kBaseline)}}},
      {"a delete and a delete of nothing", {.deletes = {"/srv/in/old.json", "/srv/in/none.json"}}},
      {"all in one batch",
       {.upserts = {Row("/srv/in", "a.json", FileState::kDelivered)},
        .deletes = {"/srv/in/b.json"},
        .inserts = {Row("/srv/in", "c.json", FileState::kBaseline)}}},
  };
  for (const Case& c : cases) {
    ApplyOk(*daemon, c.batch);
    EXPECT_EQ(daemon->TrackedCounts()->by_state, Ok(daemon->Counts()).by_state) << c.what;
  }
  const StateCounts before = *daemon->TrackedCounts();
  FileRow bad = Row("/srv/in", "bad.json", static_cast<FileState>(42));
  const LedgerBatch failing{.upserts = {Row("/srv/in", "d.json", FileState::kWaiting), bad}};
  ASSERT_FALSE(daemon->Apply(failing));
  EXPECT_EQ(daemon->TrackedCounts()->by_state, before.by_state) << "a batch rolled back";

  // Another process's resend goes unseen until the counts are taken again.
  auto cli = OpenAs(Ledger::Mode::kWriter);
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->RequestResend({FileState::kDelivered}));
  EXPECT_EQ(daemon->TrackedCounts()->by_state, before.by_state);
  EXPECT_EQ(Ok(daemon->TrackCounts()).by_state, Ok(daemon->Counts()).by_state);
  EXPECT_EQ(daemon->TrackedCounts()->Of(FileState::kWaiting), 1);
}

// A ledger file in a state the daemon cannot use, and what it can still
// learn from it.
struct UnusableCase {
  std::string name;
  std::function<void(const std::string& path)> make;
  std::string why;
  bool last_write_readable;
};

TEST_F(LedgerTest, UnusableLedgerIsMovedAsideAndReplaced) {
  auto ledger_with_rows = [this](int rows) {
    auto ledger = OpenAs(Ledger::Mode::kDaemon);
    ASSERT_TRUE(ledger);
    LedgerBatch batch;
    for (int i = 0; i < rows; ++i) {
      FileRow row =
          Row("/srv/in", "incident-" + std::to_string(i) + ".json", FileState::kDelivered);
      row.digest = std::string(64, 'e');
      batch.upserts.push_back(row);
    }
    ApplyOk(*ledger, batch);
  };
  const std::vector<UnusableCase> cases = {
      {"garbage",
       [](const std::string& path) {
         std::string junk;
         for (int i = 0; i < 8192; ++i) junk.push_back(static_cast<char>(i * 37 + 11));
         std::ofstream(path, std::ios::binary) << junk;
         std::ofstream(path + "-wal", std::ios::binary) << junk;
       },
       "file is not a database", false},
      {"truncated",
       [&](const std::string& path) {
         ledger_with_rows(3000);
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       "malformed", false},
      {"newer schema",
       [&](const std::string& path) {
         ledger_with_rows(3);
         RawSql(path, "PRAGMA user_version = 99");
       },
       "unknown schema version 99 (this program knows 1)", true},
      {"other database", [](const std::string& path) { RawSql(path, "CREATE TABLE t (x)"); },
       "holds tables of another kind", false},
  };
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.path() + "/var/lib/korvane";
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(path_);
    const std::string before = testing::ReadFile(path_);
    const std::string wal_before = testing::ReadFile(path_ + "-wal");

    // Readers and writers fail on it and leave it alone, WAL included.
    EXPECT_FALSE(Ledger::Open(path_, Ledger::Mode::kReader));
    EXPECT_FALSE(Ledger::Open(path_, Ledger::Mode::kWriter));
    EXPECT_TRUE(testing::ReadFile(path_) == before);
    EXPECT_TRUE(testing::ReadFile(path_ + "-wal") == wal_before) << "WAL changed";

    auto opened = Ledger::Open(path_, Ledger::Mode::kDaemon);
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_TRUE(opened->recovery);
    const Ledger::Recovery& r = *opened->recovery;
    EXPECT_THAT(r.why.Message(), StartsWith("ledger " + path_ + ": "));
    EXPECT_THAT(r.why.Message(), HasSubstr(c.why));
    EXPECT_THAT(r.moved_aside, MatchesRegex(path_ + "\\.corrupt-[0-9]{8}-[0-9]{6}"));
    EXPECT_TRUE(testing::ReadFile(r.moved_aside) == before) << "moved aside changed";
    EXPECT_EQ(r.old_last_write_ns.has_value(), c.last_write_readable);
    EXPECT_TRUE(testing::ReadFile(r.moved_aside + "-wal") == wal_before) << "WAL not moved along";

    // A new, empty ledger in its place, ready for work.
    Ledger& fresh = *opened->ledger;
    EXPECT_EQ(Ok(fresh.Counts()).Total(), 0);
    ApplyOk(fresh, {.upserts = {Row("/srv/in", "a.json", FileState::kWaiting)}});
    EXPECT_TRUE(GetOk(fresh, "/srv/in/a.json"));
  }
}

// What happened to a ledger between a clean stop and the next daemon-mode
// open, and whether that open checks it: with a page damaged, a check moves
// the ledger aside, and an open without one does not notice.
struct CleanStopCase {
  std::string name;
  std::function<void()> between;
  bool checked;
};

TEST_F(LedgerTest, CleanStopSparesTheNextStartItsCheckUntilAnythingIsWritten) {
  const FileRow extra = Row("/srv/in", "extra.json", FileState::kWaiting);
  const std::vector<CleanStopCase> cases = {
      {"nothing", [] {}, false},
      {"a reader looked",
       [&] {
         auto reader = OpenAs(Ledger::Mode::kReader);
         ASSERT_TRUE(reader);
         EXPECT_EQ(Ok(reader->Counts()).Total(), 3000);
       },
       false},
      {"a resend request that matched no row",
       [&] {
         auto cli = OpenAs(Ledger::Mode::kWriter);
         ASSERT_TRUE(cli);
         EXPECT_EQ(Ok(cli->RequestResend({FileState::kParked})).requeued, 0);
       },
       false},
      {"a resend request",
       [&] {
         auto cli = OpenAs(Ledger::Mode::kWriter);
         ASSERT_TRUE(cli);
         EXPECT_EQ(
             Ok(cli->RequestResend(std::vector<std::string>{"/srv/in/incident-7.json"})).requeued,
             1);
       },
       true},
      // Its commits leave the mark in place, but move the last write.
      {"an earlier version wrote",
       [&] {
         RawSql(path_,
                "UPDATE files SET state = 'waiting' WHERE path = '/srv/in/incident-7.json';"
                "UPDATE meta SET value = value + 1 WHERE key = 'last_write_ns'");
       },
       true},
      {"a daemon opened it and was killed",
       [&] {
         const pid_t pid = ::fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
           auto opened = Ledger::Open(path_, Ledger::Mode::kDaemon);
           if (!opened || opened->check) ::_exit(1);
           ::kill(::getpid(), SIGKILL);
           ::_exit(2);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
         // Its WAL, holding what it committed, is still there.
         EXPECT_TRUE(fs::exists(path_ + "-wal"));
       },
       true},
      {"a second daemon stopped cleanly while the first wrote on",
       [&] {
         auto first = OpenAs(Ledger::Mode::kDaemon);
         ASSERT_TRUE(first);
         {
           auto second = OpenAs(Ledger::Mode::kDaemon);
           ASSERT_TRUE(second);
           ASSERT_TRUE(second->MarkCleanStop());
         }
         ApplyOk(*first, {.upserts = {extra}});
       },
       true},
  };
  for (const CleanStopCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() + "/var");
    WriteLedger(true);
    c.between();
    DamageMiddlePage(path_);
    auto opened = Ledger::Open(path_, Ledger::Mode::kDaemon);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->recovery.has_value(), c.checked);
    if (!c.checked) {
      EXPECT_FALSE(opened->check);
    }
  }
}

TEST_F(LedgerTest, OpeningWithoutACleanStopChecksAndReportsTheCheck) {
  // A new ledger has nothing to check.
  EXPECT_FALSE(Ok(Ledger::Open(path_, Ledger::Mode::kDaemon)).check);

  // Stopped without the mark: one written by an earlier version, or whose
  // daemon was killed before its first write.
  WriteLedger(false);
  auto opened = Ok(Ledger::Open(path_, Ledger::Mode::kDaemon));
  ASSERT_TRUE(opened.check);
  EXPECT_EQ(opened.check->rows, 3000);
  EXPECT_GT(opened.check->took.count(), 0);
  ASSERT_TRUE(opened.ledger->MarkCleanStop());
  opened.ledger.reset();

  // The mark goes with the open that found it: the one after that checks.
  EXPECT_FALSE(Ok(Ledger::Open(path_, Ledger::Mode::kDaemon)).check);
  EXPECT_TRUE(Ok(Ledger::Open(path_, Ledger::Mode::kDaemon)).check);

  // And a damaged file found by the check is moved aside as ever.
  DamageMiddlePage(path_);
  opened = Ok(Ledger::Open(path_, Ledger::Mode::kDaemon));
  ASSERT_TRUE(opened.recovery);
  EXPECT_THAT(opened.recovery->why.Message(), HasSubstr(": quick check: "));
  EXPECT_EQ(Ok(opened.ledger->Counts()).Total(), 0);
}

// The first value a query on the database file gives, as text.
std::string RawQuery(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string value;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

// A commit writes whole pages, so a new ledger has small ones and no index
// that every new row would write. One an earlier version made (4 KiB pages,
// an index by directory) is rewritten so at the daemon's next start, rows and
// clean stop alike, unless a reader has it open.
TEST_F(LedgerTest, LedgerOfAnEarlierVersionGetsSmallPagesAndLosesTheDirIndex) {
  const char* kDirIndex = "SELECT count(*) FROM sqlite_schema WHERE name = 'files_by_dir'";
  WriteLedger(true);
  EXPECT_EQ(RawQuery(path_, "PRAGMA page_size"), "2048");
  EXPECT_EQ(RawQuery(path_, kDirIndex), "0");

  auto make_earlier = [&] {
    RawSql(path_,
           "PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM;"
           "CREATE INDEX files_by_dir ON files (dir); PRAGMA journal_mode = WAL");
    ASSERT_EQ(RawQuery(path_, "PRAGMA page_size"), "4096");
  };
  make_earlier();
  {
    auto reader = OpenAs(Ledger::Mode::kReader);
    ASSERT_TRUE(reader);
    auto opened = Ok(Ledger::Open(path_, Ledger::Mode::kDaemon));
    ASSERT_TRUE(opened.ledger);
    EXPECT_FALSE(opened.check) << "the clean stop still vouches for it";
    EXPECT_EQ(Ok(reader->Counts()).Total(), 3000);
    ASSERT_TRUE(opened.ledger->MarkCleanStop());
  }
  EXPECT_EQ(RawQuery(path_, "PRAGMA page_size"), "4096") << "a reader had it open";
  EXPECT_EQ(RawQuery(path_, kDirIndex), "0");

  make_earlier();
  auto opened = Ok(Ledger::Open(path_, Ledger::Mode::kDaemon));
  ASSERT_TRUE(opened.ledger);
  EXPECT_EQ(RawQuery(path_, "PRAGMA page_size"), "2048");
  EXPECT_EQ(RawQuery(path_, kDirIndex), "0");
  EXPECT_EQ(RawQuery(path_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Ok(opened.ledger->Counts()).Total(), 3000);
  auto row = GetOk(*opened.ledger, "/srv/in/incident-42.json");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, FileState::kDelivered);
  ASSERT_TRUE(opened.ledger->MarkCleanStop());
  opened.ledger.reset();
  EXPECT_FALSE(Ok(Ledger::Open(path_, Ledger::Mode::kDaemon)).check);
}

// A page found damaged while the daemon runs, by any of its connections:
// its clean stop leaves no mark, and the next start checks.
TEST_F(LedgerTest, DamageMetWhileRunningIsCheckedAtTheNextStart) {
  WriteLedger(true);
  DamageMiddlePage(path_);
  auto daemon = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(daemon);
  auto reader = OpenAs(Ledger::Mode::kReader);
  ASSERT_TRUE(reader);
  // Whichever tree the page belongs to, one of these reads it.
  EXPECT_FALSE(reader->ForEachInDir("/srv/in", [](const FileRow&) {}).has_value() &&
               reader->Counts().has_value());
  auto marked = daemon->MarkCleanStop();
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().Message(),
            "ledger " + path_ + ": damaged pages met, left for the next start to check");
  reader.reset();
  daemon.reset();

  auto opened = Ok(Ledger::Open(path_, Ledger::Mode::kDaemon));
  ASSERT_TRUE(opened.recovery);
  // The new ledger in its place stops cleanly again.
  EXPECT_TRUE(opened.ledger->MarkCleanStop());
}

TEST_F(LedgerTest, SecondCorruptionInTheSameSecondGetsItsOwnName) {
  fs::create_directories(tmp_.path() + "/var/lib/korvane");
  std::vector<std::string> aside;
  for (int i = 0; i < 2; ++i) {
    std::ofstream(path_, std::ios::binary) << "not a database, try " << i << std::string(600, '.');
    auto opened = Ledger::Open(path_, Ledger::Mode::kDaemon);
    ASSERT_TRUE(opened && opened->recovery);
    aside.push_back(opened->recovery->moved_aside);
  }
  // Stamped to the second, the two may share a stamp; they never share a file.
  EXPECT_NE(aside[0], aside[1]);
  EXPECT_THAT(testing::ReadFile(aside[0]), StartsWith("not a database, try 0"));
  EXPECT_THAT(testing::ReadFile(aside[1]), StartsWith("not a database, try 1"));
}

TEST_F(LedgerTest, NewLedgerAndItsDirectoriesArePrivate) {
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  ApplyOk(*ledger, {.upserts = {Row("/srv/in", "a.json", FileState::kWaiting)}});
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(path_ + "-wal"), 0600u);
  EXPECT_EQ(Mode(path_ + "-shm"), 0600u);
  EXPECT_EQ(Mode(tmp_.path() + "/var/lib/korvane"), 0700u);
  EXPECT_EQ(Mode(tmp_.path() + "/var/lib"), 0700u);
}

TEST_F(LedgerTest, DirectoryThatCannotBeMadeIsAnErrorNotACorruption) {
  std::ofstream(tmp_.path() + "/var");  // a file where a directory belongs
  auto opened = Ledger::Open(path_, Ledger::Mode::kDaemon);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(),
              StartsWith("ledger " + path_ + ": mkdir " + tmp_.path() + "/var"));
  EXPECT_EQ(opened.error().Errno(), ENOTDIR);
}

// A tmpfs of its own, so the disk can be filled without harm to anything
// else. Needs the right to mount.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
    mount_errno_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int mount_errno() const { return mount_errno_; }

  // Writes a file until the disk is full.
  void Fill(const std::string& name) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    const std::string chunk(4096, 'x');
    while (out.write(chunk.data(), chunk.size()) && out.flush()) {
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  int mount_errno_ = 0;
};

TEST_F(LedgerTest, FullDiskFailsApplyCleanlyUntilSpaceIsBack) {
  const std::string disk = tmp_.path() + "/small";
  SmallDisk small(disk);
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs to fill (" << ErrnoText(small.mount_errno()) << ")";
  }
  path_ = disk + "/ledger.db";
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  const FileRow first = Row("/srv/in", "first.json", FileState::kDelivered);
  ApplyOk(*ledger, {.upserts = {first}});

  LedgerBatch batch;
  for (int i = 0; i < 1000; ++i) {
    FileRow row = Row("/srv/in", "incident-" + std::to_string(i) + ".json", FileState::kParked);
    row.last_error = std::string(300, 'e');
    batch.upserts.push_back(row);
  }
  small.Fill("filler");
  auto applied = ledger->Apply(batch);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "ledger " + path_ + ": disk full");
  EXPECT_EQ(applied.error().Errno(), ENOSPC);
  EXPECT_EQ(GetOk(*ledger, first.path), first);
  EXPECT_EQ(Ok(ledger->Counts()).Total(), 1);

  fs::remove(disk + "/filler");
  ApplyOk(*ledger, batch);
  EXPECT_EQ(Ok(ledger->Counts()).Total(), 1001);
}

TEST_F(LedgerTest, CallsFromSeveralThreadsRunOneAtATime) {
  auto ledger = OpenAs(Ledger::Mode::kDaemon);
  ASSERT_TRUE(ledger);
  constexpr int kBatches = 40;
  constexpr int kRowsPerBatch = 25;
  std::thread writer([&] {
    for (int b = 0; b < kBatches; ++b) {
      LedgerBatch batch;
      for (int i = 0; i < kRowsPerBatch; ++i) {
        batch.upserts.push_back(Row("/srv/in", std::to_string(b) + "-" + std::to_string(i),
                                    i % 2 ? FileState::kWaiting : FileState::kParked));
      }
      EXPECT_TRUE(ledger->Apply(batch));
    }
  });
  for (int i = 0; i < kBatches; ++i) {
    EXPECT_TRUE(ledger->ListByState({FileState::kWaiting, FileState::kParked}, 10));
    EXPECT_TRUE(ledger->Counts());
    EXPECT_TRUE(ledger->Get("/srv/in/0-0"));
  }
  writer.join();
  EXPECT_EQ(Ok(ledger->Counts()).Total(), kBatches * kRowsPerBatch);
}

}  // namespace
}  // namespace korvane
