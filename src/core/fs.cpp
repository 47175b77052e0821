#include "core/fs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/fd_io.hpp"
#include "core/path.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

namespace {

// 1 when path is a directory, 0 when it exists as something else, -1 when
// stat fails (errno set).
int DirState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

// The rest of fd's content; st, when given, sizes the buffer up front.
Result<std::string> ReadRest(int fd, const struct stat* st, const std::string& path) {
  std::string data;
  if (st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0) {
    // One spare byte so that reaching the end needs no second allocation.
    data.reserve(static_cast<std::size_t>(st->st_size) + 1);
  }
  if (auto got = ReadAll(fd, data, path); !got) return Fail(std::move(got.error()));
  return data;
}

}  // namespace

Status EnsureDir(std::string_view p, mode_t mode) {
  std::string path(p);
  switch (DirState(path)) {
    case 1:
      return {};
    case 0:
      return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
    default:
      break;
  }
  // Walk up to the nearest existing ancestor, remembering the missing
  // prefixes, then create them top down.
  std::vector<std::string> missing{path};
  std::string cur = path;
  for (;;) {
    std::size_t i = cur.size();
    while (i > 0 && cur[i - 1] == '/') --i;  // trailing separators
    std::size_t j = i;
    while (j > 0 && cur[j - 1] != '/') --j;  // the last element
    if (j <= 1) break;                       // no parent, or the root
    std::string parent = cur.substr(0, j - 1);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    int st = DirState(parent);
    if (st == 1) break;
    if (st == 0) return Fail(Error::FromErrno("mkdir", parent, ENOTDIR));
    missing.push_back(parent);
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      int err = errno;
      // "a/." and a racing creator: what matters is that a directory is there.
      if (DirState(*it) == 1) continue;
      return Fail(Error::FromErrno("mkdir", *it, err));
    }
  }
  return {};
}

// O_NONBLOCK keeps a FIFO dropped into the directory from hanging the task;
// regular files ignore it.
Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  return ReadRest(fd.get(), ::fstat(fd.get(), &st) == 0 ? &st : nullptr, path);
}

Result<RegularFile> OpenRegularFile(const std::string& path) {
  RegularFile f{};
  do {
    f.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  } while (!f.fd.valid() && errno == EINTR);
  if (!f.fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  if (::fstat(f.fd.get(), &f.st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (S_ISDIR(f.st.st_mode)) return Fail(Error::FromErrno("read", path, EISDIR));
  if (!S_ISREG(f.st.st_mode)) return Fail(Error("read " + path + ": not a regular file"));
  return f;
}

Result<std::string> ReadRegularFile(const std::string& path) {
  auto f = OpenRegularFile(path);
  if (!f) return Fail(std::move(f.error()));
  return ReadRegularFile(*f, path);
}

Result<std::string> ReadRegularFile(const RegularFile& file, const std::string& path) {
  return ReadRest(file.fd.get(), &file.st, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = path::Dir(path);
  const std::string pattern = dir + "/." + path::Base(path) + ".XXXXXX";
  std::string tmp = pattern;
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("create", pattern, errno));
  // Until the rename the temporary file is ours to remove. The error is
  // made (errno read) before unlink(2) can change errno.
  auto fail = [&tmp](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
  if (auto st = WriteAll(fd.get(), data, tmp); !st) return fail(std::move(st.error()));
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd.Release()) != 0 && errno != EINTR) {
    return fail(Error::FromErrno("close", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno("rename", path, errno));
  }
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return Fail(Error::FromErrno("open", dir, errno));
  if (::fsync(dir_fd.get()) != 0) return Fail(Error::FromErrno("sync", dir, errno));
  return {};
}

Status RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("setrlimit", errno));
  return {};
}

}  // namespace korvane
