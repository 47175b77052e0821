// Uploads against a server that stalls, trickles, resets, drops reused
// connections or is busy (tests/upload/fault_server.py): when each file ends
// up delivered or quarantined, and that nothing arrives twice unless the
// server processed it twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/event_loop.hpp"
#include "json/json.hpp"
#include "test_support.hpp"
#include "upload/uploader.hpp"

// A namespace of its own: unity builds put the test files of a module into
// one translation unit.
namespace korvane::fault {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::Files;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kIncident;
using testing::LogSink;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitUntil;
using namespace std::chrono_literals;

// A request as the fault server saw it.
struct Seen {
  std::string method, target, path, body, outcome;
  long conn = 0;
  bool tls = false;
  double time = 0;  // server's monotonic clock, seconds
  long status = 0;  // 0: read but never answered

  bool Processed() const { return status != 0; }
  bool Delivered() const { return status >= 200 && status <= 299; }
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.method << " " << s.target << " conn=" << s.conn << " status=" << s.status << " "
      << s.outcome;
}

// tests/upload/fault_server.py as a child process, with a plain and a TLS
// port (the test PKI's certificate).
class FaultServer {
 public:
  FaultServer()
      : process_("upload/fault_server.py",
                 {"--tls", testing::Pki().cert_pem, testing::Pki().key_pem, "--exit-on-eof"}) {
    std::istringstream(process_.first_line()) >> port_ >> tls_port_;
    if (port_ <= 0 || tls_port_ <= 0) throw std::runtime_error("fault server gave no ports");
  }

  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string Url(std::string_view target, std::string_view scheme = "http") const {
    int port = scheme == "https" ? tls_port_ : port_;
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(target);
  }

  std::vector<Seen> Requests(std::string_view target = "") {
    std::vector<Seen> out;
    auto v = json::Parse(Control("GET", "/_ctl/requests"));
    if (!v || !v->IsArray()) return out;
    auto str = [](const json::Value& r, const char* k) {
      const json::Value* f = r.Get(k);
      return f && f->AsString() ? *f->AsString() : std::string();
    };
    auto num = [](const json::Value& r, const char* k) {
      const json::Value* f = r.Get(k);
      return f && f->AsNumber() ? *f->AsNumber() : 0.0;
    };
    for (const json::Value& r : *v->AsArray()) {
      Seen s{str(r, "method"), str(r, "target"), str(r, "path"), str(r, "body"), str(r, "outcome")};
      s.conn = static_cast<long>(num(r, "conn"));
      s.tls = r.Get("tls") && r.Get("tls")->AsBool() && *r.Get("tls")->AsBool();
      s.time = num(r, "time");
      s.status = static_cast<long>(num(r, "status"));
      if (target.empty() || s.target == target) out.push_back(std::move(s));
    }
    return out;
  }

  // The next n connections to the TLS port never get a handshake reply.
  void HoldHandshakes(int n) { Control("POST", "/_ctl/hold-handshakes?n=" + std::to_string(n)); }
  long HeldHandshakes() {
    auto v = json::Parse(Control("GET", "/_ctl/stats"));
    if (!v || !v->Get("held_handshakes") || !v->Get("held_handshakes")->AsNumber()) return -1;
    return static_cast<long>(*v->Get("held_handshakes")->AsNumber());
  }

 private:
  std::string Control(const std::string& method, const std::string& target) {
    return testing::ControlExchange(port_, method, target);
  }

  testing::ChildServer process_;
  int port_ = 0, tls_port_ = 0;
};

// Records with this message (and, when given, for this file).
std::vector<std::string> RecordsOf(const std::vector<std::string>& recs, std::string_view msg,
                                   const std::string& file = "") {
  std::string needle = "msg=\"" + std::string(msg) + "\"";
  if (!file.empty()) needle += " file=" + file + " ";
  return testing::Matching(recs, needle);
}

// Every test gets a fresh engine (no connection open, and the engine reads
// SSL_CERT_FILE, set to the test CA here, at its first request) on a loop
// that the test's thread runs. Uploaders live in the fixture and both tokens
// are cancelled at its end, so a failing test cannot leave tasks waiting on
// a stalled server.
class FaultTest : public ::testing::Test {
 protected:
  // Whether a task has ended; it outlives a task that never does.
  using Ended = std::shared_ptr<bool>;
  // How many of a group of tasks are still running.
  using Running = std::shared_ptr<int>;

  FaultTest() {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ca_ = v;
    setenv("SSL_CERT_FILE", testing::Pki().ca_pem.c_str(), 1);
  }

