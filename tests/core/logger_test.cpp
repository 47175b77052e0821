/*
 * Checks log output from the quoting of single values up to whole records sent through a pipe. The
 * formatting tests fix the time, and the zone where it matters, so they can compare complete
 * strings. The tests that write through a Logger get the current time, so they search for the text
 * after it. The time zone is state of the whole process, which ScopedTz changes and then restores.
 */
#include "core/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied because setenv may invalidate what getenv returned. had_ keeps an unset
    // TZ apart from an empty one, which mean different things.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone now; not every time function rereads TZ by itself.
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

std::string Text(std::string_view s) {
  std::string out;
  AppendLogText(out, s);
  return out;
}

TEST(LogTextTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, want;
  };
  // Two things are decided: whether a text needs quotes, and what is escaped inside them. A
  // backslash does not call for quotes but is doubled once they are there. Empty text gets quotes
  // too, so that a key is never followed by nothing.
  const Case cases[] = {
      {"/home/pi/jsons/a.json", "/home/pi/jsons/a.json"},
      {"", R"("")"},
      {"Upload finished", R"("Upload finished")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"(C:\dir)"},          // a backslash alone stays bare
      {"del\x7f", "del\x7f"},              // so does DEL
      {"tab\there", R"("tab\there")"},
      {"a\nb\rc", R"("a\nb\rc")"},
      {"bell\a\b\f\v", R"("bell\a\b\f\v")"},
      {"nul\x01", R"("nul\x01")"},
      {"q\"\x7f", R"("q\"\x7f")"},         // DEL is escaped once quoting is on
      {"Bäckerei", "Bäckerei"},            // printable non-ASCII stays raw
      {"bad\xff", R"("bad\xff")"},         // invalid UTF-8 byte by byte
      {"nb\u00a0sp", R"("nb\u00a0sp")"},   // a Unicode space
      {"zw\u200bsp", R"("zw\u200bsp")"},   // a format character
      {"priv\U000F0000", R"("priv\U000f0000")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"back\\ \"", R"("back\\ \"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.in;
}

// The 120600000 ns are 120.6 ms and must print as .120: the fraction is cut, not rounded to .121.
TEST(LogTimeTest, LocalTimeTruncatedWithZone) {
  // 2025-03-01T13:05:09.1206Z
  const timespec when{1740834309, 120600000};
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC and prints as +01:00. A
  // zero offset prints as Z.
  const Case cases[] = {
      {"UTC0", "2025-03-01T13:05:09.120Z"},
      {"CET-1", "2025-03-01T14:05:09.120+01:00"},
      {"NST3:30", "2025-03-01T09:35:09.120-03:30"},
      {"IST-5:30", "2025-03-01T18:35:09.120+05:30"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    std::string out;
    AppendLogTime(out, when);
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST(LogLineTest, FieldsInOrderWithRepeatedKeysAndIntegers) {
  ScopedTz tz("CET-1");
  const timespec when{1740834309, 120999999};
  EXPECT_EQ(Logger::FormatLine(when, LogLevel::kInfo, "Upload finished",
                               {{"file", "/home/pi/jsons/a.json"}, {"status", "uploaded"}}),
            "time=2025-03-01T14:05:09.120+01:00 level=INFO msg=\"Upload finished\" "
            "file=/home/pi/jsons/a.json status=uploaded\n");
  EXPECT_EQ(Logger::FormatLine(when, LogLevel::kError, "x",
                               {{"dir", "/a"}, {"dir", "/b"}, {"attempt", 3}, {"n", -12},
                                {"empty", ""}}),
            "time=2025-03-01T14:05:09.120+01:00 level=ERROR msg=x dir=/a dir=/b attempt=3 "
            "n=-12 empty=\"\"\n");
  EXPECT_NE(Logger::FormatLine(when, LogLevel::kWarn, "w", {}).find(" level=WARN msg=w\n"),
            std::string::npos);
}

// Reads everything written to a pipe until the write end closes.
std::string Drain(int fd) {
  // read returns 0 only when no write end is open any more, so a caller that keeps its own open
  // waits here forever.
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

TEST(LogLineTest, MessageAndTextValuesHideSecretsBeforeQuoting) {
  ScopedTz tz("UTC0");
  const timespec when{1740834309, 0};
  // Once quoted, the second secret would contain backslashes and no longer match, which is why
  // hiding has to come before quoting.
  const Redactor redactor({"k3y-never-logged", "with \"quote\""});
  // Keys and integers pass unchanged, even a key equal to a secret. The password in the URL is
  // hidden although it is not among the listed secrets.
  EXPECT_EQ(Logger::FormatLine(when, LogLevel::kWarn, "k3y-never-logged",
                               {{"error", "Put \"http://u:pw@h/\": 400 k3y-never-logged"},
                                {"body", "say with \"quote\""},
                                {"k3y-never-logged", 1234}},
                               redactor),
            "time=2025-03-01T13:05:09.000Z level=WARN msg=xxxxx "
            "error=\"Put \\\"http://u:xxxxx@h/\\\": 400 xxxxx\" body=\"say xxxxx\" "
            "k3y-never-logged=1234\n");
}

TEST(LoggerTest, HiddenSecretsApplyToLaterRecords) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Logger log(fds[1]);
    log.Info("before", {{"v", "k3y-never-logged"}});
    log.HideSecrets(Redactor({"k3y-never-logged"}));
    log.Info("after", {{"v", "k3y-never-logged"}});
    EXPECT_EQ(log.redactor()->Redact("k3y-never-logged"), "xxxxx");
  }
  // Closed before draining, or Drain would never see the end.
  close(fds[1]);
  const std::string all = Drain(fds[0]);
  close(fds[0]);
  EXPECT_NE(all.find("msg=before v=k3y-never-logged\n"), std::string::npos) << all;
  EXPECT_NE(all.find("msg=after v=xxxxx\n"), std::string::npos) << all;
}

TEST(LoggerTest, DebugIsDroppedAndLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string all;
  // Has to read while the writers run: 1200 lines of over 300 bytes are more than 360000 bytes,
  // far beyond what a pipe holds, and the writers would block.
  std::thread reader([&] { all = Drain(fds[0]); });
  {
    Logger log(fds[1]);
    log.Debug("never shown", {{"k", "v"}});
    std::vector<std::thread> writers;
    const std::string payload(300, 'x');
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop goes on changing it; log and payload outlive the threads,
      // which are joined inside this block.
      writers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) log.Info("line", {{"thread", t}, {"i", i}, {"p", payload}});
      });
    }
    for (auto& w : writers) w.join();
  }
  // The reader ends only after this close, and all may be read only after the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  EXPECT_EQ(all.find("never shown"), std::string::npos);
  std::istringstream in(all);
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    auto t = line.find(" level=INFO msg=line thread=");
    ASSERT_NE(t, std::string::npos) << line;
    // 302 is "p=" plus 300 payload bytes; a line broken into by another would not end this way.
    ASSERT_EQ(line.substr(line.size() - 302), "p=" + std::string(300, 'x')) << line;
    // The time is left out, so a record is told apart by its thread and i alone: 1200 different
    // tails mean that none was lost or doubled.
    seen.insert(line.substr(t));
  }
  EXPECT_EQ(count, 1200);
  EXPECT_EQ(seen.size(), 1200u);
}

