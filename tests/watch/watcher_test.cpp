/*
 * Runs a Watcher on a real directory and checks which events a change yields, and in what order.
 * The fixture puts a fresh watched directory inside a temporary root; a test changes entries
 * there, then mostly lets Drain collect the events as pairs of path and kind.
 */
#include "watch/watcher.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    auto w = NewWatcher();
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    w_ = std::move(*w);
    ASSERT_TRUE(w_->Add(dir_).has_value());
  }
  // Everything the kernel has queued so far: inotify records are queued by
  // the system call itself, so they are all there once the descriptor has
  // been quiet for a while.
  std::vector<std::pair<std::string, EventKind>> Drain() {
    // An empty Next does not end the loop by itself: the list is complete only when poll then sees
    // no input for 100 ms. Input within that time sends the loop back to Next.
    std::vector<std::pair<std::string, EventKind>> got;
    for (;;) {
      Watcher::Item item = w_->Next();
      if (item.kind == Watcher::Item::Kind::kEvent) {
        got.emplace_back(item.event.path, item.event.kinds);
        continue;
      }
      EXPECT_EQ(item.kind, Watcher::Item::Kind::kNone);
      pollfd p{w_->fd(), POLLIN, 0};
      if (poll(&p, 1, 100) == 0) break;
    }
    return got;
  }

  testing::TempDir tmp_{"korvane-watch"};  // removed after the watcher has gone
  std::string root_ = tmp_.path();
  // One level below the root, so that a test can move entries, or the directory itself, out of the
  // watch.
  std::string dir_ = root_ + "/in";
  std::unique_ptr<Watcher> w_;
};

TEST_F(WatcherTest, ReportsEntryHappenings) {
  std::string a = dir_ + "/a.json";
  int fd = open(a.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "12", 2), 2);
  close(fd);  // closing after writing gives nothing
  EXPECT_THAT(Drain(), ElementsAre(Pair(a, EventKind::kCreate), Pair(a, EventKind::kWrite)));

  ASSERT_EQ(truncate(a.c_str(), 0), 0);
  ASSERT_EQ(chmod(a.c_str(), 0600), 0);
  EXPECT_THAT(Drain(), ElementsAre(Pair(a, EventKind::kWrite), Pair(a, EventKind::kChmod)));

  // A rename within the directory gives two events, kRename for the old name and kCreate for the
  // new. Leaving for root_ gives only kRename and coming back only kCreate, as root_ is not
  // watched.
  std::string b = dir_ + "/b.json";
  fs::rename(a, b);
  fs::rename(b, root_ + "/out.json");
  fs::rename(root_ + "/out.json", a);
  fs::remove(a);
  EXPECT_THAT(Drain(), ElementsAre(Pair(a, EventKind::kRename), Pair(b, EventKind::kCreate), Pair(b, EventKind::kRename),
                                   Pair(a, EventKind::kCreate), Pair(a, EventKind::kRemove)));
}

TEST_F(WatcherTest, SubdirectoryEntriesAreNotReported) {
  fs::create_directory(dir_ + "/sub");
  std::ofstream(dir_ + "/sub/x.json") << "{}";
  EXPECT_THAT(Drain(), ElementsAre(Pair(dir_ + "/sub", EventKind::kCreate)));
}

TEST_F(WatcherTest, MovedDirectoryIsDroppedAfterItsRename) {
  fs::rename(dir_, root_ + "/moved");
  // An inotify watch follows the directory itself and not its path, so late.json would still be
  // reported if the watch outlived the move.
  std::ofstream(root_ + "/moved/late.json") << "{}";
  EXPECT_THAT(Drain(), ElementsAre(Pair(dir_, EventKind::kRename)));
}

TEST_F(WatcherTest, DeletedDirectoryReportsRemoveOfItself) {
  fs::remove(dir_);
  EXPECT_THAT(Drain(), ElementsAre(Pair(dir_, EventKind::kRemove)));
  // The watch is gone for good; the watcher stays usable.
  fs::create_directory(dir_);
  // The new directory has the old path but was never added, so its file must give nothing.
  std::ofstream(dir_ + "/again.json") << "{}";
  EXPECT_THAT(Drain(), ElementsAre());
}

TEST_F(WatcherTest, AddFailsWithTheSystemReason) {
  auto st = w_->Add(root_ + "/missing");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::EndsWith("no such file or directory"));
}

TEST_F(WatcherTest, NextNeverWaits) {
  // With nothing queued it returns at once, again and again.
  EXPECT_EQ(w_->Next().kind, Watcher::Item::Kind::kNone);
  EXPECT_EQ(w_->Next().kind, Watcher::Item::Kind::kNone);
  std::ofstream(dir_ + "/a.json") << "{}";
  EXPECT_EQ(w_->Next().kind, Watcher::Item::Kind::kEvent);
}

}  // namespace
}  // namespace korvane
