/*
 * Splits URLs and resolves Location references with libcurl's own URL parser, and recognises
 * loopback hosts. Both parsing functions fill a fresh handle that is freed on every return path,
 * then read it through one helper that turns an absent part into an empty string. What the parser
 * refuses comes back as an error result.
 */
#include "upload/url.hpp"

#include <curl/curl.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "core/ip_address.hpp"
#include "core/text.hpp"

namespace korvane {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string Part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, what, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string s = p;
  curl_free(p);
  return s;
}

Error ParseError(const std::string& url, CURLUcode rc) {
  return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
}

}  // namespace

// text_ must stay declared before parts_: the parse reads text_, as url is already moved from.
TargetUrl::TargetUrl(std::string url) : text_(std::move(url)), parts_(ParseRequestUrl(text_)) {}

Result<UrlParts> ParseRequestUrl(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(ParseError(url, rc));
  UrlParts parts;
  parts.scheme = Part(u.get(), CURLUPART_SCHEME);
  parts.host = Part(u.get(), CURLUPART_HOST);
  parts.port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.host = AsciiLower(parts.host);
  parts.scheme = AsciiLower(parts.scheme);
  return parts;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  UrlHandle u(curl_url());
  if (!u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(ParseError(base, rc));
  rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(),
                    CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) {
    return Fail("failed to parse Location header \"" + ref + "\": " + curl_url_strerror(rc));
  }
  std::string out = Part(u.get(), CURLUPART_URL);
  // Part drops the error code, so empty is the only sign of failure.
  if (out.empty()) return Fail("failed to parse Location header \"" + ref + "\"");
  return out;
}

// The name is compared exactly, so host must be lower-case, as ParseRequestUrl leaves it.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  const std::optional<IpAddress> addr = ParseIpAddress(host);
  if (!addr) return false;
  if (!addr->v6) return addr->bytes[0] == 127;
  in6_addr v6{};
  std::memcpy(v6.s6_addr, addr->bytes.data(), sizeof v6.s6_addr);
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace korvane
