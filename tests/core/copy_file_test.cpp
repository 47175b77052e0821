#include "core/copy_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/files.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Names;

// More than one block of the copy loop, and no two neighbours alike.
std::string Content(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class CopyFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"korvane-copy"};
  std::string root_ = tmp_.path();
};

TEST_F(CopyFileTest, CompleteCopyWithSourceBitsUpTo0644OrTheModeGiven) {
  const std::string content = Content(200 * 1024);
  struct Case {
    mode_t source;
    std::optional<mode_t> given;
    mode_t copy;
  };
  const Case cases[] = {{0600, std::nullopt, 0600},
                        {0644, std::nullopt, 0644},
                        {0755, std::nullopt, 0644},
                        {0640, std::nullopt, 0640},
                        {0600, 0755, 0755}};
  // The umask must play no part: it would turn 0644 into 0600.
  mode_t old = ::umask(077);
  for (const Case& c : cases) {
    std::string src = tmp_.Write("src", content);
    ASSERT_EQ(::chmod(src.c_str(), c.source), 0);
    std::string dst = root_ + "/copy.json";
    auto st = CopyFile(src, dst, c.given);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(testing::ReadFile(dst), content);
    EXPECT_TRUE(S_ISREG(Mode(dst)));
    EXPECT_EQ(Mode(dst) & 07777, c.copy) << std::oct << c.source;
    EXPECT_EQ(Names(root_), (std::set<std::string>{"src", "copy.json"}));  // no temporary left
    fs::remove(dst);
  }
  ::umask(old);
}

// A link is refused as the source and replaced, not written through, as dst.
TEST_F(CopyFileTest, NeverFollowsLinks) {
  std::string secret = tmp_.Write("secret", "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::string link = root_ + "/x.json";
  fs::create_symlink(secret, link);
  auto st = CopyFile(link, root_ + "/copy.json");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(Names(root_), (std::set<std::string>{"secret", "x.json"}));

  std::string src = tmp_.Write("src", "incident");
  ASSERT_TRUE(CopyFile(src, link).has_value());
  EXPECT_TRUE(S_ISREG(Mode(link)));
  EXPECT_EQ(testing::ReadFile(link), "incident");
  EXPECT_EQ(testing::ReadFile(secret), "root only");
}

// A copy that cannot be completed leaves neither dst nor a temporary file.
TEST_F(CopyFileTest, FailedCopyLeavesNothingBehind) {
  std::string src = tmp_.Write("src", Content(40 * 1024));

  // The rename fails: a directory is in the way.
  fs::create_directories(root_ + "/q/copy.json/inside");
  auto st = CopyFile(src, root_ + "/q/copy.json");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("rename " + root_ + "/q/."));
  EXPECT_THAT(st.error().Message(), HasSubstr(" to " + root_ + "/q/copy.json: is a directory"));
  EXPECT_EQ(Names(root_ + "/q"), (std::set<std::string>{"copy.json"}));

  // The disk fills up part-way.
  std::string full = root_ + "/full";
  fs::create_directory(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  st = CopyFile(src, full + "/copy.json");
  int err = st ? 0 : st.error().Errno();
  std::set<std::string> left = Names(full);
  ::umount2(full.c_str(), MNT_DETACH);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(err, ENOSPC) << st.error().Message();
  EXPECT_THAT(st.error().Message(), StartsWith("write " + full + "/."));
  EXPECT_TRUE(left.empty()) << *left.begin();
}

}  // namespace
}  // namespace korvane
