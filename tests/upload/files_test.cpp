// The file side of an upload: the empty check, quarantine names, CopyFile,
// the multipart body and the readers' refusal of symbolic links.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "core/copy_file.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "incident/mapper.hpp"
#include "test_support.hpp"
#include "upload/multipart.hpp"
#include "core/path.hpp"
#include "upload/uploader.hpp"

namespace korvane {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Whether the one read of a file found it empty: as a JSON incident for a
// ".json" name, as a PDF otherwise.
Result<bool> IsEmptyFile(const std::string& path) {
  Endpoint::Kind kind =
      path::LowerExt(path) == ".json" ? Endpoint::Kind::kJson : Endpoint::Kind::kPdf;
  return ReadFirst(kind, path, std::nullopt).empty;
}

TEST(IsEmptyFileTest, ContentRules) {
  struct Case {
    const char* name;
    std::string content;
    bool empty;
  };
  const Case cases[] = {
      {"zero.pdf", "", true},
      {"zero.txt", "", true},
      {"zero", "", true},
      {"blanks.json", " \t\r\n", true},
      {"braces.JSON", "\n{}\n\n", true},
      {"brackets.json", "[]", true},
      {"null.json", "  null ", true},
      {"string.json", "\"\"", true},
      {"unicode-space.json", "\u00a0\u3000{}\u2029\u0085", true},
      {"spaced-brackets.json", "[ ]", false},
      {"spaced-braces.json", "{ }", false},
      {"upper-null.json", "NULL", false},
      {"object.json", "{\"a\":1}", false},
      {"blank-string.json", "\" \"", false},
      {"blanks.pdf", "   ", false},  // only a .json file is ever read
      {"braces.txt", "{}", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto r = IsEmptyFile(dir.Write(c.name, c.content));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.empty) << c.name;
  }
}

TEST(IsEmptyFileTest, Errors) {
  TempDir dir;
  auto missing = IsEmptyFile(dir.path() + "/gone.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));

  // A directory named like a JSON file has a size but cannot be read.
  std::string d = dir.path() + "/folder.json";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  auto r = IsEmptyFile(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("is a directory"));
}

TEST(QuarantineNameTest, StemStampExtension) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(QuarantineFileName("/in/alarm.json", t), "alarm_20240305-070809.json");
  EXPECT_EQ(QuarantineFileName("Report.V2.PDF", t), "Report.V2_20240305-070809.PDF");
  EXPECT_EQ(QuarantineFileName("/in/notes", t), "notes_20240305-070809");
  EXPECT_EQ(QuarantineFileName("/in/.hidden", t), "_20240305-070809.hidden");

  std::tm eoy{};
  eoy.tm_year = 2024 - 1900;
  eoy.tm_mon = 11;
  eoy.tm_mday = 31;
  eoy.tm_hour = 23;
  eoy.tm_min = 59;
  eoy.tm_sec = 59;
  EXPECT_EQ(QuarantineFileName("/x/report.final.JSON", eoy), "report.final_20241231-235959.JSON");
}

TEST(CopyFileTest, CopiesBytesWithModeAndTruncates) {
  TempDir dir;
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string src = dir.Write("src.bin", big);
  std::string dst = dir.Write("dst.bin", std::string(500 * 1024, 'x'));  // longer: truncated
  mode_t old = umask(022);
  ASSERT_TRUE(CopyFile(src, dst).has_value());
  std::string fresh = dir.path() + "/fresh.bin";
  ASSERT_TRUE(CopyFile(src, fresh).has_value());
  umask(old);
  EXPECT_EQ(testing::ReadFile(dst), big);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::ReadFile(fresh), big);
  EXPECT_EQ(testing::ReadFile(src), big);  // the source is left alone
}

TEST(CopyFileTest, Errors) {
  TempDir dir;
  auto r = CopyFile(dir.path() + "/missing", dir.path() + "/out");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + dir.path() + "/missing: no such file or directory");
  struct stat st {};
  EXPECT_NE(stat((dir.path() + "/out").c_str(), &st), 0);  // nothing created

  std::string src = dir.Write("a", "data");
  auto r2 = CopyFile(src, dir.path() + "/no/such/dir/out");
  ASSERT_FALSE(r2.has_value());
  EXPECT_THAT(r2.error().Message(), HasSubstr("no such file or directory"));

  // A directory as source opens but cannot be read.
  auto r3 = CopyFile(dir.path(), dir.path() + "/out2");
  ASSERT_FALSE(r3.has_value());
  EXPECT_THAT(r3.error().Message(), HasSubstr("is a directory"));
}

