#include "cli/validate_online.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "upload/url.hpp"

namespace korvane {

namespace {

// The connection, a proxy's tunnel and the TLS handshake together: an
// operator waits for this, so it is shorter than an upload's limit.
constexpr long kConnectLimitMs = 10'000;
// The whole exchange, as for an upload.
constexpr long kExchangeLimitMs = 30'000;
// What an operator sees in place of a password.
constexpr std::string_view kHidden = "xxxxx";

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// An environment setting and the name it was found under.
struct Setting {
  std::string name;
  std::string value;
};

// The upper-case name wins over the lower-case one, as for the daemon.
Setting Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return {name, v};
  }
  return {};
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// host:port with an IPv6 address in brackets.
std::string Endpoint(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

bool ParseIp(const std::string& text, int family, void* out) {
  return ::inet_pton(family, text.c_str(), out) == 1;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr addr;
  return ParseIp(host, AF_INET, &addr) || ParseIp(host, AF_INET6, &addr);
}

// Whether the first bits of a and b (addresses of len bytes) agree.
bool PrefixMatches(const unsigned char* a, const unsigned char* b, int len, int bits) {
  if (bits == 0) bits = len * 8;  // no prefix length: the whole address
  if (bits > len * 8) return false;
  const int bytes = bits / 8;
  for (int i = 0; i < bytes; ++i) {
    if (a[i] != b[i]) return false;
  }
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned mask = 0xFFu << (8 - rest) & 0xFFu;
  return (a[bytes] & mask) == (b[bytes] & mask);
}

// --- The proxy -------------------------------------------------------------

struct Proxy {
  Setting setting;   // as configured: what the daemon hands libcurl
  std::string host;  // without brackets
  std::string port;
  bool speaks_http = false;          // http:// or https://, so a tunnel is a CONNECT
  std::vector<std::string> secrets;  // its password, as written and decoded
};

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The proxy setting read as libcurl reads it: a URL whose scheme defaults to
// http and whose port defaults to 1080 (443 for https).
Result<Proxy> ParseProxy(Setting setting) {
  std::string text = setting.value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  CurlUrl url(curl_url(), &curl_url_cleanup);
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
    if (!secret.empty()) p.secrets.push_back(std::move(secret));
  }
  p.setting = std::move(setting);
  return p;
}

// The setting as shown: libcurl takes one without a scheme too.
std::string ShownProxy(const std::string& value) {
  if (value.find("://") != std::string::npos) return RedactUrlPassword(value);
  return RedactUrlPassword("//" + value).substr(2);
}

// libcurl's texts may quote the proxy setting, password and all.
std::string Hide(std::string text, const Proxy* proxy) {
  if (proxy == nullptr) return text;
  for (const std::string& secret : proxy->secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kHidden.size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
  return text;
}

// --- Name resolution ---------------------------------------------------------

// Why a look-up failed, in the words an operator acts on: a name the DNS does
// not know is a wrong name; a resolver that does not answer is a network or
// resolver fault.
std::string ResolveProblem(int rc, int err) {
  switch (rc) {
    case EAI_NONAME:
      return "name not found (NXDOMAIN)";
#ifdef EAI_NODATA
    case EAI_NODATA:
      return "the name has no address";
#endif
    case EAI_AGAIN:
      return "the resolver is not answering (temporary failure in name resolution)";
    case EAI_FAIL:
      return "the resolver failed (non-recoverable failure in name resolution)";
    case EAI_SYSTEM:
      return Error::FromErrno("lookup", err).Message();
    default:
      return ::gai_strerror(rc);
  }
}

// The addresses of host, in the resolver's order, each once.
Result<std::vector<std::string>> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
#ifdef AI_IDN
  hints.ai_flags = AI_IDN;
#endif
  addrinfo* found = nullptr;
  errno = 0;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(ResolveProblem(rc, errno));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    std::string address(text);
    bool seen = false;
    for (const std::string& a : addresses) seen = seen || a == address;
    if (!seen) addresses.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return Fail(std::string("the name has no address"));
  return addresses;
}

// --- What the TLS library saw ------------------------------------------------

// The server's side of the handshake, seen through OpenSSL's callbacks: the
// verdicts libcurl reports say that a handshake failed, not what the server
// did.
struct TlsView {
  bool started = false;              // the connection (and tunnel) stood: TLS began
  bool server_spoke_tls = false;     // a TLS record came from the server
  std::string not_tls;               // else the first bytes of what came instead
  std::string alert;                 // the alert the server sent, if any
  X509* leaf = nullptr;              // the server's certificate
  X509* rejected = nullptr;          // the first certificate the check refused
  int rejected_because = X509_V_OK;  // and why

