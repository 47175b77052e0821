/*
 * Copies a file by streaming it into the descriptor WriteFileAtomic hands to the callback. The
 * source is opened first, so a refused source ends the copy before any writing starts.
 */
#include "core/copy_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fd_io.hpp"
#include "core/fs.hpp"

namespace korvane {

Status CopyFile(const std::string& src, const std::string& dst, std::optional<mode_t> mode) {
  auto in = OpenRegularFile(src);
  if (!in) return Fail(std::move(in.error()));
  // With no mode given, a 0755 source yields 0644 and a 0600 source stays 0600.
  const AtomicWriteOptions opts{
      // src's are never copied wider than 0644
      .mode = mode.value_or(static_cast<mode_t>(in->st.st_mode & 0644)),
      .rename_error_names_temp = true,
  };
  return WriteFileAtomic(dst, opts, [&](int fd, const std::string& temp_path) -> Status {
    // Streamed in small blocks: a quarantined file is never held whole.
    char buf[64 * 1024];
    for (;;) {
      const ssize_t r = ::read(in->fd.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::FromErrno("read", src, errno));
      // End of file; an empty source gets here on the first read.
      if (r == 0) return {};
      if (auto st = WriteAll(fd, {buf, static_cast<std::size_t>(r)}, temp_path); !st) return st;
    }
  });
}

}  // namespace korvane
