/*
 * Exercises directory creation, atomic file replacement and guarded reading on real files,
 * checking the outcome with stat, directory listings and file contents. Each fixture owns a
 * temporary directory, so its tests can pick names freely and compare a whole listing to spot
 * leftovers. Failures are compared by message text, which ties an error to the operation and path
 * that failed. The umask belongs to the whole process, so tests that set it put the old one back
 * right after the call.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "common/files.hpp"
#include "core/fd_io.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::Names;

// The leading :: reaches googletest's namespace; inside korvane, plain testing finds the project's
// own helpers.
class EnsureDirTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"korvane-fs"};
  // Initialized from tmp_, so it must stay declared after it.
  std::string root_ = tmp_.path();
};

TEST_F(EnsureDirTest, CreatesMissingParentsWith0755) {
  // 022 takes no bit away from 0755, so the modes checked below do not depend on who runs the
  // test.
  mode_t old = ::umask(022);
  // The doubled and the trailing slash give empty components, which must not count as directories
  // of their own.
  std::string dir = root_ + "/a/b//c/";
  ASSERT_TRUE(EnsureDir(dir));
  ::umask(old);
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ + p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 07777 drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails
    // as well.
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

  // The error names the component that is in the way, not the longer path that was asked for.
  st = EnsureDir(root_ + "/file/sub/deeper");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + root_ + "/file: not a directory");

  if (::geteuid() != 0) {  // root ignores permission bits
    fs::create_directory(root_ + "/ro");
    // Without write permission nothing can be created in ro, so the first missing component, in,
    // is the one that fails and is named.
    fs::permissions(root_ + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    st = EnsureDir(root_ + "/ro/in/x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "mkdir " + root_ + "/ro/in: permission denied");
  }
}

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"korvane-fs"};
  std::string root_ = tmp_.path();
};

TEST_F(WriteFileAtomicTest, GivesExactlyTheMode) {
  // The umask takes nothing away, and an old file's mode is not kept.
  std::string path = root_ + "/f";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // 077 would cut 0644 down to 0600, which is also the old file's mode, so either mistake shows up
  // as 0600.
  mode_t old = ::umask(077);
  Status st = WriteFileAtomic(path, "new", 0644);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::ReadFile(path), "new");
}

// A file set up by hand keeps its mode, owner and place behind a link.
TEST_F(WriteFileAtomicTest, KeepExistingKeepsModeOwnerAndLinks) {
  // 0600 differs from the 0640 set below, so a result of 0640 can only come from the existing
  // file.
  const AtomicWriteOptions keep{.mode = 0600, .keep_existing = true};
  // Much longer than "new": a rewrite that did not drop the old content would leave a tail of x.
  std::string existing = tmp_.Write("existing", std::string(500, 'x'));
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  // Only root can give a file away; others check that their own stays.
  const uid_t uid = ::geteuid() == 0 ? 4242 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 4343 : ::getegid();
  // As root, the new owner and group differ from those a file freshly made by this process would
  // normally get, so a replacement that was not given away is noticed.
  ASSERT_EQ(::chown(existing.c_str(), uid, gid), 0);
  ASSERT_TRUE(WriteFileAtomic(existing, "new", keep));
  struct stat sb;
  ASSERT_EQ(::stat(existing.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(sb.st_uid, uid);
  EXPECT_EQ(sb.st_gid, gid);
  EXPECT_EQ(testing::ReadFile(existing), "new");

  const std::string link = root_ + "/link";
  // The target is relative, so it is resolved from the link's directory and not from the working
  // directory.
  fs::create_symlink("existing", link);
  ASSERT_TRUE(WriteFileAtomic(link, "through the link", keep));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::ReadFile(existing), "through the link");

  // With no file to copy from, the mode in the options applies, and in full: the umask must not
  // turn 0644 into 0600.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(root_ + "/fresh", "x",
                              AtomicWriteOptions{.mode = 0644, .keep_existing = true}));
  ::umask(old);
  ASSERT_EQ(::stat((root_ + "/fresh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  // The exact set also shows that no temporary file stayed behind after the three writes.
  EXPECT_EQ(Names(root_), (std::set<std::string>{"existing", "link", "fresh"}));
}

// Whatever fails, the old file stays as it was and no temporary file is left.
TEST_F(WriteFileAtomicTest, FailureLeavesTheOldFile) {
  // Not empty, so the check on "inside" can tell that the directory was left alone.
  const std::string blocked = root_ + "/blocked";  // a directory is in the way
  fs::create_directories(blocked + "/inside");
  const std::string file = tmp_.Write("file", "old");
  struct Case {
    std::string path;
    AtomicWriteOptions opts;
    WriteContent write;
    std::string error;
    bool error_is_prefix = false;  // the temporary file's name is random
  };
  // The temporary path only serves WriteAll as the name to put in its error message.
  const WriteContent write_new = [](int fd, const std::string& temp_path) {
    return WriteAll(fd, "new", temp_path);
  };
  // Fails before anything is written; its error must come back word for word, with no operation or
  // path added.
  const WriteContent write_fails = [](int, const std::string&) -> Status {
    return Fail("no content");
  };
  // The temporary file sits beside its target, named with a dot, the target's name, another dot
  // and a random part. Being in the same directory also keeps the rename within one file system.
  const std::string temp = root_ + "/.blocked.";
  // The cases fail at different stages: in the callback, on opening below a missing directory, at
  // the rename, and, with keep_existing, on opening the target itself.
  const Case cases[] = {
      {file, {}, write_fails, "no content"},
      {root_ + "/no/file", {}, write_new, "open " + root_ + "/no/file: no such file or directory"},
      {blocked, {}, write_new, "rename " + blocked + ": is a directory"},
      {blocked, {.rename_error_names_temp = true}, write_new, "rename " + temp, true},
      {blocked, {.keep_existing = true}, write_new, "open " + blocked + ": is a directory"},
  };
  for (const Case& c : cases) {
    Status st = WriteFileAtomic(c.path, c.opts, c.write);
    ASSERT_FALSE(st) << c.path;
    if (c.error_is_prefix) {
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // Checked after each case, so a leftover is blamed on the case that made it.
    EXPECT_EQ(Names(root_), (std::set<std::string>{"blocked", "file"})) << c.error;
    EXPECT_EQ(Names(blocked), std::set<std::string>{"inside"});
    EXPECT_EQ(testing::ReadFile(file), "old");
  }
}

class OpenRegularFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"korvane-fs"};
  std::string root_ = tmp_.path();
};

TEST_F(OpenRegularFileTest, ReadsARegularFile) {
  std::string f = tmp_.Write("a.json", "{\"a\":1}");
  auto opened = OpenRegularFile(f);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_TRUE(opened->fd.valid());
  EXPECT_EQ(opened->st.st_size, 7);
  // Opening has consumed none of the 7 bytes, so reading through the descriptor yields the whole
  // file. The overload below takes just the path and does its own opening.
  auto rest = ReadRegularFile(*opened, f);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "{\"a\":1}");
  auto whole = ReadRegularFile(f);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "{\"a\":1}");
}

// Each case would be read (or block, for the FIFO) by a plain open.
TEST_F(OpenRegularFileTest, RefusesLinksAndWhatIsNotARegularFile) {
  std::string target = tmp_.Write("secret", "root only");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::function<void(const std::string&)> make;
    const char* op;  // the error: "<op> <path>: <reason>"
    const char* reason;
  };
  // The operation tells where the refusal happens: a link already fails to open, while the others
  // are opened and then turned down by their type, hence "read".
  const Case cases[] = {
      {root_ + "/link.json", [&](const std::string& p) { fs::create_symlink(target, p); }, "open",
       "too many levels of symbolic links"},
      {root_ + "/dir.json", [](const std::string& p) { fs::create_directory(p); }, "read",
       "is a directory"},
      // No writer ever comes: the open must not wait for one.
      {root_ + "/pipe.json", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "read", "not a regular file"},
      {"/dev/null", [](const std::string&) {}, "read", "not a regular file"},
  };
  for (const Case& c : cases) {
    c.make(c.path);
    const std::string want = std::string(c.op) + " " + c.path + ": " + c.reason;
    auto opened = OpenRegularFile(c.path);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error().Message(), want);
    // The overload that takes a path must refuse with the very same message.
    auto read = ReadRegularFile(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().Message(), want);
  }
  // Besides the text, the error keeps the errno value, by which a caller can tell a link from
  // other failures.
  EXPECT_EQ(OpenRegularFile(root_ + "/link.json").error().Errno(), ELOOP);
}

// The program's own files (the configuration) may well be links.
TEST_F(OpenRegularFileTest, ReadFileStillFollowsLinks) {
  std::string target = tmp_.Write("korvane.conf", "x = 1\n");
  fs::create_symlink(target, root_ + "/link.conf");
  // Unqualified, this is korvane's ReadFile and not the test helper of the same name.
  auto data = ReadFile(root_ + "/link.conf");
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  EXPECT_EQ(*data, "x = 1\n");
}

}  // namespace
}  // namespace korvane