  TlsView() = default;
  TlsView(const TlsView&) = delete;
  TlsView& operator=(const TlsView&) = delete;
  ~TlsView() {
    X509_free(leaf);
    X509_free(rejected);
  }
};

// The check's one transfer runs on this thread while this is set.
TlsView* tls_view = nullptr;

void OnTlsMessage(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                  void*) {
  if (write_p != 0 || tls_view == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_HEADER && len >= 5) {
    // A record starts with its type (20-24) and the major version 3.
    if (bytes[0] >= 20 && bytes[0] <= 24 && bytes[1] == 3) {
      tls_view->server_spoke_tls = true;
    } else if (!tls_view->server_spoke_tls && tls_view->not_tls.empty()) {
      tls_view->not_tls.assign(reinterpret_cast<const char*>(bytes), len);
    }
  } else if (content_type == SSL3_RT_ALERT && len >= 2 && tls_view->alert.empty()) {
    tls_view->alert = SSL_alert_desc_string_long(bytes[1]);
  }
}

int OnVerify(int preverify_ok, X509_STORE_CTX* store) {
  if (tls_view == nullptr) return preverify_ok;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  auto keep = [cert](X509*& slot) {
    if (slot == nullptr && cert != nullptr && X509_up_ref(cert) == 1) slot = cert;
  };
  if (X509_STORE_CTX_get_error_depth(store) == 0) keep(tls_view->leaf);
  if (preverify_ok == 0 && tls_view->rejected == nullptr) {
    keep(tls_view->rejected);
    tls_view->rejected_because = X509_STORE_CTX_get_error(store);
  }
  return preverify_ok;  // the verdict stays OpenSSL's and libcurl's
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (tls_view != nullptr) tls_view->started = true;
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &OnVerify);
  SSL_CTX_set_msg_callback(ctx, &OnTlsMessage);
  return CURLE_OK;
}

bool CurlUsesOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

std::string FormatTime(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string IssuerOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    return "?";
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The names a certificate is issued for: its alternative names, else its
// subject's common name.
std::string NamesOf(X509* cert) {
  std::vector<std::string> names;
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                           static_cast<std::size_t>(ASN1_STRING_length(s))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const int len = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN];
      if ((len == 4 || len == 16) && ::inet_ntop(len == 4 ? AF_INET : AF_INET6,
                                                 ASN1_STRING_get0_data(ip), text, sizeof text)) {
        names.push_back(std::string("IP:") + text);
      }
    }
  }
  GENERAL_NAMES_free(alt);
  if (names.empty()) {
    char cn[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
      names.push_back(std::string("CN:") + cn);
    }
  }
  return names.empty() ? "no names" : Join(names);
}

// Why the server's certificate was refused; empty when the view cannot tell.
std::string CertificateProblem(const TlsView& view) {
  X509* cert = view.rejected != nullptr ? view.rejected : view.leaf;
  if (cert == nullptr) return {};
  switch (view.rejected_because) {
    case X509_V_OK:  // the chain was fine, so libcurl's check of the names failed
      return "the certificate is issued for other names: " + NamesOf(cert);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the certificate expired on " + FormatTime(X509_get0_notAfter(cert));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the certificate is not valid before " + FormatTime(X509_get0_notBefore(cert));
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "the certificate is not signed by a trusted authority: its issuer is " +
             IssuerOf(cert);
    default:
      return std::string("the certificate was refused: ") +
             X509_verify_cert_error_string(view.rejected_because);
  }
}

// --- The exchange ------------------------------------------------------------

