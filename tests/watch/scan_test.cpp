// A watched directory looked at against its rows: which files need the
// daemon, which rows are stale, and a directory's first listing.

#include "watch/scan.hpp"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ScanTest : public ::testing::Test {
 protected:
  static FileIdentity IdentityOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return FileIdentity::Of(st);
  }
  void SetUp() override {
    std::filesystem::create_directory(dir_);
    auto opened = Ledger::Open(tmp_.path() + "/ledger.db", Ledger::Mode::kDaemon);
    ASSERT_TRUE(opened) << opened.error().Message();
    ledger_ = std::move(opened->ledger);
  }
  std::string Write(const std::string& name) { return tmp_.Write("in/" + name, name); }
  // A row for name; its identity is the file's when the file exists.
  FileRow Row(const std::string& name, FileState state) {
    FileRow row;
    row.path = dir_ + "/" + name;
    row.dir = dir_;
    row.state = state;
    row.digest = "d";
    if (std::filesystem::exists(row.path)) row.identity = IdentityOf(row.path);
    return row;
  }
  void Apply(LedgerBatch batch) { ASSERT_TRUE(ledger_->Apply(batch)); }
  ScanFound Scan(DirStart start = {}) {
    return ScanDir(*ledger_, *ledger_, dir_, ".json", start, "cred-today");
  }
  std::vector<std::string> Paths(const std::vector<ScanFound::Queued>& queued) {
    std::vector<std::string> out;
    for (const auto& q : queued) out.push_back(q.path);
    return out;
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  testing::TempDir tmp_{"korvane-scan"};
  std::string dir_ = tmp_.path() + "/in";
  std::unique_ptr<Ledger> ledger_;
};

// Every combination of a file and its row that matters, in one directory.
TEST_F(ScanTest, EachFileAgainstItsRow) {
  std::vector<FileRow> rows;
  for (const char* name : {"same.json", "touched.json", "waiting.json", "sending.json",
                           "parked.json", "baseline.json", "rejected-401-old-key.json",
                           "rejected-401-same-key.json", "rejected-422.json", "empty.json"}) {
    Write(name);
  }
  Write("new.json");
  Write("other.pdf");  // another watch's kind
  std::filesystem::create_directory(P("dir.json"));
  std::filesystem::create_symlink(P("same.json"), P("link.json"));

  rows.push_back(Row("same.json", FileState::kDelivered));
  FileRow touched = Row("touched.json", FileState::kDelivered);
  touched.identity.mtime_ns -= 1;  // a row of an older version
  rows.push_back(touched);
  rows.push_back(Row("waiting.json", FileState::kWaiting));
  rows.push_back(Row("sending.json", FileState::kSending));
  rows.push_back(Row("parked.json", FileState::kParked));
  rows.push_back(Row("baseline.json", FileState::kBaseline));
  rows.push_back(Row("empty.json", FileState::kEmpty));
  for (auto [name, status, credential] :
       {std::tuple{"rejected-401-old-key.json", 401, "cred-before"},
        std::tuple{"rejected-401-same-key.json", 401, "cred-today"},
        std::tuple{"rejected-422.json", 422, ""}}) {
    FileRow row = Row(name, FileState::kRejected);
    row.http_status = status;
    row.credential = credential;
    rows.push_back(row);
  }
  // Rows of files no longer there.
  rows.push_back(Row("gone-delivered.json", FileState::kDelivered));
  rows.push_back(Row("gone-waiting.json", FileState::kWaiting));
  rows.push_back(Row("gone-parked.json", FileState::kParked));
  FileRow copied = Row("gone-parked-copied.json", FileState::kParked);
  copied.quarantine_copy = tmp_.path() + "/q/copy.json";
  rows.push_back(copied);
  Apply({.upserts = rows, .dirs = {dir_}});

  ScanFound found = Scan();
  ASSERT_TRUE(found.status) << found.status.error().Message();
  EXPECT_FALSE(found.new_dir);
  EXPECT_THAT(found.check, ElementsAre(P("new.json"), P("touched.json")));
  EXPECT_THAT(Paths(found.queued), ElementsAre(P("gone-parked-copied.json"), P("parked.json"),
                                               P("sending.json"), P("waiting.json")));
  EXPECT_TRUE(found.queued[0].has_copy);
  ASSERT_EQ(found.requeue.size(), 1u);
  EXPECT_EQ(found.requeue[0].path, P("rejected-401-old-key.json"));
  EXPECT_THAT(found.gone, UnorderedElementsAre(P("gone-delivered.json"), P("gone-waiting.json"),
                                               P("gone-parked.json")));
}

// A directory the ledger does not know: its files from before the watch are
// recorded, not sent, even when their attributes changed since; files
// written later are looked at. Its rows never overwrite one written
// meanwhile.
TEST_F(ScanTest, FirstListingRecordsOldFilesAsBaseline) {
  Write("old.json");
  Write("chmod.json");
  Write("utime.json");
  Write("written.json");
  FileRow written = Row("written.json", FileState::kWaiting);
  Apply({.upserts = {written}});
  // The watch began after these; late.json was written after that, the
  // other two only had their attributes changed (utime: to their own times).
  const std::int64_t cut = IdentityOf(P("written.json")).ctime_ns + 1;
  do {
    Write("late.json");
  } while (IdentityOf(P("late.json")).ctime_ns < cut);
  ASSERT_EQ(::chmod(P("chmod.json").c_str(), 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat(P("utime.json").c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("utime.json").c_str(), times, 0), 0);
  for (const char* name : {"chmod.json", "utime.json"}) {
    ASSERT_GE(IdentityOf(P(name)).ctime_ns, cut) << name;
  }

  ScanFound found = Scan({.before = cut});
  ASSERT_TRUE(found.status) << found.status.error().Message();
  EXPECT_TRUE(found.new_dir);
  EXPECT_EQ(found.baselined, 4u);
  EXPECT_THAT(found.check, ElementsAre(P("late.json")));
  EXPECT_TRUE(ledger_->KnowsDir(dir_).value());
  EXPECT_EQ(ledger_->Get(P("old.json")).value()->state, FileState::kBaseline);
  EXPECT_EQ(ledger_->Get(P("written.json")).value(), written);
  EXPECT_EQ(ledger_->Get(P("late.json")).value(), std::nullopt);

  // Known now: the next look is against the rows.
  found = Scan({.before = cut});
  EXPECT_FALSE(found.new_dir);
  EXPECT_THAT(found.check, ElementsAre(P("late.json")));
  EXPECT_THAT(Paths(found.queued), ElementsAre(P("written.json")));
}

TEST_F(ScanTest, ResumedDirectoryIsNotNewAndUnreadableOneIsAnError) {
  Write("a.json");
  ScanFound found = Scan({.before = 0, .resumed = true});
  EXPECT_FALSE(found.new_dir);
  EXPECT_THAT(found.check, ElementsAre(P("a.json")));
  EXPECT_EQ(found.baselined, 0u);

  std::filesystem::remove_all(dir_);
  found = Scan();
  ASSERT_FALSE(found.status);
  EXPECT_EQ(found.status.error().Message(), "open " + dir_ + ": no such file or directory");
  EXPECT_THAT(found.check, IsEmpty());
}

}  // namespace
}  // namespace korvane
