#pragma once

#include <string_view>

#include "core/error.hpp"

// File-system helpers shared by the commands and the daemon.
namespace korvane {

// Creates the directory and every missing parent, each with permission bits
// 0755 (before the umask). An existing directory (or a link to one) is
// success; anything else in the way fails, worded like
// "mkdir /srv/in: permission denied" or "mkdir /srv/in: not a directory".
Status EnsureDir(std::string_view path);

}  // namespace korvane
