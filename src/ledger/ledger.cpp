#include "ledger/ledger.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/time_format.hpp"
#include "core/unique_fd.hpp"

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

constexpr std::array<std::string_view, kFileStateCount> kStateNames = {
    "waiting", "sending", "parked", "delivered", "rejected", "empty", "baseline"};

// WITHOUT ROWID keeps the rows in path order and makes every secondary index
// end in path: the state index pages through one state in path order without
// a sort. The dir column stays, though nothing looks rows up by it any more
// (see kInDir): an earlier version reads it, and a change of the table's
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

// The columns of a row, in the order BindRow and ReadRow use.
#define KORVANE_LEDGER_ROW                                                               \
  "path, dir, dev, ino, size, mtime_ns, ctime_ns, digest, state, attempts, last_error, " \
  "http_status, quarantine_copy, credential, first_seen_ns, updated_ns, next_try_ns, resend_seq"

constexpr const char* kUpsert =
    "INSERT INTO files (" KORVANE_LEDGER_ROW
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT (path) DO UPDATE SET dir = excluded.dir, dev = excluded.dev, "
    "ino = excluded.ino, size = excluded.size, mtime_ns = excluded.mtime_ns, "
    "ctime_ns = excluded.ctime_ns, digest = excluded.digest, state = excluded.state, "
    "attempts = excluded.attempts, last_error = excluded.last_error, "
    "http_status = excluded.http_status, quarantine_copy = excluded.quarantine_copy, "
    "credential = excluded.credential, first_seen_ns = excluded.first_seen_ns, "
    "updated_ns = excluded.updated_ns, next_try_ns = excluded.next_try_ns, "
    "resend_seq = excluded.resend_seq "
    "WHERE excluded.resend_seq >= files.resend_seq";
constexpr const char* kInsert =
    "INSERT INTO files (" KORVANE_LEDGER_ROW
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT (path) DO NOTHING";
constexpr const char* kDelete = "DELETE FROM files WHERE path = ?1";
constexpr const char* kAddDir = "INSERT OR IGNORE INTO dirs (dir, known_since_ns) VALUES (?1, ?2)";
constexpr const char* kPutMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr const char* kDropMeta = "DELETE FROM meta WHERE key = ?1";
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
constexpr const char* kGet = "SELECT " KORVANE_LEDGER_ROW " FROM files WHERE path = ?1";
// A directory's rows are the range of paths that start with "<dir>/" (?2 up
// to ?3), read straight off the table in path order; "+" keeps the planner
// off the dir index, whose walk would read the index and the table both. Rows
// of a subdirectory within the range are passed over.
constexpr const char* kInDir =
    "SELECT " KORVANE_LEDGER_ROW
    " FROM files WHERE path >= ?2 AND path < ?3 AND +dir = ?1 ORDER BY path";
constexpr const char* kByState =
    "SELECT " KORVANE_LEDGER_ROW
    " FROM files WHERE state = ?1 AND path > ?2 ORDER BY path LIMIT ?3";
constexpr const char* kCounts = "SELECT state, count(*) FROM files GROUP BY state";
constexpr const char* kStateOf = "SELECT state FROM files WHERE path = ?1";
constexpr const char* kKnowsDir = "SELECT 1 FROM dirs WHERE dir = ?1";
constexpr const char* kGetMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr const char* kResendPath =
    "UPDATE files SET state = 'waiting', attempts = 0, next_try_ns = 0, updated_ns = ?2, "
    "resend_seq = ?3 WHERE path = ?1";
constexpr const char* kResendState =
    "UPDATE files SET state = 'waiting', attempts = 0, next_try_ns = 0, updated_ns = ?2, "
    "resend_seq = ?3 WHERE state = ?1";

#undef KORVANE_LEDGER_ROW

constexpr std::string_view kLastWriteKey = "last_write_ns";
constexpr std::int64_t kLastWriteEvery = 60'000'000'000;  // ns
constexpr std::string_view kResendSeqKey = "resend_seq";
constexpr std::string_view kCleanStopKey = "clean_stop";  // as in kMarkCleanStop

