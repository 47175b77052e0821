// The daemon's status line and metrics text, and when HealthReport sends
// them: on a manual clock, with the test as the daemon that changes and
// wakes.

#include "watch/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Compares the status line and the metrics text, both built from a Health value, with exact
// strings, then drives HealthReport through a fixture to pin down when each of them goes out. A
// test edits health_ and calls Woken(); the report reads it back through its collect callback, and
// the fixture's callbacks store each output with the seconds since the start. Time moves only
// through RunFor(), so the expected times are exact. Times here are in nanoseconds, and kS is one
// second.
constexpr std::int64_t kS = 1'000'000'000;
// A whole number of seconds, so a fraction in an expected time comes only from what a test adds.
constexpr std::int64_t kWall0 = 1'718'000'000 * kS;  // what the wall clock says at the start

// Fills in four of the states and leaves the others, the tally and the reachability at their
// defaults. The four arguments share one type, so the compiler does not notice a swap. Tests that
// change a running health_ take only .files from the result, which keeps the tally they set
// before.
Health Files(std::int64_t waiting, std::int64_t sending, std::int64_t parked,
             std::int64_t rejected) {
  Health h;
  h.files.by_state[static_cast<std::size_t>(FileState::kWaiting)] = waiting;
  h.files.by_state[static_cast<std::size_t>(FileState::kSending)] = sending;
  h.files.by_state[static_cast<std::size_t>(FileState::kParked)] = parked;
  h.files.by_state[static_cast<std::size_t>(FileState::kRejected)] = rejected;
  return h;
}

// The age is given in the largest unit that fits, cut and not rounded: 12.5 s reads 12 s, 3599 s
// reads 59 min, 86399 s reads 23 h. An upload time ahead of the clock gives 0 s, not a negative
// age.
TEST(StatusLineTest, CountsAgeAndReachability) {
  struct Case {
    const char* what;
    Health health;
    std::int64_t last_upload_ns;  // 0: none
    std::int64_t now_ns;
    const char* want;
  };
  // Files() sets counts only, so this case needs its flag cleared separately; the other cases rely
  // on the default, which is reachable.
  Health unreachable = Files(0, 0, 7, 0);
  unreachable.api_reachable = false;
  const Case cases[] = {
      {"sending counts as waiting", Files(2, 1, 0, 1), kWall0, kWall0 + 12 * kS + kS / 2,
       "3 waiting, 0 parked, 1 rejected; last delivery 12 s ago; API reachable"},
      {"nothing delivered yet", Files(0, 0, 0, 0), 0, kWall0,
       "0 waiting, 0 parked, 0 rejected; no delivery since start; API reachable"},
      {"unreachable", unreachable, kWall0, kWall0 + 59 * kS,
       "0 waiting, 7 parked, 0 rejected; last delivery 59 s ago; API unreachable"},
      {"a minute", Files(0, 0, 0, 0), kWall0, kWall0 + 60 * kS,
       "0 waiting, 0 parked, 0 rejected; last delivery 1 min ago; API reachable"},
      {"just under an hour", Files(0, 0, 0, 0), kWall0, kWall0 + 3599 * kS,
       "0 waiting, 0 parked, 0 rejected; last delivery 59 min ago; API reachable"},
      {"hours", Files(0, 0, 0, 0), kWall0, kWall0 + 86399 * kS,
       "0 waiting, 0 parked, 0 rejected; last delivery 23 h ago; API reachable"},
      {"days", Files(0, 0, 0, 0), kWall0, kWall0 + 3 * 86400 * kS + 5,
       "0 waiting, 0 parked, 0 rejected; last delivery 3 d ago; API reachable"},
      {"a clock stepped back", Files(0, 0, 0, 0), kWall0, kWall0 - 30 * kS,
       "0 waiting, 0 parked, 0 rejected; last delivery 0 s ago; API reachable"},
  };
  for (const Case& c : cases) {
    // The table is const, so the upload time goes into a copy.
    Health h = c.health;
    h.tally.last_upload_ns = c.last_upload_ns;
    EXPECT_EQ(StatusLine(h, c.now_ns), c.want) << c.what;
  }
}

