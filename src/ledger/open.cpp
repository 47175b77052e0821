// Opening a ledger: creating it, checking it after a stop that was not
// clean, rewriting an earlier version's pages, and moving a damaged one
// aside for a new one; and the clean stop's mark that spares the next
// opening its check.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/time_format.hpp"
#include "core/unique_fd.hpp"
#include "ledger/connection.hpp"
#include "ledger/ledger.hpp"

namespace korvane {

namespace {

// Bumped whenever the tables change shape; a ledger with another version is
// not read (the daemon starts a new one).
constexpr int kSchemaVersion = 1;
// A commit writes whole pages: the changed row's page and its state index's,
// however small the row. Half the default size halves that; smaller still
// and a row with a long path or error no longer fits its page (from about
// 230 bytes at 1 KiB) and takes a second one.
constexpr int kPageSize = 2048;
constexpr const char* kSmallPages = "PRAGMA page_size = 2048";
// Earlier versions kept an index of the rows by directory, written with every
// new row and no longer read; an earlier version looking rows up by
// directory does without it, only slower.
constexpr const char* kDropDirIndex = "DROP INDEX IF EXISTS files_by_dir";

// WITHOUT ROWID keeps the rows in path order and makes every secondary index
// end in path: the state index pages through one state in path order without
// a sort. The dir column stays, though nothing looks rows up by it any more
// (see Ledger::ForEachInDir): an earlier version reads it, and a change of the table's
// shape would cost every ledger its rows.
constexpr const char* kSchema = R"sql(
CREATE TABLE files (
  path TEXT PRIMARY KEY NOT NULL,
  dir TEXT NOT NULL,
  dev INTEGER NOT NULL,
  ino INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  digest TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('waiting', 'sending', 'parked', 'delivered', 'rejected',
                                       'empty', 'baseline')),
  attempts INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  http_status INTEGER NOT NULL,
  quarantine_copy TEXT NOT NULL,
  credential TEXT NOT NULL,
  first_seen_ns INTEGER NOT NULL,
  updated_ns INTEGER NOT NULL,
  next_try_ns INTEGER NOT NULL,
  resend_seq INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX files_by_state ON files (state);
CREATE TABLE dirs (dir TEXT PRIMARY KEY NOT NULL, known_since_ns INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

// Every commit of this program drops a clean stop's mark. For those of an
// earlier version (after a downgrade), which leave it in place, the mark
// holds the ledger's last write and resend sequence number (the meta keys
// of kLastWriteKey and kResendSeqKey) as they were: each of their commits
// moves one of them, and the mark no longer holds.
#define KORVANE_LEDGER_STAMP                                                   \
  "ifnull((SELECT value FROM meta WHERE key = 'last_write_ns'), 0) || ' ' || " \
  "ifnull((SELECT value FROM meta WHERE key = 'resend_seq'), 0)"
constexpr const char* kMarkCleanStop =
    "INSERT INTO meta (key, value) VALUES ('clean_stop', " KORVANE_LEDGER_STAMP
    ") ON CONFLICT (key) DO UPDATE SET value = excluded.value";
// No row without a mark; "1" when it holds, "0" when it does not.
constexpr const char* kCleanStopHolds =
    "SELECT value = " KORVANE_LEDGER_STAMP " FROM meta WHERE key = 'clean_stop'";
#undef KORVANE_LEDGER_STAMP

// The local time as FileNameStamp writes it, the stamp of a moved-aside
// ledger.
std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return FileNameStamp(tm);
}

// What one try at opening a ledger found: a usable connection, or (in
// daemon mode) the reason the file cannot serve as a ledger.
struct Attempt {
  std::unique_ptr<Connection> conn;
  std::optional<Error> unusable;
  std::optional<std::int64_t> old_last_write_ns;
  std::optional<Ledger::Check> check;
};

Attempt Unusable(std::unique_ptr<Connection> conn, Error why) {
  // What the old ledger last wrote is worth a try: it bounds what may not
  // have been delivered. Anything it cannot read is simply not known.
  std::optional<std::int64_t> last_write;
  if (auto got = conn->GetMeta<std::int64_t>(kLastWriteKey, ReadInt); got) last_write = *got;
  return Attempt{nullptr, std::move(why), last_write, std::nullopt};
}

// Creates the file (0600) and its directories (0700) so that SQLite, which
// would use 0644, never makes them.
Status CreateFile(const std::string& path) {
  if (auto made = EnsureDir(path::Dir(path), 0700); !made) {
    return Fail(Error::Wrap("ledger " + path, std::move(made.error())));
  }
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Fail(Error::Wrap("ledger " + path, Error::FromErrno("open", path, errno)));
  }
  return {};
}

Result<Attempt> TryOpen(const std::string& path, Ledger::Mode mode) {
  const bool daemon = mode == Ledger::Mode::kDaemon;
  if (daemon) {
    if (auto made = CreateFile(path); !made) return Fail(std::move(made.error()));
  } else if (struct stat st; ::stat(path.c_str(), &st) != 0) {
    // SQLite would only say "unable to open database file".
    return Fail(Error::Wrap("ledger " + path, Error::FromErrno("open", path, errno)));
  }
  auto conn = std::make_unique<Connection>(path);
  const int flags = mode == Ledger::Mode::kReader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (auto opened = conn->Open(flags); !opened) return Fail(std::move(opened.error()));

  // Every step that reads the file can be the first to find it is no ledger.
  auto fail = [&](int rc, std::string_view context) -> Result<Attempt> {
    Error why = conn->Err(rc, context);
    if (daemon && IsCorrupt(rc)) return Unusable(std::move(conn), std::move(why));
    return Fail(std::move(why));
  };
  auto version_text = conn->QueryText("PRAGMA user_version");
  if (!version_text) return fail(version_text.error(), "schema version");
  const int version = std::atoi(version_text->c_str());
  const bool created = version == 0 && daemon;
  if (created) {
    auto tables = conn->QueryText("SELECT count(*) FROM sqlite_schema");
    if (!tables) return fail(tables.error(), "schema");
    if (*tables != "0") {
      return Unusable(std::move(conn), Error("ledger " + path + ": holds tables of another kind"));
    }
    if (const int rc = conn->Exec(kSmallPages); rc != SQLITE_OK) return fail(rc, "page size");
    auto created = conn->InTransaction([&]() -> Status {
      if (const int rc = conn->Exec(kSchema); rc != SQLITE_OK) {
        return Fail(conn->Err(rc, "create tables"));
      }
      return {};
    });
    if (!created) return Fail(std::move(created.error()));
  } else if (version != kSchemaVersion) {
    Error why("ledger " + path + ": unknown schema version " + std::to_string(version) +
              " (this program knows " + std::to_string(kSchemaVersion) + ")");
    if (daemon) return Unusable(std::move(conn), std::move(why));
    return Fail(std::move(why));
  }
  std::optional<Ledger::Check> checked;
  if (daemon && !created) {
    // A clean stop vouches for the file only until the next write. Its mark
    // goes first, in a commit synced to disk whatever the journal mode, so
    // that after a power cut from here on the mark is gone for sure. Should
    // that fail (a full disk), the file is checked as if unmarked; the first
    // commit drops the mark anyway. A mark that no longer holds is left to
    // that commit too: a file about to be checked is not written first.
    auto mark = conn->QueryText(kCleanStopHolds);
    if (!mark) return fail(mark.error(), "clean stop");
    bool clean = *mark == "1";
    if (clean) {
      if (const int rc = conn->Exec("PRAGMA synchronous = FULL"); rc != SQLITE_OK) {
        return fail(rc, "synchronous");
      }
      clean = conn->InTransaction([&] { return conn->DropMeta(kCleanStopKey); }).has_value();
    }
    if (!clean) {
      // Reads every page, but skips the costly index cross-checks of a full
      // integrity check: worth its time after a stop that may have left
      // the file half-written, not at every start.
      const auto start = std::chrono::steady_clock::now();
      auto check = conn->QueryText("PRAGMA quick_check");
      if (!check) return fail(check.error(), "quick check");
      if (*check != "ok") {
        return Unusable(std::move(conn), Error("ledger " + path + ": quick check: " + *check));
      }
      const auto took = std::chrono::steady_clock::now() - start;
      auto rows = conn->QueryText("SELECT count(*) FROM files");
      if (!rows) return fail(rows.error(), "count");
      checked = Ledger::Check{took, std::atoll(rows->c_str())};
    }
  }
  if (daemon && !created) {
    if (const int rc = conn->Exec(kDropDirIndex); rc != SQLITE_OK) return fail(rc, "drop index");
    // A ledger of an earlier version is rewritten once with small pages.
    // The page size only changes outside WAL mode, which needs the file to
    // itself; with a reader in the way, or no room for the copy, it stays
    // as it is until the next start.
    auto page_size = conn->QueryText("PRAGMA page_size");
    if (!page_size) return fail(page_size.error(), "page size");
    if (std::atoi(page_size->c_str()) != kPageSize) {
      auto journal = conn->QueryText("PRAGMA journal_mode = DELETE");
      if (journal && *journal == "delete" && conn->Exec(kSmallPages) == SQLITE_OK) {
        if (const int rc = conn->Exec("VACUUM"); IsCorrupt(rc)) return fail(rc, "vacuum");
      }
    }
  }
  if (daemon) {
    // Only now that the file is known to be a ledger: switching the journal
    // mode rewrites the header of whatever the file is. WAL lets `queue`
    // read while the daemon writes; NORMAL syncs at checkpoints, not at
    // every commit, and a crash still leaves the file consistent.
    auto journal = conn->QueryText("PRAGMA journal_mode = WAL");
    if (!journal) return fail(journal.error(), "journal mode");
    if (*journal != "wal") {
      return Fail("ledger " + path + ": journal mode stays \"" + *journal + "\", not \"wal\"");
    }
    if (const int rc = conn->Exec("PRAGMA synchronous = NORMAL"); rc != SQLITE_OK) {
      return fail(rc, "synchronous");
    }
    // Commits touch few pages, and the kernel caches the file anyway; the
    // default 2 MiB cache, once a burst has filled it, stays with an idle
    // daemon for good.
    if (const int rc = conn->Exec("PRAGMA cache_size = -256"); rc != SQLITE_OK) {
      return fail(rc, "cache size");
    }
  }
  conn->Proven();
  return Attempt{std::move(conn), std::nullopt, std::nullopt, checked};
}

// Renames path and its -wal and -shm files to path.corrupt-<stamp>[-n] and
// the same with -wal and -shm; returns the new name of path.
Result<std::string> MoveAside(const std::string& path) {
  const std::string base = path + ".corrupt-" + LocalStamp();
  std::string aside = base;
  struct stat st;
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return Fail(Error::Wrap("ledger " + path, Error::FromErrno("rename", path, errno)));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::Wrap("ledger " + path, Error::FromErrno("rename", from, errno)));
    }
  }
  return aside;
}

}  // namespace