struct Exchange {
  CURLcode rc = CURLE_OK;
  std::string error;          // libcurl's text
  bool sent_connect = false;  // a CONNECT went to the proxy
  bool sent_request = false;  // the HEAD went out
  curl_off_t connected_us = 0;
  curl_off_t tls_done_us = 0;
  long tunnel_status = 0;  // the proxy's reply to CONNECT
  long status = 0;
  long os_errno = 0;
  std::string peer;  // the address connected to, with its port
};

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// What went out tells how far the exchange got, whatever libcurl's timers
// say (they count a connection as made only once its TLS stands).
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* arg) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto* x = static_cast<Exchange*>(arg);
  (std::string_view(data, size).starts_with("CONNECT ") ? x->sent_connect : x->sent_request) = true;
  return 0;
}

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One HEAD of url with the daemon's settings: its proxy (or none), its
// trusted roots, HTTP/2 over TLS, the certificate and the name verified.
Exchange Send(const std::string& url, const std::string& proxy, const std::string& no_proxy,
              const std::string& pin, TlsView& view) {
  Exchange x;
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    x.rc = CURLE_FAILED_INIT;
    x.error = "libcurl could not start";
    return x;
  }
  char error[CURL_ERROR_SIZE] = "";
  CurlList resolve(pin.empty() ? nullptr : curl_slist_append(nullptr, pin.c_str()),
                   &curl_slist_free_all);
  const Setting ca_file = Env("SSL_CERT_FILE", nullptr);
  const Setting ca_dir = Env("SSL_CERT_DIR", nullptr);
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
  if (!ca_file.value.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.value.c_str());
  if (!ca_dir.value.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.value.c_str());
  // Always set: an empty proxy keeps libcurl from reading the environment
  // by rules of its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  // Verbose only feeds OnDebug: nothing is printed.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &x);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  if (CurlUsesOpenSsl()) curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  tls_view = &view;
  x.rc = curl_easy_perform(e);
  tls_view = nullptr;
  x.error = *error != '\0' ? error : (x.rc != CURLE_OK ? curl_easy_strerror(x.rc) : "");
  while (!x.error.empty() && IsAsciiSpace(x.error.back())) x.error.pop_back();
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &x.connected_us);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &x.tls_done_us);
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &x.tunnel_status);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &x.status);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &x.os_errno);
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0' &&
      curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
    x.peer = Endpoint(ip, std::to_string(port));
  }
  curl_easy_cleanup(e);
  return x;
}

std::string ConnectProblem(const Exchange& x) {
  if (x.rc == CURLE_OPERATION_TIMEDOUT) {
    return "connection timed out after " + std::to_string(kConnectLimitMs / 1000) + " s";
  }
  switch (x.os_errno) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "connection timed out";
    case EHOSTUNREACH:
      return "no route to host";
    case ENETUNREACH:
      return "network unreachable";
    default:
      return "no connection";
  }
}

std::string HandshakeProblem(const Exchange& x, const TlsView& view) {
  if (!view.not_tls.empty()) {
    return "the port does not speak TLS: it answered " + Quote(view.not_tls);
  }
  if (!view.alert.empty()) return "the server refused the handshake: " + view.alert;
  if (x.rc == CURLE_OPERATION_TIMEDOUT) {
    return "no answer to the handshake within " + std::to_string(kConnectLimitMs / 1000) + " s";
  }
  if (view.server_spoke_tls) return "the handshake failed";
  return "the server closed the handshake";
}

std::string ReplyProblem(const Exchange& x) {
  switch (x.rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "no reply within " + std::to_string(kExchangeLimitMs / 1000) + " s";
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without a reply";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "the connection broke before the reply";
    default:
      return "no reply";
  }
}

}  // namespace

