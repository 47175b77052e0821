#include "core/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

namespace {

// The most of dst's name a temporary name repeats, so that it stays well
// within the length limit of a name.
constexpr std::size_t kTempStemMax = 100;
// Names tried before a clash with leftovers is given up on.
constexpr int kTempTries = 100;

int OpenRetry(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A new file in a directory that is removed again unless kept.
class TempFile {
 public:
  TempFile(int dir_fd, std::string dir) : dir_fd_(dir_fd), dir_(std::move(dir)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  // Creates ".<stem>.<pid>-<n>.tmp" with O_EXCL, the pid and a counter
  // telling it from every other copy under way; a name left by an earlier
  // process with the same pid is passed over.
  Status Create(const std::string& stem) {
    static std::atomic<unsigned> next{0};
    const std::string prefix =
        "." + stem.substr(0, kTempStemMax) + "." + std::to_string(::getpid()) + "-";
    for (int i = 0; i < kTempTries; ++i) {
      std::string name = prefix + std::to_string(next++) + ".tmp";
      int fd;
      do {
        fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        fd_.Reset(fd);
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return Fail(Error::FromErrno("create", Join(name), errno));
    }
    return Fail(Error::FromErrno("create", Join(prefix + "*.tmp"), EEXIST));
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  std::string Path() const { return Join(name_); }
  // Closes the file, reporting what close(2) says.
  Status Close() {
    // close(2) must not be retried on EINTR: the descriptor is gone either way.
    if (::close(fd_.Release()) != 0 && errno != EINTR) {
      return Fail(Error::FromErrno("close", Path(), errno));
    }
    return {};
  }
  // The file now lives on under another name: nothing to remove.
  void Keep() { name_.clear(); }

 private:
  std::string Join(const std::string& name) const { return dir_ + "/" + name; }

  int dir_fd_;
  std::string dir_;
  UniqueFd fd_;
  std::string name_;
};

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst) {
  auto in = OpenRegularFile(src);
  if (!in) return Fail(std::move(in.error()));
  const std::string dir = path::Dir(dst);
  const std::string name = path::Base(dst);
  const UniqueFd dir_fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir_fd.valid()) return Fail(Error::FromErrno("open", dir, errno));

  TempFile tmp(dir_fd.get(), dir);
  if (auto st = tmp.Create(name); !st) return st;
  // Set on the descriptor, so the umask plays no part; never wider than 0644.
  if (::fchmod(tmp.fd(), in->st.st_mode & 0644) != 0) {
    return Fail(Error::FromErrno("chmod", tmp.Path(), errno));
  }
  // Streamed in small blocks: a quarantined file is never held whole.
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(in->fd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::FromErrno("read", src, errno));
    if (r == 0) break;
    if (auto st = WriteAll(tmp.fd(), {buf, static_cast<size_t>(r)}, tmp.Path()); !st) return st;
  }
  if (::fsync(tmp.fd()) != 0) return Fail(Error::FromErrno("sync", tmp.Path(), errno));
  if (auto st = tmp.Close(); !st) return st;
  if (::renameat(dir_fd.get(), tmp.name().c_str(), dir_fd.get(), name.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", tmp.Path() + " to " + dst, errno));
  }
  tmp.Keep();
  // The rename lasts only once the directory is on disk too. A file system
  // without a flush for directories (EINVAL) has nothing more to do.
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
    int err = errno;
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    return Fail(Error::FromErrno("sync", dir, err));
  }
  return {};
}

}  // namespace korvane