// The whole text is compared, so the order of families and labels counts, and a label with nothing
// to report must still appear with 0, as tls does here.
TEST(MetricsTextTest, EveryFamilyWithHelpTypeAndAllItsLabels) {
  // The nonzero file counts all differ from each other, so a count printed under the wrong state
  // label shows up.
  Health h = Files(3, 1, 2, 5);
  h.files.by_state[static_cast<std::size_t>(FileState::kDelivered)] = 1520;
  h.files.by_state[static_cast<std::size_t>(FileState::kBaseline)] = 12;
  h.api_reachable = false;
  // Filled by position, in the order the outcomes are printed: uploaded 7, rejected 1, empty 0,
  // given_up 2.
  h.tally.ended = {7, 1, 0, 2};
  h.tally.failed[static_cast<std::size_t>(FailureStage::kConnect)] = 9;
  h.tally.failed[static_cast<std::size_t>(FailureStage::kHttp5xx)] = 4;
  // The fraction is padded to three digits: 5 ms must read .005, not .5.
  h.tally.last_upload_ns = kWall0 + 5'000'000;  // 5 ms past the second
  // An hour before kWall0: 1718000000 - 3600 = 1717996400, printed with .000 although there is no
  // fraction.
  h.started_ns = kWall0 - 3600 * kS;
  EXPECT_EQ(MetricsText(h, "v1.2.0"),
            "# HELP korvane_ledger_files Files in the delivery ledger, by state.\n"
            "# TYPE korvane_ledger_files gauge\n"
            "korvane_ledger_files{state=\"waiting\"} 3\n"
            "korvane_ledger_files{state=\"sending\"} 1\n"
            "korvane_ledger_files{state=\"parked\"} 2\n"
            "korvane_ledger_files{state=\"delivered\"} 1520\n"
            "korvane_ledger_files{state=\"rejected\"} 5\n"
            "korvane_ledger_files{state=\"empty\"} 0\n"
            "korvane_ledger_files{state=\"baseline\"} 12\n"
            "# HELP korvane_deliveries_total Deliveries ended since the daemon started, by "
            "outcome.\n"
            "# TYPE korvane_deliveries_total counter\n"
            "korvane_deliveries_total{outcome=\"uploaded\"} 7\n"
            "korvane_deliveries_total{outcome=\"rejected\"} 1\n"
            "korvane_deliveries_total{outcome=\"empty\"} 0\n"
            "korvane_deliveries_total{outcome=\"given_up\"} 2\n"
            "# HELP korvane_failed_attempts_total Upload attempts failed since the daemon "
            "started, by the stage that failed.\n"
            "# TYPE korvane_failed_attempts_total counter\n"
            "korvane_failed_attempts_total{stage=\"lookup\"} 0\n"
            "korvane_failed_attempts_total{stage=\"connect\"} 9\n"
            "korvane_failed_attempts_total{stage=\"proxy\"} 0\n"
            "korvane_failed_attempts_total{stage=\"tls\"} 0\n"
            "korvane_failed_attempts_total{stage=\"reply\"} 0\n"
            "korvane_failed_attempts_total{stage=\"http_4xx\"} 0\n"
            "korvane_failed_attempts_total{stage=\"http_5xx\"} 4\n"
            "korvane_failed_attempts_total{stage=\"file\"} 0\n"
            "korvane_failed_attempts_total{stage=\"other\"} 0\n"
            "# HELP korvane_last_delivery_timestamp_seconds When a file was last uploaded, in "
            "Unix time; 0 before the first since the daemon started.\n"
            "# TYPE korvane_last_delivery_timestamp_seconds gauge\n"
            "korvane_last_delivery_timestamp_seconds 1718000000.005\n"
            "# HELP korvane_api_reachable Whether the API counts as reachable (1) or, after "
            "requests of several files got no reply, not (0).\n"
            "# TYPE korvane_api_reachable gauge\n"
            "korvane_api_reachable 0\n"
            "# HELP korvane_start_time_seconds When the daemon started, in Unix time.\n"
            "# TYPE korvane_start_time_seconds gauge\n"
            "korvane_start_time_seconds 1717996400.000\n"
            "# HELP korvane_build_info The daemon's version, in its label; always 1.\n"
            "# TYPE korvane_build_info gauge\n"
            "korvane_build_info{version=\"v1.2.0\"} 1\n");
}

