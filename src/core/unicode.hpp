#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the first UTF-8 sequence of s. Returns the code point and its
// length in bytes, or {-1, 1} for an invalid or truncated sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::pair<long, std::size_t> DecodeUtf8(std::string_view s);

// Appends the UTF-8 encoding of cp (U+FFFD for a surrogate or out-of-range value).
void AppendUtf8(std::string& out, char32_t cp);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintable(char32_t cp);

// White space by Unicode's definition (blank, tab, line breaks, NEL, NBSP,
// the Z-category spaces).
bool IsUnicodeSpace(long cp);

// Removes leading and trailing Unicode white space; invalid UTF-8 is no space.
std::string_view TrimSpace(std::string_view s);

}  // namespace korvane
