// Which waiting requests the engine hands to libcurl, and when: the rules
// alone, with the time given, no network.

#include "upload/origin_admission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

// A namespace of its own: unity builds put the test files of a module into
// one translation unit.
namespace korvane::admission {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using Clock = OriginAdmission::Clock;

constexpr char kOrigin[] = "https://api.example:443";
const OriginAdmission::Limits kLimits{.connections = 8, .streams = 100, .grace = 1s};

// An admission whose start callback records what went and counts it as
// started, as the engine does.
struct Recorder {
  OriginAdmission admission{kLimits};
  std::vector<std::uint64_t> started;
  std::optional<bool> pipewait;  // of the latest start

  void Admit(Clock::time_point now, const std::string& origin = kOrigin) {
    admission.Admit(origin, now, [&](std::uint64_t id, bool wait) {
      started.push_back(id);
      pipewait = wait;
      admission.Started(origin);
    });
  }
  void Queue(int n, bool tls = true, const std::string& origin = kOrigin) {
    for (int i = 0; i < n; ++i) admission.Queue(origin, tls, next_id++);
  }
  std::uint64_t next_id = 1;
};

TEST(OriginAdmissionTest, HowManyGoAtOnce) {
  enum class Told { kNothing, kHttp1, kHttp2 };
  struct Case {
    const char* name;
    bool tls;
    int ready;               // connections with their handshake done
    Told told;               // what a finished exchange told of the protocol
    Clock::duration waited;  // since the origin had no ready connection
    std::size_t want;        // requests with libcurl, of 300 waiting
    bool want_pipewait;
  };
  const Case cases[] = {
      {"plain HTTP: one request per connection", false, 0, Told::kNothing, 0s, 8, false},
      {"HTTPS: the first opens, the rest wait for its handshake", true, 0, Told::kNothing, 0s, 1,
       false},
      {"HTTPS: not yet a grace", true, 0, Told::kNothing, 999ms, 1, false},
      {"HTTPS: one more per grace without a ready connection", true, 0, Told::kNothing, 1s, 2,
       false},
      {"HTTPS: two graces", true, 0, Told::kNothing, 2500ms, 3, false},
      {"HTTPS: graces stop at the connection limit", true, 0, Told::kNothing, 60s, 8, false},
      {"HTTPS ready, protocol not known yet", true, 1, Told::kNothing, 0s, 8, true},
      {"HTTPS over HTTP/1.1", true, 1, Told::kHttp1, 0s, 8, false},
      {"HTTP/2: streams on the ready connection", true, 1, Told::kHttp2, 0s, 100, true},
      {"HTTP/2: streams on each ready connection", true, 2, Told::kHttp2, 0s, 200, true},
      {"plain HTTP ignores what it is told", false, 1, Told::kHttp2, 0s, 8, false},
  };
  const Clock::time_point t0{};
  for (const Case& c : cases) {
    Recorder r;
    // The first request finds the origin without a connection.
    r.Queue(1, c.tls);
    r.Admit(t0);
    for (int i = 0; i < c.ready; ++i) r.admission.ConnectionReady(kOrigin);
    if (c.told != Told::kNothing) r.admission.LearnedProtocol(kOrigin, c.told == Told::kHttp2);
    r.Queue(299, c.tls);
    r.Admit(t0 + c.waited);
    EXPECT_EQ(r.started.size(), c.want) << c.name;
    EXPECT_EQ(r.pipewait, c.want_pipewait) << c.name;
  }
}

TEST(OriginAdmissionTest, FreedSlotsGoInOrderAndResentRequestsFirst) {
  Recorder r;
  const Clock::time_point t0{};
  r.Queue(10, /*tls=*/false);
  r.Admit(t0);
  ASSERT_THAT(r.started, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  // Nothing new goes until a request is done.
  r.Admit(t0 + 1h);
  EXPECT_EQ(r.started.size(), 8u);
  r.admission.Stopped(kOrigin);
  r.Admit(t0 + 1h);
  EXPECT_EQ(r.started.back(), 9u);
  // A refused request is taken back and goes before those still waiting.
  r.admission.Stopped(kOrigin);
  r.admission.Queue(kOrigin, false, 3, /*first=*/true);
  r.Admit(t0 + 1h);
  EXPECT_THAT(r.started, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 3));
  // Origins do not share their connections.
  r.Queue(1, /*tls=*/false, "http://other:80");
  r.Admit(t0 + 1h, "http://other:80");
  EXPECT_EQ(r.started.back(), 11u);
}

TEST(OriginAdmissionTest, GraceTimerAndLostConnections) {
  Recorder r;
  const Clock::time_point t0{};
  r.Queue(5);
  r.Admit(t0);
  ASSERT_EQ(r.started.size(), 1u);
  // The gate opens at each grace's end while requests wait for a handshake.
  EXPECT_EQ(r.admission.NextGate(t0), t0 + 1s);
  EXPECT_EQ(r.admission.NextGate(t0 + 1500ms), t0 + 2s);
  // A ready connection takes them all; no gate to wait for.
  r.admission.ConnectionReady(kOrigin);
  r.Admit(t0 + 100ms);
  EXPECT_EQ(r.started.size(), 5u);
  EXPECT_EQ(r.admission.NextGate(t0 + 100ms), Clock::time_point::max());
  // Once the last ready connection closes, graces count from then.
  for (int i = 0; i < 5; ++i) r.admission.Stopped(kOrigin);
  r.admission.ReadyConnectionClosed(kOrigin, t0 + 10s);
  r.Queue(3);
  r.Admit(t0 + 10s);
  EXPECT_EQ(r.started.size(), 6u);
  EXPECT_EQ(r.admission.NextGate(t0 + 10s), t0 + 11s);
  r.Admit(t0 + 11s);
  EXPECT_EQ(r.started.size(), 7u);
  // Past the grace that would reach the connection limit, no gate is set.
  Recorder full;
  full.Queue(20);
  full.Admit(t0);
  EXPECT_EQ(full.admission.NextGate(t0 + 6500ms), t0 + 7s);
  EXPECT_EQ(full.admission.NextGate(t0 + 7s), Clock::time_point::max());
}

}  // namespace
}  // namespace korvane::admission
