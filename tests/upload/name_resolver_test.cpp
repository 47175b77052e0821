// The engine's own name lookups: shared per name, bounded in number even
// when a name server never answers, given up at each request's deadline;
// and a request that waits for its name holds no connection.

#include "upload/name_resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "upload/http_engine.hpp"
#include "upload/request_sender.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = EventLoop::Clock;

// Lookups that run only when the test says: each job waits in jobs_, so a
// job never run is a name server that never answers.
class FakeLookups {
 public:
  NameResolver::Options Options(std::size_t max_lookups) {
    return {.max_lookups = max_lookups,
            .keep = 60s,
            .lookup = [this](const std::string& host, const std::string&) -> LookupResult {
              ++asked_[host];
              if (host.starts_with("bad.")) return Fail("Could not resolve host: " + host);
              return std::vector<std::string>{"127.0.0.1"};
            },
            .run = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); }};
  }
  // Runs the i-th job started (once).
  void Answer(std::size_t i) { std::exchange(jobs_.at(i), nullptr)(); }
  std::size_t Started() const { return jobs_.size(); }
  int Asked(const std::string& host) { return asked_[host]; }

 private:
  std::vector<std::function<void()>> jobs_;
  std::map<std::string, int> asked_;
};

// What one Resolve gave, if anything yet.
using Outcome = std::shared_ptr<std::optional<LookupResult>>;

class NameResolverTest : public ::testing::Test {
 protected:
  Outcome Ask(const std::string& host, Clock::duration limit = 30s) {
    auto out = std::make_shared<std::optional<LookupResult>>();
    resolver_.Resolve(host, "443", loop_.Now() + limit, [out](LookupResult r) { *out = r; });
    return out;
  }

  EventLoop loop_{EventLoop::ClockMode::kManual};
  FakeLookups fake_;
  NameResolver resolver_{loop_, fake_.Options(2)};
};

TEST_F(NameResolverTest, RequestsForOneNameShareItsLookupAndItsAddressesAreKept) {
  Outcome a1 = Ask("a.test");
  Outcome a2 = Ask("a.test");
  Outcome bad = Ask("bad.test");
  ASSERT_EQ(fake_.Started(), 2u);
  fake_.Answer(0);
  fake_.Answer(1);
  loop_.RunUntilIdle();
  for (const Outcome& o : {a1, a2}) {
    ASSERT_TRUE(o->has_value() && **o);
    EXPECT_THAT(***o, ElementsAre("127.0.0.1"));
  }
  ASSERT_TRUE(bad->has_value());
  EXPECT_EQ((*bad)->error().Message(), "Could not resolve host: bad.test");

  // Known now: within the call, no lookup. A failure is not kept.
  Outcome again = Ask("a.test");
  EXPECT_TRUE(again->has_value());
  Ask("bad.test");
  EXPECT_EQ(fake_.Started(), 3u);
  // Kept for a while only.
  loop_.RunFor(61s);
  Ask("a.test");
  EXPECT_EQ(fake_.Started(), 4u);
  EXPECT_EQ(fake_.Asked("a.test"), 1);
}

// A name server that never answers: each request gives up at its own
// deadline; the lookups left behind still count, so no more than the most
// ever run, and other names wait for one of them to return.
TEST_F(NameResolverTest, LookupsThatNeverReturnAreBoundedAndRequestsGiveUpAtTheirDeadline) {
  Outcome s1 = Ask("s1.test", 5s);
  Outcome s2 = Ask("s2.test", 10s);
  Outcome s3 = Ask("s3.test", 5s);  // no lookup free: waits for one
  EXPECT_EQ(fake_.Started(), 2u);
  loop_.RunFor(5s + 1ms);
  for (const Outcome& o : {s1, s3}) {
    ASSERT_TRUE(o->has_value());
    EXPECT_EQ((*o)->error().Message(), "the resolver is not answering (no answer within 5 s)");
    EXPECT_TRUE((*o)->error().Is<DeadlineDetail>());
  }
  EXPECT_FALSE(s2->has_value());
  // s1's lookup is abandoned but still running: a new request for it waits.
  Outcome again = Ask("s1.test", 20s);
  EXPECT_EQ(fake_.Started(), 2u);
  EXPECT_EQ(resolver_.Running(), 2u);
  // The stuck lookup of s1 returns after all: its addresses serve whoever
  // waits for the name, and its place goes to the next name in line.
  fake_.Answer(0);
  loop_.RunFor(1ms);
  ASSERT_TRUE(again->has_value() && **again);
  EXPECT_EQ(resolver_.Running(), 1u);
  loop_.RunFor(5s);  // s2's deadline
  ASSERT_TRUE(s2->has_value());
  EXPECT_TRUE((*s2)->error().Is<DeadlineDetail>());
}

// The engine: requests for a name wait for one lookup without taking a
// connection; with its addresses they go on the wire through the origin's
// one connection. A name that never resolves fails each request at its
// deadline, as a time-out, with the server never reached.
TEST(EngineNameLookupTest, RequestsWaitForTheirNameWithoutAConnection) {
  testing::ApiServerProcess& server = testing::SharedServer();
  server.Reset();
  FakeLookups fake;
  EventLoop loop;
  HttpEngine engine(loop, {.max_host_connections = 1, .resolver = fake.Options(4)});
  testing::LogSink sink;
  CancelToken ctx;
  RequestSender sender(engine, sink.log(), 10s);
  const std::string port = std::to_string(server.port());
  std::vector<testing::PendingStatus> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(testing::SendRequest(sender, ctx, "http://api.test:" + port + "/n",
                                           testing::Bytes("x"), "text/plain", "k"));
  }
  RequestSender short_sender(engine, sink.log(), 300ms);
  testing::PendingStatus stuck = testing::SendRequest(
      short_sender, ctx, "http://stuck.test:" + port + "/s", testing::Bytes("x"), "text/plain", "k");
  ASSERT_EQ(fake.Started(), 2u);
  loop.RunFor(50ms);
  EXPECT_EQ(server.Connections(), 0);
  fake.Answer(0);
  for (const auto& p : pending) EXPECT_TRUE(testing::WaitFor(loop, p).has_value());
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
  Status failed = testing::WaitFor(loop, stuck);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is<DeadlineDetail>());
  EXPECT_THAT(failed.error().Message(), HasSubstr(": the resolver is not answering (no answer within "));
  EXPECT_EQ(server.Requests().size(), 3u);
}

}  // namespace
}  // namespace korvane
