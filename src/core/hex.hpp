#pragma once

#include <cstddef>
#include <span>
#include <string>

// Hexadecimal text: written in lower case (digests, form boundaries and the
// escapes of quoted text), read in either case (URL and JSON escapes,
// checksums).
namespace korvane {

// Appends the low `digits` hex digits of v, most significant first, with
// leading zeros ("0a" for 10 with two digits).
void AppendHex(std::string& out, unsigned long v, int digits);

// Two hex digits per byte.
std::string HexEncode(std::span<const unsigned char> bytes);

// The value of a hex digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

}  // namespace korvane