TEST(MetricsTextTest, ValuesAsTheTextFormatWantsThem) {
  struct Case {
    const char* what;
    std::int64_t last_upload_ns;
    const char* version;
    const char* want_time;
    const char* want_info;
  };
  // No delivery is a bare 0, without the three decimals a real time has. One nanosecond short of
  // the next second stays at .999 and does not round up. In the version, quotes and backslashes
  // get a backslash and the line break becomes \n, so the sample stays on one line.
  const Case cases[] = {
      {"no delivery yet", 0, "v1", "0", "{version=\"v1\"}"},
      {"milliseconds kept, the rest cut", kWall0 + 999'999'999, "v1", "1718000000.999",
       "{version=\"v1\"}"},
      {"a version that needs quoting", kWall0, "v1 \"rc\\2\"\nx", "1718000000.000",
       "{version=\"v1 \\\"rc\\\\2\\\"\\nx\"}"},
  };
  for (const Case& c : cases) {
    Health h;
    h.tally.last_upload_ns = c.last_upload_ns;
    const std::string text = MetricsText(h, c.version);
    // The leading line break ties the match to a sample line, since HELP and TYPE lines have the
    // name further in. The trailing one ends the value, so a wanted 0 does not match 0.000.
    EXPECT_THAT(text,
                HasSubstr(std::string("\nkorvane_last_delivery_timestamp_seconds ") + c.want_time +
                          "\n"))
        << c.what;
    EXPECT_THAT(text, HasSubstr(std::string("\nkorvane_build_info") + c.want_info + " 1\n"))
        << c.what;
  }
}

// A daemon that does nothing but what the test makes it do: its health,
// what went out and when (seconds since the start).
class HealthReportTest : public ::testing::Test {
 protected:
  double Since() const { return std::chrono::duration<double>(loop_.Now() - start_).count(); }
  // The wall clock runs in step with the loop's manual clock, so RunFor(1min) also makes the last
  // delivery a minute older.
  std::int64_t Wall() const {
    return kWall0 + std::chrono::duration_cast<std::chrono::nanoseconds>(loop_.Now() - start_)
                        .count();
  }
  // The callbacks capture this and write to status_, metrics_ and pending_write_. Those members
  // are declared before report_, so they exist before it is built and outlast it.
  HealthReport::Options Options() {
    return {.send_status = [this](const std::string& line) { status_.emplace_back(Since(), line); },
            .write_metrics =
                [this](std::string text, std::function<void()> done) {
                  metrics_.emplace_back(Since(), std::move(text));
                  pending_write_ = std::move(done);
                  // The member is emptied before the callback runs. Should the callback start
                  // another write, the new done it stores is not wiped out afterwards.
                  if (writes_end_at_once_) std::exchange(pending_write_, nullptr)();
                },
            .version = "v9",
            .wall_now = [this] { return Wall(); }};
  }
  // The waiting count the metrics last written say.
  static std::string Waiting(const std::string& text) {
    // The key ends with the space before the value, so what follows up to the line break is the
    // number alone. The text has to contain this sample.
    const std::string key = "korvane_ledger_files{state=\"waiting\"} ";
    const auto at = text.find(key) + key.size();
    return text.substr(at, text.find('\n', at) - at);
  }

  // Declared first because start_ reads this clock and report_ keeps working on this loop; members
  // are built in order of declaration.
  EventLoop loop_{EventLoop::ClockMode::kManual};
  const EventLoop::Clock::time_point start_ = loop_.Now();
  Health health_;
  int collected_ = 0;
  std::vector<std::pair<double, std::string>> status_;
  std::vector<std::pair<double, std::string>> metrics_;
  std::function<void()> pending_write_;
  // When false, a write stays open until the test itself calls pending_write_.
  bool writes_end_at_once_ = true;
  // Declared last, so it is destroyed before the loop and the members its callbacks use. The
  // collect callback returns a copy of health_ as it stands at that moment, so a test sets health_
  // first and calls Woken() after.
  HealthReport report_{loop_,
                       [this] {
                         ++collected_;
                         return health_;
                       },
                       Options()};
};

