// RequestSender::Send against the local API server: the request on the wire, the
// three outcomes, redirects, time limit, cancellation and connection reuse.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <variant>

#include "test_support.hpp"
#include "upload/failure_stage.hpp"
#include "upload/http_error.hpp"
#include "upload/multipart.hpp"
#include "upload/uploader.hpp"

namespace korvane {
namespace {

using ::testing::AllOf;
using testing::ApiServerProcess;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::HttpError;
using testing::LogSink;
using ::testing::Not;

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Reset(); }

  testing::PendingStatus Start(const std::string& path, std::string body = "{\"a\":1}") {
    return testing::SendRequest(sender_, ctx_, server_.Url(path), testing::Bytes(std::move(body)),
                                "application/json", "s3cret-key");
  }
  Status Send(const std::string& path, std::string body = "{\"a\":1}") {
    return testing::WaitFor(loop_, Start(path, std::move(body)));
  }
  // The sender's own outcome of one request, as the retry loop gets it.
  std::optional<SendOutcome> Outcome(const std::string& path) {
    auto out = std::make_shared<std::optional<SendOutcome>>();
    sender_.Send(ctx_, server_.Url(path), testing::Bytes("{\"a\":1}"), "application/json",
                 "s3cret-key", [out](SendOutcome o) { *out = std::move(o); });
    loop_.RunUntil([&] { return out->has_value(); }, std::chrono::minutes(1));
    return *out;
  }
  // A PDF form streamed from its file through sender.
  Status SendForm(const RequestSender& sender, const std::string& path, const MultipartForm& form) {
    RequestBody body;
    body.streamed = std::make_shared<const StreamedBody>(form.body);
    return testing::WaitFor(
        loop_, testing::SendRequest(sender, ctx_, server_.Url(path), body, form.content_type, "k"));
  }

  ApiServerProcess& server_ = testing::SharedServer();
  LogSink sink_;
  CancelToken ctx_;
  EventLoop loop_;
  HttpEngine engine_{loop_};
  RequestSender sender_{engine_, sink_.log(), std::chrono::seconds(10)};
};

TEST_F(SenderTest, RequestOnTheWire) {
  ASSERT_TRUE(Send("/api/incident/generic").has_value());
  // Above libcurl's threshold for "Expect: 100-continue".
  std::string big(2 * 1024 * 1024 + 3, 'z');
  ASSERT_TRUE(Send("/big", big).has_value());

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/api/incident/generic");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret-key");
  EXPECT_EQ(r.Header("Content-Length"), "7");
  EXPECT_THAT(r.Header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
  EXPECT_EQ(r.body, "{\"a\":1}");
  for (const auto& q : reqs) {
    EXPECT_FALSE(q.Header("Transfer-Encoding").has_value());
    EXPECT_FALSE(q.Header("Expect").has_value());
  }
  EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(reqs[1].body, big);
}

TEST_F(SenderTest, SuccessIsAny2xx) {
  for (int code : {200, 201, 204, 299}) {
    server_.Script("/ok", "[{\"status\": " + std::to_string(code) + "}]");
    EXPECT_TRUE(Send("/ok").has_value()) << code;
    EXPECT_THAT(
        sink_.Records(),
        Contains(AllOf(HasSubstr("level=INFO msg=\"File sent successfully\" url=" +
                                 server_.Url("/ok") + " http_status=" + std::to_string(code)))))
        << code;
  }
}

// A final status outside 2xx that is not a temporary one: a rejection with
// the status, the body as records show it and the URL asked.
TEST_F(SenderTest, OtherStatusesAreRejections) {
  struct Case {
    int code;
    std::string body;
  };
  for (const Case& c : {Case{300, "choose"}, Case{304, ""}, Case{401, "bad key"}, Case{404, ""},
                        Case{500, "boom\nline two"}}) {
    server_.Script("/no", "[{\"status\": " + std::to_string(c.code) + ", \"body\": \"" +
                              (c.body == "boom\nline two" ? "boom\\nline two" : c.body) + "\"}]");
    std::optional<SendOutcome> out = Outcome("/no");
    ASSERT_TRUE(out.has_value()) << c.code;
    const Rejected* no = std::get_if<Rejected>(&*out);
    ASSERT_NE(no, nullptr) << c.code << " ended in outcome " << out->index();
    EXPECT_EQ(no->http_status, c.code);
    EXPECT_EQ(no->body, c.body);
    EXPECT_EQ(no->url, server_.Url("/no"));
  }
  EXPECT_THAT(sink_.Records(), Not(Contains(HasSubstr("File sent successfully"))));
}

