// Canonical base URL of the web API: a generic-syntax URL parse (scheme,
// authority, path, query, fragment) of which only scheme and host are kept.
#include <cstdio>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/hex.hpp"
#include "core/ip_address.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace korvane {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Checks the percent escapes of a component: each "%" needs two hex digits.
Status CheckEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
      return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
    }
  }
  return {};
}

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A registered name: unreserved characters, sub-delimiters, percent escapes
// of non-ASCII bytes, and non-ASCII bytes as typed (internationalised
// names).
Status CheckRegName(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) {
        return Fail("invalid URL escape " + Quote(host.substr(i, 3)));
      }
      // Only bytes outside ASCII may be escaped in a host name.
      if (HexDigitValue(host[i + 1]) < 8) {
        return Fail("invalid URL escape " + Quote(host.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || IsUnreserved(c) || IsSubDelim(c)) continue;
    return Fail("invalid character " + Quote(host.substr(i, 1)) + " in host name");
  }
  return {};
}

// host[:port] of an authority, as written.
Status CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    std::string_view literal = host.substr(1, close - 1);
    // An IPv6 address, optionally with a zone introduced by "%25".
    std::string_view addr = literal.substr(0, literal.find("%25"));
    if (addr.size() < literal.size()) {
      std::string_view zone = literal.substr(addr.size() + 3);
      if (zone.empty()) return Fail("invalid IP-literal " + Quote(host.substr(0, close + 1)));
      for (std::size_t i = 0; i < zone.size(); ++i) {
        if (zone[i] == '%') {
          if (auto st = CheckEscapes(zone.substr(i)); !st) return st;
          i += 2;
        } else if (!IsUnreserved(zone[i])) {
          return Fail("invalid character " + Quote(zone.substr(i, 1)) + " in host name");
        }
      }
    }
    if (const auto ip = ParseIpAddress(addr); !ip || !ip->v6) {
      return Fail("invalid IP-literal " + Quote(host.substr(0, close + 1)));
    }
    return {};
  }
  std::string_view name = host;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    name = host.substr(0, colon);
  }
  return CheckRegName(name);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%') continue;
    return false;
  }
  return true;
}

// A URL reference as the operator wrote it, checked against the generic
// syntax.
struct UrlReference {
  std::string scheme;  // lower case
  std::string host;    // as written, with port
  std::string path;    // as written, without query and fragment
};

// Checks the configured text by the generic syntax and keeps its parts as
// written (where a request goes is ParseRequestUrl's, upload/url.hpp, as
// libcurl reads it). The error is the reason alone; the caller adds the
// parse "<text>" prefix.
Result<UrlReference> ParseUrlReference(std::string_view rest) {
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("invalid control character in URL");
    }
  }
  UrlReference u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme += AsciiLower(s);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The query ends the part that matters; its text is not kept.
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) return u;  // rootless, e.g. "mailto:x": no host
    // Without a scheme a colon in the first segment would look like one.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    std::string_view path;
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
      if (auto st = CheckHost(host); !st) return Fail(std::move(st.error()));
      std::string_view userinfo = authority.substr(0, at);
      // Its escapes are not quoted back: they may be part of a password.
      if (!ValidUserinfo(userinfo) || !CheckEscapes(userinfo)) return Fail("invalid userinfo");
    } else if (auto st = CheckHost(host); !st) {
      return Fail(std::move(st.error()));
    }
    u.host = std::string(host);
    rest = path;
  }
  if (auto st = CheckEscapes(rest); !st) return Fail(std::move(st.error()));
  u.path = std::string(rest);
  return u;
}

// The part of text before its fragment: the fragment is checked apart.
std::string_view BeforeFragment(std::string_view text) { return text.substr(0, text.find('#')); }

}  // namespace

std::string DroppedUrlPath(std::string_view raw) {
  auto parsed = ParseUrlReference(BeforeFragment(TrimSpace(raw)));
  if (!parsed || parsed->path == "/") return {};
  return std::move(parsed->path);
}

Result<std::string> NormalizeBaseUrl(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  // An error before the fragment quotes the text without it.
  std::string_view before = BeforeFragment(text);
  auto parsed = ParseUrlReference(before);
  if (!parsed) {
    std::string msg = "parse " + Quote(RedactUrlPassword(before)) + ": " + parsed.error().Message();
    return Fail(Error::WithCause(std::move(msg), std::move(parsed.error())));
  }
  if (before.size() < text.size()) {
    if (auto st = CheckEscapes(text.substr(before.size() + 1)); !st) {
      std::string msg = "parse " + Quote(RedactUrlPassword(text)) + ": " + st.error().Message();
      return Fail(Error::WithCause(std::move(msg), std::move(st.error())));
    }
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail("scheme must be http or https");
  }
  if (parsed->host.empty()) return Fail("host is missing");
  return parsed->scheme + "://" + parsed->host;
}

}  // namespace korvane
