#pragma once

#include <string>

#include "core/error.hpp"

namespace korvane {

// Copies src to dst byte for byte. dst is created with permission bits 0644
// (less the umask) or truncated, and flushed to stable storage before it is
// closed. A copy that fails part-way is left at dst as it is.
Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace korvane
