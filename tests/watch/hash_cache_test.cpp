#include "watch/hash_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "core/sha256.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class HashCacheTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content);
  }
  // Hashes the file now, as the daemon's worker does, and records it.
  bool Changed(const std::string& path) { return cache_.Record(path, FileSha256(path)); }

  HashCache cache_;

  testing::TempDir tmp_{"korvane-hash"};
  std::string dir_ = tmp_.path();
};

TEST_F(HashCacheTest, ChangedFollowsContentPerPath) {
  std::string p = Write("a.json", "one");
  EXPECT_TRUE(Changed(p));   // first sight
  EXPECT_FALSE(Changed(p));  // same bytes
  Write("a.json", "two");
  EXPECT_TRUE(Changed(p));  // new content replaces the digest
  EXPECT_FALSE(Changed(p));
  Write("a.json", "one");
  EXPECT_TRUE(Changed(p));  // only the latest digest counts

  cache_.Remove(p);
  EXPECT_TRUE(Changed(p));  // forgotten: counts as new
  cache_.Remove(dir_ + "/never-seen");

  // Another spelling of the same file is an entry of its own.
  EXPECT_TRUE(Changed(dir_ + "//a.json"));
  EXPECT_FALSE(Changed(dir_ + "//a.json"));

  std::string empty = Write("empty.json", "");
  EXPECT_TRUE(Changed(empty));
  EXPECT_FALSE(Changed(empty));
}

TEST_F(HashCacheTest, UnreadableFileCountsAsChangedAndKeepsOldDigest) {
  std::string p = Write("a.json", "same");
  EXPECT_TRUE(Changed(p));
  fs::remove(p);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Changed(p));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("level=WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("HashCache: failed to hash file, assuming changed"), std::string::npos);
  EXPECT_NE(log.find("no such file or directory"), std::string::npos) << log;

  // The earlier digest survived the failed check.
  Write("a.json", "same");
  EXPECT_FALSE(Changed(p));
}

TEST_F(HashCacheTest, FindGivesTheDigestLastRecorded) {
  std::string p = Write("a.json", "one");
  EXPECT_EQ(cache_.Find(p), std::nullopt);
  EXPECT_TRUE(Changed(p));
  EXPECT_EQ(cache_.Find(p), Sha256Hex("one"));
  Write("a.json", "two");
  EXPECT_TRUE(Changed(p));
  EXPECT_EQ(cache_.Find(p), Sha256Hex("two"));
  cache_.Remove(p);
  EXPECT_EQ(cache_.Find(p), std::nullopt);
}

}  // namespace
}  // namespace korvane
