/*
 * Words a failed HTTP exchange from two sources: what libcurl reports once the transfer is over,
 * and what the debug and OpenSSL callbacks noted in an ExchangeWatch while it ran. Observe has to
 * hook the handle before the transfer; afterwards ReadExchangeFacts collects the handle's results,
 * DiagnoseExchange finds the step that failed, and DescribeFailure and ExchangeError make the text
 * and the marked error. The callbacks reach the watch through a shared slot, which a TLS context
 * co-owns, so a connection that outlives its watch finds a null pointer there and not a dangling
 * one.
 */
#include "upload/failure_text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

#include "core/ip_address.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace korvane {

namespace {

// --- What the TLS library sees -------------------------------------------------

std::string FormatTime(const ASN1_TIME* time) {
  std::tm tm{};
  // ASN1_TIME_to_tm takes a null time for the current one, so null is turned away first. The
  // result is never empty, which OnVerify relies on.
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
  // The bytes belong to the BIO and have no terminating zero: they are copied by length before the
  // BIO is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The names a certificate is issued for: its alternative names, else its
// subject's common name.
std::string NamesOf(X509* cert) {
  std::vector<std::string> names;
  // A decoded copy that the caller owns, or null when the certificate has no such extension;
  // GENERAL_NAMES_free accepts both.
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
  // Also reached when the extension holds only other kinds of names, such as e-mail addresses.
  if (names.empty()) {
    char cn[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
      names.push_back(std::string("CN:") + cn);
    }
  }
  return names.empty() ? "no names" : JoinCommaSeparated(names);
}

// Why the check refused cert.
std::string Rejection(X509* cert, int because) {
  switch (because) {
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
      // The issuer named is that of the certificate the check stopped at, which may be an
      // intermediate one and not the server's own.
      return "the certificate is not signed by a trusted authority: its issuer is " +
             IssuerOf(cert);
    default:
      return std::string("the certificate was refused: ") + X509_verify_cert_error_string(because);
  }
}

// Why the server's certificate was refused; empty when the view cannot tell.
std::string CertificateProblem(const TlsView& view) {
  // The order matters: the leaf's names are noted for a good certificate too, so they explain a
  // failure only when no rejection was recorded.
  if (!view.rejection.empty()) return view.rejection;
  // The chain was fine, so libcurl's check of the names failed.
  if (!view.leaf_names.empty())
    return "the certificate is issued for other names: " + view.leaf_names;
  return {};
}

bool CurlUsesOpenSsl() {
  // OnSslContext casts its argument to SSL_CTX, which holds only when libcurl runs on OpenSSL.
  // With another TLS library the SSL hook is left out.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

}  // namespace

// What OpenSSL's callbacks reach a watch by: a pooled connection's SSL_CTX
// keeps it, and finds it empty once its watch is gone.
struct ExchangeWatch::Slot {
  // Set by Observe; null once the watch is destroyed or observes another transfer.
  ExchangeWatch* watch = nullptr;
};

namespace {

using SlotRef = std::shared_ptr<ExchangeWatch::Slot>;

// OpenSSL calls this when a context is freed. It drops the context's share of the slot; ptr is
// null for a context that never got one, and deleting null does nothing.
void FreeSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SlotRef*>(ptr);
}

int SlotIndex() {
  // Registered once per process: storing and looking up must use the same index, and a static
  // local is initialised once even with several threads.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeSlot);
  return index;
}

// The view that belongs to a connection, or null when the context carries no slot or the watch is
// gone. The pointer leads into the watch itself, so it is used within one callback and not kept.
TlsView* ViewOf(const SSL* ssl) {
  if (ssl == nullptr) return nullptr;
  auto* ref = static_cast<SlotRef*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SlotIndex()));
  if (ref == nullptr || *ref == nullptr || (*ref)->watch == nullptr) return nullptr;
  return &(*ref)->watch->tls;
}

