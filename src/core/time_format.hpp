#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Broken-down times written out, the same way wherever the program shows one.
namespace korvane {

// RFC 3339 in the zone tm was broken down in (its tm_gmtoff): "Z" for UTC,
// else the offset, as in 2025-03-01T14:05:09+01:00; millis, when given,
// follow the seconds (".120").
void AppendRfc3339(std::string& out, const std::tm& tm, std::optional<long> millis = std::nullopt);

// YYYYMMDD-HHMMSS, the stamp in the names of files set aside.
std::string FileNameStamp(const std::tm& tm);

// What an age is called in days, hours, minutes and seconds, each written
// right after the number ("d" or " d").
struct AgeUnits {
  std::string_view day, hour, minute, second;
};

// An age in the largest whole unit it has reached: 59 s, then 1 min up to
// 59 min, then hours, then days; below 0 counts as 0.
std::string CoarseAge(std::int64_t seconds, const AgeUnits& units);

}  // namespace korvane
