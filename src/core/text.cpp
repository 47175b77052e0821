/*
 * Lower-cases, trims and joins byte strings; a trimmed result is a view into the caller's buffer,
 * which must outlive it.
 */
#include "core/text.hpp"

namespace korvane {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // c is a char, so this picks the constexpr overload.
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string JoinCommaSeparated(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace korvane
