#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

// Self-update: replaces the installed program with a release downloaded from
// the package registry, after checking it against the release's published
// SHA-256, and restarts the service.
namespace korvane {

// The `update` command. An empty version means "latest". Every step reports
// on standard output; a failed step leaves the installed program as it was
// and no temporary file behind.
void RunUpdate(std::string_view version);

// "<base>/<version>/korvane-<arch>"; the version is inserted unchanged.
std::string UpdateUrl(std::string_view base, std::string_view version, std::string_view arch);

// The digest a checksum file announces: its content must start with 64
// hexadecimal digits (what follows, such as a file name, is ignored).
// Returned in lower case.
Result<std::string> ParseChecksum(std::string_view text);

}  // namespace korvane