TEST_F(SenderTest, TemporaryStatusesAreFailuresNotRejections) {
  const std::string long_body(1500, 'b');
  struct Case {
    int code;
    std::string retry_after;  // header value; empty: none
    std::string body;
    std::optional<long> want_wait;
    std::string want_body;  // as it stands in the message
  };
  const Case cases[] = {
      {408, "", "slow", std::nullopt, "slow"},
      {429, "7", "", 7, ""},
      {502, "", "bad gateway", std::nullopt, "bad gateway"},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", long_body, 0,
       long_body.substr(0, 1024) + "\u2026 (476 more bytes)"},
      {504, "soon", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string headers =
        c.retry_after.empty() ? "{}" : "{\"Retry-After\": \"" + c.retry_after + "\"}";
    server_.Script("/busy", "[{\"status\": " + std::to_string(c.code) + ", \"body\": \"" + c.body +
                                "\", \"headers\": " + headers + "}]");
    Status st = Send("/busy");
    ASSERT_FALSE(st.has_value()) << c.code;
    EXPECT_EQ(st.error().Find<HttpError>(), nullptr) << c.code;
    const auto* t = st.error().Find<TemporaryHttpError>();
    ASSERT_NE(t, nullptr) << c.code;
    EXPECT_EQ(t->status_code, c.code);
    EXPECT_EQ(t->retry_after ? std::optional<long>(t->retry_after->count()) : std::nullopt,
              c.want_wait)
        << c.code;
    EXPECT_EQ(st.error().Message(), "temporary HTTP Error: status code " + std::to_string(c.code) +
                                        ", body: " + c.want_body);
  }
}

TEST_F(SenderTest, GzipErrorBodyIsDecoded) {
  server_.Script("/z", R"([{"status": 500, "body": "decoded text", "gzip": true}])");
  Status st = Send("/z");
  ASSERT_FALSE(st.has_value());
  const HttpError* h = st.error().Find<HttpError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status_code, 500);
  EXPECT_EQ(h->body, "decoded text");
}

TEST_F(SenderTest, HugeErrorBodyIsCutAtTheLimit) {
  // 3 MiB that gzip shrinks to a few KiB: memory must not follow the
  // decoded size, and the record shows its first KiB and counts the rest.
  const std::string huge(3 << 20, 'x');
  server_.Script("/huge", R"([{"status": 500, "gzip": true, "body": ")" + huge + R"("}])");
  Status st = Send("/huge");
  ASSERT_FALSE(st.has_value());
  const HttpError* h = st.error().Find<HttpError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status_code, 500);
  EXPECT_EQ(h->body, huge.substr(0, 1024) + "\u2026 (" + std::to_string(huge.size() - 1024) +
                         " more bytes)");
}

TEST_F(SenderTest, RepeatingRedirectsResendThePut) {
  for (int code : {307, 308}) {
    server_.Reset();
    // One relative and one absolute Location.
    server_.Script("/a", "[{\"status\": " + std::to_string(code) + ", \"location\": \"/b\"}]");
    server_.Script("/b", "[{\"status\": " + std::to_string(code) + ", \"location\": \"" +
                             server_.Url("/c") + "\"}]");
    server_.Script("/c", "[{\"status\": 201}]");
    ASSERT_TRUE(Send("/a", "payload").has_value()) << code;
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 3u) << code;
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.body, "payload");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret-key");
    }
    EXPECT_EQ(reqs[2].path, "/c");
  }
  // The record names the URL asked for and the final status.
  EXPECT_THAT(sink_.Records(),
              Contains(HasSubstr("url=" + server_.Url("/a") + " http_status=201")));
}

