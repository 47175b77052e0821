#include "core/copy_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst) {
  const UniqueFd in(OpenRetry(src.c_str(), O_RDONLY));
  if (!in.valid()) return Fail(Error::FromErrno("open", src, errno));
  UniqueFd out(OpenRetry(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!out.valid()) return Fail(Error::FromErrno("open", dst, errno));
  // Streamed in small blocks: a quarantined file is never held whole.
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(in.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::FromErrno("read", src, errno));
    if (r == 0) break;
    if (auto st = WriteAll(out.get(), {buf, static_cast<size_t>(r)}, dst); !st) return st;
  }
  if (::fsync(out.get()) != 0) return Fail(Error::FromErrno("sync", dst, errno));
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(out.Release()) != 0 && errno != EINTR) {
    return Fail(Error::FromErrno("close", dst, errno));
  }
  return {};
}

}  // namespace korvane
