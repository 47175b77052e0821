#include "watch/state_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/log_sink.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Names;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Loads file into a fresh log: empty checkpoints and exactly one WARN record
// that names the file and, in its error, why.
void ExpectRejected(const std::string& file, std::string_view why, std::string_view trace) {
  SCOPED_TRACE(trace);
  testing::LogSink sink;
  EXPECT_EQ(LoadCheckpoints(file, sink.log()), Checkpoints{});
  auto recs = sink.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(recs[0], StartsWith("level=WARN msg=\"State file unreadable, starting without it\" "
                                  "file=" +
                                  file + " error="));
  EXPECT_THAT(recs[0], HasSubstr(why));
}

class StateFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"korvane-state"};
  std::string root_ = tmp_.path();
  std::string path_ = root_ + "/state";
  testing::LogSink sink_;
};

TEST_F(StateFileTest, RoundTripKeepsEveryDirectoryAndTimeExactly) {
  // A time beyond 2^53 is where a double would lose the last digits.
  const Checkpoints saved{
      {"/srv/einsätze/größe €", 1797421909118110123},
      {"/srv/in", 1},
      {"/srv/\"quoted\"\\dir", 0},
      {"/srv/max", std::numeric_limits<std::int64_t>::max()},
  };
  ASSERT_TRUE(SaveCheckpoints(path_, saved));
  EXPECT_EQ(LoadCheckpoints(path_, sink_.log()), saved);

  ASSERT_TRUE(SaveCheckpoints(path_, {}));
  EXPECT_EQ(LoadCheckpoints(path_, sink_.log()), Checkpoints{});
  EXPECT_THAT(sink_.Records(), ::testing::IsEmpty());
}

TEST_F(StateFileTest, FileFormat) {
  ASSERT_TRUE(SaveCheckpoints(path_, {{"/srv/in", 1797421909118110123}, {"/a", 7}}));
  EXPECT_EQ(testing::ReadFile(path_),
            R"({"checkpoints":{"/a":"7","/srv/in":"1797421909118110123"},"version":1})"
            "\n");

  // What a person may write by hand reads too; a repeated directory keeps
  // its last time.
  tmp_.Write("state", R"( { "version" : 1.0, "checkpoints" : { "/a" : "5", "/a" : "6" },
                            "written-by" : "hand" } )");
  EXPECT_EQ(LoadCheckpoints(path_, sink_.log()), (Checkpoints{{"/a", 6}}));
  EXPECT_THAT(sink_.Records(), ::testing::IsEmpty());
}

TEST_F(StateFileTest, MissingFileIsEmptyWithoutRecord) {
  EXPECT_EQ(LoadCheckpoints(path_, sink_.log()), Checkpoints{});
  EXPECT_EQ(LoadCheckpoints(root_ + "/no/such/dir/state", sink_.log()), Checkpoints{});
  EXPECT_THAT(sink_.Records(), ::testing::IsEmpty());
}

TEST_F(StateFileTest, CorruptContentIsEmptyWithOneWarning) {
  struct Case {
    const char* name;
    const char* content;
    const char* why;  // part of the record's error
  };
  const Case cases[] = {
      {"empty file", "", "unexpected end of JSON input"},
      {"not JSON", "checkpoints=1", "invalid character"},
      {"truncated", R"({"version":1,"checkpoints":{"/a":"1")", "unexpected end of JSON input"},
      {"not an object", R"([{"version":1,"checkpoints":{}}])", "not a JSON object"},
      {"no version", R"({"checkpoints":{}})", "no version"},
      {"version 2", R"({"version":2,"checkpoints":{}})", "unsupported version 2"},
      {"version as text", R"({"version":"1","checkpoints":{}})", "unsupported version"},
      {"no checkpoints", R"({"version":1})", "checkpoints is not an object"},
      {"checkpoints an array", R"({"version":1,"checkpoints":[]})", "checkpoints is not an object"},
      {"time a number", R"({"version":1,"checkpoints":{"/a":5}})", "checkpoint of \\\"/a\\\""},
      {"time null", R"({"version":1,"checkpoints":{"/a":null}})", "null"},
      {"time negative", R"({"version":1,"checkpoints":{"/a":"-5"}})", "-5"},
      {"time fractional", R"({"version":1,"checkpoints":{"/a":"1.5"}})", "1.5"},
      {"time with exponent", R"({"version":1,"checkpoints":{"/a":"1e9"}})", "1e9"},
      {"time empty", R"({"version":1,"checkpoints":{"/a":""}})", "/a"},
      {"time with plus", R"({"version":1,"checkpoints":{"/a":"+5"}})", "+5"},
      {"time with leading zero", R"({"version":1,"checkpoints":{"/a":"05"}})", "05"},
      {"time with space", R"({"version":1,"checkpoints":{"/a":" 5"}})", "/a"},
      {"time with trailing text", R"({"version":1,"checkpoints":{"/a":"5s"}})", "5s"},
      {"time beyond int64", R"({"version":1,"checkpoints":{"/a":"9223372036854775808"}})",
       "9223372036854775808"},
      // One bad entry spoils the file: its other times are not trusted.
      {"one good one bad", R"({"version":1,"checkpoints":{"/a":"1","/b":"x"}})", "/b"},
  };
  for (const Case& c : cases) {
    tmp_.Write("state", c.content);
    ExpectRejected(path_, c.why, c.name);
  }
}