  ~FaultTest() override {
    ctx_.Cancel();
    stall_ctx_.Cancel();
    // An uploader waits for its tasks when it goes, and they end on the loop.
    if (!loop_.RunUntil([&] { return *running_ == 0; }, 30s)) {
      ADD_FAILURE() << *running_ << " uploads did not end after cancellation";
      for (auto& up : uploaders_) (void)up.release();
    }
    uploaders_.clear();
    engine_.reset();
    if (saved_ca_) {
      setenv("SSL_CERT_FILE", saved_ca_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  void UseEngine(HttpEngineOptions options) {
    engine_ = std::make_unique<HttpEngine>(loop_, options);
  }

  Uploader& Make(std::chrono::milliseconds delay, std::chrono::milliseconds timeout,
                 std::string quarantine = "") {
    if (!engine_) UseEngine({});
    uploaders_.push_back(std::make_unique<Uploader>(
        loop_, *engine_, pool_, std::move(quarantine),
        UploaderOptions{.initial_delay = delay, .http_timeout = timeout, .log = &sink_.log()}));
    return *uploaders_.back();
  }

  std::string File(const std::string& name) { return dir_.Write(name, kIncident); }

  // Starts an upload; the flag is set once its task has ended. group, when
  // given, counts it among the running ones of a group.
  Ended Start(Uploader& up, CancelToken& ctx, const std::string& file, const std::string& url,
              Running group = nullptr) {
    auto ended = std::make_shared<bool>(false);
    ++*running_;
    if (group) ++*group;
    up.Deliver(Delivery{file,
                        std::make_shared<const Endpoint>(Endpoint{Endpoint::Kind::kJson, url, "key"}),
                        &ctx, std::nullopt},
               [ended, all = running_, group](DeliveryResult) {
                 *ended = true;
                 --*all;
                 if (group) --*group;
               });
    return ended;
  }
  // An upload run to its end; false when it had not ended within a minute.
  bool Upload(Uploader& up, const std::string& file, const std::string& url) {
    Ended ended = Start(up, ctx_, file, url);
    return RunUntil([&] { return *ended; }, 60s);
  }
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return loop_.RunUntil(done, limit);
  }

  // Starts n uploads of files f<i>.json to <target>?id=<i> (the server
  // counts each target on its own); returns their files and a count of
  // those still running.
  std::pair<std::vector<std::string>, Running> StartMany(Uploader& up, int n,
                                                         const std::string& target,
                                                         std::string_view scheme) {
    auto running = std::make_shared<int>(0);
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
      files.push_back(File("f" + std::to_string(i) + ".json"));
      Start(up, ctx_, files.back(), server_.Url(target + "?id=" + std::to_string(i), scheme),
            running);
    }
    return {files, running};
  }

  FaultServer server_;
  LogSink sink_;
  TempDir dir_;
  CancelToken ctx_;
  CancelToken stall_ctx_;  // for the upload that is meant to stall
  // The loop (and pool) every engine and uploader of a test runs on.
  EventLoop loop_;
  WorkPool pool_{loop_};

 private:
  std::optional<std::string> saved_ca_;
  Running running_ = std::make_shared<int>(0);  // every task started here
  std::unique_ptr<HttpEngine> engine_;
  std::vector<std::unique_ptr<Uploader>> uploaders_;
};

// The checks shared by the stall tests: every one of the n uploads was
// delivered exactly once, with no failed attempt.
void ExpectEachDeliveredOnce(FaultServer& server, const std::vector<std::string>& recs,
                             const std::vector<std::string>& files, const std::string& target) {
  for (size_t i = 0; i < files.size(); ++i) {
    auto seen = server.Requests(target + "?id=" + std::to_string(i));
    ASSERT_THAT(seen, SizeIs(1)) << files[i];
    EXPECT_TRUE(seen[0].Delivered());
    EXPECT_THAT(RecordsOf(recs, "Upload finished", files[i]), SizeIs(1)) << files[i];
  }
  EXPECT_THAT(RecordsOf(recs, "Upload attempt failed"), IsEmpty());
}

class StalledRequestTest : public FaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StalledRequestTest, OthersOnTheSameEngineFinishMeanwhile) {
  const std::string scheme = GetParam();
  // The stalled upload's own limit is far beyond the test: it is still
  // waiting when the others are done, and ends by cancellation.
  Uploader& stall_up = Make(20ms, 60s);
  Uploader& up = Make(20ms, 10s);
  std::string hung = File("hung.json");
  auto hung_ended = Start(stall_up, stall_ctx_, hung, server_.Url("/hang", scheme));
  auto [files, running] = StartMany(up, 20, "/ok", scheme);

