/*
 * Decodes and encodes UTF-8 and classifies code points. TrimSpace joins the two halves: it decodes
 * one sequence at either end and asks IsUnicodeSpace about it. The decoder's -1 for bad bytes
 * matches no space, which is why code points travel as long there and why trimming stops at
 * invalid input.
 */
#include "core/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace korvane {

namespace {

struct Range {
  char32_t lo, hi;
};

// Must stay sorted by lo without overlaps, since IsPrintable searches it by bisection.
constexpr Range kPrintable[] = {
#include "core/unicode_print_table.inc"
};

}  // namespace

std::pair<long, std::size_t> DecodeUtf8(std::string_view s) {
  constexpr std::pair<long, std::size_t> kBad{-1, 1};
  if (s.empty()) return kBad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  long cp;
  // Narrowed below for four lead bytes. E0 9F BF would give U+07FF, which fits in two bytes, so
  // after E0 the second byte starts at A0.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kBad;
  }
  if (s.size() < len) return kBad;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kBad;
    // Each further byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so a surrogate comes out as the three bytes EF BF BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Finds the first range that starts after cp; only the one before it can hold cp, and at the
  // beginning there is none.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return cp <= it->hi;
}

bool IsUnicodeSpace(long cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = DecodeUtf8(s);
    if (!IsUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence (at most four bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = DecodeUtf8(s.substr(start));
    // In "a" followed by a stray 0x80, the step back lands on "a", whose length 1 does not reach
    // the end.
    if (start + len != s.size()) {
      // Not one whole sequence: an invalid byte at the end is no space.
      break;
    }
    if (!IsUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace korvane