TEST_F(SenderTest, OtherRedirectsContinueAsGetWithoutBody) {
  for (int code : {301, 302, 303}) {
    server_.Reset();
    server_.Script("/a", "[{\"status\": " + std::to_string(code) + ", \"location\": \"/page\"}]");
    ASSERT_TRUE(Send("/a", "payload").has_value()) << code;
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].path, "/page");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_FALSE(reqs[1].Header("Content-Type").has_value());
    EXPECT_FALSE(reqs[1].Header("Content-Length").has_value());
    EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer s3cret-key");
  }
  EXPECT_THAT(sink_.Records(),
              Contains(HasSubstr("url=" + server_.Url("/a") + " http_status=200")));

  // Only the final reply counts.
  server_.Script("/a", R"([{"status": 302, "location": "/fail"}])");
  server_.Script("/fail", R"([{"status": 500, "body": "x"}])");
  Status st = Send("/a");
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().Find<HttpError>(), nullptr);
  EXPECT_EQ(st.error().Find<HttpError>()->status_code, 500);
}

TEST_F(SenderTest, RedirectLimitAndFinalThreeHundreds) {
  server_.Script("/loop", R"([{"status": 307, "location": "/loop"}])");
  Status st = Send("/loop");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(st.error().Find<HttpError>(), nullptr);
  EXPECT_EQ(server_.Requests().size(), 10u);

  // No Location, or a 3xx other than the five: the reply is final.
  server_.Reset();
  server_.Script("/noloc", R"([{"status": 302, "body": "where"}])");
  server_.Script("/305", R"([{"status": 305, "location": "/elsewhere"}])");
  Status a = Send("/noloc");
  Status b = Send("/305");
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  ASSERT_NE(a.error().Find<HttpError>(), nullptr);
  EXPECT_EQ(a.error().Find<HttpError>()->status_code, 302);
  EXPECT_EQ(a.error().Find<HttpError>()->body, "where");
  ASSERT_NE(b.error().Find<HttpError>(), nullptr);
  EXPECT_EQ(b.error().Find<HttpError>()->status_code, 305);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(SenderTest, AuthorizationOnlyForFirstHostAndSubdomains) {
  const std::string port = std::to_string(server_.port());
  // 127.0.0.1 -> localhost (another host): dropped, and stays dropped back
  // on 127.0.0.1.
  server_.Script("/a", "[{\"status\": 307, \"location\": \"http://localhost:" + port + "/b\"}]");
  server_.Script("/b", "[{\"status\": 307, \"location\": \"http://127.0.0.1:" + port + "/c\"}]");
  ASSERT_TRUE(Send("/a").has_value());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret-key");
  EXPECT_FALSE(reqs[1].Header("Authorization").has_value());
  EXPECT_FALSE(reqs[2].Header("Authorization").has_value());
  EXPECT_EQ(reqs[2].body, "{\"a\":1}");

  // localhost -> sub.localhost (a sub-domain): kept.
  server_.Reset();
  server_.Script("/s",
                 "[{\"status\": 308, \"location\": \"http://sub.localhost:" + port + "/t\"}]");
  ASSERT_TRUE(testing::SendRequestAndWait(loop_, sender_, ctx_, "http://localhost:" + port + "/s",
                                          "x", "text/plain", "k")
                  .has_value());
  reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Host"), "sub.localhost:" + port);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k");
}

