#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

// File-system helpers shared by the commands and the daemon.
namespace korvane {

// Creates the directory and every missing parent, each with permission bits
// mode (before the umask). An existing directory (or a link to one) is
// success, whatever its mode; anything else in the way fails, worded like
// "mkdir /srv/in: permission denied" or "mkdir /srv/in: not a directory".
Status EnsureDir(std::string_view path, mode_t mode = 0755);

// The whole content of a file, read in one go; the file is open only while
// it is read. Errors are worded like "open <path>: no such file or directory".
// A FIFO yields what is in it without waiting for a writer.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at path with data so that readers, a crash and a power
// cut find either the old content or the new, never a mix: data goes to a
// temporary file beside path (".<name>.XXXXXX"), which is flushed to stable
// storage, given exactly the permission bits mode, and renamed over path;
// then the directory is flushed so the rename lasts. The directory must
// exist. On failure the temporary file is removed and path is as it was,
// except when only the final directory flush fails: the new content is then
// in place but may not survive a power cut. Errors are worded like
// "write /var/lib/x/.state.Ab12Cd: no space left on device".
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A file opened by OpenRegularFile and what fstat(2) said of it then.
struct RegularFile {
  UniqueFd fd;
  struct stat st;
};

// Opens a file found in a watched directory for reading. A symbolic link as
// the last element is never followed: it fails with
// "open <path>: too many levels of symbolic links" (ELOOP). Only a regular
// file is taken: a directory fails with "read <path>: is a directory", a
// FIFO, device or socket with "read <path>: not a regular file". The open
// neither waits for a FIFO's writer nor makes a terminal the controlling one.
// The descriptor is non-blocking, which regular files ignore.
Result<RegularFile> OpenRegularFile(const std::string& path);

// The whole content of a file opened as OpenRegularFile opens it, with its
// errors. Files the daemon watches are read this way; ReadFile is for the
// program's own files, which may well be links.
Result<std::string> ReadRegularFile(const std::string& path);
// The rest of the content of a file OpenRegularFile opened; path names it in
// the errors.
Result<std::string> ReadRegularFile(const RegularFile& file, const std::string& path);

// A file's modification time in nanoseconds, to tell whether it changed.
inline std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Raises the soft limit of open files to the hard limit, so many waiting
// uploads never run out of descriptors under a service manager's low default.
Status RaiseOpenFileLimit();

}  // namespace korvane
