/*
 * Asks for settings on a stream and reads the answers line by line through a refillable buffer.
 * PromptField writes the question and takes one line from ReadString, which uses up the bytes
 * between begin_ and end_ and calls Fill once none are left. Bytes read past a line stay in that
 * reader, so a second reader on the same descriptor would miss them.
 */
#include "core/prompt.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unicode.hpp"

namespace korvane {

BufferedReader::BufferedReader(int fd, std::size_t size)
    : fd_(fd), buf_(std::make_unique<char[]>(size)), size_(size) {}

// Call it only when begin_ equals end_: it starts the buffer again at offset 0, so unread bytes
// would be lost.
bool BufferedReader::Fill(Status& err) {
  begin_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get(), size_);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      at_end_ = true;
      err = Fail("EOF");
      return false;
    }
    if (errno == EINTR) continue;
    at_end_ = true;
    err = Fail(Error::FromErrno("read", "/dev/stdin", errno));
    return false;
  }
}

std::pair<std::string, Status> BufferedReader::ReadString(char delim) {
  std::string out;
  for (;;) {
    if (begin_ == end_) {
      Status err;
      if (!Fill(err)) return {std::move(out), std::move(err)};
    }
    const char* start = buf_.get() + begin_;
    auto* hit = static_cast<const char*>(std::memchr(start, delim, end_ - begin_));
    if (hit != nullptr) {
      // The + 1 takes the delimiter along: with "yes\nno\n" buffered, n is 4 and begin_ moves to
      // the "n" of "no".
      std::size_t n = static_cast<std::size_t>(hit - start) + 1;
      out.append(start, n);
      begin_ += n;
      return {std::move(out), {}};
    }
    out.append(start, end_ - begin_);
    begin_ = end_;
  }
}

BufferedReader& StdinReader() {
  static BufferedReader reader(STDIN_FILENO, 4096);
  return reader;
}

std::string PromptField(std::string_view prompt, std::string_view current, bool optional,
                        bool secret) {
  return PromptField(StdinReader(), stdout, prompt, current, optional, secret);
}

std::string PromptField(BufferedReader& in, std::FILE* out, std::string_view prompt,
                        std::string_view current, bool optional, bool secret) {
  std::string question(prompt);
  if (current.empty()) {
    question += ": ";
  } else {
    question.append(" [").append(secret ? "********" : current).append("]");
    question += optional ? " (- to clear): " : ": ";
  }
  std::fwrite(question.data(), 1, question.size(), out);
  std::fflush(out);

  auto [text, err] = in.ReadString('\n');
  // A bare Enter does not come this way, because text then holds the line feed.
  if (!err.has_value() && text.empty()) {
    // End of input (or a read error) before any text: finish the
    // question's line and keep the value.
    std::fputc('\n', out);
    std::fflush(out);
    return std::string(current);
  }
  // Text without a line feed before the end of input counts as a line.
  std::string_view answer = TrimSpace(text);
  // Blanks alone count as Enter. For a field that is not optional, "-" is an ordinary answer.
  if (answer.empty()) return std::string(current);
  if (optional && answer == "-") return "";
  return std::string(answer);
}

}  // namespace korvane