// Held records reach the descriptor only when released (or once enough
// wait), whole and in the order they were made, other threads' included.
TEST(LoggerTest, HeldRecordsGoOutTogetherInOrder) {
  int fds[2];
  // Nonblocking, so that take returns what is there, or nothing, instead of waiting for more.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  auto take = [&] {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  Logger log(fds[1]);
  log.Hold();
  log.Info("first");
  // Joined at once, which fixes the order: this record is made after the first and before the
  // check below.
  std::thread([&] { log.Info("second"); }).join();
  EXPECT_EQ(take(), "");
  log.Release();
  const std::string released = take();
  const auto first = released.find("msg=first\n");
  ASSERT_NE(first, std::string::npos) << released;
  // Searching from the first record onwards checks the order as well.
  EXPECT_NE(released.find("msg=second\n", first), std::string::npos) << released;
  log.Info("third");
  EXPECT_NE(take().find("msg=third\n"), std::string::npos);

  // A busy stretch does not hold more than kHeldBytes.
  log.Hold();
  const std::string payload(1000, 'x');
  std::string held;
  // The bound ends the loop even if nothing is ever let out. 40 records of just over 1000 bytes
  // come to a little over 40 KB, so kHeldBytes has to stay below that.
  for (int i = 0; i < 40 && held.empty(); ++i) {
    log.Info("busy", {{"i", i}, {"p", payload}});
    held = take();
  }
  EXPECT_GE(held.size(), Logger::kHeldBytes);
  // What goes out early ends at a record's end, never inside one.
  EXPECT_EQ(held.back(), '\n');
  log.Release();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace korvane
