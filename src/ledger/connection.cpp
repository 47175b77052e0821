/*
 * Wraps one SQLite handle: opens it, keeps prepared statements for reuse, words result codes as
 * errors and runs statements alone or inside a write transaction. PutMeta and DropMeta go through
 * Change, Change through Query, and Query takes its statement from Prepare. Err words the failures
 * and also records a damaged file in a set shared by the whole process. Open has to succeed before
 * any SQL is run.
 */
#include "ledger/connection.hpp"

#include <cerrno>
#include <set>

namespace korvane {

namespace {

constexpr const char* kPutMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr const char* kDropMeta = "DELETE FROM meta WHERE key = ?1";

struct DamagedPaths {
  std::mutex mu;
  std::set<std::string> paths;
};

DamagedPaths& Damaged() {
  static DamagedPaths damaged;
  return damaged;
}

}  // namespace

const char* const Connection::kGetMetaSql = "SELECT value FROM meta WHERE key = ?1";

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xff is 11, SQLITE_CORRUPT.
bool IsCorrupt(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void DamageSeen::Note(const std::string& path) {
  const std::lock_guard lock(Damaged().mu);
  Damaged().paths.insert(path);
}

bool DamageSeen::In(const std::string& path) {
  const std::lock_guard lock(Damaged().mu);
  return Damaged().paths.contains(path);
}

void DamageSeen::Forget(const std::string& path) {
  const std::lock_guard lock(Damaged().mu);
  Damaged().paths.erase(path);
}

std::int64_t ReadInt(const Use& use) { return use.ColInt(0); }

Connection::~Connection() {
  stmts_.clear();
  // Has to be set here, while the handle is still open: db_ closes it only after this body.
  if (db_ && !proven_) sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Status Connection::Open(int flags) {
  sqlite3* raw = nullptr;
  // With NOMUTEX SQLite does not lock the connection itself, so callers must take turns; Ledger
  // does so with Impl::mu.
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(raw);  // a failed open still hands over a handle to close
  if (rc != SQLITE_OK) return Fail(Err(rc));
  sqlite3_extended_result_codes(db_.get(), 1);
  // A statement that meets another connection's lock retries for up to five seconds before it
  // fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_.get(), 5000);
  return {};
}

Error Connection::Err(int rc, std::string_view context) const {
  // Only codes that pass through here are noted; Exec and QueryText hand back the bare code.
  if (IsCorrupt(rc)) DamageSeen::Note(path_);
  const std::string head = "ledger " + path_ + ": ";
  const int primary = rc & 0xff;
  // db_ is null before Open, or when SQLite could not allocate a handle; the message then comes
  // from the code alone.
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

Result<sqlite3_stmt*> Connection::Prepare(const char* sql) {
  // A failed prepare leaves the slot empty, so the next call with this sql tries again.
  Stmt& slot = stmts_[sql];
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) return Fail(Err(rc));
    slot.reset(raw);
  }
  return slot.get();
}

std::expected<std::string, int> Connection::QueryText(const char* sql, std::string_view param) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
  // Owns the statement from here on, so each return below finalizes it.
  const Stmt stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(rc);
  if (!param.empty()) {
    sqlite3_bind_text(raw, 1, param.data(), static_cast<int>(param.size()), SQLITE_STATIC);
  }
  rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return std::unexpected(rc);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  // A NULL column reads as empty text, the same as no row at all.
  return std::string(p == nullptr ? "" : p);
}

Status Connection::InTransaction(const std::function<Status()>& body) {
  // IMMEDIATE takes the write lock at once: what body reads cannot be changed by another writer
  // before it commits.
  if (const int rc = Exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) return Fail(Err(rc, "begin"));
  Status done = body();
  if (done) {
    if (const int rc = Exec("COMMIT"); rc != SQLITE_OK) done = Fail(Err(rc, "commit"));
  }
  // SQLite may have rolled back already (a full disk can do that).
  if (!done && sqlite3_get_autocommit(db_.get()) == 0) Exec("ROLLBACK");
  return done;
}

Status Connection::Query(const char* sql, std::string_view context, const Binder& bind,
                         const std::function<Status(const Use&)>& on_row) {
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(std::move(stmt.error()));
  Use use(*stmt);
  if (bind) bind(use);
  for (;;) {
    const int rc = use.Step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(Err(rc, context));
    // on_row must not run the same sql constant: it would get this same cached statement, and the
    // reset at the end of that use would restart this scan.
    if (auto taken = on_row(use); !taken) return taken;
  }
}

Result<std::int64_t> Connection::Change(const char* sql, std::string_view context,
                                        const Binder& bind) {
  auto ran = Query(sql, context, bind, [](const Use&) -> Status { return {}; });
  if (!ran) return Fail(std::move(ran.error()));
  // Belongs to the last INSERT, UPDATE or DELETE on the connection, so it is read before anything
  // else runs. An insert that ON CONFLICT turned into nothing gives 0.
  return sqlite3_changes64(db_.get());
}

Status Connection::PutMeta(std::string_view key, const Binder& bind_value) {
  auto changed = Change(kPutMeta, "meta " + std::string(key), [&](Use& use) {
    use.Text(1, key);
    bind_value(use);
  });
  if (!changed) return Fail(std::move(changed.error()));
  return {};
}

// Succeeds as well when the key is not set.
Status Connection::DropMeta(std::string_view key) {
  auto changed = Change(kDropMeta, "meta " + std::string(key), [&](Use& use) { use.Text(1, key); });
  if (!changed) return Fail(std::move(changed.error()));
  return {};
}

}  // namespace korvane