  ASSERT_TRUE(RunUntil([&] { return *running == 0; }, 30s))
      << *running << " of 20 uploads still running behind the stalled one; log: "
      << ::testing::PrintToString(sink_.Records());
  auto recs = sink_.Records();
  ExpectEachDeliveredOnce(server_, recs, files, "/ok");
  auto hang = server_.Requests("/hang");
  ASSERT_THAT(hang, SizeIs(1));
  EXPECT_FALSE(hang[0].Processed());
  // Still pending: nothing logged for it and its task has not ended.
  EXPECT_THAT(RecordsOf(recs, "Upload attempt failed", hung), IsEmpty());
  EXPECT_FALSE(*hung_ended);

  stall_ctx_.Cancel();
  EXPECT_TRUE(RunUntil([&] { return *hung_ended; }, 10s));
  EXPECT_THAT(server_.Requests("/hang"), SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Schemes, StalledRequestTest, ::testing::Values("http", "https"));

TEST_F(FaultTest, HungTlsHandshakeDoesNotHoldBackOthers) {
  server_.HoldHandshakes(1);
  Uploader& stall_up = Make(20ms, 60s);
  Uploader& up = Make(20ms, 10s);
  std::string hung = File("hung.json");
  auto hung_ended = Start(stall_up, stall_ctx_, hung, server_.Url("/ok?id=stalled", "https"));
  // Same origin: the first connection to it is the one left in its handshake.
  ASSERT_TRUE(WaitUntil(
      loop_, [&] { return server_.HeldHandshakes() == 1; }, 10s));
  auto [files, running] = StartMany(up, 20, "/ok", "https");

  ASSERT_TRUE(RunUntil([&] { return *running == 0; }, 30s))
      << *running << " of 20 uploads still running behind the stalled handshake; log: "
      << ::testing::PrintToString(sink_.Records());
  auto recs = sink_.Records();
  ExpectEachDeliveredOnce(server_, recs, files, "/ok");
  EXPECT_THAT(server_.Requests("/ok?id=stalled"), IsEmpty());
  EXPECT_THAT(RecordsOf(recs, "Upload attempt failed", hung), IsEmpty());
  EXPECT_FALSE(*hung_ended);
  stall_ctx_.Cancel();
  EXPECT_TRUE(RunUntil([&] { return *hung_ended; }, 10s));
}

TEST_F(FaultTest, TimeQueuedBehindASlowReplyDoesNotCount) {
  // One connection per host: the second upload waits for the first's
  // reply, which takes longer than the second's whole time limit.
  UseEngine({.max_host_connections = 1});
  Uploader& slow_up = Make(20ms, 10s);
  Uploader& up = Make(20ms, 1s);
  std::string slow = File("slow.json"), queued = File("queued.json");
  auto slow_ended =
      Start(slow_up, ctx_, slow, server_.Url("/trickle?size=15&chunk=1&interval=0.1"));
  ASSERT_TRUE(WaitUntil(
      loop_, [&] { return !server_.Requests().empty(); }, 10s));
  ASSERT_TRUE(Upload(up, queued, server_.Url("/ok")));
  EXPECT_TRUE(RunUntil([&] { return *slow_ended; }, 10s));

  auto recs = sink_.Records();
  EXPECT_THAT(RecordsOf(recs, "Upload attempt failed"), IsEmpty());
  EXPECT_THAT(RecordsOf(recs, "Upload finished", queued), SizeIs(1));
  EXPECT_THAT(RecordsOf(recs, "Upload finished", slow), SizeIs(1));
  EXPECT_THAT(server_.Requests("/ok"), SizeIs(1));
  EXPECT_THAT(server_.Requests("/trickle?size=15&chunk=1&interval=0.1"), SizeIs(1));
}

TEST_F(FaultTest, SlowReplies) {
  Uploader& up = Make(20ms, 2s);
  // A reply trickling in within the limit is a success like any other.
  std::string in_time = File("in_time.json");
  const std::string in_time_target = "/trickle?size=6&chunk=1&interval=0.1";
  ASSERT_TRUE(Upload(up, in_time, server_.Url(in_time_target)));
  EXPECT_THAT(server_.Requests(in_time_target), SizeIs(1));
  EXPECT_THAT(RecordsOf(sink_.Records(), "Upload finished", in_time), SizeIs(1));
  EXPECT_THAT(RecordsOf(sink_.Records(), "Upload attempt failed"), IsEmpty());

  // One that outlasts the limit is a failed attempt, and the next attempt
  // gets through. The server processed both, so it has two copies.
  std::string late = File("late.json");
  const std::string late_target = "/trickle?times=1&size=40&chunk=1&interval=0.2";
  ASSERT_TRUE(Upload(up, late, server_.Url(late_target)));
  auto fails = RecordsOf(sink_.Records(), "Upload attempt failed", late);
  ASSERT_THAT(fails, SizeIs(1));
  EXPECT_THAT(fails[0], HasSubstr("attempt=1 "));
  EXPECT_THAT(RecordsOf(sink_.Records(), "Upload finished", late), SizeIs(1));
  auto seen = server_.Requests(late_target);
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].outcome, "partial");
  EXPECT_EQ(seen[1].outcome, "answered");
}

