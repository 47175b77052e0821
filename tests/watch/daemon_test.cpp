// The daemon as a whole, on a thread of the test's: how it ends when its
// watcher's stream breaks.

#include "watch/daemon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "core/logger.hpp"
#include "ledger/ledger.hpp"

namespace korvane {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Standard output (where the daemon logs) turned into a pipe that the test
// reads line by line; put back when the object goes.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    Restore();
    ::close(read_fd_);
  }

  // Reads lines until one contains text; false at the end of the stream or
  // at an ERROR record first (the daemon did not start).
  bool WaitFor(const std::string& text) {
    for (;;) {
      std::string line;
      if (!NextLine(line)) return false;
      if (line.find(text) != std::string::npos) return true;
      if (line.find("level=ERROR") != std::string::npos) return false;
    }
  }
  // Puts standard output back and returns every line not read yet.
  std::vector<std::string> Rest() {
    Restore();
    std::vector<std::string> out;
    for (std::string line; NextLine(line);) out.push_back(line);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  bool NextLine(std::string& line) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int read_fd_ = -1;
  int saved_ = -1;
  std::string buf_;
};

// The inotify descriptor that watches dir (the daemon's watcher), or -1.
int InotifyFd(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return -1;
  char ino[32];
  std::snprintf(ino, sizeof ino, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
        std::string(target) != "anon_inode:inotify") {
      continue;
    }
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:") && line.find(ino) != std::string::npos) {
        found = std::atoi(e->d_name);
      }
    }
  }
  ::closedir(d);
  return found;
}

// A read from inotify that fails ends the watcher's stream. The daemon then
// shuts down the way SIGTERM makes it (its deliveries cancelled, work let
// finish, the ledger's last commit, the last record) and returns 1.
TEST(DaemonTest, WatcherStreamThatEndsShutsDownAsOnSigtermAndExitsOne) {
  testing::TempDir tmp("korvane-daemon");
  std::string json_dir = tmp.path() + "/json";
  ASSERT_EQ(::mkdir(json_dir.c_str(), 0755), 0);
  const DaemonFiles files{tmp.path() + "/lib/ledger.db", tmp.path() + "/lib/state"};
  Config cfg{.api_key = "k",
             .api_url = "http://127.0.0.1:1",
             .pdf_dir = "",
             .json_dir = json_dir,
             .quarantine_dir = ""};

  StdoutPipe out;
  int status = -1;
  std::thread daemon([&] { status = RunDaemon(cfg, files); });
  // The start-up look at the directory has listed it (empty) and recorded it
  // as known before the file below is written: only the watcher could take
  // the file up.
  bool started = out.WaitFor("msg=\"File watcher started\"") &&
                 out.WaitFor("msg=\"Directory new to the delivery ledger");
  int kept = -1;
  if (started) {
    // The daemon's loop waits on the inotify instance; a second descriptor
    // keeps the instance (and so that wait) alive while the daemon's own
    // descriptor number comes to name a directory, whose reads fail.
    int inotify = InotifyFd(json_dir);
    EXPECT_GE(inotify, 0);
    kept = ::dup(inotify);
    int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::dup2(dir, inotify);
    ::close(dir);
    // A record through the daemon's logger, whose lock orders the swap
    // before the daemon's next record and so before it closes the
    // descriptor (the thread sanitizer sees no other order).
    logger().Info("Test: the watcher's descriptor names a directory now");
    tmp.Write("json/a.json", "{}");  // wakes the loop
  }
  daemon.join();
  std::vector<std::string> recs = out.Rest();
  if (kept >= 0) ::close(kept);
  ASSERT_TRUE(started);

  EXPECT_EQ(status, 1);
  const std::string error = "error=\"read inotify: is a directory\"";
  EXPECT_THAT(recs,
              Contains(AllOf(HasSubstr("level=ERROR msg=\"Watcher error\""), EndsWith(error))));
  std::size_t stopped = recs.size(), finished = recs.size();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].find("level=ERROR msg=\"File watcher stopped unexpectedly, shutting down\" " +
                     error) != std::string::npos) {
      stopped = i;
    }
    if (recs[i].find("msg=\"All uploads finished. Exiting.\"") != std::string::npos) finished = i;
  }
  ASSERT_LT(stopped, recs.size()) << ::testing::PrintToString(recs);
  EXPECT_EQ(finished, recs.size() - 1) << ::testing::PrintToString(recs);
  EXPECT_LT(stopped, finished);

  // The event lost with the stream leaves the file without a row in a
  // directory the ledger knows: the next start's look sends it.
  auto ledger = Ledger::Open(files.ledger, Ledger::Mode::kReader);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  EXPECT_TRUE(ledger->ledger->KnowsDir(json_dir).value_or(false));
  auto row = ledger->ledger->Get(json_dir + "/a.json");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_FALSE(row->has_value()) << StateName((**row).state);
}

}  // namespace
}  // namespace korvane