TEST(ParsePdfFilenameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"B-1234_20240101.pdf", "B 1234"},
      {"/home/pi/pdfs/B-1234_20240101.pdf", "B 1234"},
      {"E-2024-0042_report_final.pdf", "E 2024 0042_report"},
      {"report.pdf", "report"},
      {"A-1.B-2.pdf", "A 1.B 2"},
      {"_scan.pdf", ""},
      {".pdf", ""},
      {"12345", "12345"},
      {"/dir.with.dot/x-y/", "x y"},
      {"a\"b_1.pdf", "a\"b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ParsePdfFilename(in), want) << in;
}

TEST(MultipartBodyTest, ExactBytes) {
  TempDir dir;
  std::string pdf("%PDF-1.4\r\n\0\xff binary", 19);
  std::string file = dir.Write("B-1234_20240101.pdf", pdf);
  const std::string b(60, 'a');
  auto body = BuildMultipartBodyWithBoundary(file, b);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->content_type, "multipart/form-data; boundary=" + b);
  EXPECT_EQ(body->body, "--" + b +
                            "\r\n"
                            "Content-Disposition: form-data; name=\"incidentId\"\r\n"
                            "\r\n"
                            "B 1234\r\n"
                            "--" +
                            b +
                            "\r\n"
                            "Content-Disposition: form-data; name=\"file\"; "
                            "filename=\"B-1234_20240101.pdf\"\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "\r\n" +
                            pdf + "\r\n--" + b + "--\r\n");
}

TEST(MultipartBodyTest, FileNameEscapingLeavesIdAlone) {
  TempDir dir;
  std::string file = dir.Write("a\"b\\c\rd\ne-\xc3\xa4_1.pdf", "x");
  auto body = BuildMultipartBodyWithBoundary(file, "B");
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(body->body, HasSubstr("filename=\"a\\\"b\\\\c%0Dd%0Ae-\xc3\xa4_1.pdf\"\r\n"));
  EXPECT_THAT(body->body, HasSubstr("\r\n\r\na\"b\\c\rd\ne \xc3\xa4\r\n--B\r\n"));
}

TEST(MultipartBodyTest, FreshRandomBoundaryEachTime) {
  TempDir dir;
  std::string file = dir.Write("x.pdf", "x");
  auto a = BuildMultipartBody(file);
  auto b = BuildMultipartBody(file);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_THAT(a->content_type, ::testing::StartsWith(prefix));
  std::string ba = a->content_type.substr(prefix.size());
  std::string bb = b->content_type.substr(prefix.size());
  EXPECT_THAT(ba, ::testing::MatchesRegex("[0-9a-f]{60}"));
  EXPECT_NE(ba, bb);
  EXPECT_THAT(a->body, ::testing::StartsWith("--" + ba + "\r\n"));
  EXPECT_THAT(a->body, ::testing::EndsWith("\r\n--" + ba + "--\r\n"));
}

TEST(MultipartBodyTest, UnreadableFile) {
  TempDir dir;
  auto gone = BuildMultipartBody(dir.path() + "/gone.pdf");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "open " + dir.path() + "/gone.pdf: no such file or directory");
  auto folder = BuildMultipartBody(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_THAT(folder.error().Message(), HasSubstr("is a directory"));
}

// A link dropped into a watched directory is refused by every reader of a
// watched file; what it leads to is never read, sent or counted as empty.
TEST(WatchedFileReadersTest, RefuseSymbolicLinks) {
  TempDir dir;
  std::string secret = dir.Write("secret.json", "{\"token\":\"s3cret\"}");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::string nothing = dir.Write("nothing", "");
  // The message of the reader's error, or what it made of the file.
  using Reader = std::function<std::string(const std::string&)>;
  auto error_of = [](const auto& r) { return r ? std::string("no error") : r.error().Message(); };
  struct Case {
    const char* reader;
    std::string target;
    Reader read;
  };
  const Case cases[] = {
      {"FileSha256", secret, [&](const std::string& f) { return error_of(FileSha256(f)); }},
      // An empty file would be dropped as empty rather than fail.
      {"IsEmptyFile", nothing, [&](const std::string& f) { return error_of(IsEmptyFile(f)); }},
      {"IsEmptyFile", secret, [&](const std::string& f) { return error_of(IsEmptyFile(f)); }},
      {"BuildJsonBody", secret, [&](const std::string& f) { return error_of(BuildJsonBody(f)); }},
      {"BuildMultipartForm", secret,
       [&](const std::string& f) { return error_of(BuildMultipartForm(f)); }},
      {"BuildMultipartBody", secret,
       [&](const std::string& f) { return error_of(BuildMultipartBody(f)); }},
  };
  for (const Case& c : cases) {
    std::string link = dir.path() + "/B-1_2024-link.json";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.target, link);
    EXPECT_EQ(c.read(link), "open " + link + ": too many levels of symbolic links") << c.reader;
  }
}

}  // namespace
}  // namespace korvane
