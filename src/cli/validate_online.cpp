/*
 * Checks the way to the web API with a single HEAD request and reports it as a sequence of steps.
 * CheckApiOnline picks the proxy from the environment and resolves the first host itself, then
 * Send runs the whole transfer in one call, pinned to those addresses. The connect, tunnel, TLS
 * and request lines are therefore printed after the transfer has ended, by comparing the step at
 * which DiagnoseExchange places the failure with each step in turn.
 */
#include "cli/validate_online.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/ip_address.hpp"
#include "core/text.hpp"
#include "upload/failure_text.hpp"
#include "upload/proxy.hpp"
#include "upload/url.hpp"

namespace korvane {

namespace {

// The connection, a proxy's tunnel and the TLS handshake together: an
// operator waits for this, so it is shorter than an upload's limit.
constexpr long kConnectLimitMs = 10'000;
// The whole exchange, as for an upload.
constexpr long kExchangeLimitMs = 30'000;

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so that the operator sees the finished steps while a later one is still
  // blocking.
  std::fflush(stdout);
}

// The upper-case name wins over the lower-case one, as for the daemon.
ProxySetting Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // A null lower means the variable has no second spelling. A variable that is set but empty
    // counts as unset, so the search goes on to the next name.
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return {name, v};
  }
  return {};
}

// Reports the full size as consumed; a smaller count would make libcurl abort the transfer with a
// write error.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One HEAD of url with the daemon's settings: its proxy (or none), its
// trusted roots, HTTP/2 over TLS, the certificate and the name verified.
ExchangeFacts Send(const std::string& url, const std::string& proxy, const std::string& no_proxy,
                   const std::string& pin, ExchangeWatch& watch) {
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    ExchangeFacts x;
    x.rc = CURLE_FAILED_INIT;
    x.error = "libcurl could not start";
    return x;
  }
  char error[CURL_ERROR_SIZE] = "";
  // libcurl does not copy this list, so it has to live until the transfer is over; as a local it
  // is freed after curl_easy_cleanup below.
  CurlList resolve(pin.empty() ? nullptr : curl_slist_append(nullptr, pin.c_str()),
                   &curl_slist_free_all);
  const ProxySetting ca_file = Env("SSL_CERT_FILE", nullptr);
  const ProxySetting ca_dir = Env("SSL_CERT_DIR", nullptr);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kExchangeLimitMs);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Set only when the environment names a file or directory; otherwise libcurl keeps its built-in
  // default for the trusted roots.
  if (!ca_file.value.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.value.c_str());
  if (!ca_dir.value.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.value.c_str());
  // Always set: an empty proxy keeps libcurl from reading the environment
  // by rules of its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // Also set when empty, because libcurl would otherwise read the no_proxy variable from the
  // environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  // Must be attached before the transfer runs: the diagnosis and the certificate's expiry date are
  // taken from the watch afterwards.
  watch.Observe(e);
  const CURLcode rc = curl_easy_perform(e);
  // The facts are read from the handle, so this has to happen before the cleanup frees it.
  ExchangeFacts x = ReadExchangeFacts(e, rc, error);
  curl_easy_cleanup(e);
  return x;
}

}  // namespace

