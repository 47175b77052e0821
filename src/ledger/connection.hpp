#pragma once

// Inside the ledger (its own files only): one SQLite connection with its
// cached statements, and the state a Ledger keeps around it.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ledger/ledger.hpp"

namespace korvane {

// The meta table's keys.
inline constexpr std::string_view kLastWriteKey = "last_write_ns";
inline constexpr std::string_view kResendSeqKey = "resend_seq";
inline constexpr std::string_view kCleanStopKey = "clean_stop";

// A result code that says the file is damaged or no database at all.
bool IsCorrupt(int rc);

// The ledger files (by path) in which a connection of this process met a
// damaged page, the daemon's read-only ones included: a clean stop does not
// vouch for them, so the next start checks them.
struct DamageSeen {
  static void Note(const std::string& path);
  static bool In(const std::string& path);
  // The file was moved aside: a new one takes its path.
  static void Forget(const std::string& path);
};

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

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

// Sets the values of a statement's parameters.
using Binder = std::function<void(Use&)>;

// The first column as an integer (a reader for Connection::GetMeta).
std::int64_t ReadInt(const Use& use);

// One SQLite connection: statements prepared once and kept, errors worded
// with the ledger's path.
class Connection {
 public:
  explicit Connection(std::string path) : path_(std::move(path)) {}
  // Until the file has proved to be a ledger, closing leaves it as it was
  // found: SQLite would otherwise fold a WAL it does not understand into the
  // file, or delete it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Proven() { proven_ = true; }

  const std::string& path() const { return path_; }
  sqlite3* db() const { return db_.get(); }

  Status Open(int flags);

  // "ledger <path>: <context: ><SQLite's message>", a full disk as "disk full".
  Error Err(int rc, std::string_view context = {}) const;

  // The cached statement for sql (a constant: its address is the key).
  Result<sqlite3_stmt*> Prepare(const char* sql);

  // Runs statements without results; the SQLite result code, or SQLITE_OK.
  int Exec(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); }

  // The first column of the first row of a statement, for pragmas and counts,
  // with param (when given) as ?1; empty when there is no row, the SQLite
  // result code on failure.
  std::expected<std::string, int> QueryText(const char* sql, std::string_view param = {});

  // Runs body in one write transaction: committed when it succeeds, rolled
  // back whole when it or the commit fails.
  Status InTransaction(const std::function<Status()>& body);

  // Runs a cached statement with the values bind sets, handing each result
  // row to on_row (which may stop the run with an error).
  Status Query(const char* sql, std::string_view context, const Binder& bind,
               const std::function<Status(const Use&)>& on_row);

  // Runs a cached statement that returns no rows; how many rows it changed.
  Result<std::int64_t> Change(const char* sql, std::string_view context, const Binder& bind);

  // A meta key's value, set by bind_value as ?2.
  Status PutMeta(std::string_view key, const Binder& bind_value);
  Status DropMeta(std::string_view key);

  // The value of a meta key, read by read_value; none when the key is unset.
  template <class T>
  Result<std::optional<T>> GetMeta(std::string_view key, T (*read_value)(const Use&)) {
    std::optional<T> value;
    auto ran = Query(
        kGetMetaSql, "meta " + std::string(key), [&](Use& use) { use.Text(1, key); },
        [&](const Use& use) -> Status {
          value = read_value(use);
          return {};
        });
    if (!ran) return Fail(std::move(ran.error()));
    return value;
  }

 private:
  static const char* const kGetMetaSql;

  std::string path_;
  bool proven_ = false;
  std::unique_ptr<sqlite3, DbCloser> db_;
  // Declared after db_: finalized before the connection closes.
  std::map<const char*, Stmt> stmts_;
};

// What a Ledger holds: its connection, used by one caller at a time.
struct Ledger::Impl {
  explicit Impl(std::unique_ptr<Connection> c) : conn(std::move(c)) {}
  std::mutex mu;
  std::unique_ptr<Connection> conn;
  std::int64_t last_write_noted_ns = 0;  // by this connection's Apply
  bool tracking = false;                 // guarded by mu
  // Its own lock, held for a copy only: the loop reads the counts while a
  // worker commits.
  mutable std::mutex counts_mu;
  std::optional<StateCounts> tracked;
};

}  // namespace korvane
