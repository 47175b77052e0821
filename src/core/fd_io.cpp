/*
 * Loops over read(2) and write(2) until the whole transfer is done, the limit is passed or a real
 * error comes.
 */
#include "core/fd_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane {

namespace {

// Room for the first read when the caller reserved none.
constexpr std::size_t kFirstRead = 4096;

}  // namespace

Result<ReadStop> ReadAll(int fd, std::string& out, std::string_view name, std::size_t limit) {
  const std::size_t start = out.size();
  std::size_t len = start;
  // Takes all reserved capacity as the buffer; the unused tail is cut off on every return.
  out.resize(std::max(out.capacity(), start + kFirstRead));
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since resize could change errno.
      const int err = errno;
      out.resize(len);
      return Fail(Error::FromErrno("read", name, err));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    // Tested after the read, so out may hold more than limit bytes; exactly limit bytes, then the
    // end, gives kEnd.
    if (len - start > limit) {
      out.resize(len);
      return ReadStop::kLimit;
    }
  }
  out.resize(len);
  return ReadStop::kEnd;
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace korvane