void OnTlsMessage(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl,
                  void*) {
  // write_p is 0 for what was received; what this side sends says nothing about the server.
  TlsView* view = write_p == 0 ? ViewOf(ssl) : nullptr;
  if (view == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  // A record header is 5 bytes. One starting 22 3 3 is a TLS handshake record; a plain HTTP
  // server's "HTTP/" starts with 72, out of range, and is kept as not_tls. Once a real TLS record
  // was seen, nothing is noted as foreign any more.
  if (content_type == SSL3_RT_HEADER && len >= 5) {
    // A record starts with its type (20-24) and the major version 3.
    if (bytes[0] >= 20 && bytes[0] <= 24 && bytes[1] == 3) {
      view->server_spoke_tls = true;
    } else if (!view->server_spoke_tls && view->not_tls.empty()) {
      view->not_tls.assign(reinterpret_cast<const char*>(bytes), len);
    }
  } else if (content_type == SSL3_RT_ALERT && len >= 2 && view->alert.empty()) {
    // An alert is two bytes, the level and then the description, hence bytes[1]. The first one is
    // kept, so a later alert does not hide the cause.
    view->alert = SSL_alert_desc_string_long(bytes[1]);
  }
}

// OpenSSL calls this as it checks the chain, possibly several times for one certificate; it only
// takes notes for the failure text.
int OnVerify(int preverify_ok, X509_STORE_CTX* store) {
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsView* view = ViewOf(ssl);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (view == nullptr || cert == nullptr) return preverify_ok;
  // Depth 0 is the server's own certificate. valid_until doubles as the mark that it was seen, as
  // FormatTime gives some text even for a bad date.
  if (X509_STORE_CTX_get_error_depth(store) == 0 && view->valid_until.empty()) {
    view->valid_until = FormatTime(X509_get0_notAfter(cert));
    view->leaf_names = NamesOf(cert);
  }
  if (preverify_ok == 0 && view->rejection.empty()) {
    view->rejection = Rejection(cert, X509_STORE_CTX_get_error(store));
  }
  return preverify_ok;  // the verdict stays OpenSSL's and libcurl's
}

// libcurl calls this with the context of a new TLS connection before its handshake; a reused
// connection does not come here, so started stays false for it.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const SlotRef& slot = *static_cast<const SlotRef*>(arg);
  if (slot->watch != nullptr) slot->watch->tls.started = true;
  // The context gets its own heap-held reference, because libcurl may pool the connection beyond
  // the life of the watch. FreeSlot deletes it.
  auto* ref = new SlotRef(slot);
  if (SSL_CTX_set_ex_data(ctx, SlotIndex(), ref) != 1) {
    // Nothing owns the reference when storing it failed. The transfer goes on all the same: a
    // poorer failure text is no reason to fail it.
    delete ref;
    return CURLE_OK;
  }
  // Passes back the mode libcurl chose, so adding the callback does not change whether the peer is
  // verified.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &OnVerify);
  SSL_CTX_set_msg_callback(ctx, &OnTlsMessage);
  return CURLE_OK;
}

// What went out tells how far the exchange got, whatever libcurl's timers
// say (they count a connection as made only once its TLS stands).
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* arg) {
  // Headers sent are the only debug data of use: a block starting "CONNECT " is for the proxy,
  // another such as "POST ..." is the request itself.
  if (type != CURLINFO_HEADER_OUT) return 0;
  ExchangeWatch* watch = static_cast<SlotRef*>(arg)->get()->watch;
  if (watch == nullptr) return 0;
  (std::string_view(data, size).starts_with("CONNECT ") ? watch->sent_connect
                                                        : watch->sent_request) = true;
  return 0;
}

}  // namespace

ExchangeWatch::ExchangeWatch() = default;

ExchangeWatch::~ExchangeWatch() {
  // slot_ is null when Observe was never called.
  if (slot_) slot_->watch = nullptr;
}

void ExchangeWatch::Observe(CURL* e) {
  // Cuts off the previous transfer's slot: a pooled connection still holding it could otherwise
  // write into the new exchange's view.
  if (slot_) slot_->watch = nullptr;
  slot_ = std::make_shared<Slot>();
  slot_->watch = this;
  sent_connect = false;
  sent_request = false;
  tls = TlsView{};
  // The callbacks get the handle's own reference to the slot; libcurl keeps
  // only the pointer, and the watch keeps slot_ while the handle runs.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
  // libcurl stores the address of slot_, not a copy, so the watch must stay where it is until the
  // transfer ends.
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &slot_);
  // libcurl calls the debug function only when verbose is on.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  if (CurlUsesOpenSsl()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &slot_);
  }
}

// --- Names and addresses ----------------------------------------------------

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal: "::1" and "443" give "[::1]:443". The host must come without
  // brackets.
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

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

