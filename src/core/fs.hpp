#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

// File-system helpers shared by the commands and the daemon.
namespace korvane {

// Creates the directory and every missing parent, each with permission bits
// 0755 (before the umask). An existing directory (or a link to one) is
// success; anything else in the way fails, worded like
// "mkdir /srv/in: permission denied" or "mkdir /srv/in: not a directory".
Status EnsureDir(std::string_view path);

// The whole content of a file, read in one go; the file is open only while
// it is read. Errors are worded like "open <path>: no such file or directory".
// A FIFO yields what is in it without waiting for a writer.
Result<std::string> ReadFile(const std::string& path);

// A file's modification time in nanoseconds, to tell whether it changed.
inline std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace korvane
