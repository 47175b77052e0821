#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Keeping secrets out of log records: every record's texts pass through one
// Redactor (the logger's), whatever carried the secret there (a reply body
// echoing the request headers, a libcurl error quoting a proxy URL, a URL).
namespace korvane {

// What a record shows where a secret was.
inline constexpr std::string_view kHiddenSecret = "xxxxx";

// Secrets shorter than this are not searched for in text: a word of two or
// three characters turns up inside ordinary words, numbers and paths and
// would mangle every record. A URL's password is still hidden by the URL
// rule, however short.
inline constexpr std::size_t kMinSecretLength = 4;

class Redactor {
 public:
  // Hides only what the URL rule finds.
  Redactor() = default;
  // Hides every secret too; empty, short (kMinSecretLength) and repeated
  // ones are dropped.
  explicit Redactor(std::vector<std::string> secrets);

  // text with kHiddenSecret in place of every occurrence of a secret and of
  // the password of every URL in it (scheme://user:password@ becomes
  // scheme://user:xxxxx@); occurrences that overlap or touch become one.
  // Nothing when there is nothing to hide, so such text is written as it is.
  std::optional<std::string> Hide(std::string_view text) const;
  std::string Redact(std::string_view text) const;

  // Hide for text that is only the start of a longer one (a reply body the
  // engine stopped keeping): an end of it that is the start of a secret, at
  // least kMinSecretLength long, is hidden too.
  std::optional<std::string> HideInStart(std::string_view start) const;

 private:
  std::optional<std::string> Hide(std::string_view text, bool cut) const;

  std::vector<std::string> secrets_;
};

// Adds the forms in which the password of url can reach a record: as
// written and percent-decoded, and the Base64 of "user:password" (as written
// and decoded) that HTTP Basic authentication sends, for a proxy in
// Proxy-Authorization. Nothing when url has no password. Read leniently, as
// a mistyped proxy variable must be too: the userinfo is what precedes the
// last "@" before the first "/", "?" or "#" after "://" (or after the
// start, without a scheme), whether or not the rest parses.
void AddUrlSecrets(std::string_view url, std::vector<std::string>& secrets);

// The daemon's secrets: the API key, and the passwords of the API URL and of
// the proxy variables HTTP_PROXY, HTTPS_PROXY, http_proxy and https_proxy
// of the environment, in every form AddUrlSecrets knows.
Redactor DaemonRedactor(std::string_view api_key, std::string_view api_url);

}  // namespace korvane
