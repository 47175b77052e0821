// How a failed exchange is told, from what libcurl and OpenSSL saw of it: the
// step named, its problem in an operator's words, libcurl's text kept, and
// the cases the e2e tests cannot reach quickly (the 30 s limits).

#include "upload/failure_text.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <optional>
#include <string>

namespace korvane {
namespace {

struct Seen {
  bool sent_connect = false;
  bool sent_request = false;
  bool tls_started = false;
  std::string not_tls{};
  std::string rejection{};
  std::string leaf_names{};
};

TEST(FailureTextTest, StepAndProblemFromWhatTheExchangeShowed) {
  Proxy proxy = *ParseProxy({"HTTPS_PROXY", "http://korv:s3cret@10.0.0.1:3128"});
  Proxy socks = *ParseProxy({"HTTPS_PROXY", "socks5h://10.0.0.1:1080"});
  struct Case {
    const char* name;
    bool tls;
    const Proxy* proxy;
    ExchangeFacts x;
    Seen seen;
    std::optional<std::string> want;  // none: the API answered
  };
  const Case cases[] = {
      {"a reply",
       true,
       nullptr,
       {.rc = CURLE_OK, .tls_done_us = 5, .status = 500},
       {.sent_request = true},
       std::nullopt},
      {"an API's own 407 without a proxy",
       false,
       nullptr,
       {.rc = CURLE_OK, .status = 407},
       {.sent_request = true},
       std::nullopt},
      {"lookup failed",
       true,
       nullptr,
       {.rc = CURLE_COULDNT_RESOLVE_HOST, .error = "Could not resolve host: api.test"},
       {},
       "resolving api.test: the name could not be resolved (libcurl: Could not resolve host: "
       "api.test)"},
      {"the proxy's lookup failed",
       true,
       &proxy,
       {.rc = CURLE_COULDNT_RESOLVE_PROXY},
       {},
       "resolving proxy 10.0.0.1: the name could not be resolved"},
      {"the limit passed during the lookup",
       true,
       nullptr,
       {.rc = CURLE_OPERATION_TIMEDOUT, .error = "Resolving timed out after 30000 milliseconds"},
       {},
       "resolving api.test: the resolver did not answer within 30 s (libcurl: Resolving timed "
       "out after 30000 milliseconds)"},
      {"refused",
       true,
       nullptr,
       {.rc = CURLE_COULDNT_CONNECT, .os_errno = ECONNREFUSED, .peer = "192.0.2.7:443"},
       {},
       "connecting to 192.0.2.7:443: connection refused"},
      {"timed out connecting after the lookup",
       true,
       nullptr,
       {.rc = CURLE_OPERATION_TIMEDOUT, .looked_up_us = 100},
       {},
       "connecting to api.test:443: connection timed out after 30 s"},
      {"the proxy refused, its password hidden",
       true,
       &proxy,
       {.rc = CURLE_COULDNT_CONNECT,
        .error = "Failed to connect via http://korv:s3cret@10.0.0.1:3128",
        .os_errno = ECONNREFUSED},
       {},
       "connecting to proxy 10.0.0.1:3128: connection refused (libcurl: Failed to connect via "
       "http://korv:xxxxx@10.0.0.1:3128)"},
      {"the proxy never answers the CONNECT",
       true,
       &proxy,
       {.rc = CURLE_OPERATION_TIMEDOUT},
       {.sent_connect = true},
       "proxy tunnel to api.test:443: the proxy did not answer within 30 s"},
      {"the proxy wants a password for the tunnel",
       true,
       &proxy,
       {.rc = CURLE_RECV_ERROR, .tunnel_status = 407},
       {.sent_connect = true},
       "proxy tunnel to api.test:443: the proxy requires authentication (407)"},
      {"the proxy refuses the tunnel",
       true,
       &proxy,
       {.rc = CURLE_RECV_ERROR, .tunnel_status = 403},
       {.sent_connect = true},
       "proxy tunnel to api.test:443: the proxy rejected the tunnel: it answered 403"},
      // A reused connection's tunnel was opened by an earlier exchange.
      {"no reply on a reused tunnel",
       true,
       &proxy,
       {.rc = CURLE_OPERATION_TIMEDOUT},
       {.sent_request = true},
       "no reply within 30 s"},
      {"a SOCKS proxy has no CONNECT",
       true,
       &socks,
       {.rc = CURLE_SSL_CONNECT_ERROR},
       {.tls_started = true},
       "TLS handshake with api.test:443: the server closed the handshake"},
      {"no answer to the handshake",
       true,
       nullptr,
       {.rc = CURLE_OPERATION_TIMEDOUT},
       {.tls_started = true},
       "TLS handshake with api.test:443: no answer to the handshake within 30 s"},
      {"plain HTTP on the TLS port",
       true,
       nullptr,
       {.rc = CURLE_SSL_CONNECT_ERROR},
       {.tls_started = true, .not_tls = "HTTP/"},
       "TLS handshake with api.test:443: the port does not speak TLS: it answered \"HTTP/\""},
      {"a certificate the chain check refused",
       true,
       nullptr,
       {.rc = CURLE_PEER_FAILED_VERIFICATION},
       {.tls_started = true, .rejection = "the certificate expired on X", .leaf_names = "DNS:a"},
       "TLS handshake with api.test:443: the certificate expired on X"},
      {"a good chain for other names",
       true,
       nullptr,
       {.rc = CURLE_PEER_FAILED_VERIFICATION},
       {.tls_started = true, .leaf_names = "DNS:other.test"},
       "TLS handshake with api.test:443: the certificate is issued for other names: "
       "DNS:other.test"},
      {"a certificate refused unseen",
       true,
       nullptr,
       {.rc = CURLE_PEER_FAILED_VERIFICATION},
       {.tls_started = true},
       "TLS handshake with api.test:443: the certificate was refused"},
      {"no reply within the limit",
       false,
       nullptr,
       {.rc = CURLE_OPERATION_TIMEDOUT},
       {.sent_request = true},
       "no reply within 30 s"},
      {"closed without a reply",
       false,
       nullptr,
       {.rc = CURLE_GOT_NOTHING},
       {.sent_request = true},
       "the server closed the connection without a reply"},
      {"a plain proxy's 407",
       false,
       &proxy,
       {.rc = CURLE_OK, .status = 407},
       {.sent_request = true},
       "the proxy requires authentication (407)"},
      {"a plain proxy's 407, then a reset",
       false,
       &proxy,
       {.rc = CURLE_RECV_ERROR, .error = "Recv failure", .status = 407},
       {.sent_request = true},
       "the proxy requires authentication (407) (libcurl: Recv failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeWatch watch;
    watch.sent_connect = c.seen.sent_connect;
    watch.sent_request = c.seen.sent_request;
    watch.tls.started = c.seen.tls_started;
    watch.tls.not_tls = c.seen.not_tls;
    watch.tls.rejection = c.seen.rejection;
    watch.tls.leaf_names = c.seen.leaf_names;
    const ExchangeRoute route{.tls = c.tls,
                              .host = "api.test",
                              .port = c.tls ? "443" : "80",
                              .proxy = c.proxy,
                              .connect_limit_s = 30,
                              .exchange_limit_s = 30};
    auto failure = DiagnoseExchange(c.x, watch, route);
    ASSERT_EQ(failure.has_value(), c.want.has_value());
    if (failure) {
      EXPECT_EQ(DescribeFailure(*failure, c.x, route), *c.want);
    }
  }
}

TEST(FailureTextTest, WhyALookupFailed) {
  EXPECT_EQ(ResolveProblem(EAI_NONAME, 0), "name not found (NXDOMAIN)");
  EXPECT_EQ(ResolveProblem(EAI_AGAIN, 0),
            "the resolver is not answering (temporary failure in name resolution)");
}

}  // namespace
}  // namespace korvane
