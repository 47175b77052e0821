#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace korvane {

// SHA-256 of a file's content as 64 lower-case hex digits, streamed through
// a fixed buffer. The file is opened as OpenRegularFile (core/fs.hpp) opens
// it: a symbolic link is not followed, a FIFO, device or socket fails at once
// ("read <path>: not a regular file") instead of blocking, a directory fails
// with "read <path>: is a directory".
Result<std::string> FileSha256(const std::string& path);
// The same for the rest of a file opened already; path names it in errors.
Result<std::string> FileSha256(const RegularFile& file, const std::string& path);

// SHA-256 of bytes in memory, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace korvane
