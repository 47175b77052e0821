#pragma once

// `queue` and `resend`: the operator's view of the delivery ledger and the
// way to ask for files again. Both are short-lived and synchronous; they
// share the ledger with a running daemon through SQLite's own locking.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.hpp"

namespace korvane {

// Rows `queue` reads per query: the listing never holds more than one page,
// however large the backlog.
inline constexpr std::size_t kQueuePageRows = 512;

// A span of time as `queue` shows it: whole seconds, minutes, hours or days,
// rounded down ("59s", "1m", "23h", "2d"); a negative span is "0s".
std::string FormatAge(std::int64_t seconds);

// The count lines of `queue`: one per state that has rows, in the order
// waiting, sending, parked, rejected, delivered, empty, baseline; names and
// numbers in aligned columns.
std::string QueueCountsText(const StateCounts& counts);

// The head line of `queue`'s file table, and one file's entry under it: a
// line of state, age, attempts and path, then indented lines for its last
// error and its quarantine copy where it has them. now_ns is the wall clock.
extern const std::string_view kQueueTableHead;
std::string QueueFileText(const FileRow& row, std::int64_t now_ns);

// One file as a member of the "files" array of `queue --json`; absent
// values (no error, no status, no copy, an unknown first sight) are null.
std::string QueueFileJson(const FileRow& row, std::int64_t now_ns);

// The ledger path of a file named on the command line: made absolute
// against cwd and cleaned lexically, as the daemon names the files it
// records (<watched directory>/<name>). Links are not resolved.
std::string LedgerPathOf(std::string_view file, std::string_view cwd);

// The `queue` command on the ledger at ledger_path: the text for people, or
// one JSON document when json. Returns the exit status: 0 also when there
// is no ledger yet (nothing has been recorded, which is no failure), 1 when
// the ledger cannot be read.
int RunQueue(const std::string& ledger_path, bool json, std::ostream& out, std::ostream& err);

// What `resend` is asked to queue again.
struct ResendRequest {
  std::vector<std::string> files = {};  // as typed; made absolute against cwd
  std::string cwd = {};
  bool parked = false;
  bool rejected = false;
};

// The `resend` command on the ledger at ledger_path. After a commit that
// changed rows it touches the trigger file (TriggerFileOf) that a running
// daemon watches. Returns the exit status: 1 when nothing was queued again
// and a named file was unknown, or the ledger could not be changed.
int RunResend(const std::string& ledger_path, const ResendRequest& request, std::ostream& out,
              std::ostream& err);

// The file `resend` touches beside the ledger: <ledger dir>/resend.
std::string TriggerFileOf(const std::string& ledger_path);

}  // namespace korvane
