#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "upload/proxy.hpp"

// An exchange that failed, told in the words an operator acts on: which
// step of reaching the API failed (the name, the connection, the proxy's
// tunnel, the TLS handshake, the reply) and why, from what libcurl and
// OpenSSL saw of it. `validate --online` and the daemon's failed attempts
// word a failure alike.
namespace korvane {

// host:port with an IPv6 address in brackets.
std::string HostPort(const std::string& host, const std::string& port);

// Why getaddrinfo failed (its return code; errno for EAI_SYSTEM): a name
// the DNS does not know is a wrong name, a resolver that does not answer a
// network or resolver fault.
std::string ResolveProblem(int rc, int err);

// The addresses of host in the resolver's order, each once; blocks. Fails
// with ResolveProblem's text.
Result<std::vector<std::string>> ResolveHost(const std::string& host, const std::string& port);

// The server's side of a TLS handshake, seen through OpenSSL's callbacks:
// the verdicts libcurl reports say that a handshake failed, not what the
// server did.
struct TlsView {
  bool started = false;           // the connection (and tunnel) stood: TLS began
  bool server_spoke_tls = false;  // a TLS record came from the server
  std::string not_tls;            // else the first bytes of what came instead
  std::string alert;              // the alert the server sent, if any
  // Why the check refused a certificate of the chain (the first it
  // refused), worded when it did: the certificate may be gone by the time
  // the failure is told.
  std::string rejection;
  // The server's own certificate: the names it is issued for and the end
  // of its validity (empty until it was seen).
  std::string leaf_names;
  std::string valid_until;
};

// What one transfer shows of its exchange beyond libcurl's result: what went
// out (a proxy's CONNECT, the request) and the TLS handshake. Observe hooks
// libcurl's debug and SSL-context callbacks of a handle to it. It stays in
// place while the transfer runs; it may go before the connection does (a
// pooled one outlives its first transfer), and what OpenSSL sees after that
// goes nowhere.
class ExchangeWatch {
 public:
  ExchangeWatch();
  ~ExchangeWatch();
  ExchangeWatch(const ExchangeWatch&) = delete;
  ExchangeWatch& operator=(const ExchangeWatch&) = delete;

  // Forgets what it saw and hooks e (verbose on; nothing is printed).
  void Observe(CURL* e);

  bool sent_connect = false;  // a CONNECT went to the proxy
  bool sent_request = false;  // the request went out
  TlsView tls;

  // How the callbacks find the watch (defined where they are).
  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

// The facts of a finished exchange that its failure is told from.
struct ExchangeFacts {
  CURLcode rc = CURLE_OK;
  std::string error{};  // libcurl's text, trailing blanks cut
  curl_off_t connected_us = 0;
  curl_off_t tls_done_us = 0;
  curl_off_t looked_up_us = 0;
  long tunnel_status = 0;  // the proxy's reply to CONNECT
  long status = 0;
  long os_errno = 0;
  std::string peer{};  // the address connected to, with its port
};

// Reads them from a handle that finished with rc; errbuf is its
// CURLOPT_ERRORBUFFER.
ExchangeFacts ReadExchangeFacts(CURL* e, CURLcode rc, const char* errbuf);

// Where an exchange went.
struct ExchangeRoute {
  bool tls = false;
  std::string host{};  // the API's
  std::string port{};
  const Proxy* proxy = nullptr;  // the proxy it went through, if any
  // The first hop's addresses as resolved beforehand (the proxy's, else the
  // API's); empty when libcurl resolved the name itself.
  std::vector<std::string> addresses{};
  long connect_limit_s = 10;   // for the connection, tunnel and handshake
  long exchange_limit_s = 30;  // for the whole exchange
};

// The steps of an exchange, in order.
enum class ExchangeStep { kResolve, kConnect, kTunnel, kTls, kRequest };

struct ExchangeFailure {
  ExchangeStep step;
  std::string problem;
};

// Marks the error of a failed exchange with the step that failed, for the
// daemon's count of failures by stage.
class ExchangeStepDetail final : public ErrorDetail {
 public:
  explicit ExchangeStepDetail(ExchangeStep step) : step(step) {}
  ExchangeStep step;
};

// A failed exchange's error with text as its message, marked with the step
// that failed (when known) and as a time limit that ran out (deadline).
Error ExchangeError(std::string text, std::optional<ExchangeStep> step, bool deadline);

// The step that failed and why; none when the API (or a proxy on its
// behalf, a 407 apart) answered. A lookup that failed is only said to have
// failed: libcurl does not tell why.
std::optional<ExchangeFailure> DiagnoseExchange(const ExchangeFacts& x, const ExchangeWatch& watch,
                                                const ExchangeRoute& route);

// A failure as one text, starting with the step ("connecting to proxy
// 127.0.0.1:3128: connection refused"; a reply's problem stands alone),
// then libcurl's own text as " (libcurl: <text>)", the proxy's password
// hidden.
std::string DescribeFailure(const ExchangeFailure& failure, const ExchangeFacts& x,
                            const ExchangeRoute& route);

}  // namespace korvane
