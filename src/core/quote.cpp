/*
 * Makes text fit to show in messages. AppendQuoted walks the bytes once and escapes what would not
 * print, while RedactUrlPassword cuts a URL by position, without parsing it, and masks the
 * password. The two are independent and keep no state.
 */
#include "core/quote.hpp"

#include "core/hex.hpp"
#include "core/unicode.hpp"

namespace korvane {

void AppendQuoted(std::string& out, std::string_view s, char quote) {
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      auto [cp, len] = DecodeUtf8(s.substr(i));
      // Only one byte is used up here, so decoding starts afresh at the next one: a stray 0x80
      // before "A" comes out as \x80A.
      if (cp < 0) {
        out += "\\x";
        AppendHex(out, b, 2);
        ++i;
        continue;
      }
      if (IsPrintable(static_cast<char32_t>(cp))) {
        out.append(s.substr(i, len));
      } else if (cp < 0x10000) {
        out += "\\u";
        AppendHex(out, static_cast<unsigned long>(cp), 4);
      } else {
        out += "\\U";
        AppendHex(out, static_cast<unsigned long>(cp), 8);
      }
      i += len;
      continue;
    }
    // Advances before the ASCII cases, since several of them leave by continue; from here on use
    // b, not s[i].
    ++i;
    if (b == static_cast<unsigned char>(quote) || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      continue;
    }
    switch (b) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        out += "\\x";
        AppendHex(out, b, 2);
    }
  }
  out += quote;
}

std::string RedactUrlPassword(std::string_view url) {
  // The authority follows "//", after a scheme where there is one.
  std::size_t start = 0;
  if (auto colon = url.find(':'); colon != std::string_view::npos) {
    // A colon ends a scheme only if none of these characters precede it. In "//bob:pw@host" the
    // first colon belongs to the userinfo, so start stays 0.
    std::string_view scheme = url.substr(0, colon);
    if (scheme.find_first_of("/?#@") == std::string_view::npos) start = colon + 1;
  }
  if (url.substr(start, 2) != "//") return std::string(url);
  start += 2;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last "@" counts, so a password that contains one is masked whole: "//u:a@b@h" becomes
  // "//u:xxxxx@h".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace korvane
