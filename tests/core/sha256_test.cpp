#include "core/sha256.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/files.hpp"

namespace korvane {
namespace {

class Sha256Test : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content);
  }

  testing::TempDir tmp_{"korvane-sha256"};
  std::string dir_ = tmp_.path();
};

TEST_F(Sha256Test, DigestsOfKnownContent) {
  struct Case {
    std::string content;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Far beyond one read buffer: the stream must be fed in whole.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto got = FileSha256(Write("f", c.content));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.hex) << c.content.size() << " bytes";
  }
}

TEST_F(Sha256Test, Errors) {
  auto missing = FileSha256(dir_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/nope: no such file or directory");

  auto directory = FileSha256(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read " + dir_ + ": is a directory");

  // A FIFO must fail at once rather than block the firing thread forever.
  std::string fifo = dir_ + "/pipe.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = FileSha256(fifo);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Message(), "read " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace korvane