// A PDF form goes out streamed from the file: the bytes on the wire are the
// in-memory form's, also when a 307 makes it go again from the start, and
// for a file spanning many reads.
TEST_F(SenderTest, StreamedFormIsSentByteExactAndRepeatedForA307) {
  testing::TempDir dir;
  std::string data;
  for (int i = 0; data.size() < 3 * 1024 * 1024 + 17; ++i) data += std::to_string(i) + ",";
  std::string file = dir.Write("B-7_20240101.pdf", data);
  auto form = BuildMultipartFormWithBoundary(file, std::string(60, 'a'));
  auto whole = BuildMultipartBodyWithBoundary(file, std::string(60, 'a'));
  ASSERT_TRUE(form && whole);
  server_.Script("/a", R"([{"status": 307, "location": "/b"}])");
  ASSERT_TRUE(SendForm(sender_, "/a", *form).has_value());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(whole->body.size()));
    EXPECT_EQ(r.Header("Content-Type"), whole->content_type);
    EXPECT_FALSE(r.Header("Transfer-Encoding").has_value());
    EXPECT_TRUE(r.body == whole->body) << r.path << ": " << r.body.size() << " bytes";
  }
}

// A file that is not what was measured when the attempt began fails the
// exchange (the upload then tries again with a fresh measure).
TEST_F(SenderTest, StreamedFileChangedAfterMeasuringFailsTheExchange) {
  testing::TempDir dir;
  const std::string kChanged = "the file changed while it was being sent";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string op;  // the error: "<op> <file>: <reason>"
    std::string reason;
  };
  const Case cases[] = {
      {"grew", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }, "read",
       kChanged},
      {"shrank", [](const std::string& f) { std::filesystem::resize_file(f, 3); }, "read",
       kChanged},
      {"rewritten, same size",
       [](const std::string& f) {
         std::ofstream(f, std::ios::trunc) << "%PDF-9.9";
         timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       "read", kChanged},
      {"gone", [](const std::string& f) { std::filesystem::remove(f); }, "open",
       "no such file or directory"},
      // The link leads to a file of the measured size and time: only not
      // following it keeps the other file's bytes from going out.
      {"swapped for a link",
       [&dir](const std::string& f) {
         std::string other = dir.Write("other.pdf", "%PDF-9.9");
         struct stat st {};
         ASSERT_EQ(stat(f.c_str(), &st), 0);
         timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         std::filesystem::remove(f);
         std::filesystem::create_symlink(other, f);
       },
       "open", "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    std::string file = dir.Write("doc.pdf", "%PDF-1.4");
    auto form = BuildMultipartForm(file);
    ASSERT_TRUE(form.has_value());
    c.change(file);
    Status st = SendForm(sender_, "/x", *form);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Find<HttpError>(), nullptr) << c.name;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.op + " " + file + ": " + c.reason)) << c.name;
  }
}

TEST_F(SenderTest, UrlPasswordsNeverReachErrorTexts) {
  Status st = testing::SendRequestAndWait(
      loop_, sender_, ctx_,
      "http://user:pa55@127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/x", "x", "t", "k");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("Put \"http://user:xxxxx@127.0.0.1:"));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("pa55")));
}

TEST_F(SenderTest, HangEndsAtTheTimeLimit) {
  server_.Script("/hang", R"([{"hang": true}])");
  RequestSender sender(engine_, sink_.log(), std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  Status st = testing::SendRequestAndWait(loop_, sender, ctx_, server_.Url("/hang"), "x",
                                          "text/plain", "k");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Find<HttpError>(), nullptr);
  EXPECT_TRUE(st.error().Is<DeadlineDetail>()) << st.error().Message();
  EXPECT_GE(took, std::chrono::milliseconds(450));
}

