#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/files.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class EnsureDirTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"korvane-fs"};
  std::string root_ = tmp_.path();
};

TEST_F(EnsureDirTest, CreatesMissingParentsWith0755) {
  mode_t old = ::umask(022);
  std::string dir = root_ + "/a/b//c/";
  ASSERT_TRUE(EnsureDir(dir));
  ::umask(old);
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ + p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  // Existing directories (also through "." and a link) are success.
  EXPECT_TRUE(EnsureDir(dir));
  EXPECT_TRUE(EnsureDir(root_ + "/a/."));
  fs::create_directory_symlink(root_ + "/a", root_ + "/link");
  EXPECT_TRUE(EnsureDir(root_ + "/link"));
}

TEST_F(EnsureDirTest, ErrorsNameTheOperationAndPath) {
  std::ofstream(root_ + "/file") << "x";
  auto st = EnsureDir(root_ + "/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + root_ + "/file: not a directory");

  st = EnsureDir(root_ + "/file/sub/deeper");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + root_ + "/file: not a directory");

  if (::geteuid() != 0) {  // root ignores permission bits
    fs::create_directory(root_ + "/ro");
    fs::permissions(root_ + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    st = EnsureDir(root_ + "/ro/in/x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "mkdir " + root_ + "/ro/in: permission denied");
  }
}

TEST_F(EnsureDirTest, WriteFileAtomicGivesExactlyTheMode) {
  // The umask takes nothing away, and an old file's mode is not kept.
  std::string path = root_ + "/f";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  mode_t old = ::umask(077);
  Status st = WriteFileAtomic(path, "new", 0644);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::ReadFile(path), "new");
}

}  // namespace
}  // namespace korvane
