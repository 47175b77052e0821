#include "watch/hash_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class HashCacheTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content);
  }

  testing::TempDir tmp_{"korvane-hash"};
  std::string dir_ = tmp_.path();
};

TEST_F(HashCacheTest, ChangedFollowsContentPerPath) {
  auto cache = NewHashCache();
  std::string p = Write("a.json", "one");
  EXPECT_TRUE(cache->Changed(p));   // first sight
  EXPECT_FALSE(cache->Changed(p));  // same bytes
  Write("a.json", "two");
  EXPECT_TRUE(cache->Changed(p));  // new content replaces the digest
  EXPECT_FALSE(cache->Changed(p));
  Write("a.json", "one");
  EXPECT_TRUE(cache->Changed(p));  // only the latest digest counts

  cache->Remove(p);
  EXPECT_TRUE(cache->Changed(p));  // forgotten: counts as new
  cache->Remove(dir_ + "/never-seen");

  // Another spelling of the same file is an entry of its own.
  EXPECT_TRUE(cache->Changed(dir_ + "//a.json"));
  EXPECT_FALSE(cache->Changed(dir_ + "//a.json"));

  std::string empty = Write("empty.json", "");
  EXPECT_TRUE(cache->Changed(empty));
  EXPECT_FALSE(cache->Changed(empty));
}

TEST_F(HashCacheTest, UnreadableFileCountsAsChangedAndKeepsOldDigest) {
  auto cache = NewHashCache();
  std::string p = Write("a.json", "same");
  EXPECT_TRUE(cache->Changed(p));
  fs::remove(p);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(cache->Changed(p));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("level=WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("HashCache: failed to hash file, assuming changed"), std::string::npos);
  EXPECT_NE(log.find("no such file or directory"), std::string::npos) << log;

  // The earlier digest survived the failed check.
  Write("a.json", "same");
  EXPECT_FALSE(cache->Changed(p));
}

TEST_F(HashCacheTest, ConcurrentChecksOfUnchangedFileAnswerTrueOnce) {
  auto cache = NewHashCache();
  std::string p = Write("a.json", std::string(300000, 'x'));
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (cache->Changed(p)) yes++;
        cache->Remove(dir_ + "/other");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes.load(), 1);
}

}  // namespace
}  // namespace korvane
