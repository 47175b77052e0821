// Trust and proxies come from the environment, read by each engine at its
// first request; these tests give every case an engine of its own, on a loop
// run by the test's thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "json/json.hpp"
#include "test_support.hpp"
#include "upload/uploader.hpp"

namespace korvane {
namespace {

using testing::ApiServerProcess;
using ::testing::HasSubstr;
using testing::HttpError;
using testing::LogSink;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~ScopedEnv() {
    for (auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",   "NO_PROXY",
      "no_proxy",   "ALL_PROXY",  "all_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An engine of its own on a loop of its own.
struct OwnEngine {
  EventLoop loop;
  HttpEngine engine{loop};
};

Status Put(OwnEngine& e, LogSink& sink, const std::string& url,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  CancelToken ctx;
  RequestSender sender(e.engine, sink.log(), limit);
  return testing::SendRequestAndWait(e.loop, sender, ctx, url, "{}", "application/json", "key");
}

// What a proxy was asked for: "METHOD target" each.
std::vector<std::string> ProxyTargets(ApiServerProcess& proxy) {
  std::vector<std::string> out;
  auto v = json::Parse(proxy.Control("GET", "/_ctl/requests"));
  if (!v || !v->IsArray()) return out;
  for (const auto& e : *v->AsArray()) {
    out.push_back(*e.Get("method")->AsString() + " " + *e.Get("target")->AsString());
  }
  return out;
}

TEST(TlsTest, TrustComesFromSystemRootsOrSslCertFile) {
  const auto& pki = testing::Pki();
  ApiServerProcess tls({"--tls", pki.cert_pem, pki.key_pem});
  LogSink sink;
  ScopedEnv env;
  {
    // The test CA is not among the system's roots.
    OwnEngine engine;
    Status st = Put(engine, sink, tls.Url("/x", "https"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Find<HttpError>(), nullptr);
    EXPECT_THAT(st.error().Message(), HasSubstr("certificate"));
  }
  env.Set("SSL_CERT_FILE", pki.ca_pem);
  {
    OwnEngine engine;
    EXPECT_TRUE(Put(engine, sink, tls.Url("/x", "https")).has_value());
    // The name is checked too: the certificate does not name 127.0.0.2.
    Status wrong = Put(engine, sink, "https://127.0.0.2:" + std::to_string(tls.port()) + "/x");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Find<HttpError>(), nullptr);
  }
  EXPECT_EQ(tls.Requests().size(), 1u);
}

TEST(TlsTest, KeyIsNeverSentInClearTextAfterARedirect) {
  const auto& pki = testing::Pki();
  ApiServerProcess plain;
  ApiServerProcess tls({"--tls", pki.cert_pem, pki.key_pem});
  LogSink sink;
  ScopedEnv env;
  env.Set("SSL_CERT_FILE", pki.ca_pem);
  OwnEngine engine;
  // https -> http on the same host -> https again: the key goes out only on
  // the first request, and stays dropped.
  tls.Script("/a", "[{\"status\": 307, \"location\": \"" + plain.Url("/b") + "\"}]");
  plain.Script("/b", "[{\"status\": 307, \"location\": \"" + tls.Url("/c", "https") + "\"}]");
  ASSERT_TRUE(Put(engine, sink, tls.Url("/a", "https")).has_value());
  auto secure = tls.Requests();
  auto clear = plain.Requests();
  ASSERT_EQ(secure.size(), 2u);
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(secure[0].Header("Authorization"), "Bearer key");
  EXPECT_FALSE(clear[0].Header("Authorization").has_value());
  EXPECT_EQ(clear[0].body, "{}");  // the body is the caller's to send; only the key is held back
  EXPECT_FALSE(secure[1].Header("Authorization").has_value());
}

TEST(ProxyTest, ProxiesFromEnvironmentButNeverForLoopback) {
  const auto& pki = testing::Pki();
  ApiServerProcess plain;
  ApiServerProcess tls({"--tls", pki.cert_pem, pki.key_pem});
  ApiServerProcess proxy({"--proxy-to", "127.0.0.1:" + std::to_string(plain.port())});
  ApiServerProcess tunnel({"--proxy-to", "127.0.0.1:" + std::to_string(tls.port())});
  LogSink sink;
  ScopedEnv env;
  // Upper-case names, which libcurl on its own would not read for http.
  env.Set("HTTP_PROXY", proxy.Url(""));
  env.Set("HTTPS_PROXY", tunnel.Url(""));
  env.Set("SSL_CERT_FILE", pki.ca_pem);
  OwnEngine engine;

  const std::string http_url = "http://api.korvane.test:" + std::to_string(plain.port()) + "/p";
  const std::string https_url = "https://api.korvane.test:" + std::to_string(tls.port()) + "/s";
  ASSERT_TRUE(Put(engine, sink, http_url).has_value());
  ASSERT_TRUE(Put(engine, sink, https_url).has_value());
  // Loopback targets go direct even with a proxy set.
  ASSERT_TRUE(Put(engine, sink, plain.Url("/direct")).has_value());
  ASSERT_TRUE(Put(engine, sink, "http://localhost:" + std::to_string(plain.port()) + "/direct")
                  .has_value());

  EXPECT_EQ(ProxyTargets(proxy), std::vector<std::string>{"PUT " + http_url});
  EXPECT_EQ(ProxyTargets(tunnel),
            std::vector<std::string>{"CONNECT api.korvane.test:" + std::to_string(tls.port())});
  auto at_plain = plain.Requests();
  ASSERT_EQ(at_plain.size(), 3u);
  EXPECT_EQ(at_plain[0].path, "/p");
  EXPECT_EQ(at_plain[0].Header("Authorization"), "Bearer key");
  auto at_tls = tls.Requests();
  ASSERT_EQ(at_tls.size(), 1u);
  EXPECT_EQ(at_tls[0].path, "/s");
  EXPECT_EQ(at_tls[0].body, "{}");
}

TEST(ProxyTest, LowerCaseNamesAndNoProxy) {
  ApiServerProcess plain;
  ApiServerProcess proxy({"--proxy-to", "127.0.0.1:" + std::to_string(plain.port())});
  LogSink sink;
  ScopedEnv env;
  env.Set("http_proxy", proxy.Url(""));
  env.Set("NO_PROXY", "other.korvane.test");
  OwnEngine engine;
  const std::string url = "http://api.korvane.test:" + std::to_string(plain.port()) + "/p";
  ASSERT_TRUE(Put(engine, sink, url).has_value());
  // A host on NO_PROXY is reached directly; it cannot be resolved here, so
  // the proxy must not have seen it.
  Status direct =
      Put(engine, sink, "http://other.korvane.test:1/q", std::chrono::milliseconds(2000));
  EXPECT_FALSE(direct.has_value());
  EXPECT_EQ(ProxyTargets(proxy), std::vector<std::string>{"PUT " + url});
}

}  // namespace
}  // namespace korvane
