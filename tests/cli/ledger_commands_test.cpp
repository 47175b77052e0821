/*
 * Checks how the delivery ledger is shown and how files in it are queued again. The formatting and
 * path functions are called directly, with hand-built rows and a fixed time, so ages and dates
 * come out the same on every run. The fixture then works on a real ledger in a temporary
 * directory: it stores rows through a ledger opened in daemon mode, runs a command on the path
 * with captured output, and reads rows back in reader mode. Rows must be stored before a command
 * runs, because a missing ledger is a case of its own with different results.
 */
#include "cli/ledger_commands.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "json/json.hpp"

namespace korvane {
namespace {

using ::testing::HasSubstr;

// Ledger times are in nanoseconds, so every offset in seconds is multiplied by this.
constexpr std::int64_t kSecond = 1000000000;
// 2024-01-15T08:30:00Z
constexpr std::int64_t kNow = 1705307400 * kSecond;

// The offsets show up in the expected texts: first seen 12 seconds ago gives "12s" and age_seconds
// 12. Attempts, errors and HTTP status keep their defaults until a test sets them.
FileRow Row(std::string path, FileState state) {
  FileRow row;
  row.path = std::move(path);
  row.dir = "/srv/in";
  row.state = state;
  row.first_seen_ns = kNow - 12 * kSecond;
  row.updated_ns = kNow - 2 * kSecond;
  return row;
}

TEST(QueueFormatTest, Age) {
  // Ages are cut down to whole units of the largest unit that fits: 3599 seconds is 59m, and
  // 200000 / 86400 is 2.3, shown as 2d. Days are the largest unit, and a negative age counts as
  // 0s.
  const std::pair<std::int64_t, std::string> cases[] = {
      {-5, "0s"},   {0, "0s"},      {59, "59s"},   {60, "1m"},     {3599, "59m"},
      {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {200000, "2d"}, {8640000, "100d"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(FormatAge(seconds), want) << seconds;
}

TEST(QueueFormatTest, CountsInFixedOrderAlignedSkippingEmptyStates) {
  StateCounts counts;
  // by_state is indexed by the enum's value. The counts are filled in here in another order than
  // they are printed.
  counts.by_state[static_cast<std::size_t>(FileState::kDelivered)] = 99996;
  counts.by_state[static_cast<std::size_t>(FileState::kRejected)] = 2;
  counts.by_state[static_cast<std::size_t>(FileState::kWaiting)] = 3;
  counts.by_state[static_cast<std::size_t>(FileState::kBaseline)] = 40;
  // Names are padded to "delivered" and numbers are right-aligned to the widest one, here five
  // digits.
  EXPECT_EQ(QueueCountsText(counts),
            "waiting        3\n"
            "rejected       2\n"
            "delivered  99996\n"
            "baseline      40\n");
  EXPECT_EQ(QueueCountsText(StateCounts{}), "");
}

TEST(QueueFormatTest, FileEntries) {
  FileRow parked = Row("/srv/in/b.json", FileState::kParked);
  parked.attempts = 5;
  // 400 seconds is 6 minutes and 40 seconds, shown as 6m.
  parked.first_seen_ns = kNow - 400 * kSecond;
  // The carriage return and the newline each become one space, hence the two spaces in the
  // expected text. This keeps an error on a single line of the table.
  parked.last_error = "Put \"http://api/x\": connection\r\nrefused";
  parked.quarantine_copy = "/srv/q/b_20240115-092300.json";
  FileRow rejected = Row("/srv/in/c.json", FileState::kRejected);
  rejected.attempts = 1;
  rejected.first_seen_ns = kNow - 200000 * kSecond;
  rejected.http_status = 400;
  rejected.last_error = "bad field";
  // With a status but no error text the line ends after the code, without a colon.
  FileRow status_only = Row("/srv/in/d.json", FileState::kRejected);
  status_only.http_status = 403;
  FileRow unknown_age = Row("/srv/in/e.json", FileState::kWaiting);
  // Zero means the time is not known, so a dash is shown instead of an age counted from 1970.
  unknown_age.first_seen_ns = 0;
  FileRow future = Row("/srv/in/f.json", FileState::kSending);
  future.first_seen_ns = kNow + 90 * kSecond;  // the clock was stepped back

  const std::pair<FileRow, std::string> cases[] = {
      {Row("/srv/in/a.json", FileState::kWaiting), "waiting     12s         0  /srv/in/a.json\n"},
      {parked,
       "parked       6m         5  /srv/in/b.json\n"
       "                           error: Put \"http://api/x\": connection  refused\n"
       "                           quarantine copy: /srv/q/b_20240115-092300.json\n"},
      {rejected,
       "rejected     2d         1  /srv/in/c.json\n"
       "                           error (HTTP 400): bad field\n"},
      {status_only,
       "rejected    12s         0  /srv/in/d.json\n"
       "                           error (HTTP 403)\n"},
      {unknown_age, "waiting       -         0  /srv/in/e.json\n"},
      {future, "sending      0s         0  /srv/in/f.json\n"},
  };
  for (const auto& [row, want] : cases) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(QueueFileText(row, kNow), want);
    // The entry's first line sits under the table's head, column by column.
    EXPECT_EQ(kQueueTableHead.find("FILE"), want.find('/'));
  }
}

// Each key is present for every file, so a reader of the JSON can tell an unknown value (null)
// from a misspelled name.
TEST(QueueFormatTest, FileJsonHasEveryFieldAbsentOnesNull) {
  FileRow rejected = Row("/srv/in/c.json", FileState::kRejected);
  rejected.attempts = 1;
  rejected.http_status = 400;
  rejected.last_error = "bad <field>";
  rejected.quarantine_copy = "/srv/q/c.json";
  auto doc = json::Parse(QueueFileJson(rejected, kNow));
  ASSERT_TRUE(doc) << doc.error().Message();
  const json::Value want = json::Object{
      {"path", "/srv/in/c.json"},
      {"state", "rejected"},
      {"attempts", 1},
      {"age_seconds", 12},
      {"last_error", "bad <field>"},
      {"http_status", 400},
      {"quarantine_copy", "/srv/q/c.json"},
      {"first_seen", "2024-01-15T08:29:48Z"},
      {"updated", "2024-01-15T08:29:58Z"},
  };
  // Both sides go through the same writer, so the contents are compared and not the layout
  // QueueFileJson() chose.
  EXPECT_EQ(json::Write(*doc), json::Write(want));

  FileRow bare = Row("/srv/in/a.json", FileState::kWaiting);
  bare.first_seen_ns = 0;
  bare.updated_ns = 0;
  doc = json::Parse(QueueFileJson(bare, kNow));
  ASSERT_TRUE(doc);
  for (const char* name :
       {"age_seconds", "last_error", "http_status", "quarantine_copy", "first_seen", "updated"}) {
    const json::Value* v = doc->Get(name);
    // Get() yields a null pointer for a missing key, so this has to stop the test before v is used
    // below.
    ASSERT_NE(v, nullptr) << name;
    EXPECT_TRUE(v->IsNull()) << name;
  }
}

TEST(ResendTest, LedgerPathOfNamesFilesAsTheDaemonRecordsThem) {
  // A relative name is joined to the working directory and then tidied: "../pdfs//b.pdf" from
  // /home/pi/jsons goes up to /home/pi and becomes /home/pi/pdfs/b.pdf. The ledger is keyed by
  // such full paths, so a name left untidied would not be found.
  const std::pair<std::string, std::string> cases[] = {
      {"a.json", "/home/pi/jsons/a.json"},        {"./sub/../a.json", "/home/pi/jsons/a.json"},
      {"../pdfs//b.pdf", "/home/pi/pdfs/b.pdf"},  {"/srv/in/./c.json", "/srv/in/c.json"},
      {"/srv/in/../in/c.json", "/srv/in/c.json"},
  };
  for (const auto& [file, want] : cases) EXPECT_EQ(LedgerPathOf(file, "/home/pi/jsons"), want);
  EXPECT_EQ(TriggerFileOf("/var/lib/korvane/ledger.db"), "/var/lib/korvane/resend");
}

// queue and resend against a real ledger in a private directory.
class LedgerCommandTest : public ::testing::Test {
 protected:
  // The directory lib/ does not exist yet, so opening in daemon mode has to create it. The ledger
  // is closed again on return, before a command opens it. A failed ASSERT leaves only this helper,
  // not the test that called it.
  void Write(std::vector<FileRow> rows) {
    auto opened = Ledger::Open(ledger_path_, Ledger::Mode::kDaemon);
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_TRUE(opened->ledger->Apply(LedgerBatch{.upserts = std::move(rows)}));
  }

  // Get() can fail, or succeed without finding a row; both fail the test. ASSERT cannot be used in
  // a function that returns a value, so an empty row is returned to let the test go on.
  FileRow Read(const std::string& path) {
    auto opened = Ledger::Open(ledger_path_, Ledger::Mode::kReader);
    EXPECT_TRUE(opened);
    auto row = opened->ledger->Get(path);
    EXPECT_TRUE(row && *row) << path;
    return row && *row ? **row : FileRow{};
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome Queue(bool json) {
    std::ostringstream out, err;
    const int status = RunQueue(ledger_path_, json, out, err);
    return {status, out.str(), err.str()};
  }
  // Tests name only the request fields they need; the others keep their defaults.
  Outcome Resend(const ResendRequest& request) {
    std::ostringstream out, err;
    const int status = RunResend(ledger_path_, request, out, err);
    return {status, out.str(), err.str()};
  }

  // Has to be declared before the two paths, because members are initialized in this order and
  // both are built from it. Each test gets its own fixture and therefore its own directory.
  testing::TempDir dir_{"korvane-ledger-cmd"};
  std::string ledger_path_ = dir_.path() + "/lib/ledger.db";
  std::string trigger_ = dir_.path() + "/lib/resend";
};

TEST_F(LedgerCommandTest, QueueWithoutLedgerIsNoFailure) {
  const std::string message =
      "No delivery ledger yet at " + ledger_path_ + ": the daemon has not run.\n";
  Outcome text = Queue(false);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, message);
  EXPECT_EQ(text.err, "");

  // With JSON the message moves to standard error, so standard output still holds one complete
  // document. Unlike the text form, it lists states with a count of zero.
  Outcome json_out = Queue(true);
  EXPECT_EQ(json_out.status, 0);
  EXPECT_EQ(json_out.err, message);
  EXPECT_EQ(json_out.out,
            "{\"counts\":{\"baseline\":0,\"delivered\":0,\"empty\":0,\"parked\":0,\"rejected\":0,"
            "\"sending\":0,\"waiting\":0},\"files\":[]}\n");
}

TEST_F(LedgerCommandTest, QueueOnAFileThatIsNoLedgerFailsAndLeavesIt) {
  std::filesystem::create_directories(dir_.path() + "/lib");
  dir_.Write("lib/ledger.db", "not a database, not at all, and long enough to be read as one");
  Outcome o = Queue(false);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              ::testing::StartsWith("Failed to read delivery ledger: ledger " + ledger_path_));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("sudo")));
  // The failed read must not leave further files beside the ledger.
  EXPECT_EQ(testing::Names(dir_.path() + "/lib"), std::set<std::string>{"ledger.db"});
}

TEST_F(LedgerCommandTest, QueueListsEveryUnfinishedFileOnceAcrossPages) {
  // More waiting rows than pages hold, and many settled rows that must be
  // counted, not listed.
  std::vector<FileRow> rows;
  // Two full pages and one row more, so the listing needs a third page and a row lost or repeated
  // at a page boundary shows up.
  const std::size_t waiting = 2 * kQueuePageRows + 1;
  for (std::size_t i = 0; i < waiting; ++i) {
    // Counting from 10000 keeps the numbers equally long, so sorting the paths as text gives the
    // same order as i.
    rows.push_back(Row("/srv/in/w" + std::to_string(10000 + i) + ".json", FileState::kWaiting));
  }
  for (int i = 0; i < 3000; ++i) {
    rows.push_back(Row("/srv/in/d" + std::to_string(i) + ".json", FileState::kDelivered));
  }
  rows.push_back(Row("/srv/in/a-parked.json", FileState::kParked));
  rows.push_back(Row("/srv/in/z-rejected.json", FileState::kRejected));
  // Passes a copy, because rows is compared with the listing further down.
  Write(rows);

  Outcome text = Queue(false);
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> listed;
  std::istringstream lines(text.out);
  for (std::string line; std::getline(lines, line);) {
    // Only the entry lines have two spaces before "/srv/", so counts, table head and empty lines
    // are skipped.
    if (line.find("  /srv/") != std::string::npos) listed.push_back(line.substr(line.find('/')));
  }
  // Must stop the test on a mismatch, because the checks below index into listed.
  ASSERT_EQ(listed.size(), waiting + 2);
  // Waiting first, in path order, then parked, then rejected.
  for (std::size_t i = 0; i < waiting; ++i) EXPECT_EQ(listed[i], rows[i].path);
  EXPECT_EQ(listed[waiting], "/srv/in/a-parked.json");
  EXPECT_EQ(listed[waiting + 1], "/srv/in/z-rejected.json");
  // The match starts at the parked line, since the waiting count depends on the page size.
  EXPECT_THAT(text.out, HasSubstr("\nparked        1\nrejected      1\ndelivered  3000\n\n" +
                                  std::string(kQueueTableHead)));

  Outcome json_out = Queue(true);
  ASSERT_EQ(json_out.status, 0);
  auto doc = json::Parse(json_out.out);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc->Get("counts")->Get("delivered")->AsNumber(), 3000);
  const json::Array& files = *doc->Get("files")->AsArray();
  ASSERT_EQ(files.size(), waiting + 2);
  EXPECT_EQ(*files[waiting].Get("state")->AsString(), "parked");
}

