#include "cli/ledger_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "core/clock.hpp"
#include "core/path.hpp"
#include "core/time_format.hpp"
#include "core/unique_fd.hpp"
#include "json/json.hpp"

namespace korvane {

namespace {

// The order `queue` counts states in: what still needs the daemon or the
// operator first, then what is settled.
constexpr FileState kCountOrder[] = {
    FileState::kWaiting,   FileState::kSending, FileState::kParked,  FileState::kRejected,
    FileState::kDelivered, FileState::kEmpty,   FileState::kBaseline};
static_assert(std::size(kCountOrder) == kFileStateCount);
// The states whose files `queue` lists one by one, in the same order.
constexpr std::span<const FileState> kListedStates(kCountOrder, 4);

// Width of the state names in the count lines: "delivered", the longest.
constexpr std::size_t kCountNameWidth = 9;
// Widths of the columns before FILE in the file table.
constexpr std::size_t kStateWidth = 8;
constexpr std::size_t kAgeWidth = 5;
constexpr std::size_t kAttemptsWidth = 8;
constexpr std::size_t kGap = 2;
constexpr std::size_t kDetailIndent = kStateWidth + kAgeWidth + kAttemptsWidth + 3 * kGap;

constexpr std::int64_t kNsPerSecond = 1000000000;

void AppendLeft(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void AppendRight(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

// An error text on one line: a server's reply may bring line breaks, and
// each file's entry must stay readable as a block.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  return line;
}

// Seconds since the file was first seen; none when the row does not say.
std::optional<std::int64_t> AgeSeconds(const FileRow& row, std::int64_t now_ns) {
  if (row.first_seen_ns <= 0) return std::nullopt;
  return std::max<std::int64_t>(0, (now_ns - row.first_seen_ns) / kNsPerSecond);
}

// 2006-01-02T15:04:05Z; null for a time the row does not have.
json::Value Rfc3339(std::int64_t ns) {
  if (ns <= 0) return json::Null{};
  const std::time_t secs = static_cast<std::time_t>(ns / kNsPerSecond);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string text;
  AppendRfc3339(text, tm);
  return text;
}

json::Value StringOrNull(const std::string& s) {
  if (s.empty()) return json::Null{};
  return s;
}

json::Value CountsJson(const StateCounts& counts) {
  json::Object members;
  for (std::size_t i = 0; i < kFileStateCount; ++i) {
    const auto state = static_cast<FileState>(i);
    members.emplace_back(std::string(StateName(state)), static_cast<double>(counts.Of(state)));
  }
  return members;
}

bool IsPermissionError(const Error& error) {
  const int code = error.Errno();
  return code == EACCES || code == EPERM;
}

// "Failed to <what> delivery ledger: <error>", with the hint the other
// commands that need root give.
std::string LedgerFailure(std::string_view what, const Error& error) {
  std::string text = "Failed to ";
  text += what;
  text += " delivery ledger";
  if (IsPermissionError(error)) text += " (sudo required)";
  text += ": " + error.Message() + "\n";
  return text;
}

std::string NoLedgerText(const std::string& ledger_path) {
  return "No delivery ledger yet at " + ledger_path + ": the daemon has not run.\n";
}

// Pages through the rows of one state in path order, handing each page to
// visit.
template <class Visit>
Status ForEachPage(Ledger& ledger, FileState state, Visit visit) {
  std::string after;
  for (;;) {
    auto page = ledger.ListByState({state}, kQueuePageRows, after);
    if (!page) return Fail(std::move(page.error()));
    if (page->empty()) return {};
    visit(*page);
    if (page->size() < kQueuePageRows) return {};
    after = page->back().path;
  }
}

Status PrintJson(Ledger& ledger, const StateCounts& counts, std::ostream& out) {
  // Streamed member by member, so a long backlog never sits in memory as one
  // document. The keys come in the writer's sorted order.
  std::string text = "{\"counts\":" + json::Write(CountsJson(counts)) + ",\"files\":[";
  bool first = true;
  const std::int64_t now = WallClockNs();
  for (const FileState state : kListedStates) {
    auto listed = ForEachPage(ledger, state, [&](const std::vector<FileRow>& page) {
      for (const FileRow& row : page) {
        if (!first) text += ',';
        first = false;
        text += QueueFileJson(row, now);
      }
      out << text;
      text.clear();
    });
    if (!listed) return listed;
  }
  out << text << "]}\n";
  return {};
}

Status PrintText(Ledger& ledger, const StateCounts& counts, std::ostream& out) {
  if (counts.Total() == 0) {
    out << "The delivery ledger holds no files yet.\n";
    return {};
  }
  out << QueueCountsText(counts);
  bool head = false;
  const std::int64_t now = WallClockNs();
  for (const FileState state : kListedStates) {
    auto listed = ForEachPage(ledger, state, [&](const std::vector<FileRow>& page) {
      std::string text;
      if (!head) {
        text = "\n";
        text += kQueueTableHead;
        head = true;
      }
      for (const FileRow& row : page) text += QueueFileText(row, now);
      out << text;
    });
    if (!listed) return listed;
  }
  return {};
}

// Creates the trigger file or moves its modification time on; a daemon
// watching the directory takes that as the word to look for waiting rows.
Status TouchTrigger(const std::string& file) {
  const UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open", file, errno));
  if (::futimens(fd.get(), nullptr) != 0) return Fail(Error::FromErrno("touch", file, errno));
  return {};
}

}  // namespace

std::string FormatAge(std::int64_t seconds) {
  return CoarseAge(seconds, {.day = "d", .hour = "h", .minute = "m", .second = "s"});
}

std::string QueueCountsText(const StateCounts& counts) {
  std::size_t digits = 1;
  for (const std::int64_t n : counts.by_state) digits = std::max(digits, std::to_string(n).size());
  std::string text;
  for (const FileState state : kCountOrder) {
    if (counts.Of(state) == 0) continue;
    AppendLeft(text, StateName(state), kCountNameWidth);
    text.append(kGap, ' ');
    AppendRight(text, std::to_string(counts.Of(state)), digits);
    text += '\n';
  }
  return text;
}

const std::string_view kQueueTableHead = "STATE       AGE  ATTEMPTS  FILE\n";

std::string QueueFileText(const FileRow& row, std::int64_t now_ns) {
  std::string text;
  AppendLeft(text, StateName(row.state), kStateWidth);
  text.append(kGap, ' ');
  const auto age = AgeSeconds(row, now_ns);
  AppendRight(text, age ? FormatAge(*age) : "-", kAgeWidth);
  text.append(kGap, ' ');
  AppendRight(text, std::to_string(row.attempts), kAttemptsWidth);
  text.append(kGap, ' ');
  text += row.path;
  text += '\n';
  if (!row.last_error.empty() || row.http_status != 0) {
    text.append(kDetailIndent, ' ');
    text += "error";
    if (row.http_status != 0) text += " (HTTP " + std::to_string(row.http_status) + ")";
    if (!row.last_error.empty()) text += ": " + OneLine(row.last_error);
    text += '\n';
  }
  if (!row.quarantine_copy.empty()) {
    text.append(kDetailIndent, ' ');
    text += "quarantine copy: " + row.quarantine_copy + "\n";
  }
  return text;
}

std::string QueueFileJson(const FileRow& row, std::int64_t now_ns) {
  const auto age = AgeSeconds(row, now_ns);
  const json::Object file = {
      {"path", row.path},
      {"state", StateName(row.state)},
      {"attempts", row.attempts},
      {"age_seconds", age ? json::Value(static_cast<double>(*age)) : json::Null{}},
      {"last_error", StringOrNull(row.last_error)},
      {"http_status", row.http_status != 0 ? json::Value(row.http_status) : json::Null{}},
      {"quarantine_copy", StringOrNull(row.quarantine_copy)},
      {"first_seen", Rfc3339(row.first_seen_ns)},
      {"updated", Rfc3339(row.updated_ns)},
  };
  return json::Write(file);
}

std::string LedgerPathOf(std::string_view file, std::string_view cwd) {
  if (file.starts_with('/')) return path::Clean(file);
  std::string joined(cwd);
  joined += '/';
  joined += file;
  return path::Clean(joined);
}

std::string TriggerFileOf(const std::string& ledger_path) {
  return path::Dir(ledger_path) + "/resend";
}

int RunQueue(const std::string& ledger_path, bool json, std::ostream& out, std::ostream& err) {
  auto opened = Ledger::Open(ledger_path, Ledger::Mode::kReader);
  if (!opened) {
    if (opened.error().Errno() != ENOENT) {
      err << LedgerFailure("read", opened.error());
      return 1;
    }
    // Nothing recorded yet is an answer, not a failure: a script gets the
    // same document as for an empty ledger.
    if (json) {
      err << NoLedgerText(ledger_path);
      out << "{\"counts\":" << json::Write(CountsJson(StateCounts{})) << ",\"files\":[]}\n";
    } else {
      out << NoLedgerText(ledger_path);
    }
    return 0;
  }
  Ledger& ledger = *opened->ledger;
  auto counts = ledger.Counts();
  Status printed = counts
                       ? (json ? PrintJson(ledger, *counts, out) : PrintText(ledger, *counts, out))
                       : Status(Fail(std::move(counts.error())));
  if (!printed) {
    out.flush();
    err << LedgerFailure("read", printed.error());
    return 1;
  }
  return 0;
}

int RunResend(const std::string& ledger_path, const ResendRequest& request, std::ostream& out,
              std::ostream& err) {
  auto opened = Ledger::Open(ledger_path, Ledger::Mode::kWriter);
  if (!opened) {
    err << (opened.error().Errno() == ENOENT ? NoLedgerText(ledger_path)
                                             : LedgerFailure("update", opened.error()));
    return 1;
  }
  Ledger& ledger = *opened->ledger;

  // Each request commits on its own; what one of them queued stands even
  // when the other fails, and the daemon is told of it all the same.
  std::int64_t requeued = 0;
  std::vector<std::string> unknown;
  std::optional<Error> failure;
  std::vector<FileState> states;
  if (request.parked) states.push_back(FileState::kParked);
  if (request.rejected) states.push_back(FileState::kRejected);
  if (!states.empty()) {
    if (auto done = ledger.RequestResend(states); done) {
      requeued += done->requeued;
    } else {
      failure = std::move(done.error());
    }
  }
  if (!request.files.empty() && !failure) {
    std::vector<std::string> paths;
    for (const std::string& file : request.files) {
      paths.push_back(LedgerPathOf(file, request.cwd));
    }
    if (auto done = ledger.RequestResend(paths); done) {
      requeued += done->requeued;
      unknown = std::move(done->unknown);
    } else {
      failure = std::move(done.error());
    }
  }

  for (const std::string& p : unknown) err << "Not in the delivery ledger: " << p << "\n";
  if (requeued > 0) {
    out << "Queued " << requeued << (requeued == 1 ? " file" : " files") << " to be sent again.\n";
    if (Status touched = TouchTrigger(TriggerFileOf(ledger_path)); !touched) {
      err << "Warning: could not tell a running daemon (" << touched.error().Message()
          << "); it sends them at its next start.\n";
    }
  }
  if (failure) {
    err << LedgerFailure("update", *failure);
    return 1;
  }
  if (requeued > 0) return 0;
  if (!unknown.empty()) return 1;
  out << "No files to send again.\n";
  return 0;
}

}  // namespace korvane
