/*
 * Reads a proxy setting with libcurl's own URL parser, blanks its password out of texts meant for
 * people, and decides whether a host bypasses the proxy. ParseProxy stores the password in its
 * written and decoded spellings, and HideProxySecrets later searches texts for exactly those.
 * NoProxyExempts stands apart: it needs the host and the list, not a parsed Proxy. The functions
 * keep no state between calls.
 */
#include "upload/proxy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/ip_address.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace korvane {

namespace {

// What an operator sees in place of a password.
constexpr std::string_view kHidden = "xxxxx";

// Whether the first bits of a and b (addresses of one family) agree.
bool PrefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  const int len = static_cast<int>(a.size());
  if (bits == 0) bits = len * 8;  // no prefix length: the whole address
  if (bits > len * 8) return false;
  const int bytes = bits / 8;
  for (int i = 0; i < bytes; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  const int rest = bits % 8;
  // A full-length prefix must return here: with 32 bits on IPv4, bytes is 4 and the read below
  // would be past the address.
  if (rest == 0) return true;
  const unsigned mask = 0xFFu << (8 - rest) & 0xFFu;
  return (a.bytes[bytes] & mask) == (b.bytes[bytes] & mask);
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A part that is absent and a call that fails both come out as an empty string.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<Proxy> ParseProxy(ProxySetting setting) {
  std::string text = setting.value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  CurlUrl url(curl_url(), &curl_url_cleanup);
  // The flag lets schemes through that the parser has no handler for; the list below then decides.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(std::string("it is no URL: ") + curl_url_strerror(rc));
  }
  Proxy p;
  const std::string scheme = AsciiLower(UrlPart(url.get(), CURLUPART_SCHEME));
  p.speaks_http = scheme == "http" || scheme == "https";
  if (!p.speaks_http && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
      scheme != "socks5h") {
    return Fail("libcurl knows no proxy scheme " + Quote(scheme));
  }
  p.host = UrlPart(url.get(), CURLUPART_HOST);
  if (p.host.size() > 1 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = UrlPart(url.get(), CURLUPART_PORT);
  if (p.port.empty()) p.port = scheme == "https" ? "443" : "1080";
  for (std::string secret : {UrlPart(url.get(), CURLUPART_PASSWORD),
                             UrlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)}) {
    // An empty secret would match at every position in HideProxySecrets and its loop would never
    // end.
    if (!secret.empty()) p.secrets.push_back(std::move(secret));
  }
  p.setting = std::move(setting);
  return p;
}

std::string ShownProxy(const std::string& value) {
  if (value.find("://") != std::string::npos) return RedactUrlPassword(value);
  // The slashes make the bare value read as a URL's authority and are cut off again.
  return RedactUrlPassword("//" + value).substr(2);
}

std::string HideProxySecrets(std::string text, const Proxy* proxy) {
  if (proxy == nullptr) return text;
  for (const std::string& secret : proxy->secrets) {
    // The search goes on behind the inserted mark, so a password such as "x" is not found again
    // inside it.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kHidden.size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
  return text;
}

bool NoProxyExempts(std::string_view host, std::string_view no_proxy) {
  if (no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  const std::optional<IpAddress> addr = ParseIpAddress(host);
  std::string_view bare = host;
  if (!addr && !bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (blank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    std::size_t end = i;
    while (end < no_proxy.size() && !blank(no_proxy[end]) && no_proxy[end] != ',') ++end;
    std::string_view token = no_proxy.substr(i, end - i);
    i = end;
    if (token.empty()) continue;
    if (!addr) {
      if (token.back() == '.') token.remove_suffix(1);
      if (!token.empty() && token.front() == '.') token.remove_prefix(1);
      // Also keeps the subtraction below from wrapping around.
      if (token.empty() || token.size() > bare.size()) continue;
      const std::string_view tail = bare.substr(bare.size() - token.size());
      // For the token "example.com", "api.example.com" matches because a dot precedes the tail;
      // "myexample.com" has a "y" there and does not.
      if (AsciiLower(tail) == AsciiLower(token) &&
          (tail.size() == bare.size() || bare[bare.size() - token.size() - 1] == '.')) {
        return true;
      }
      continue;
    }
    std::string net(token);
    int bits = 0;
    if (auto slash = net.find('/'); slash != std::string::npos) {
      bits = std::atoi(net.c_str() + slash + 1);
      net.resize(slash);
    }
    const std::optional<IpAddress> want = ParseIpAddress(net);
    if (want && want->v6 == addr->v6 && PrefixMatches(*addr, *want, bits)) return true;
  }
  return false;
}

}  // namespace korvane