TEST_F(LedgerCommandTest, QueueOfAnEmptyLedger) {
  // Creates a ledger without rows, which gets another message than a missing ledger.
  Write({});
  Outcome o = Queue(false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "The delivery ledger holds no files yet.\n");
}

TEST_F(LedgerCommandTest, ResendQueuesNamedParkedAndRejectedFiles) {
  FileRow parked = Row("/srv/in/p.json", FileState::kParked);
  parked.attempts = 5;
  Write({Row("/srv/in/a.json", FileState::kDelivered), parked,
         Row("/srv/in/r.json", FileState::kRejected), Row("/srv/in/r2.json", FileState::kRejected),
         Row("/srv/in/e.json", FileState::kEmpty)});

  // The first name resolves to /srv/in/a.json through cwd. The second is not in the ledger and is
  // reported, but the status stays 0 because one file was queued.
  Outcome named = Resend({.files = {"../in/./a.json", "gone.json"}, .cwd = "/srv/in"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, "Queued 1 file to be sent again.\n");
  EXPECT_EQ(named.err, "Not in the delivery ledger: /srv/in/gone.json\n");
  EXPECT_EQ(Read("/srv/in/a.json").state, FileState::kWaiting);

  Outcome states = Resend({.parked = true, .rejected = true});
  EXPECT_EQ(states.status, 0);
  // Three files are p.json, r.json and r2.json. By now a.json is waiting and e.json is empty, so
  // neither matches the request.
  EXPECT_EQ(states.out, "Queued 3 files to be sent again.\n");
  for (const char* path : {"/srv/in/p.json", "/srv/in/r.json", "/srv/in/r2.json"}) {
    EXPECT_EQ(Read(path).state, FileState::kWaiting) << path;
    // Queuing starts the count afresh: p.json had 5 attempts.
    EXPECT_EQ(Read(path).attempts, 0) << path;
  }
  EXPECT_EQ(Read("/srv/in/e.json").state, FileState::kEmpty);
}

TEST_F(LedgerCommandTest, ResendTouchesTheTriggerOnlyWhenItQueuedSomething) {
  Write({Row("/srv/in/a.json", FileState::kDelivered)});

  // Finding no file in a requested state is no failure, whereas a request whose only named file is
  // unknown ends with status 1.
  Outcome none = Resend({.parked = true});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No files to send again.\n");
  Outcome unknown = Resend({.files = {"/srv/in/b.json"}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Not in the delivery ledger: /srv/in/b.json\n");
  struct stat st {};
  // Neither request queued anything, so the trigger file must not exist yet.
  EXPECT_NE(::stat(trigger_.c_str(), &st), 0);

  ASSERT_EQ(Resend({.files = {"/srv/in/a.json"}}).status, 0);
  ASSERT_EQ(::stat(trigger_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another request moves its time on, so a watcher sees every one.
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  // Sets the file's times far back, to 1000 seconds after the epoch, so the next touch is visible
  // without waiting for the clock.
  ASSERT_EQ(::utimensat(AT_FDCWD, trigger_.c_str(), old_times, 0), 0);
  // The file is already waiting from the request before; asking again still succeeds and touches
  // the trigger.
  ASSERT_EQ(Resend({.files = {"/srv/in/a.json"}}).status, 0);
  ASSERT_EQ(::stat(trigger_.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
}

// Where queue reports a missing ledger with status 0, resend has nothing to work on and fails. It
// must not create the ledger or its directory on the way.
TEST_F(LedgerCommandTest, ResendWithoutLedgerFails) {
  Outcome o = Resend({.files = {"/srv/in/a.json"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "No delivery ledger yet at " + ledger_path_ + ": the daemon has not run.\n");
  EXPECT_EQ(testing::Names(dir_.path()), std::set<std::string>{});
}

}  // namespace
}  // namespace korvane