bool NoProxyExempts(std::string_view host, std::string_view no_proxy) {
  if (no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  const std::string name(host);
  unsigned char addr[16];
  const int family = ParseIp(name, AF_INET, addr)    ? AF_INET
                     : ParseIp(name, AF_INET6, addr) ? AF_INET6
                                                     : 0;
  std::string_view bare = host;
  if (family == 0 && !bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (blank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    std::size_t end = i;
    while (end < no_proxy.size() && !blank(no_proxy[end]) && no_proxy[end] != ',') ++end;
    std::string_view token = no_proxy.substr(i, end - i);
    i = end;
    if (token.empty()) continue;
    if (family == 0) {
      if (token.back() == '.') token.remove_suffix(1);
      if (!token.empty() && token.front() == '.') token.remove_prefix(1);
      if (token.empty() || token.size() > bare.size()) continue;
      const std::string_view tail = bare.substr(bare.size() - token.size());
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
    unsigned char want[16];
    if (ParseIp(net, family, want) && PrefixMatches(addr, want, family == AF_INET ? 4 : 16, bits)) {
      return true;
    }
  }
  return false;
}

int CheckApiOnline(const std::string& base_url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto api = ParseUrl(base_url);
  if (!api) {
    PrintLine("API URL: failed: " + api.error().Message());
    return 1;
  }
  const bool tls = api->scheme == "https";
  const std::string url = base_url + "/";

  // The route, as the daemon takes it.
  const Setting proxy_setting =
      tls ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  const Setting no_proxy = Env("NO_PROXY", "no_proxy");
  std::optional<Proxy> proxy;
  if (!proxy_setting.value.empty()) {
    const std::string shown =
        "Proxy: " + ShownProxy(proxy_setting.value) + " (" + proxy_setting.name + ")";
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
  const std::string& host = via != nullptr ? via->host : api->host;
  const std::string& port = via != nullptr ? via->port : api->port;

  std::vector<std::string> addresses{host};
  std::string pin;
  if (!IsIpLiteral(host)) {
    auto resolved = Resolve(host, port);
    if (!resolved) {
      PrintLine("Resolving " + hop + host + ": failed: " + resolved.error().Message());
      return 1;
    }
    addresses = std::move(*resolved);
    PrintLine("Resolving " + hop + host + ": " + Join(addresses));
    // libcurl connects to exactly the addresses shown.
    pin = host + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::string& a = addresses[i];
      pin += (i > 0 ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
  }

  TlsView view;
  const Exchange x = Send(url, via != nullptr ? via->setting.value : "", no_proxy.value, pin, view);
  const std::string detail = x.error.empty() ? "" : " (libcurl: " + Hide(x.error, via) + ")";
  auto fail = [&detail](const std::string& step, const std::string& problem) {
    PrintLine(step + ": failed: " + problem + detail);
    return 1;
  };

  const bool connected =
      x.rc == CURLE_OK || x.connected_us > 0 || x.sent_connect || x.sent_request || view.started;
  if (!connected) {
    std::vector<std::string> endpoints;
    for (const std::string& a : addresses) endpoints.push_back(Endpoint(a, port));
    return fail("Connecting to " + hop + Join(endpoints), ConnectProblem(x));
  }
  PrintLine("Connecting to " + hop + (x.peer.empty() ? Endpoint(addresses[0], port) : x.peer) +
            ": ok");

  if (via != nullptr && via->speaks_http && tls) {
    const std::string step = "Proxy tunnel to " + Endpoint(api->host, api->port);
    if (x.tunnel_status == 0) {
      return fail(step, x.rc == CURLE_OPERATION_TIMEDOUT
                            ? "the proxy did not answer within " +
                                  std::to_string(kConnectLimitMs / 1000) + " s"
                            : "the proxy closed the connection without an answer");
    }
    if (x.tunnel_status == 407) return fail(step, "the proxy requires authentication (407)");
    if (x.tunnel_status / 100 != 2) {
      return fail(step,
                  "the proxy rejected the tunnel: it answered " + std::to_string(x.tunnel_status));
    }
    PrintLine(step + ": ok");
  }

  if (tls) {
    if (x.tls_done_us == 0 && !x.sent_request && x.rc != CURLE_OK) {
      std::string problem = x.rc == CURLE_PEER_FAILED_VERIFICATION ? CertificateProblem(view)
                                                                   : HandshakeProblem(x, view);
      return fail("TLS handshake", problem.empty() ? "the certificate was refused" : problem);
    }
    PrintLine("TLS handshake: ok (certificate valid until " +
              (view.leaf != nullptr ? FormatTime(X509_get0_notAfter(view.leaf)) : "?") + ")");
  }

  const std::string step = "HTTP request: HEAD " + url;
  if (x.rc != CURLE_OK) return fail(step, ReplyProblem(x));
  if (via != nullptr && !tls && x.status == 407) {
    return fail(step, "the proxy requires authentication (407)");
  }
  PrintLine(step + " answered " + std::to_string(x.status));
  return 0;
}

}  // namespace korvane
