#pragma once

#include <string_view>

namespace korvane {

// The program's version string, set at build time.
std::string_view Version();

// Processor name of the build target as the release files name it.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__i386__)
    "386";
#else
#error "unsupported target processor"
#endif

constexpr std::string_view kOS = "linux";

}  // namespace korvane
