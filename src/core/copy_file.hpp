#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.hpp"

namespace korvane {

// Copies src to dst byte for byte, all or nothing, through WriteFileAtomic
// (core/fs.hpp): the copy gets mode when one is given, else src's
// permission bits limited to 0644 (whatever the umask either way), and
// replaces what was at dst (a link at dst is replaced, not followed). src
// is opened as OpenRegularFile opens it: a symbolic link or anything but a
// regular file is refused. Errors name the step and the path, like
// "write /q/.a.json.Ab12Cd: no space left on device" or
// "rename /q/.a.json.Ab12Cd to /q/a.json: is a directory".
Status CopyFile(const std::string& src, const std::string& dst,
                std::optional<mode_t> mode = std::nullopt);

}  // namespace korvane
