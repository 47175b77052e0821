#pragma once

#include <string>

#include "core/error.hpp"

namespace korvane {

// Copies src to dst byte for byte, all or nothing. src is opened as
// OpenRegularFile (core/fs.hpp) opens it: a symbolic link or anything but a
// regular file is refused. The bytes go to a new hidden temporary file in
// dst's directory (".<name>.<pid>-<n>.tmp"), which gets src's permission bits
// limited to 0644 (whatever the umask), is flushed to stable storage and then
// renamed to dst, replacing what was there (a link at dst is replaced, not
// followed); the directory is flushed last. On any failure the temporary
// file is removed, dst is left as it was (or, when only the final flush of
// the directory failed, removed), and the error names the step and the path,
// like "write /q/.a.json.12-0.tmp: no space left on device".
Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace korvane
