#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

// The delivery ledger: one SQLite database with one row per watched file,
// saying what became of it. It is what lets the daemon deliver each incident
// once across outages, restarts, SIGKILL and clock steps: whether a file was
// delivered is read from its row (identity and digest), never worked out from
// a time. The daemon writes it in batched transactions; `queue` reads it and
// `resend` asks for files again while the daemon runs.
namespace korvane {

// What became of a file. Stored as the names StateName gives, which never
// change.
enum class FileState {
  kWaiting,    // to be sent: new, changed, or asked for again
  kSending,    // a send was under way; found so at start-up, it was cut short
  kParked,     // sends failed for now; tried again from next_try_ns
  kDelivered,  // the server took the content whose digest the row holds
  kRejected,   // the server refused it; not tried again on its own
  kEmpty,      // nothing to send
  kBaseline,   // there when its directory was first watched; never sent
};
inline constexpr std::size_t kFileStateCount = 7;

// A state in which a file stays until it changes (or is asked for again):
// delivered, rejected, empty or baseline.
inline bool IsFinal(FileState state) {
  return state == FileState::kDelivered || state == FileState::kRejected ||
         state == FileState::kEmpty || state == FileState::kBaseline;
}

// "waiting", "sending", "parked", "delivered", "rejected", "empty", "baseline".
std::string_view StateName(FileState state);
std::optional<FileState> ParseState(std::string_view name);

// Enough of a file's metadata to tell, without reading it, whether the file
// in the directory is still the one a row describes.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  static FileIdentity Of(const struct stat& st);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One watched file. The times are wall-clock nanoseconds, for display and
// ordering only. Rows are meant to stay small: SQLite moves whatever a row
// holds beyond about 1 KiB to a 4 KiB overflow page of that row's own, so a
// long error text is best cut to a line before it goes in.
struct FileRow {
  std::string path;
  std::string dir;  // the watched directory the path lies in
  FileIdentity identity;
  std::string digest;  // hex SHA-256 of the content last delivered or decided; may be empty
  FileState state = FileState::kWaiting;
  int attempts = 0;
  std::string last_error;
  int http_status = 0;
  std::string quarantine_copy;
  std::string credential;  // fingerprint of api_url and api_key at a 401/403 rejection
  std::int64_t first_seen_ns = 0;
  std::int64_t updated_ns = 0;
  std::int64_t next_try_ns = 0;
  // The operator's resend request this row has taken up (see
  // Ledger::RequestResend); rows the daemon writes carry on the value it read.
  std::int64_t resend_seq = 0;

  friend bool operator==(const FileRow&, const FileRow&) = default;
};

// Writes that Ledger::Apply commits together or not at all. Upserts replace
// whole rows; deletes run after them.
struct LedgerBatch {
  // Members default to empty, so a batch can name only what it holds:
  // LedgerBatch{.deletes = {path}}.
  std::vector<FileRow> upserts = {};
  std::vector<std::string> deletes = {};  // paths
  std::vector<std::string> dirs = {};     // directories to mark known (first sight kept)
  // Rows written only where the path has none yet, before the upserts: what
  // a worker learnt of files nobody had looked at (a directory's first
  // listing) never overwrites a row the daemon wrote meanwhile.
  std::vector<FileRow> inserts = {};

  bool Empty() const {
    return upserts.empty() && deletes.empty() && dirs.empty() && inserts.empty();
  }
};

// Rows per state.
struct StateCounts {
  std::array<std::int64_t, kFileStateCount> by_state{};

  std::int64_t Of(FileState state) const { return by_state[static_cast<std::size_t>(state)]; }
  std::int64_t Total() const;
  friend bool operator==(const StateCounts&, const StateCounts&) = default;
};

// What a resend request changed.
struct ResendResult {
  std::int64_t requeued = 0;         // rows set to waiting
  std::vector<std::string> unknown;  // asked-for paths the ledger has no row for
  std::int64_t seq = 0;              // ResendSeq() after the request
};

// Calls may come from any thread; they run one at a time on the one
// connection. A reader in another process sees each Apply whole or not at
// all.
class Ledger {
 public:
  enum class Mode {
    kDaemon,  // read-write; creates the file (0600) and its directories (0700)
    kWriter,  // read-write on an existing ledger (`resend`)
    kReader,  // read-only, also while the daemon writes (`queue`)
  };

