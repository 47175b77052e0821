#include "core/prompt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/fd_io.hpp"

namespace korvane {
namespace {

// A reader over a pipe holding input (closed after it: end of input).
class PipeInput {
 public:
  explicit PipeInput(const std::string& input, std::size_t bufsize = 4096) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    // Writes from a thread so input larger than the pipe cannot block us.
    writer_ = std::thread([fd = fds[1], input] {
      (void)WriteAll(fd, input, "pipe");
      ::close(fd);
    });
    fd_ = fds[0];
    reader_ = std::make_unique<BufferedReader>(fd_, bufsize);
  }
  ~PipeInput() {
    writer_.join();
    ::close(fd_);
  }
  BufferedReader& reader() { return *reader_; }

 private:
  int fd_;
  std::thread writer_;
  std::unique_ptr<BufferedReader> reader_;
};

// Captured output of a FILE*.
class Output {
 public:
  Output() : f_(open_memstream(&buf_, &len_)) {}
  ~Output() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_;
};

TEST(BufferedReaderTest, KeepsReadAheadBetweenLines) {
  // A tiny buffer forces lines across refills.
  PipeInput in("first\nsecond line\r\nlast", 4);
  auto [a, ea] = in.reader().ReadString('\n');
  EXPECT_EQ(a, "first\n");
  EXPECT_TRUE(ea);
  auto [b, eb] = in.reader().ReadString('\n');
  EXPECT_EQ(b, "second line\r\n");
  EXPECT_TRUE(eb);
  auto [c, ec] = in.reader().ReadString('\n');
  EXPECT_EQ(c, "last");
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Message(), "EOF");
  auto [d, ed] = in.reader().ReadString('\n');
  EXPECT_EQ(d, "");
  EXPECT_FALSE(ed);
}

TEST(PromptFieldTest, QuestionForms) {
  struct Case {
    const char* current;
    bool optional;
    bool secret;
    const char* want;
  };
  const Case cases[] = {
      {"", false, false, "Q: "},
      {"", true, false, "Q: "},
      {"cur", false, false, "Q [cur]: "},
      {"cur", true, false, "Q [cur] (- to clear): "},
      {"a-very-long-secret-key", false, true, "Q [********]: "},
      {"k", false, true, "Q [********]: "},
  };
  for (const Case& c : cases) {
    PipeInput in("\n");
    Output out;
    PromptField(in.reader(), out.file(), "Q", c.current, c.optional, c.secret);
    EXPECT_EQ(out.Text(), c.want) << c.current;
  }
}

TEST(PromptFieldTest, Answers) {
  struct Case {
    const char* input;
    const char* current;
    bool optional;
    const char* want;
  };
  const Case cases[] = {
      {"\n", "cur", false, "cur"},       // Enter keeps
      {"  \t\r\n", "cur", true, "cur"},  // blanks count as Enter
      {"  new value \r\n", "cur", false, "new value"},
      {"-\n", "cur", true, ""},  // optional: clear
      {" - \n", "cur", true, ""},
      {"-\n", "cur", false, "-"},  // required: "-" is a value
      {"-\n", "", true, ""},
      {"--\n", "cur", true, "--"},
      {"partial", "cur", false, "partial"},         // no line feed before the end
      {"\xC2\xA0x\xE3\x80\x80\n", "", false, "x"},  // Unicode spaces trimmed
  };
  for (const Case& c : cases) {
    PipeInput in(c.input);
    Output out;
    EXPECT_EQ(PromptField(in.reader(), out.file(), "Q", c.current, c.optional), c.want)
        << "input: '" << c.input << "'";
  }
}

TEST(PromptFieldTest, EndOfInputKeepsValueAndEndsTheLine) {
  PipeInput in("one\n");
  Output out;
  EXPECT_EQ(PromptField(in.reader(), out.file(), "A", "", false), "one");
  EXPECT_EQ(PromptField(in.reader(), out.file(), "B", "keep", true), "keep");
  EXPECT_EQ(PromptField(in.reader(), out.file(), "C", "", false), "");
  EXPECT_EQ(out.Text(), "A: B [keep] (- to clear): \nC: \n");
}

}  // namespace
}  // namespace korvane
