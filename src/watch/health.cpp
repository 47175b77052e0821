/*
 * Turns a snapshot of the daemon's health into a one-line status and a metrics text, and decides
 * when either is worth sending. FirstStatus sets what later status lines are compared with; Woken
 * collects a fresh snapshot and hands it to Status and Metrics, which skip what has not changed
 * and keep a minimum interval between sends. A change that comes too early sets one shared alarm
 * through Later, which runs Woken again, as does the end of a metrics write.
 */
#include "watch/health.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/clock.hpp"
#include "core/time_format.hpp"

namespace korvane {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

// "12 s", "4 min", "3 h", "2 d": coarse enough that the line changes
// seldom once the last delivery is a while ago.
std::string Age(std::int64_t ns) {
  return CoarseAge(ns / kSecondNs, {.day = " d", .hour = " h", .minute = " min", .second = " s"});
}

// Unix time in seconds, to the millisecond: "1718000000.125"; "0" for none.
std::string Seconds(std::int64_t ns) {
  if (ns <= 0) return "0";
  const std::int64_t ms = ns / 1'000'000;
  std::string frac = std::to_string(ms % 1000);
  // Pads the milliseconds to three digits: 5 ms becomes "005", where a bare "5" after the point
  // would read as half a second.
  frac.insert(0, 3 - frac.size(), '0');
  return std::to_string(ms / 1000) + "." + frac;
}

// A label value as the text format quotes it.
std::string LabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // A bare quote would end the value early and a bare newline would end the sample's line.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The text format wants a metric's TYPE line ahead of its first sample, so this is called before
// Sample for each name.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::string_view label,
            std::string_view label_value, std::string_view value) {
  out.append(name);
  if (!label.empty()) {
    out.append("{").append(label).append("=\"").append(LabelValue(label_value)).append("\"}");
  }
  out.append(" ").append(value).append("\n");
}

// In the order of DeliveryTally::Ended, since MetricsText indexes the names and the counts with
// the same number.
constexpr std::array<std::string_view, DeliveryTally::kEndedCount> kEndedNames = {
    "uploaded", "rejected", "empty", "given_up"};

}  // namespace

std::string StatusLine(const Health& h, std::int64_t now_ns) {
  const StateCounts& f = h.files;
  // A file being sent counts as waiting in this line, while the metrics list the two states apart.
  std::string line = std::to_string(f.Of(FileState::kWaiting) + f.Of(FileState::kSending)) +
                     " waiting, " + std::to_string(f.Of(FileState::kParked)) + " parked, " +
                     std::to_string(f.Of(FileState::kRejected)) + " rejected; ";
  if (h.tally.last_upload_ns == 0) {
    line += "no delivery since start";
  } else {
    line += "last delivery " + Age(now_ns - h.tally.last_upload_ns) + " ago";
  }
  line += h.api_reachable ? "; API reachable" : "; API unreachable";
  return line;
}

std::string MetricsText(const Health& h, std::string_view version) {
  std::string out;
  Family(out, "korvane_ledger_files", "gauge", "Files in the delivery ledger, by state.");
  for (std::size_t i = 0; i < kFileStateCount; ++i) {
    Sample(out, "korvane_ledger_files", "state", StateName(static_cast<FileState>(i)),
           std::to_string(h.files.by_state[i]));
  }
  Family(out, "korvane_deliveries_total", "counter",
         "Deliveries ended since the daemon started, by outcome.");
  for (std::size_t i = 0; i < DeliveryTally::kEndedCount; ++i) {
    Sample(out, "korvane_deliveries_total", "outcome", kEndedNames[i],
           std::to_string(h.tally.ended[i]));
  }
  Family(out, "korvane_failed_attempts_total", "counter",
         "Upload attempts failed since the daemon started, by the stage that failed.");
  for (std::size_t i = 0; i < kFailureStageCount; ++i) {
    Sample(out, "korvane_failed_attempts_total", "stage",
           FailureStageName(static_cast<FailureStage>(i)), std::to_string(h.tally.failed[i]));
  }
  Family(out, "korvane_last_delivery_timestamp_seconds", "gauge",
         "When a file was last uploaded, in Unix time; 0 before the first since the daemon "
         "started.");
  Sample(out, "korvane_last_delivery_timestamp_seconds", "", "", Seconds(h.tally.last_upload_ns));
  Family(out, "korvane_api_reachable", "gauge",
         "Whether the API counts as reachable (1) or, after requests of several files got no "
         "reply, not (0).");
  Sample(out, "korvane_api_reachable", "", "", h.api_reachable ? "1" : "0");
  Family(out, "korvane_start_time_seconds", "gauge", "When the daemon started, in Unix time.");
  Sample(out, "korvane_start_time_seconds", "", "", Seconds(h.started_ns));
  Family(out, "korvane_build_info", "gauge", "The daemon's version, in its label; always 1.");
  Sample(out, "korvane_build_info", "version", version, "1");
  return out;
}