int CheckApiOnline(const std::string& base_url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto api = ParseRequestUrl(base_url);
  if (!api) {
    PrintLine("API URL: failed: " + api.error().Message());
    return 1;
  }
  const bool tls = api->scheme == "https";
  // Expects base_url without a path or a trailing slash, the form NormalizeBaseUrl gives it.
  const std::string url = base_url + "/";

  // The route, as the daemon takes it.
  const ProxySetting proxy_setting =
      tls ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  const ProxySetting no_proxy = Env("NO_PROXY", "no_proxy");
  std::optional<Proxy> proxy;
  if (!proxy_setting.value.empty()) {
    const std::string shown =
        "Proxy: " + ShownProxy(proxy_setting.value) + " (" + proxy_setting.name + ")";
    // The exemptions come before ParseProxy, so a malformed proxy setting does not fail the check
    // when the API is reached directly anyway.
    if (IsLoopbackHost(api->host)) {
      PrintLine("Proxy: not used for a loopback address");
    } else if (NoProxyExempts(api->host, no_proxy.value)) {
      PrintLine("Proxy: not used for " + api->host + " (" + no_proxy.name + ")");
    } else if (auto parsed = ParseProxy(proxy_setting); !parsed) {
      PrintLine(shown + ": failed: " + parsed.error().Message());
      return 1;
    } else {
      proxy = std::move(*parsed);
      PrintLine(shown);
    }
  }
  const Proxy* via = proxy ? &*proxy : nullptr;
  const std::string hop = via != nullptr ? "proxy " : "";
  // From here on host and port are the first hop, the proxy if there is one; api->host and
  // api->port stay the final target.
  const std::string& host = via != nullptr ? via->host : api->host;
  const std::string& port = via != nullptr ? via->port : api->port;

  std::vector<std::string> addresses{host};
  std::string pin;
  // An IP literal needs no lookup: addresses keeps the literal alone and pin stays empty, so Send
  // sets no CURLOPT_RESOLVE.
  if (!IsIpLiteral(host)) {
    auto resolved = ResolveHost(host, port);
    if (!resolved) {
      PrintLine("Resolving " + hop + host + ": failed: " + resolved.error().Message());
      return 1;
    }
    addresses = std::move(*resolved);
    PrintLine("Resolving " + hop + host + ": " + JoinCommaSeparated(addresses));
    // libcurl connects to exactly the addresses shown.
    pin = host + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::string& a = addresses[i];
      pin += (i > 0 ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
  }

  ExchangeWatch watch;
  const ExchangeFacts x =
      Send(url, via != nullptr ? via->setting.value : "", no_proxy.value, pin, watch);
  const ExchangeRoute route{.tls = tls,
                            .host = api->host,
                            .port = api->port,
                            .proxy = via,
                            .addresses = addresses,
                            .connect_limit_s = kConnectLimitMs / 1000,
                            .exchange_limit_s = kExchangeLimitMs / 1000};
  const std::optional<ExchangeFailure> failure = DiagnoseExchange(x, watch, route);
  // Whether the exchange got past step (it failed at a later one, or not at all).
  auto passed = [&failure](ExchangeStep step) { return !failure || failure->step > step; };
  const std::string detail =
      x.error.empty() ? "" : " (libcurl: " + HideProxySecrets(x.error, via) + ")";
  // Dereferences failure, so it may be called only where a failure exists: after passed() returned
  // false, or after testing failure itself.
  auto fail = [&](const std::string& step) {
    PrintLine(step + ": failed: " + failure->problem + detail);
    return 1;
  };

  if (!passed(ExchangeStep::kConnect)) {
    std::vector<std::string> endpoints;
    for (const std::string& a : addresses) endpoints.push_back(HostPort(a, port));
    return fail("Connecting to " + hop + JoinCommaSeparated(endpoints));
  }
  PrintLine("Connecting to " + hop + (x.peer.empty() ? HostPort(addresses[0], port) : x.peer) +
            ": ok");

  // Only an HTTP proxy in front of an https API opens a tunnel; a plain http request is handed to
  // the proxy without one, so the line is left out.
  if (via != nullptr && via->speaks_http && tls) {
    const std::string step = "Proxy tunnel to " + HostPort(api->host, api->port);
    if (!passed(ExchangeStep::kTunnel)) return fail(step);
    PrintLine(step + ": ok");
  }

  if (tls) {
    if (!passed(ExchangeStep::kTls)) return fail("TLS handshake");
    const std::string& until = watch.tls.valid_until;
    PrintLine("TLS handshake: ok (certificate valid until " + (until.empty() ? "?" : until) + ")");
  }

  const std::string step = "HTTP request: HEAD " + url;
  // Takes whatever failure the steps above did not claim, so success is never printed while one is
  // set.
  if (failure) return fail(step);
  PrintLine(step + " answered " + std::to_string(x.status));
  return 0;
}

}  // namespace korvane