Result<std::vector<std::string>> ResolveHost(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo lists an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
#ifdef AI_IDN
  hints.ai_flags = AI_IDN;
#endif
  addrinfo* found = nullptr;
  // Cleared so that an older errno is not taken for the lookup's own when the result is
  // EAI_SYSTEM.
  errno = 0;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(ResolveProblem(rc, errno));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST turns the address into text without a reverse lookup.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    std::string address(text);
    bool seen = false;
    // A plain search keeps the resolver's order, which a sorted set would lose: a, b, a gives a,
    // b.
    for (const std::string& a : addresses) seen = seen || a == address;
    if (!seen) addresses.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return Fail(std::string("the name has no address"));
  return addresses;
}

// --- The exchange ------------------------------------------------------------

ExchangeFacts ReadExchangeFacts(CURL* e, CURLcode rc, const char* errbuf) {
  ExchangeFacts x;
  x.rc = rc;
  // The error buffer is more specific than the code's general text, which stands in when the
  // buffer is empty; a successful transfer with an empty buffer gives an empty error.
  x.error = errbuf != nullptr && *errbuf != '\0' ? errbuf
                                                 : (rc != CURLE_OK ? curl_easy_strerror(rc) : "");
  while (!x.error.empty() && IsAsciiSpace(x.error.back())) x.error.pop_back();
  // The times are in microseconds and stay 0 for a step that was not reached, which
  // DiagnoseExchange reads as a sign.
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &x.connected_us);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &x.tls_done_us);
  curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &x.looked_up_us);
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &x.tunnel_status);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &x.status);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &x.os_errno);
  char* ip = nullptr;
  long port = 0;
  // Stays empty when there was no connection to name; DescribeFailure then falls back on the
  // configured host and port.
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0' &&
      curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
    x.peer = HostPort(ip, std::to_string(port));
  }
  return x;
}

