#pragma once

#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"

namespace korvane {

// Checks the record as a whole and returns one error listing every problem
// ("invalid configuration: a; b; ..."). Creates missing configured
// directories and proves each one writable with a short-lived test file.
Status ValidateConfigAndCreateDirs(Config cfg);

// True when s holds a control character (C0, DEL or a UTF-8 encoded C1).
// Such a key would end or split the Authorization header line.
bool HasControlCharacter(std::string_view s);

inline constexpr std::string_view kApiKeyControlProblem =
    "api_key must not contain control characters";

// EnsureDir, then creates, closes and removes a ".korvane-write-test-<n>"
// file in the directory.
Status EnsureWritableDir(std::string_view dir);

// The validate command's checks of the configuration file: prints its one
// result line on standard output and, before it on standard error, a warning
// when api_url has a path that is dropped. Returns the loaded record when it
// is valid; nothing when it is not loadable or invalid (the command's exit
// status is then 1).
std::optional<Config> ValidateConfigFile();

}  // namespace korvane