TEST_F(SenderTest, CancelAbortsTheExchange) {
  server_.Script("/hang", R"([{"hang": true}])");
  testing::PendingStatus pending = Start("/hang");
  ASSERT_TRUE(testing::WaitUntil(loop_, [&] { return !server_.Requests().empty(); }));
  // Seven more fill the engine's connections; the last one waits for one.
  std::vector<testing::PendingStatus> more;
  for (int i = 0; i < 8; ++i) more.push_back(Start("/hang"));
  ASSERT_TRUE(testing::WaitUntil(loop_, [&] { return server_.Requests().size() == 8; }));
  ctx_.Cancel();
  Status st = testing::WaitFor(loop_, pending);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is<CanceledDetail>()) << st.error().Message();
  EXPECT_EQ(st.error().Find<HttpError>(), nullptr);
  EXPECT_THAT(st.error().Message(), HasSubstr("context canceled"));
  // Only the one that never went out is marked so.
  EXPECT_FALSE(st.error().Is<NotSentDetail>());
  int not_sent = 0;
  for (const auto& p : more) {
    Status other = testing::WaitFor(loop_, p);
    ASSERT_FALSE(other.has_value());
    EXPECT_TRUE(other.error().Is<CanceledDetail>());
    not_sent += other.error().Is<NotSentDetail>();
  }
  EXPECT_EQ(not_sent, 1);

  // A token cancelled beforehand sends nothing at all.
  server_.Reset();
  Status again = Send("/x");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is<CanceledDetail>());
  EXPECT_TRUE(again.error().Is<NotSentDetail>());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SenderTest, UnusableUrlsAreNotRejections) {
  Status bad =
      testing::SendRequestAndWait(loop_, sender_, ctx_, "http://[::1", "x", "text/plain", "k");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("parse \"http://[::1\": "));
  Status scheme = testing::SendRequestAndWait(loop_, sender_, ctx_, "ftp://127.0.0.1/x", "x",
                                              "text/plain", "k");
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().Find<HttpError>(), nullptr);
  Status refused = testing::SendRequestAndWait(
      loop_, sender_, ctx_, "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/x", "x",
      "t", "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Find<HttpError>(), nullptr);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Put \"http://127.0.0.1:"));
}

// Each failed exchange's error names the step that failed, for the daemon's
// count of failures by stage, whatever wraps it on the way.
TEST_F(SenderTest, FailedStepIsMarkedOnTheError) {
  server_.Script("/busy", R"([{"status": 503}])");
  server_.Script("/slow", R"([{"status": 429}])");
  server_.Script("/hang", R"([{"hang": true}])");
  RequestSender quick(engine_, sink_.log(), std::chrono::milliseconds(500));
  struct Case {
    const char* what;
    std::string url;
    FailureStage want;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/x",
       FailureStage::kConnect},
      {"TLS to a plain HTTP port", server_.Url("/x", "https"), FailureStage::kTls},
      {"no reply within the time limit", server_.Url("/hang"), FailureStage::kReply},
      {"a busy gateway", server_.Url("/busy"), FailureStage::kHttp5xx},
      {"too many requests", server_.Url("/slow"), FailureStage::kHttp4xx},
      {"a URL that does not parse", "http://[::1", FailureStage::kOther},
  };
  for (const Case& c : cases) {
    Status st = testing::SendRequestAndWait(loop_, quick, ctx_, c.url, "x", "text/plain", "k");
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(FailureStageName(StageOfFailure(st.error())), FailureStageName(c.want))
        << c.what << ": " << st.error().Message();
  }
}

// A socket the loop cannot watch fails its exchange at once; unwatched, the
// exchange would wait for libcurl's next timer, which while it waits for a
// reply is its time limit. Here the loop still holds the socket's number for
// a descriptor closed without being unwatched, so changing what it waits for
// fails (epoll no longer knows the number).
TEST_F(SenderTest, SocketTheLoopCannotWatchFailsItsExchange) {
  int stale = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stale, 0);
  ASSERT_TRUE(loop_.Watch(stale, EPOLLIN, [](std::uint32_t) {}).has_value());
  close(stale);  // the number goes to the exchange's socket
  Status st = Send("/x");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Is<DeadlineDetail>()) << st.error().Message();
  EXPECT_THAT(st.error().Message(),
              HasSubstr("Put \"" + server_.Url("/x") +
                        "\": could not watch the connection's socket: epoll_ctl: "));
  // The engine carries on: the next socket is watched afresh.
  EXPECT_TRUE(Send("/y").has_value());
}

TEST_F(SenderTest, ConnectionsAreReused) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send("/r").has_value());
  server_.Script("/e", R"([{"status": 500, "body": "err"}])");
  ASSERT_FALSE(Send("/e").has_value());
  ASSERT_TRUE(Send("/r").has_value());
  EXPECT_EQ(server_.Connections(), 1);
}

}  // namespace
}  // namespace korvane