TEST_F(FaultTest, ResetInTheReplyBodyIsAFailedAttempt) {
  // The server had started its reply, so the upload reached it; the client
  // cannot know and sends it again, after a counted attempt.
  Uploader& up = Make(20ms, 2s);
  std::string file = File("a.json");
  const std::string target = "/reset?times=1&size=100&sent=10";
  ASSERT_TRUE(Upload(up, file, server_.Url(target)));
  auto recs = sink_.Records();
  ASSERT_THAT(recs, SizeIs(3));
  EXPECT_THAT(recs[0], StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                  " attempt=1 error="));
  EXPECT_EQ(recs[2], "level=INFO msg=\"Upload finished\" file=" + file + " status=uploaded");
  auto seen = server_.Requests(target);
  ASSERT_THAT(seen, SizeIs(2));
  EXPECT_EQ(seen[0].outcome, "partial");
  EXPECT_EQ(seen[1].outcome, "answered");
}

struct ReusedCase {
  const char* scheme;
  const char* close;  // query: how the server ends the reused connection
};

void PrintTo(const ReusedCase& c, std::ostream* os) { *os << c.scheme << " " << c.close; }

class ReusedConnectionTest : public FaultTest, public ::testing::WithParamInterface<ReusedCase> {};

TEST_P(ReusedConnectionTest, ClosedWithoutReplyIsSentAgainOnce) {
  const auto& [scheme, close] = GetParam();
  Uploader& up = Make(20ms, 2s);
  std::string first = File("first.json"), second = File("second.json");
  const std::string t1 = std::string("/close-reused?id=1&") + close;
  const std::string t2 = std::string("/close-reused?id=2&") + close;
  ASSERT_TRUE(Upload(up, first, server_.Url(t1, scheme)));
  ASSERT_TRUE(Upload(up, second, server_.Url(t2, scheme)));

  auto s1 = server_.Requests(t1);
  ASSERT_THAT(s1, SizeIs(1));
  EXPECT_TRUE(s1[0].Delivered());
  auto s2 = server_.Requests(t2);
  ASSERT_THAT(s2, SizeIs(2));
  // The second upload went out on the kept-alive connection, was only read
  // there, then delivered on a new connection.
  EXPECT_EQ(s2[0].conn, s1[0].conn);
  EXPECT_FALSE(s2[0].Processed());
  EXPECT_NE(s2[1].conn, s1[0].conn);
  EXPECT_TRUE(s2[1].Delivered());

  auto recs = sink_.Records();
  EXPECT_THAT(RecordsOf(recs, "Upload attempt failed"), IsEmpty());
  EXPECT_THAT(RecordsOf(recs, "Upload finished", first), SizeIs(1));
  EXPECT_THAT(RecordsOf(recs, "Upload finished", second), SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Closes, ReusedConnectionTest,
                         ::testing::Values(ReusedCase{"http", "rst=0"}, ReusedCase{"http", "rst=1"},
                                           ReusedCase{"https", "rst=0"},
                                           ReusedCase{"https", "rst=1"}),
                         [](const auto& info) {
                           return std::string(info.param.scheme) +
                                  (std::string_view(info.param.close) == "rst=1" ? "Reset"
                                                                                 : "Close");
                         });

TEST_F(FaultTest, BusyStatusesAreRetriedThenDelivered) {
  Uploader& up = Make(20ms, 2s);
  for (int status : {408, 429, 502, 503, 504}) {
    SCOPED_TRACE(status);
    std::string file = File(std::to_string(status) + ".json");
    const std::string target = "/busy-then-ok?times=2&status=" + std::to_string(status);
    ASSERT_TRUE(Upload(up, file, server_.Url(target)));
    auto fails = RecordsOf(sink_.Records(), "Upload attempt failed", file);
    ASSERT_THAT(fails, SizeIs(2)) << ::testing::PrintToString(sink_.Records());
    for (int i = 0; i < 2; ++i) {
      EXPECT_THAT(fails[i], AllOf(HasSubstr(" attempt=" + std::to_string(i + 1) + " "),
                                  HasSubstr("status code " + std::to_string(status)),
                                  HasSubstr("server busy")));
    }
    EXPECT_THAT(RecordsOf(sink_.Records(), "Upload finished", file), SizeIs(1));
    EXPECT_THAT(RecordsOf(sink_.Records(), "Server rejected upload, no retry", file), IsEmpty());
    auto seen = server_.Requests(target);
    ASSERT_THAT(seen, SizeIs(3));
    EXPECT_EQ(seen[0].status, status);
    EXPECT_EQ(seen[1].status, status);
    EXPECT_TRUE(seen[2].Delivered());
  }
}

TEST_F(FaultTest, AlwaysBusyIsQuarantinedAfterFiveAttempts) {
  std::string qdir = dir_.path() + "/q";
  Uploader& up = Make(1ms, 2s, qdir);
  std::string file = File("a.json");
  ASSERT_TRUE(Upload(up, file, server_.Url("/busy-then-ok?status=503")));
  auto recs = sink_.Records();
  EXPECT_THAT(RecordsOf(recs, "Upload attempt failed", file), SizeIs(5))
      << ::testing::PrintToString(recs);
  EXPECT_THAT(RecordsOf(recs, "Failed to upload file after multiple retries", file), SizeIs(1));
  EXPECT_THAT(RecordsOf(recs, "Copied failed file to quarantine", file), SizeIs(1));
  EXPECT_THAT(Files(qdir), SizeIs(1));
  EXPECT_THAT(server_.Requests(), SizeIs(5));
}

// A Retry-After longer than the uploader's own pause replaces it; a shorter
// one, or one beyond a minute, leaves the pause as it is.
TEST_F(FaultTest, RetryAfterWithinAMinuteLengthensThePause) {
  struct Case {
    const char* retry_after;
    std::chrono::milliseconds initial_delay;
    double min_gap;  // seconds between the two requests
  };
  // Each upload ends well within 30 s unless a Retry-After of 120 s held it.
  for (const Case& c : {Case{"1", 20ms, 0.9}, Case{"0", 300ms, 0.3}, Case{"120", 20ms, 0.0}}) {
    SCOPED_TRACE(c.retry_after);
    Uploader& up = Make(c.initial_delay, 2s);
    std::string file = File(std::string("after") + c.retry_after + ".json");
    const std::string target =
        std::string("/busy-then-ok?times=1&status=503&retry_after=") + c.retry_after;
    auto ended = Start(up, ctx_, file, server_.Url(target));
    ASSERT_TRUE(RunUntil([&] { return *ended; }, 30s))
        << "still waiting after a Retry-After of " << c.retry_after << " s";
    EXPECT_THAT(RecordsOf(sink_.Records(), "Upload attempt failed", file), SizeIs(1))
        << ::testing::PrintToString(sink_.Records());
    EXPECT_THAT(RecordsOf(sink_.Records(), "Upload finished", file), SizeIs(1));
    auto seen = server_.Requests(target);
    ASSERT_THAT(seen, SizeIs(2));
    EXPECT_GE(seen[1].time - seen[0].time, c.min_gap);
  }
}

TEST_F(FaultTest, OtherStatusesAreRejectionsWithOneRequest) {
  std::string qdir = dir_.path() + "/q";
  Uploader& up = Make(20ms, 2s, qdir);
  for (int status : {400, 404, 500}) {
    SCOPED_TRACE(status);
    std::string file = File(std::to_string(status) + ".json");
    // A Retry-After does not turn a rejection into a retry either.
    const std::string target = "/busy-then-ok?status=" + std::to_string(status) + "&retry_after=1";
    ASSERT_TRUE(Upload(up, file, server_.Url(target)));
    auto recs = sink_.Records();
    EXPECT_THAT(RecordsOf(recs, "Server rejected upload, no retry", file),
                ElementsAre(HasSubstr(" http_status=" + std::to_string(status) + " ")));
    EXPECT_THAT(RecordsOf(recs, "Copied failed file to quarantine", file), SizeIs(1));
    EXPECT_THAT(RecordsOf(recs, "Upload attempt failed", file), IsEmpty());
    EXPECT_THAT(server_.Requests(target), SizeIs(1));
  }
  EXPECT_THAT(Files(qdir), SizeIs(3));
}

}  // namespace
}  // namespace korvane::fault
