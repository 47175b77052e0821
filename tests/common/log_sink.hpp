#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.hpp"

// A logger for the unit tests whose records can be read back.
namespace korvane::testing {

// A Logger writing into an anonymous in-memory file.
class LogSink {
 public:
  LogSink()
      : fd_(::memfd_create("korvane-log", MFD_CLOEXEC)), logger_(std::make_unique<Logger>(fd_)) {}
  ~LogSink() {
    logger_.reset();
    ::close(fd_);
  }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  Logger& log() { return *logger_; }

  // Every record, without its leading "time=..." field.
  std::vector<std::string> Records() const {
    std::string all;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
      size_t sp = line.find(' ');
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
  }

 private:
  int fd_;
  std::unique_ptr<Logger> logger_;
};

}  // namespace korvane::testing
