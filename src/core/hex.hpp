#pragma once

#include <cstddef>
#include <span>
#include <string>

// Lower-case hexadecimal text: digests, form boundaries and the escapes of
// quoted text.
namespace korvane {

// Appends the low `digits` hex digits of v, most significant first, with
// leading zeros ("0a" for 10 with two digits).
void AppendHex(std::string& out, unsigned long v, int digits);

// Two hex digits per byte.
std::string HexEncode(std::span<const unsigned char> bytes);

}  // namespace korvane