TEST_F(HealthReportTest, StatusLineOnChangesAtMostEveryFiveSecondsAndItsAgeOnlyWhenAwake) {
  // FirstStatus() hands the line to its caller and does not send it, yet it counts as the last
  // line: the Woken() that follows has the same text and sends nothing.
  EXPECT_EQ(report_.FirstStatus(),
            "0 waiting, 0 parked, 0 rejected; no delivery since start; API reachable");
  report_.Woken();
  loop_.RunFor(1h);  // idle: nothing changes, nothing goes, no timer
  EXPECT_THAT(status_, IsEmpty());

  health_.files = Files(1, 0, 0, 0).files;
  report_.Woken();  // an hour since the last line: at once
  loop_.RunFor(1s);
  health_.files = Files(2, 0, 0, 0).files;
  report_.Woken();  // held back until five seconds after the last line
  loop_.RunFor(2s);
  // One waiting and one sending still add up to 2 waiting, so the line held back for 3605 s stays
  // as it is and goes out once.
  health_.files = Files(1, 1, 0, 0).files;  // the same line
  report_.Woken();
  loop_.RunFor(10s);
  // The time is now 3613 s, eight seconds after the last line, so this change is not held back.
  health_.tally.last_upload_ns = Wall();
  health_.files = Files(0, 0, 0, 0).files;
  report_.Woken();
  loop_.RunFor(1min);
  report_.Woken();  // awake for something else: the age waits for a regular wake-up
  loop_.RunFor(1s);
  report_.Woken(true);  // the watchdog's ping
  report_.Woken(true);  // and once more at once: nothing new
  loop_.RunFor(1h);
  // The third line went out at 3613 s. The plain wake-up at 3673 s finds a new age but sends
  // nothing; the regular one at 3674 s sends it, with 61 s cut to 1 min.
  EXPECT_THAT(status_,
              ElementsAre(Pair(3600, "1 waiting, 0 parked, 0 rejected; no delivery since start; "
                                     "API reachable"),
                          Pair(3605, "2 waiting, 0 parked, 0 rejected; no delivery since start; "
                                     "API reachable"),
                          Pair(3613, "0 waiting, 0 parked, 0 rejected; last delivery 0 s ago; "
                                     "API reachable"),
                          Pair(3674, "0 waiting, 0 parked, 0 rejected; last delivery 1 min ago; "
                                     "API reachable")));
}

// Equal text is not written again, so an hour's run after a change adds at most the one write that
// was held back. Here the writes come at 0 s, at 3600 s, and at 3615 s for the change made at 3602
// s.
TEST_F(HealthReportTest, MetricsWhenAValueChangedAtMostEveryFifteenSeconds) {
  report_.Woken();  // the first: at once
  loop_.RunFor(1h);
  health_.tally.failed[static_cast<std::size_t>(FailureStage::kTls)] = 1;
  report_.Woken();
  loop_.RunFor(2s);
  health_.files = Files(4, 0, 0, 0).files;
  report_.Woken();  // held back: written once, fifteen seconds after the last write
  loop_.RunFor(1h);
  ASSERT_EQ(metrics_.size(), 3u);
  EXPECT_EQ(metrics_[0].first, 0);
  EXPECT_EQ(metrics_[1].first, 3600);
  EXPECT_EQ(metrics_[2].first, 3615);
  EXPECT_EQ(Waiting(metrics_[2].second), "4");

  // A write that takes its time: what changes meanwhile follows once it
  // has ended, as soon as the limit lets it.
  writes_end_at_once_ = false;
  // The clock stands at 7202 s, long past the limit, so this write starts at once and then stays
  // open.
  health_.files = Files(5, 0, 0, 0).files;
  report_.Woken();
  loop_.RunFor(1s);
  health_.files = Files(6, 0, 0, 0).files;
  report_.Woken();
  loop_.RunFor(30s);
  ASSERT_EQ(metrics_.size(), 4u);
  // Ending the write is enough to send the change to 6; no further Woken() is needed.
  std::exchange(pending_write_, nullptr)();
  loop_.RunFor(1h);
  ASSERT_EQ(metrics_.size(), 5u);
  EXPECT_EQ(Waiting(metrics_[4].second), "6");
  // The open write began at 7202 s and ended at 7233 s. The fifteen seconds count from its start
  // and were over at 7217 s, so the next one follows at once, 31 s after the last; counted from
  // its end, they would give 46.
  EXPECT_EQ(metrics_[4].first - metrics_[3].first, 31);
}

// With neither output callback set, Woken() must return before it collects, whether the wake-up is
// a regular one or not.
TEST(HealthReportOffTest, NothingToReportCollectsNothing) {
  EventLoop loop(EventLoop::ClockMode::kManual);
  int collected = 0;
  HealthReport report(
      loop,
      [&] {
        ++collected;
        return Health{};
      },
      {});
  report.Woken();
  report.Woken(true);
  EXPECT_EQ(collected, 0);
}

}  // namespace
}  // namespace korvane
