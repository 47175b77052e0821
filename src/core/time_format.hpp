#pragma once

#include <ctime>
#include <optional>
#include <string>

// Broken-down times written out, the same way wherever the program shows one.
namespace korvane {

// RFC 3339 in the zone tm was broken down in (its tm_gmtoff): "Z" for UTC,
// else the offset, as in 2025-03-01T14:05:09+01:00; millis, when given,
// follow the seconds (".120").
void AppendRfc3339(std::string& out, const std::tm& tm, std::optional<long> millis = std::nullopt);

// YYYYMMDD-HHMMSS, the stamp in the names of files set aside.
std::string FileNameStamp(const std::tm& tm);

}  // namespace korvane
