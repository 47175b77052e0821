#include "core/redact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/hex.hpp"

namespace korvane {

namespace {

constexpr auto npos = std::string_view::npos;

// A part of a text to hide: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Where a URL's authority ends in running text: at "/", "?" or "#", and at
// a blank, a quote or a control byte, as URLs quoted in messages end.
bool EndsAuthority(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f || std::string_view("/?#\"'<>`").find(c) != npos;
}

// The user and password of an authority's userinfo, if it has a password:
// the userinfo ends at the last "@", the user at its first ":".
std::optional<std::pair<std::string_view, std::string_view>> Credentials(
    std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at == npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == npos) return std::nullopt;
  return std::pair{userinfo.substr(0, colon), userinfo.substr(colon + 1)};
}

// Each scan stops at the next "/", so at the next "://": the scans never
// cover the same text twice.
void FindUrlPasswords(std::string_view text, std::vector<Span>& spans) {
  for (std::size_t sep = text.find("://"); sep != npos; sep = text.find("://", sep + 3)) {
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    if (auto cred = Credentials(authority)) {
      const std::size_t begin =
          start + static_cast<std::size_t>(cred->second.data() - authority.data());
      spans.push_back({begin, begin + cred->second.size()});
    }
  }
}

// How many bytes at the end of text are the start of secret (less than all
// of it): the state of a Knuth-Morris-Pratt matcher for secret after the
// last secret.size() - 1 bytes of text.
std::size_t CutSecretAtEnd(std::string_view text, std::string_view secret) {
  std::vector<std::size_t> border(secret.size(), 0);
  for (std::size_t i = 1, k = 0; i < secret.size(); ++i) {
    while (k > 0 && secret[i] != secret[k]) k = border[k - 1];
    if (secret[i] == secret[k]) ++k;
    border[i] = k;
  }
  std::size_t matched = 0;
  for (char c : text.substr(text.size() - std::min(text.size(), secret.size() - 1))) {
    while (matched > 0 && c != secret[matched]) matched = border[matched - 1];
    if (c == secret[matched]) ++matched;
  }
  return matched;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Redactor::Redactor(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.size() < kMinSecretLength; });
  std::sort(secrets_.begin(), secrets_.end());
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::optional<std::string> Redactor::Hide(std::string_view text) const { return Hide(text, false); }

std::optional<std::string> Redactor::HideInStart(std::string_view start) const {
  return Hide(start, true);
}

std::optional<std::string> Redactor::Hide(std::string_view text, bool cut) const {
  std::vector<Span> spans;
  // Searching on past each find leaves no whole secret behind: one that
  // begins inside a hidden one loses its start with it.
  for (const std::string& s : secrets_) {
    for (std::size_t at = text.find(s); at != npos; at = text.find(s, at + s.size())) {
      spans.push_back({at, at + s.size()});
    }
    if (std::size_t n = cut ? CutSecretAtEnd(text, s) : 0; n >= kMinSecretLength) {
      spans.push_back({text.size() - n, text.size()});
    }
  }
  FindUrlPasswords(text, spans);
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span merged = spans[i++];
    while (i < spans.size() && spans[i].begin <= merged.end) {
      merged.end = std::max(merged.end, spans[i++].end);
    }
    out.append(text.substr(done, merged.begin - done));
    out.append(kHiddenSecret);
    done = merged.end;
  }
  out.append(text.substr(done));
  return out;
}

std::string Redactor::Redact(std::string_view text) const {
  std::optional<std::string> hidden = Hide(text);
  return hidden ? std::move(*hidden) : std::string(text);
}

void AddUrlSecrets(std::string_view url, std::vector<std::string>& secrets) {
  const std::size_t sep = url.find("://");
  std::string_view authority = url.substr(sep == npos ? 0 : sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto cred = Credentials(authority);
  if (!cred || cred->second.empty()) return;
  const auto [user, password] = *cred;
  const std::string decoded = PercentDecode(user) + ":" + PercentDecode(password);
  secrets.emplace_back(password);
  secrets.push_back(PercentDecode(password));
  secrets.push_back(Base64(std::string(user) + ":" + std::string(password)));
  secrets.push_back(Base64(decoded));
}

Redactor DaemonRedactor(std::string_view api_key, std::string_view api_url) {
  std::vector<std::string> secrets{std::string(api_key)};
  AddUrlSecrets(api_url, secrets);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    if (const char* value = std::getenv(name)) AddUrlSecrets(value, secrets);
  }
  return Redactor(std::move(secrets));
}

}  // namespace korvane