Result<Ledger::Opened> Ledger::Open(const std::string& path, Mode mode) {
  auto attempt = TryOpen(path, mode);
  if (!attempt) return Fail(std::move(attempt.error()));
  std::optional<Recovery> recovery;
  if (attempt->unusable) {
    auto aside = MoveAside(path);
    if (!aside) {
      return Fail(Error::WithCause(attempt->unusable->Message() + "; " + aside.error().Message(),
                                   std::move(aside.error())));
    }
    DamageSeen::Forget(path);
    recovery = Recovery{*aside, attempt->old_last_write_ns, std::move(*attempt->unusable)};
    attempt = TryOpen(path, mode);
    if (!attempt) return Fail(std::move(attempt.error()));
    if (attempt->unusable) return Fail(std::move(*attempt->unusable));
  }
  return Opened{
      std::unique_ptr<Ledger>(new Ledger(std::make_unique<Impl>(std::move(attempt->conn)))),
      std::move(recovery), attempt->check};
}

Status Ledger::MarkCleanStop() {
  const std::lock_guard lock(impl_->mu);
  Connection& c = *impl_->conn;
  if (DamageSeen::In(c.path())) {
    return Fail("ledger " + c.path() + ": damaged pages met, left for the next start to check");
  }
  return c.InTransaction([&]() -> Status {
    auto marked = c.Change(kMarkCleanStop, "clean stop", nullptr);
    if (!marked) return Fail(std::move(marked.error()));
    return {};
  });
}

}  // namespace korvane