HealthReport::HealthReport(EventLoop& loop, std::function<Health()> collect, Options options)
    : loop_(loop), collect_(std::move(collect)), options_(std::move(options)), later_(loop, [this] {
        // Reset before Woken runs: Later ignores a time that is not earlier than later_at_, so the
        // spent alarm's time left here would keep a new one from being set.
        later_at_ = EventLoop::Clock::time_point::max();
        Woken();
      }) {}

std::int64_t HealthReport::WallNow() const {
  // Used for the age shown in the status line; the intervals between sends are measured with the
  // loop's clock instead.
  return options_.wall_now ? options_.wall_now() : WallClockNs();
}

// Waiting and sending are added up as in StatusLine, so a file moving from one to the other is no
// change. The upload time is included, so a new upload is one even when the counts stay equal.
HealthReport::StatusFacts HealthReport::FactsOf(const Health& h) {
  return StatusFacts{
      .waiting = h.files.Of(FileState::kWaiting) + h.files.Of(FileState::kSending),
      .parked = h.files.Of(FileState::kParked),
      .rejected = h.files.Of(FileState::kRejected),
      .reachable = h.api_reachable,
      .last_upload_ns = h.tally.last_upload_ns,
  };
}

// The line is returned, not passed to send_status, yet it is recorded as sent: Status then stays
// quiet until something differs, and its interval starts now.
std::string HealthReport::FirstStatus() {
  const Health h = collect_();
  status_facts_ = FactsOf(h);
  status_text_ = StatusLine(h, WallNow());
  status_sent_ = loop_.Now();
  return status_text_;
}

// With aged set, the status line is looked at even when no fact changed, because the age of the
// last delivery may read differently by now.
void HealthReport::Woken(bool aged) {
  if (!options_.send_status && !options_.write_metrics) return;
  const Health h = collect_();
  const EventLoop::Clock::time_point now = loop_.Now();
  if (options_.send_status) Status(h, now, aged);
  if (options_.write_metrics) Metrics(h, now);
}

void HealthReport::Status(const Health& h, EventLoop::Clock::time_point now, bool aged) {
  const StatusFacts facts = FactsOf(h);
  const bool changed = facts != status_facts_;
  if (!changed && !aged) return;
  if (status_sent_ && now < *status_sent_ + options_.status_every) {
    // Only a change is worth a wake-up of its own; the age waits for the
    // next regular one.
    if (changed) Later(*status_sent_ + options_.status_every);
    // status_facts_ keeps its old value here, so the change still counts as one when the alarm
    // fires. If it has been undone by then, nothing is sent.
    return;
  }
  status_facts_ = facts;
  std::string text = StatusLine(h, WallNow());
  // The age is coarse, so the text can come out the same. status_sent_ then stays as it was, and
  // the next real change does not wait for a line that was never sent.
  if (text == status_text_) return;
  options_.send_status(text);
  status_text_ = std::move(text);
  status_sent_ = now;
}

void HealthReport::Metrics(const Health& h, EventLoop::Clock::time_point now) {
  // What changes while a write is under way is looked at when it ends.
  if (writing_ || h == metrics_health_) return;
  // With an interval of 15 s and a write at 100 s, a change seen at 104 s sets the alarm for 115
  // s. metrics_health_ is left alone, so the change is still found then.
  if (metrics_written_ && now < *metrics_written_ + options_.metrics_every) {
    Later(*metrics_written_ + options_.metrics_every);
    return;
  }
  metrics_health_ = h;
  metrics_written_ = now;
  // Set before the call, so that a callback run before write_metrics returns still clears it last.
  // Set afterwards, it would stay true and hold back later writes. The callback uses this object,
  // which must therefore still exist when the write ends.
  writing_ = true;
  options_.write_metrics(MetricsText(h, options_.version), [this] {
    writing_ = false;
    Woken();  // what changed meanwhile
  });
}

void HealthReport::Later(EventLoop::Clock::time_point when) {
  // Status and Metrics share the alarm, which keeps the earliest time asked for: with 40 s set, 50
  // s is ignored and 30 s replaces it. The ignored time is not lost, since Woken at the earlier
  // one compares again and asks anew if still too early.
  if (when >= later_at_) return;
  later_at_ = when;
  later_.Set(when);
}

}  // namespace korvane
