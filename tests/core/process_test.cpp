/*
 * Runs small shell scripts through the program launcher and checks exit reports, the PATH search,
 * arguments, stream routing and signals. The fixture puts its script directory in front of the
 * system ones on PATH and restores the old value after each test. Signal dispositions and
 * descriptors 1 and 2 belong to the whole process, so code here that changes them puts them back
 * before the next test runs.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A private directory of scripts, put alone on PATH for the test's duration.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into old_path_ before setenv, which may invalidate the pointer. /usr/bin and /bin
    // stay on PATH because the scripts call sleep, sed and readlink.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // Also undoes the PATH changes that tests make themselves, and runs even after a failed ASSERT.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void Script(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    fs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, mode);
  }

  testing::TempDir tmp_{"korvane-process"};
  // Initialized from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string old_path_;
};

TEST_F(ProcessTest, FailureMessagesFollowHowTheProgramEnded) {
  struct Case {
    std::string body;
    std::string want;  // empty: success
    // A program ended by a signal has no exit status and reports -1 here; one that exited by
    // itself reports signal 0.
    int code;
    int sig;
  } cases[] = {
      {"exit 0", "", 0, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"exit 22", "exit status 22", 22, 0},
      {"kill -KILL $$", "signal: killed", -1, 9},
      {"kill -TERM $$", "signal: terminated", -1, 15},
      {"kill -INT $$", "signal: interrupt", -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case overwrites the same script, and $$ in a body is the script's own process, so it
    // kills itself.
    Script("prog", c.body);
    auto st = RunProgram(std::vector<std::string>{"prog"});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    const auto* d = st.error().Find<ExitDetail>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->exit_code, c.code);
    EXPECT_EQ(d->signal, c.sig);
  }
}

TEST_F(ProcessTest, MissingProgramNamesItAndThePath) {
  ::setenv("PATH", dir_.c_str(), 1);
  // Not executable: as good as absent.
  Script("systemctl", "exit 0", fs::perms(0644));
  // PATH holds only the test directory here, so a real systemctl on the machine cannot be found
  // instead.
  auto st = RunProgram(std::vector<std::string>{"systemctl", "stop"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exec: \"systemctl\": executable file not found in $PATH");
  EXPECT_TRUE(st.error().Is<NotFoundDetail>());

  ::unsetenv("PATH");
  // Without PATH there is no built-in list to fall back on: even sh is not found.
  EXPECT_TRUE(
      RunProgram(std::vector<std::string>{"sh", "-c", "true"}).error().Is<NotFoundDetail>());
}

TEST_F(ProcessTest, LookPathTakesTheFirstExecutableInPathOrder) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  fs::create_directory(dir_ / "a" / "tool");  // a directory is skipped
  std::ofstream(dir_ / "b" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir_ / "b" / "tool", fs::perms(0755));
  ::setenv("PATH", ((dir_ / "a").string() + "::" + (dir_ / "b").string()).c_str(), 1);
  // The search has to get past the directory named tool in a, and past the empty element that "::"
  // leaves in PATH.
  EXPECT_EQ(LookPath("tool").value(), (dir_ / "b" / "tool").string());
  EXPECT_EQ(LookPath("./x/y").value(), "./x/y");  // a path is not searched for
  EXPECT_FALSE(LookPath("").has_value());
}

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatimWithStdinOnNullDevice) {
  // Brackets around each argument show where it starts and ends, even for an empty one. The part
  // in angle brackets is the file that standard input is connected to.
  Script("args", R"sh(printf '[%s]' "$@"; printf '<%s>' "$(readlink /proc/self/fd/0)")sh");
  auto out =
      RunProgramCapture(std::vector<std::string>{"args", "a b", "$HOME", ";", "*", "", "'q'"},
                        Stream::kPassThrough, 4096);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // $HOME, * and ; arrive unexpanded, so no shell has interpreted the arguments on the way.
  EXPECT_EQ(*out, "[a b][$HOME][;][*][]['q']</dev/null>");
}

TEST_F(ProcessTest, CaptureReportsFailureAndOversizedOutput) {
  Script("fail", "echo partial; exit 7");
  // The program did print something, but its failure wins: the result is the error.
  auto out = RunProgramCapture(std::vector<std::string>{"fail"}, Stream::kDiscard, 4096);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "exit status 7");

  // Endless output must not hang us or grow without bound.
  Script("flood", "yes");
  // yes never ends by itself, so passing 1000 bytes has to be enough for the call to give up and
  // return.
  out = RunProgramCapture(std::vector<std::string>{"flood"}, Stream::kDiscard, 1000);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "output of flood is larger than 1000 bytes");
}

// Runs prog with this process's stdout and stderr pointed into one file and
// returns what landed there.
std::string RunIntoFile(const fs::path& file, RunOptions opts) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The copies keep the real streams reachable. While redirected, 1 and 2 share one open file and
  // thus one offset, so what is written to one lands after the other and not over it.
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  auto st = RunProgram(std::vector<std::string>{"prog"}, opts);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  // Checked only once the streams are back, since googletest prints failures to stdout and they
  // would land in the file.
  EXPECT_TRUE(st.has_value());
  return testing::ReadFile(file);
}

TEST_F(ProcessTest, EachStreamIsPassedThroughOrDiscarded) {
  Script("prog", "echo out; echo err >&2");
  const fs::path file = dir_ / "captured";
  EXPECT_EQ(RunIntoFile(file, {.out = Stream::kPassThrough, .err = Stream::kPassThrough}),
            "out\nerr\n");
  EXPECT_EQ(RunIntoFile(file, {.out = Stream::kDiscard, .err = Stream::kPassThrough}), "err\n");
  EXPECT_EQ(RunIntoFile(file, {.out = Stream::kPassThrough, .err = Stream::kDiscard}), "out\n");
  EXPECT_EQ(RunIntoFile(file, {.out = Stream::kDiscard, .err = Stream::kDiscard}), "");
}

// The disposition of sig in this process.
void (*Disposition(int sig))(int) {
  // With a null new action sigaction changes nothing and just fills in the current one. The
  // function returns a plain handler pointer, which can be compared with SIG_DFL or SIG_IGN.
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

TEST_F(ProcessTest, ForwardedSignalEndsTheProgramAndNotThisProcess) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Were the signal not forwarded, it would end this test program.
    Script("prog", "kill -" + std::to_string(sig) + " $PPID; exec sleep 30");
    // $PPID in the script is this process. exec turns the shell itself into sleep, so the
    // forwarded signal hits the sleeping program directly instead of a shell waiting for it.
    auto st = RunProgram(std::vector<std::string>{"prog"}, {.forward_signals = true});
    ASSERT_FALSE(st.has_value());
    const auto* d = st.error().Find<ExitDetail>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->signal, sig);
    // Neither a handler nor a blocked signal may be left over from forwarding, or this process
    // would react differently from then on.
    EXPECT_EQ(Disposition(sig), SIG_DFL);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, sig), 0);
  }
}

TEST_F(ProcessTest, ForwardingKeepsIgnoredSignalsAndStartsTheProgramClean) {
  // This process ignores SIGHUP (as under nohup) and blocks SIGUSR1; the
  // program must see neither, and the ignored hangup is not passed on.
  ::signal(SIGHUP, SIG_IGN);
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &saved);
  // The half second gives a hangup that was wrongly passed on time to end the script. sed then
  // prints the shell's own blocked and ignored masks as two hex lines, which /proc lists in that
  // order.
  Script("prog",
         "kill -HUP $PPID; sleep 0.5; sed -n 's/^Sig\\(Blk\\|Ign\\):\\t/0x/p' /proc/$$/status");
  const std::string out = RunIntoFile(dir_ / "captured", {.forward_signals = true});
  // Forwarding must bring back the earlier ignore, not the default.
  EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGHUP, SIG_DFL);

  // Blocked, then ignored signals; only the classic ones 1-31 are ours to
  // judge (the C library keeps some real-time ones for itself).
  std::istringstream lines(out);
  for (const char* what : {"blocked", "ignored"}) {
    SCOPED_TRACE(what);
    std::string hex;
    ASSERT_TRUE(std::getline(lines, hex)) << out;
    // Signal n is bit n - 1, so 0x7fffffff covers 1 to 31; an ignored SIGHUP, signal 1, would show
    // as 0x1.
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & 0x7fffffffULL, 0u) << hex;
  }
}

}  // namespace
}  // namespace korvane
