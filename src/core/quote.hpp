#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Appends s between quote characters the way messages quote user text:
// printable characters as they are; the quote and the backslash escaped;
// \a \b \f \n \r \t \v; \xhh for other control bytes, DEL and each byte of
// invalid UTF-8; \uhhhh or \Uhhhhhhhh for other non-printable characters.
void AppendQuoted(std::string& out, std::string_view s, char quote = '"');

inline std::string Quote(std::string_view s, char quote = '"') {
  std::string out;
  AppendQuoted(out, s, quote);
  return out;
}

// The URL text with the password of a "user:password@" part replaced by
// "xxxxx", so a URL can be shown or logged; text that has none comes back
// unchanged. Works on text that does not parse as a URL too.
std::string RedactUrlPassword(std::string_view url);

}  // namespace korvane