bool IsCorrupt(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The ledger files (by path) in which a connection of this process met a
// damaged page, the daemon's read-only ones included: a clean stop does not
// vouch for them, so the next start checks them.
class DamageSeen {
 public:
  static void Note(const std::string& path) {
    const std::lock_guard lock(Get().mu_);
    Get().paths_.insert(path);
  }
  static bool In(const std::string& path) {
    const std::lock_guard lock(Get().mu_);
    return Get().paths_.contains(path);
  }
  // The file was moved aside: a new one takes its path.
  static void Forget(const std::string& path) {
    const std::lock_guard lock(Get().mu_);
    Get().paths_.erase(path);
  }

 private:
  static DamageSeen& Get() {
    static DamageSeen seen;
    return seen;
  }
  std::mutex mu_;
  std::set<std::string> paths_;
};

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;
class Use;
// Sets the values of a statement's parameters.
using Binder = std::function<void(Use&)>;

// One use of a cached statement. Resetting it when the use ends ends its read
// transaction, so no statement keeps a reader's snapshot (or the WAL) pinned.
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Binds without copying: the text must live until the use ends.
  void Text(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
  }
  void Int(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  int Step() { return sqlite3_step(stmt_); }

  // Valid until the next step.
  std::string_view ColView(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p == nullptr
               ? std::string_view()
               : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  std::string ColText(int i) const { return std::string(ColView(i)); }
  std::int64_t ColInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_;
};

// SQLite has signed 64-bit integers only; device and inode numbers are kept
// bit for bit.
std::int64_t AsSigned(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t AsUnsigned(std::int64_t v) { return static_cast<std::uint64_t>(v); }

void BindRow(Use& use, const FileRow& row) {
  use.Text(1, row.path);
  use.Text(2, row.dir);
  use.Int(3, AsSigned(row.identity.dev));
  use.Int(4, AsSigned(row.identity.ino));
  use.Int(5, row.identity.size);
  use.Int(6, row.identity.mtime_ns);
  use.Int(7, row.identity.ctime_ns);
  use.Text(8, row.digest);
  use.Text(9, StateName(row.state));
  use.Int(10, row.attempts);
  use.Text(11, row.last_error);
  use.Int(12, row.http_status);
  use.Text(13, row.quarantine_copy);
  use.Text(14, row.credential);
  use.Int(15, row.first_seen_ns);
  use.Int(16, row.updated_ns);
  use.Int(17, row.next_try_ns);
  use.Int(18, row.resend_seq);
}

// The local time as FileNameStamp writes it, the stamp of a moved-aside
// ledger.
std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return FileNameStamp(tm);
}

// One SQLite connection: statements prepared once and kept, errors worded
// with the ledger's path.
class Connection {
 public:
  explicit Connection(std::string path) : path_(std::move(path)) {}
  // Until the file has proved to be a ledger, closing leaves it as it was
  // found: SQLite would otherwise fold a WAL it does not understand into the
  // file, or delete it.
  ~Connection() {
    stmts_.clear();
    if (db_ && !proven_) sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Proven() { proven_ = true; }

  const std::string& path() const { return path_; }
  sqlite3* db() const { return db_.get(); }

  Status Open(int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);  // a failed open still hands over a handle to close
    if (rc != SQLITE_OK) return Fail(Err(rc));
    sqlite3_extended_result_codes(db_.get(), 1);
    sqlite3_busy_timeout(db_.get(), 5000);
    return {};
  }

  // "ledger <path>: <context: ><SQLite's message>", a full disk as "disk full".
  Error Err(int rc, std::string_view context = {}) const {
    if (IsCorrupt(rc)) DamageSeen::Note(path_);
    const std::string head = "ledger " + path_ + ": ";
    const int primary = rc & 0xff;
    const int sys = db_ ? sqlite3_system_errno(db_.get()) : 0;
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && sys == ENOSPC)) {
      return Error::WithCause(head + "disk full", Error::FromErrno("write", path_, ENOSPC));
    }
    std::string msg = head;
    if (!context.empty()) msg.append(context).append(": ");
    msg += db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
    if (sys != 0 && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
      msg.append(" (").append(ErrnoText(sys)).append(")");
      return Error::WithCause(std::move(msg), Error::FromErrno("access", path_, sys));
    }
    return Error(std::move(msg));
  }

  // The cached statement for sql (one of the constants above).
  Result<sqlite3_stmt*> Prepare(const char* sql) {
    Stmt& slot = stmts_[sql];
    if (!slot) {
      sqlite3_stmt* raw = nullptr;
      const int rc =
          sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      if (rc != SQLITE_OK) return Fail(Err(rc));
      slot.reset(raw);
    }
    return slot.get();
  }

  // Runs statements without results; the SQLite result code, or SQLITE_OK.
  int Exec(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); }

  // The first column of the first row of a statement, for pragmas and counts,
  // with param (when given) as ?1; empty when there is no row, the SQLite
  // result code on failure.
  std::expected<std::string, int> QueryText(const char* sql, std::string_view param = {}) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    const Stmt stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(rc);
    if (!param.empty()) {
      sqlite3_bind_text(raw, 1, param.data(), static_cast<int>(param.size()), SQLITE_STATIC);
    }
    rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return std::string();
    if (rc != SQLITE_ROW) return std::unexpected(rc);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    return std::string(p == nullptr ? "" : p);
  }

  // Runs body in one write transaction: committed when it succeeds, rolled
  // back whole when it or the commit fails.
  Status InTransaction(const std::function<Status()>& body) {
    if (const int rc = Exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) return Fail(Err(rc, "begin"));
    Status done = body();
    if (done) {
      if (const int rc = Exec("COMMIT"); rc != SQLITE_OK) done = Fail(Err(rc, "commit"));
    }
    // SQLite may have rolled back already (a full disk can do that).
    if (!done && sqlite3_get_autocommit(db_.get()) == 0) Exec("ROLLBACK");
    return done;
  }

  // Runs a cached statement with the values bind sets, handing each result
  // row to on_row (which may stop the run with an error).
  Status Query(const char* sql, std::string_view context, const Binder& bind,
               const std::function<Status(const Use&)>& on_row) {
    auto stmt = Prepare(sql);
    if (!stmt) return Fail(std::move(stmt.error()));
    Use use(*stmt);
    if (bind) bind(use);
    for (;;) {
      const int rc = use.Step();
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail(Err(rc, context));
      if (auto taken = on_row(use); !taken) return taken;
    }
  }

  // Query for statements that return whole rows. visit sees one row object,
  // refilled for each row; it may move the row's contents away.
  Status QueryRows(const char* sql, std::string_view context, const Binder& bind,
                   const std::function<void(FileRow&)>& visit) {
    FileRow row;
    return Query(sql, context, bind, [&](const Use& use) -> Status {
      if (auto read = ReadRow(use, row); !read) return read;
      visit(row);
      return {};
    });
  }

  // Runs a cached statement that returns no rows; how many rows it changed.
  Result<std::int64_t> Change(const char* sql, std::string_view context, const Binder& bind) {
    auto ran = Query(sql, context, bind, [](const Use&) -> Status { return {}; });
    if (!ran) return Fail(std::move(ran.error()));
    return sqlite3_changes64(db_.get());
  }

  Status PutMeta(std::string_view key, const Binder& bind_value) {
    auto changed = Change(kPutMeta, "meta " + std::string(key), [&](Use& use) {
      use.Text(1, key);
      bind_value(use);
    });
    if (!changed) return Fail(std::move(changed.error()));
    return {};
  }

  Status DropMeta(std::string_view key) {
    auto changed =
        Change(kDropMeta, "meta " + std::string(key), [&](Use& use) { use.Text(1, key); });
    if (!changed) return Fail(std::move(changed.error()));
    return {};
  }

  // The value of a meta key, read by read_value; none when the key is unset.
  template <class T>
  Result<std::optional<T>> GetMeta(std::string_view key, T (*read_value)(const Use&)) {
    std::optional<T> value;
    auto ran = Query(
        kGetMeta, "meta " + std::string(key), [&](Use& use) { use.Text(1, key); },
        [&](const Use& use) -> Status {
          value = read_value(use);
          return {};
        });
    if (!ran) return Fail(std::move(ran.error()));
    return value;
  }

  // Fills row from the current result row, reusing row's strings: a scan of
  // many rows then allocates next to nothing.
  Status ReadRow(const Use& use, FileRow& row) const {
    row.path.assign(use.ColView(0));
    row.dir.assign(use.ColView(1));
    row.identity.dev = AsUnsigned(use.ColInt(2));
    row.identity.ino = AsUnsigned(use.ColInt(3));
    row.identity.size = use.ColInt(4);
    row.identity.mtime_ns = use.ColInt(5);
    row.identity.ctime_ns = use.ColInt(6);
    row.digest.assign(use.ColView(7));
    const std::string_view state = use.ColView(8);
    const auto parsed = ParseState(state);
    if (!parsed) {
      return Fail("ledger " + path_ + ": row " + row.path + " has unknown state \"" +
                  std::string(state) + "\"");
    }
    row.state = *parsed;
    row.attempts = static_cast<int>(use.ColInt(9));
    row.last_error.assign(use.ColView(10));
    row.http_status = static_cast<int>(use.ColInt(11));
    row.quarantine_copy.assign(use.ColView(12));
    row.credential.assign(use.ColView(13));
    row.first_seen_ns = use.ColInt(14);
    row.updated_ns = use.ColInt(15);
    row.next_try_ns = use.ColInt(16);
    row.resend_seq = use.ColInt(17);
    return {};
  }

 private:
  std::string path_;
  bool proven_ = false;
  std::unique_ptr<sqlite3, DbCloser> db_;
  // Declared after db_: finalized before the connection closes.
  std::map<const char*, Stmt> stmts_;
};

