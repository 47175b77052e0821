#include "core/copy_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {

namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of buf; false with errno set on failure.
bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst) {
  int in = OpenRetry(src.c_str(), O_RDONLY);
  if (in < 0) return Fail(Error::FromErrno("open", src, errno));
  int out = OpenRetry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(Error::FromErrno("open", dst, err));
  }
  // Streamed in small blocks: a quarantined file is never held whole.
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(out);
      ::close(in);
      return Fail(Error::FromErrno("read", src, err));
    }
    if (r == 0) break;
    if (!WriteAll(out, buf, static_cast<size_t>(r))) {
      int err = errno;
      ::close(out);
      ::close(in);
      return Fail(Error::FromErrno("write", dst, err));
    }
  }
  if (::fsync(out) != 0) {
    int err = errno;
    ::close(out);
    ::close(in);
    return Fail(Error::FromErrno("sync", dst, err));
  }
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  int rc = ::close(out);
  int err = errno;
  ::close(in);
  if (rc != 0 && err != EINTR) return Fail(Error::FromErrno("close", dst, err));
  return {};
}

}  // namespace korvane
