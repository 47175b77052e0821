#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace korvane {

// A buffered reader over a file descriptor. Bytes read ahead stay in the
// buffer for the next call, so answers piped in all at once are not lost
// between prompts.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t size = 4096);

  // Reads up to and including the next delim. The error is set when the
  // read stopped before a delim: "EOF" at the end of input, or the read
  // error; the text read until then is returned with it.
  std::pair<std::string, Status> ReadString(char delim);

  // True once a read has hit the end of input (or failed): asking again
  // would get no answer.
  bool AtEnd() const { return at_end_; }

 private:
  bool Fill(Status& err);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

// The process-wide reader of standard input (4096-byte buffer), the only
// reader of standard input in the program. Created on first use;
// InitProcessState calls it once at start-up.
BufferedReader& StdinReader();

// Asks one question and returns the chosen value: Enter (or the end of
// input) keeps current, "-" clears an optional field, anything else
// (trimmed) replaces it. A secret's current value shows as eight asterisks.
std::string PromptField(std::string_view prompt, std::string_view current, bool optional,
                        bool secret = false);
// The same over an explicit reader and output stream.
std::string PromptField(BufferedReader& in, std::FILE* out, std::string_view prompt,
                        std::string_view current, bool optional, bool secret = false);

}  // namespace korvane
