#include "config/validate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the test body inside dir, so relative directories land there.
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ChangeDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

bool HasWriteTestFile(const std::string& dir) {
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".korvane-write-test-")) return true;
  }
  return false;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

TEST(ValidateConfigTest, ProblemLists) {
  TempDir tmp;
  ChangeDir cd(tmp.path());
  const std::string tmp_dir = tmp.path();
  tmp.Write("file", "x");
  struct Case {
    Config cfg;
    std::string want;  // "$T" stands for the temporary directory; empty: valid
  };
  const std::string kPrefix = "invalid configuration: ";
  const Case cases[] = {
      {{},
       kPrefix +
           "api_key must not be empty; api_url must not be empty; json_dir must not be empty"},
      {{"   ", "https://a.example", "", "$T/j1", ""}, kPrefix + "api_key must not be empty"},
      {{" k ", " https://a.example/x ", "", "$T/j2", ""}, ""},
      {{"k", " \t", "", "$T/j3", ""}, kPrefix + "api_url must not be empty"},
      // Keys that would break the Authorization header line.
      {{"k\r\nX-Injected: yes", "https://a.example", "", "$T/j6", ""},
       kPrefix + "api_key must not contain control characters"},
      {{std::string("k\0tail", 6), "https://a.example", "", "$T/j6", ""},
       kPrefix + "api_key must not contain control characters"},
      {{"k\x7f", "https://a.example", "", "$T/j6", ""},
       kPrefix + "api_key must not contain control characters"},
      {{"k\xc2\x85", "https://a.example", "", "$T/j6", ""},
       kPrefix + "api_key must not contain control characters"},
      {{"k\tk", "https://a.example", "", "$T/j6", ""},
       kPrefix + "api_key must not contain control characters"},
      {{"k\xc2\xa0\xe2\x82\xac", "https://a.example", "", "$T/j6", ""}, ""},  // NBSP, euro sign
      {{"k", "ftp://api.example", "", "$T/j4", ""},
       kPrefix + "api_url is invalid: scheme must be http or https"},
      {{"k", "https://a.example", "$T/data/in/", "$T/data//in", ""},
       kPrefix + "pdf_dir and json_dir must be different directories"},
      {{"k", "https://a.example", "$T/data/in", "data/in", ""}, ""},  // relative differs
      {{"k", "https://a.example", "", "$T/data/in", "$T/data/in/"},
       kPrefix + "quarantine_dir must not be the same as pdf_dir or json_dir"},
      {{"k", "https://a.example", "$T/p/./", "$T/j5", "$T/p"},
       kPrefix + "quarantine_dir must not be the same as pdf_dir or json_dir"},
      // An empty json_dir cleans to ".", and so does "./"; the working
      // directory is still tested for writing.
      {{"k", "https://a.example", "", "", "./"},
       kPrefix + "json_dir must not be empty; quarantine_dir must not be the same as pdf_dir or "
                 "json_dir"},
      {{"k", "https://a.example", "", "$T/deep/er/still/in", ""}, ""},
      {{"k", "https://a.example", "", "$T/file", ""},
       kPrefix + "json_dir is not writable: directory could not be created/found: mkdir $T/file: "
                 "not a directory"},
      // Everything at once, in order.
      {{"", "http://", "$T/file/x", "$T/file/x/", "$T/file/x"},
       kPrefix + "api_key must not be empty; api_url is invalid: host is missing; pdf_dir and "
                 "json_dir must be different directories; quarantine_dir must not be the same as "
                 "pdf_dir or json_dir; pdf_dir is not writable: directory could not be "
                 "created/found: mkdir $T/file: not a directory; json_dir is not writable: "
                 "directory could not be created/found: mkdir $T/file: not a directory; "
                 "quarantine_dir is not writable: directory could not be created/found: mkdir "
                 "$T/file: not a directory"},
  };
  for (const Case& c : cases) {
    Config cfg = c.cfg;
    for (std::string* f : {&cfg.pdf_dir, &cfg.json_dir, &cfg.quarantine_dir}) {
      *f = Replace(*f, "$T", tmp_dir);
    }
    auto st = ValidateConfigAndCreateDirs(cfg);
    EXPECT_EQ(st ? "" : st.error().Message(), Replace(c.want, "$T", tmp_dir)) << cfg.json_dir;
  }
  EXPECT_TRUE(fs::is_directory(tmp_dir + "/deep/er/still/in"));
  EXPECT_TRUE(fs::is_directory(tmp_dir + "/data/in"));  // the relative one, under the working dir
  EXPECT_FALSE(HasWriteTestFile(tmp_dir));
}

TEST(ValidateConfigTest, EmptyRecordCreatesNothing) {
  TempDir tmp;
  ChangeDir cd(tmp.path());
  EXPECT_FALSE(ValidateConfigAndCreateDirs(Config{}));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(ValidateWritableDirTest, ReadOnlyDirectoryReportsCreationError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir tmp;
  const std::string dir = tmp.path() + "/ro";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto st = EnsureWritableDir(dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("open " + dir + "/.korvane-write-test-"));
  EXPECT_TRUE(st.error().Message().ends_with(": permission denied"));
  EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
}  // namespace korvane
