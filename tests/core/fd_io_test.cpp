#include "core/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/unique_fd.hpp"

namespace korvane {
namespace {

// A pipe whose write end a thread fills with content and then closes. The
// reader must take everything beyond what the pipe holds (64 KiB), or the
// writer blocks for good.
class FilledPipe {
 public:
  explicit FilledPipe(std::string content) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_end_.Reset(fds[0]);
    writer_ = std::thread([fd = fds[1], content = std::move(content)] {
      EXPECT_TRUE(WriteAll(fd, content, "pipe"));
      ::close(fd);
    });
  }
  ~FilledPipe() { writer_.join(); }
  int fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  std::thread writer_;
};

TEST(ReadAllTest, AppendsEverythingUntilTheEnd) {
  // Far more than a pipe holds and than the first read's room.
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ',';
  FilledPipe pipe(content);
  std::string out = "kept:";
  auto got = ReadAll(pipe.fd(), out, "pipe");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, ReadStop::kEnd);
  EXPECT_EQ(out, "kept:" + content);
}

TEST(ReadAllTest, StopsOnlyWhenMoreThanTheLimitCame) {
  struct Case {
    std::size_t size, limit;
    ReadStop want;
  } cases[] = {
      {0, 0, ReadStop::kEnd},         {1, 0, ReadStop::kLimit},        {1000, 1000, ReadStop::kEnd},
      {1001, 1000, ReadStop::kLimit}, {60000, 5000, ReadStop::kLimit},
  };
  for (const Case& c : cases) {
    FilledPipe pipe(std::string(c.size, 'x'));
    std::string out = "before";  // the limit counts only what is appended
    auto got = ReadAll(pipe.fd(), out, "pipe", c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.size << " bytes, limit " << c.limit;
    if (c.want == ReadStop::kEnd) {
      EXPECT_EQ(out.size(), 6 + c.size);
    }
  }
}

TEST(FdIoTest, ErrorsNameTheOperationAndWhatFdIs) {
  const UniqueFd dir(::open("/", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::string out = "kept";
  auto got = ReadAll(dir.get(), out, "/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read /: is a directory");
  EXPECT_EQ(out, "kept");

  auto st = WriteAll(dir.get(), "x", "/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write /: bad file descriptor");
  EXPECT_TRUE(WriteAll(dir.get(), "", "/"));  // nothing to write: no call at all
}

}  // namespace
}  // namespace korvane