std::int64_t ReadInt(const Use& use) { return use.ColInt(0); }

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

std::string_view StateName(FileState state) {
  const auto i = static_cast<std::size_t>(state);
  return i < kStateNames.size() ? kStateNames[i] : std::string_view("unknown");
}

std::optional<FileState> ParseState(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<FileState>(i);
  }
  return std::nullopt;
}

FileIdentity FileIdentity::Of(const struct stat& st) {
  return FileIdentity{
      .dev = static_cast<std::uint64_t>(st.st_dev),
      .ino = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::int64_t>(st.st_size),
      .mtime_ns = MtimeNs(st),
      .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
  };
}

std::int64_t StateCounts::Total() const {
  std::int64_t total = 0;
  for (const std::int64_t n : by_state) total += n;
  return total;
}

struct Ledger::Impl {
  explicit Impl(std::unique_ptr<Connection> c) : conn(std::move(c)) {}
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::int64_t last_write_noted_ns = 0;  // by this connection's Apply
  bool tracking = false;  // guarded by mu
  // Its own lock, held for a copy only: the loop reads the counts while a
  // worker commits.
  mutable std::mutex counts_mu;
  std::optional<StateCounts> tracked;
};

Ledger::Ledger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ledger::~Ledger() = default;

const std::string& Ledger::Path() const { return impl_->conn->path(); }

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

