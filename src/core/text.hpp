#pragma once

#include <string>
#include <string_view>
#include <vector>

// ASCII letter case and blanks, the same whatever the locale: bytes outside
// ASCII are never changed or trimmed.
namespace korvane {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view s);

// The blanks of C's isspace: space, tab, line feed, vertical tab, form feed,
// carriage return.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// s without leading and trailing IsAsciiSpace blanks. TrimSpace
// (core/unicode.hpp) trims Unicode white space as well.
std::string_view TrimAsciiSpace(std::string_view s);

// The items in their order, each after the first behind ", ".
std::string JoinCommaSeparated(const std::vector<std::string>& items);

}  // namespace korvane