  // A ledger the daemon found unusable and replaced with a new, empty one.
  struct Recovery {
    std::string moved_aside;  // where the old file went: <path>.corrupt-YYYYMMDD-HHMMSS
    // The old ledger's last write, when it could still be read: files changed
    // since then may not have been delivered.
    std::optional<std::int64_t> old_last_write_ns;
    Error why;
  };
  // The quick check of an existing ledger, which reads every page.
  struct Check {
    std::chrono::nanoseconds took{};
    std::int64_t rows = 0;
  };
  struct Opened {
    std::unique_ptr<Ledger> ledger;
    std::optional<Recovery> recovery;  // only ever in kDaemon mode
    std::optional<Check> check;        // only ever in kDaemon mode
  };

  // Errors name the file ("ledger /var/lib/korvane/ledger.db: ..."); one whose
  // cause is a system error keeps it reachable (a missing ledger gives
  // Errno() == ENOENT). In kDaemon mode a file that is not a database, fails
  // the quick check or has a schema this program does not know is moved
  // aside, with its -wal and -shm files, and a new ledger is started; the
  // other modes fail on it and touch nothing.
  //
  // kDaemon mode runs the quick check on an existing ledger unless it finds
  // the mark of a clean stop (MarkCleanStop). It drops the mark, durably,
  // before anything else is written: a kill, crash or power cut from then on
  // has the next start check the file.
  static Result<Opened> Open(const std::string& path, Mode mode);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::string& Path() const;

  Result<std::optional<FileRow>> Get(const std::string& path);
  // Every row of one directory, in byte order of path (the order of
  // std::string's <), from one query; memory stays flat however many rows
  // there are. visit must not call back into this ledger.
  Status ForEachInDir(const std::string& dir, const std::function<void(const FileRow&)>& visit);
  // Up to limit rows in any of states whose path sorts after after_path, in
  // path order: the next page starts after the last path of this one.
  Result<std::vector<FileRow>> ListByState(const std::vector<FileState>& states, std::size_t limit,
                                           const std::string& after_path = "");
  Result<StateCounts> Counts();
  // Rows per state kept in memory, so that the daemon can show them without
  // asking the database again: TrackCounts counts them as Counts() does and
  // from then on each Apply adds what it changed, as the database saw it
  // (an upsert a newer resend request held back changes nothing). Rows that
  // another process changes (`resend`) are counted again by calling it
  // again.
  Result<StateCounts> TrackCounts();
  // What TrackCounts and the Applies since made of the counts; none before
  // TrackCounts. Never waits for a commit under way.
  std::optional<StateCounts> TrackedCounts() const;
  Result<bool> KnowsDir(const std::string& dir);
  // Goes up by one with every resend request that changed a row.
  Result<std::int64_t> ResendSeq();

  // Commits the whole batch in one transaction, or nothing, and notes the
  // wall-clock time of the commit (what Recovery::old_last_write_ns reads
  // back from a ledger found unusable later) when the last note is a minute
  // old: each note costs a page of its own, and one that lags only makes a
  // recovery look at a minute more of changes. On an error (worded
  // "ledger <path>: disk full" when the disk is full, with Errno() ENOSPC)
  // the ledger is as it was and the caller can apply the same batch again
  // later. An upsert never overwrites a row whose resend_seq is newer
  // than its own, so a row the daemon wrote from what it knew before a
  // resend request does not undo that request.
  Status Apply(const LedgerBatch& batch);

  // Sets the rows of these paths, or every row in one of these states, to
  // waiting with no attempts and due at once, stamps them with the next
  // resend sequence number and, when any row changed, makes ResendSeq() that
  // number. The daemon, seeing ResendSeq() go up, takes the waiting rows
  // again and drops what it held in memory for rows whose resend_seq is newer
  // than its own.
  Result<ResendResult> RequestResend(const std::vector<std::string>& paths);
  Result<ResendResult> RequestResend(const std::vector<FileState>& states);

  // The daemon's last write when it stops in good order, once nothing else
  // is to be written: the next kDaemon open skips its quick check. Any later
  // commit (Apply, a resend request) of any process, an earlier version of
  // this program's included, undoes the mark. Writes nothing, and fails, once
  // a connection of this process has met a damaged page in the file.
  Status MarkCleanStop();

 private:
  struct Impl;
  explicit Ledger(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