Result<std::optional<FileRow>> Ledger::Get(const std::string& path) {
  const std::lock_guard lock(impl_->mu);
  std::optional<FileRow> found;
  auto ran = impl_->conn->QueryRows(
      kGet, "read " + path, [&](Use& use) { use.Text(1, path); },
      [&](FileRow& row) { found = std::move(row); });
  if (!ran) return Fail(std::move(ran.error()));
  return found;
}

Status Ledger::ForEachInDir(const std::string& dir,
                            const std::function<void(const FileRow&)>& visit) {
  const std::lock_guard lock(impl_->mu);
  // Every path of dir starts with this; the bound is the first string past
  // all that do ('/' + 1 is '0').
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::string bound = prefix;
  bound.back() = static_cast<char>(bound.back() + 1);
  return impl_->conn->QueryRows(
      kInDir, "list " + dir,
      [&](Use& use) {
        use.Text(1, dir);
        use.Text(2, prefix);
        use.Text(3, bound);
      },
      [&](const FileRow& row) { visit(row); });
}

Result<std::vector<FileRow>> Ledger::ListByState(const std::vector<FileState>& states,
                                                 std::size_t limit, const std::string& after_path) {
  const std::lock_guard lock(impl_->mu);
  // One indexed range per state, merged here: a single query over several
  // states would sort all their rows to hand back one page.
  std::vector<FileRow> rows;
  const auto sql_limit = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
  for (const FileState state : std::set<FileState>(states.begin(), states.end())) {
    auto ran = impl_->conn->QueryRows(
        kByState, "list " + std::string(StateName(state)),
        [&](Use& use) {
          use.Text(1, StateName(state));
          use.Text(2, after_path);
          use.Int(3, sql_limit);
        },
        [&](FileRow& row) { rows.push_back(std::move(row)); });
    if (!ran) return Fail(std::move(ran.error()));
  }
  std::sort(rows.begin(), rows.end(),
            [](const FileRow& a, const FileRow& b) { return a.path < b.path; });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

namespace {

Result<StateCounts> CountRows(Connection& c) {
  StateCounts counts;
  auto ran = c.Query(kCounts, "count", nullptr, [&](const Use& use) -> Status {
    const std::string name = use.ColText(0);
    const auto state = ParseState(name);
    if (!state) return Fail("ledger " + c.path() + ": unknown state \"" + name + "\"");
    counts.by_state[static_cast<std::size_t>(*state)] = use.ColInt(1);
    return {};
  });
  if (!ran) return Fail(std::move(ran.error()));
  return counts;
}

}  // namespace

Result<StateCounts> Ledger::Counts() {
  const std::lock_guard lock(impl_->mu);
  return CountRows(*impl_->conn);
}

Result<StateCounts> Ledger::TrackCounts() {
  const std::lock_guard lock(impl_->mu);
  auto counts = CountRows(*impl_->conn);
  if (!counts) return counts;
  impl_->tracking = true;
  const std::lock_guard counts_lock(impl_->counts_mu);
  impl_->tracked = *counts;
  return counts;
}

std::optional<StateCounts> Ledger::TrackedCounts() const {
  const std::lock_guard lock(impl_->counts_mu);
  return impl_->tracked;
}

Result<bool> Ledger::KnowsDir(const std::string& dir) {
  const std::lock_guard lock(impl_->mu);
  bool known = false;
  auto ran = impl_->conn->Query(
      kKnowsDir, "dir " + dir, [&](Use& use) { use.Text(1, dir); },
      [&](const Use&) -> Status {
        known = true;
        return {};
      });
  if (!ran) return Fail(std::move(ran.error()));
  return known;
}

Result<std::int64_t> Ledger::ResendSeq() {
  const std::lock_guard lock(impl_->mu);
  auto seq = impl_->conn->GetMeta<std::int64_t>(kResendSeqKey, ReadInt);
  if (!seq) return Fail(std::move(seq.error()));
  return seq->value_or(0);
}

namespace {

// Runs Connection::Change and drops the count.
Status Write(Connection& c, const char* sql, std::string_view context, const Binder& bind) {
  auto changed = c.Change(sql, context, bind);
  if (!changed) return Fail(std::move(changed.error()));
  return {};
}

// The state of path's row, when it has one.
Result<std::optional<FileState>> StateOf(Connection& c, const std::string& path) {
  std::optional<FileState> state;
  auto ran = c.Query(
      kStateOf, "read " + path, [&](Use& use) { use.Text(1, path); },
      [&](const Use& use) -> Status {
        state = ParseState(use.ColView(0));
        return {};
      });
  if (!ran) return Fail(std::move(ran.error()));
  return state;
}

}  // namespace

Status Ledger::Apply(const LedgerBatch& batch) {
  if (batch.Empty()) return {};
  const std::lock_guard lock(impl_->mu);
  Connection& c = *impl_->conn;
  const std::int64_t now = WallClockNs();
  const bool tracking = impl_->tracking;
  // What this batch changes of the counts, added once it is committed.
  std::array<std::int64_t, kFileStateCount> delta{};
  auto count = [&](std::optional<FileState> state, std::int64_t by) {
    if (state) delta[static_cast<std::size_t>(*state)] += by;
  };
  // Writes row's path with sql; with the counts tracked, notes the state it
  // replaced, when the write changed anything.
  auto write = [&](const char* sql, const std::string& path, const Binder& bind,
                   std::optional<FileState> to) -> Status {
    std::optional<FileState> from;
    if (tracking && sql != kInsert) {
      auto was = StateOf(c, path);
      if (!was) return Fail(std::move(was.error()));
      from = *was;
    }
    auto changed = c.Change(sql, (sql == kDelete ? "delete " : "write ") + path, bind);
    if (!changed) return Fail(std::move(changed.error()));
    if (*changed > 0) {
      count(from, -1);
      count(to, 1);
    }
    return {};
  };
  Status committed = c.InTransaction([&]() -> Status {
    if (auto dropped = c.DropMeta(kCleanStopKey); !dropped) return dropped;
    for (const FileRow& row : batch.inserts) {
      auto done = write(
          kInsert, row.path, [&](Use& use) { BindRow(use, row); }, row.state);
      if (!done) return done;
    }
    for (const FileRow& row : batch.upserts) {
      auto done = write(
          kUpsert, row.path, [&](Use& use) { BindRow(use, row); }, row.state);
      if (!done) return done;
    }
    for (const std::string& path : batch.deletes) {
      auto done = write(
          kDelete, path, [&](Use& use) { use.Text(1, path); }, std::nullopt);
      if (!done) return done;
    }
    for (const std::string& dir : batch.dirs) {
      auto done = Write(c, kAddDir, "dir " + dir, [&](Use& use) {
        use.Text(1, dir);
        use.Int(2, now);
      });
      if (!done) return done;
    }
    // Noted at most once a minute, and always earlier than the writes it
    // covers: a lagging note makes a recovery send more, never less.
    if (now - impl_->last_write_noted_ns < kLastWriteEvery && now >= impl_->last_write_noted_ns) {
      return {};
    }
    if (auto done = c.PutMeta(kLastWriteKey, [&](Use& use) { use.Int(2, now); }); !done) {
      return done;
    }
    impl_->last_write_noted_ns = now;
    return {};
  });
  if (committed && tracking) {
    const std::lock_guard counts_lock(impl_->counts_mu);
    for (std::size_t i = 0; i < kFileStateCount; ++i) impl_->tracked->by_state[i] += delta[i];
  }
  return committed;
}

namespace {

// Both kinds of resend request: each of keys (paths or state names) is
// bound as ?1 of sql, which sets the matching rows to waiting. The sequence
// number moves on only when a row changed; a key that matched no row is
// noted in unknown when note_unknown is set.
template <class Key>
Result<ResendResult> Resend(Connection& c, const char* sql, const std::set<Key>& keys,
                            std::string_view (*key_text)(const Key&), bool note_unknown) {
  ResendResult result;
  auto done = c.InTransaction([&]() -> Status {
    auto seq = c.GetMeta<std::int64_t>(kResendSeqKey, ReadInt);
    if (!seq) return Fail(std::move(seq.error()));
    result.seq = seq->value_or(0);
    const std::int64_t next = result.seq + 1;
    const std::int64_t now = WallClockNs();
    for (const Key& key : keys) {
      const std::string_view text = key_text(key);
      auto changed = c.Change(sql, "resend " + std::string(text), [&](Use& use) {
        use.Text(1, text);
        use.Int(2, now);
        use.Int(3, next);
      });
      if (!changed) return Fail(std::move(changed.error()));
      result.requeued += *changed;
      if (*changed == 0 && note_unknown) result.unknown.emplace_back(text);
    }
    if (result.requeued == 0) return {};
    result.seq = next;
    if (auto dropped = c.DropMeta(kCleanStopKey); !dropped) return dropped;
    return c.PutMeta(kResendSeqKey, [&](Use& use) { use.Int(2, next); });
  });
  if (!done) return Fail(std::move(done.error()));
  return result;
}

std::string_view PathText(const std::string& path) { return path; }
std::string_view StateText(const FileState& state) { return StateName(state); }

}  // namespace

Result<ResendResult> Ledger::RequestResend(const std::vector<std::string>& paths) {
  const std::lock_guard lock(impl_->mu);
  return Resend(*impl_->conn, kResendPath, std::set<std::string>(paths.begin(), paths.end()),
                PathText, true);
}

Result<ResendResult> Ledger::RequestResend(const std::vector<FileState>& states) {
  const std::lock_guard lock(impl_->mu);
  return Resend(*impl_->conn, kResendState, std::set<FileState>(states.begin(), states.end()),
                StateText, false);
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
