/*
 * Turns numbers and bytes into hex text, one table lookup per four bits, high half first.
 */
#include "core/hex.hpp"

namespace korvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// For v = 0x1af and two digits, shifts 4 and 0 give "af".
void AppendHex(std::string& out, unsigned long v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

std::string HexEncode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

}  // namespace korvane