namespace {

std::string ConnectProblem(const ExchangeFacts& x, long limit_s) {
  // libcurl's own limit comes first, as the limit can be named. ETIMEDOUT below is the system
  // giving up by itself.
  if (x.rc == CURLE_OPERATION_TIMEDOUT) {
    return "connection timed out after " + std::to_string(limit_s) + " s";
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

// Goes from the firmest evidence to the weakest: bytes that were not TLS, an alert, the time
// limit, then whether the server sent any TLS record at all.
std::string HandshakeProblem(const ExchangeFacts& x, const TlsView& view, long limit_s) {
  if (!view.not_tls.empty()) {
    return "the port does not speak TLS: it answered " + Quote(view.not_tls);
  }
  if (!view.alert.empty()) return "the server refused the handshake: " + view.alert;
  if (x.rc == CURLE_OPERATION_TIMEDOUT) {
    return "no answer to the handshake within " + std::to_string(limit_s) + " s";
  }
  if (view.server_spoke_tls) return "the handshake failed";
  return "the server closed the handshake";
}

std::string ReplyProblem(const ExchangeFacts& x, long limit_s) {
  switch (x.rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "no reply within " + std::to_string(limit_s) + " s";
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

// Takes the steps in their order and returns at the first that was not passed, so each test may
// assume that the earlier steps succeeded. Moving one would blame the wrong step.
std::optional<ExchangeFailure> DiagnoseExchange(const ExchangeFacts& x, const ExchangeWatch& watch,
                                                const ExchangeRoute& route) {
  const TlsView& view = watch.tls;
  if (x.rc == CURLE_COULDNT_RESOLVE_HOST || x.rc == CURLE_COULDNT_RESOLVE_PROXY) {
    return ExchangeFailure{ExchangeStep::kResolve, "the name could not be resolved"};
  }
  // Any one sign is enough. A connection whose TLS handshake failed can still show a connect time
  // of 0, and started or sent_connect then keeps it from being told as a connection failure.
  const bool connected = x.rc == CURLE_OK || x.connected_us > 0 || watch.sent_connect ||
                         watch.sent_request || view.started;
  if (!connected) {
    // The first hop is what gets looked up and connected to: the proxy when there is one, else the
    // API.
    const std::string& first = route.proxy != nullptr ? route.proxy->host : route.host;
    // Out of time before the name had an address (libcurl looked it up).
    if (x.rc == CURLE_OPERATION_TIMEDOUT && route.addresses.empty() && x.looked_up_us == 0 &&
        !IsIpLiteral(first)) {
      return ExchangeFailure{
          ExchangeStep::kResolve,
          "the resolver did not answer within " + std::to_string(route.connect_limit_s) + " s"};
    }
    return ExchangeFailure{ExchangeStep::kConnect, ConnectProblem(x, route.connect_limit_s)};
  }
  // A request that went out went through the tunnel (which a reused
  // connection opened before this exchange).
  if (route.proxy != nullptr && route.proxy->speaks_http && route.tls && !watch.sent_request) {
    // Status 0 means that no reply to CONNECT was read.
    if (x.tunnel_status == 0) {
      return ExchangeFailure{
          ExchangeStep::kTunnel,
          x.rc == CURLE_OPERATION_TIMEDOUT
              ? "the proxy did not answer within " + std::to_string(route.connect_limit_s) + " s"
              : "the proxy closed the connection without an answer"};
    }
    if (x.tunnel_status == 407) {
      return ExchangeFailure{ExchangeStep::kTunnel, "the proxy requires authentication (407)"};
    }
    // Integer division leaves the class: 200 gives 2 and passes, 403 gives 4 and is told as a
    // rejection.
    if (x.tunnel_status / 100 != 2) {
      return ExchangeFailure{ExchangeStep::kTunnel, "the proxy rejected the tunnel: it answered " +
                                                        std::to_string(x.tunnel_status)};
    }
  }
  // sent_request is needed here because a reused connection does no new handshake, so its TLS time
  // may be 0 although TLS stands.
  if (route.tls && x.tls_done_us == 0 && !watch.sent_request && x.rc != CURLE_OK) {
    std::string problem = x.rc == CURLE_PEER_FAILED_VERIFICATION
                              ? CertificateProblem(view)
                              : HandshakeProblem(x, view, route.connect_limit_s);
    // The problem is empty when the view saw no certificate, as when OpenSSL's callbacks were not
    // hooked.
    return ExchangeFailure{ExchangeStep::kTls,
                           problem.empty() ? "the certificate was refused" : std::move(problem)};
  }
  // A proxy that refuses a request often closes the connection before the
  // request's body is all read, so its answer may end in a reset.
  if (route.proxy != nullptr && !route.tls && x.status == 407) {
    // Without TLS the request itself goes to the proxy, so a 407 is the proxy's answer. It is
    // tested before rc so that a reset does not hide it.
    return ExchangeFailure{ExchangeStep::kRequest, "the proxy requires authentication (407)"};
  }
  if (x.rc != CURLE_OK) {
    return ExchangeFailure{ExchangeStep::kRequest, ReplyProblem(x, route.exchange_limit_s)};
  }
  // A 500 ends here too: an HTTP status is an answer, not a failed exchange.
  return std::nullopt;
}

Error ExchangeError(std::string text, std::optional<ExchangeStep> step, bool deadline) {
  if (!step) {
    return deadline ? Error(std::move(text), std::make_shared<const DeadlineDetail>())
                    : Error(std::move(text));
  }
  // text is copied here, as it may be needed again below for the outer error.
  Error marked(text, std::make_shared<const ExchangeStepDetail>(*step));
  if (!deadline) return marked;
  // With both marks to carry, the deadline goes on the outer error and the step on its cause, both
  // with the same message.
  return Error::WithCause(std::move(text), std::make_shared<const DeadlineDetail>(),
                          std::move(marked));
}

std::string DescribeFailure(const ExchangeFailure& failure, const ExchangeFacts& x,
                            const ExchangeRoute& route) {
  const Proxy* proxy = route.proxy;
  const std::string hop = proxy != nullptr ? "proxy " : "";
  // Lookup and connection concern the first hop, so they name the proxy if there is one; the
  // tunnel and the handshake name the API, which they lead to.
  const std::string& host = proxy != nullptr ? proxy->host : route.host;
  const std::string& port = proxy != nullptr ? proxy->port : route.port;
  std::string text;
  switch (failure.step) {
    case ExchangeStep::kResolve:
      text = "resolving " + hop + host + ": ";
      break;
    case ExchangeStep::kConnect:
      // The address libcurl reports is preferred, as a name can have several.
      text = "connecting to " + hop + (x.peer.empty() ? HostPort(host, port) : x.peer) + ": ";
      break;
    case ExchangeStep::kTunnel:
      text = "proxy tunnel to " + HostPort(route.host, route.port) + ": ";
      break;
    case ExchangeStep::kTls:
      text = "TLS handshake with " + HostPort(route.host, route.port) + ": ";
      break;
    case ExchangeStep::kRequest:
      break;
  }
  text += failure.problem;
  if (!x.error.empty()) text += " (libcurl: " + HideProxySecrets(x.error, proxy) + ")";
  return text;
}

}  // namespace korvane
