/*
 * Turns a std::tm or a count of seconds into text. The date and clock helpers take their separator
 * from the caller, so the RFC 3339 form and the file name stamp share field order and padding. No
 * zone is converted: fields are printed as they stand, and tm_gmtoff only yields the suffix.
 */
#include "core/time_format.hpp"

#include <cstdio>

namespace korvane {

namespace {

void AppendPadded(std::string& out, long v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, v);
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendDate(std::string& out, const std::tm& tm, const char* separator) {
  AppendPadded(out, tm.tm_year + 1900L, 4);
  out += separator;
  AppendPadded(out, tm.tm_mon + 1, 2);
  out += separator;
  AppendPadded(out, tm.tm_mday, 2);
}

void AppendClock(std::string& out, const std::tm& tm, const char* separator) {
  AppendPadded(out, tm.tm_hour, 2);
  out += separator;
  AppendPadded(out, tm.tm_min, 2);
  out += separator;
  AppendPadded(out, tm.tm_sec, 2);
}

}  // namespace

void AppendRfc3339(std::string& out, const std::tm& tm, std::optional<long> millis) {
  AppendDate(out, tm, "-");
  out += 'T';
  AppendClock(out, tm, ":");
  if (millis) {
    out += '.';
    AppendPadded(out, *millis, 3);
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is written already, so the divisions work on a positive value: -12600 gives "-", then
  // 03 and 30.
  if (offset < 0) offset = -offset;
  AppendPadded(out, offset / 3600, 2);
  out += ':';
  AppendPadded(out, (offset % 3600) / 60, 2);
}

std::string FileNameStamp(const std::tm& tm) {
  std::string stamp;
  AppendDate(stamp, tm, "");
  stamp += '-';
  AppendClock(stamp, tm, "");
  return stamp;
}

std::string CoarseAge(std::int64_t seconds, const AgeUnits& units) {
  const std::int64_t s = seconds < 0 ? 0 : seconds;
  std::string out;
  // Largest unit first, and division drops the rest: 86399 s is 23 hours, 86400 s is 1 day.
  if (s >= 86400) {
    out = std::to_string(s / 86400).append(units.day);
  } else if (s >= 3600) {
    out = std::to_string(s / 3600).append(units.hour);
  } else if (s >= 60) {
    out = std::to_string(s / 60).append(units.minute);
  } else {
    out = std::to_string(s).append(units.second);
  }
  return out;
}

}  // namespace korvane
