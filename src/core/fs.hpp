#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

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

// A file's modification time in nanoseconds, to tell whether it changed.
inline std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace korvane