TEST_F(StateFileTest, PathThatIsNoRegularFileIsEmptyWithOneWarning) {
  fs::create_directory(path_);
  ExpectRejected(path_, "not a regular file", "directory");

  // A FIFO must neither hang the start nor be read.
  std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExpectRejected(fifo, "not a regular file", "fifo");

  // A parent that is a file: unreadable, unlike a missing file.
  ExpectRejected(tmp_.Write("file", "x") + "/state", "not a directory", "under a file");
}

TEST_F(StateFileTest, SaveCreatesPrivateDirectoriesAndFile) {
  mode_t old = ::umask(0);  // the modes must not depend on the umask
  std::string path = root_ + "/var/lib/korvane/state";
  Status st = SaveCheckpoints(path, {{"/srv/in", 42}});
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* dir : {"/var", "/var/lib", "/var/lib/korvane"}) {
    mode_t mode = Mode(root_ + dir);
    EXPECT_TRUE(S_ISDIR(mode)) << dir;
    EXPECT_EQ(mode & 07777, 0700u) << dir;
  }
  mode_t mode = Mode(path);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(mode & 07777, 0600u);
  EXPECT_EQ(Names(root_ + "/var/lib/korvane"), std::set<std::string>{"state"});
}

TEST_F(StateFileTest, SaveReplacesOldFileAndLeavesNoTemporaryFile) {
  tmp_.Write("state", "old content, not even JSON");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(SaveCheckpoints(path_, {{"/a", 1}}));
  ASSERT_TRUE(SaveCheckpoints(path_, {{"/b", 2}}));
  EXPECT_EQ(LoadCheckpoints(path_, sink_.log()), (Checkpoints{{"/b", 2}}));
  EXPECT_EQ(Mode(path_) & 07777, 0600u);
  EXPECT_EQ(Names(root_), std::set<std::string>{"state"});
}

TEST_F(StateFileTest, FailedSaveLeavesWhatWasThere) {
  // The parent is a regular file: nothing can be created under it.
  std::string blocker = tmp_.Write("file", "keep");
  Status st = SaveCheckpoints(blocker + "/state", {{"/a", 1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + blocker + ": not a directory");
  EXPECT_EQ(testing::ReadFile(blocker), "keep");

  // The path is a directory: the rename fails after the temporary file was
  // written, which must then go.
  fs::create_directories(root_ + "/lib/state/inside");
  st = SaveCheckpoints(root_ + "/lib/state", {{"/a", 1}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("rename " + root_ + "/lib/state: "));
  EXPECT_EQ(Names(root_ + "/lib"), std::set<std::string>{"state"});
  EXPECT_EQ(Names(root_ + "/lib/state"), std::set<std::string>{"inside"});

  // A negative time has no form in the file; the old state stays.
  ASSERT_TRUE(SaveCheckpoints(path_, {{"/a", 1}}));
  std::string before = testing::ReadFile(path_);
  st = SaveCheckpoints(path_, {{"/a", 2}, {"/b", -1}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("\"/b\" is negative"));
  EXPECT_EQ(testing::ReadFile(path_), before);
}

}  // namespace
}  // namespace korvane
