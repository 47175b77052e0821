#include "watch/state_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "common/files.hpp"
#include "common/log_sink.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

// The file as the earlier version wrote it: every directory and time comes
// back exactly, also a time beyond 2^53, where a double would lose digits.
TEST_F(StateFileTest, ReadsEveryDirectoryAndTimeExactly) {
  tmp_.Write("state",
             R"({"checkpoints":{"/srv/\"quoted\"\\dir":"0","/srv/einsätze/größe €":)"
             R"("1797421909118110123","/srv/in":"1","/srv/max":"9223372036854775807"},)"
             R"("version":1})"
             "\n");
  const Checkpoints want{
      {"/srv/einsätze/größe €", 1797421909118110123},
      {"/srv/in", 1},
      {"/srv/\"quoted\"\\dir", 0},
      {"/srv/max", std::numeric_limits<std::int64_t>::max()},
  };
  EXPECT_EQ(LoadCheckpoints(path_, sink_.log()), want);

  tmp_.Write("state", R"({"checkpoints":{},"version":1})");
  EXPECT_EQ(LoadCheckpoints(path_, sink_.log()), Checkpoints{});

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

}  // namespace
}  // namespace korvane
