/*
 * Keeps the ledger's file rows, known directories and resend requests in SQLite, and a tally of
 * rows per state in memory. Calls that reach the database hold impl_->mu from start to end. Whole
 * rows pass through BindRow and ReadRow, which rely on the column order of the SQL. Apply and
 * RequestResend each write in one transaction, and the resend_seq stamped on a row decides whether
 * a later upsert may replace it. The tally has its own lock, counts_mu, taken after impl_->mu
 * where both are held.
 */
#include "ledger/ledger.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "ledger/connection.hpp"

namespace korvane {

namespace {

// Indexed by FileState's value in both directions, so the order must match the enum: index 2 is
// "parked" and kParked.
constexpr std::array<std::string_view, kFileStateCount> kStateNames = {
    "waiting", "sending", "parked", "delivered", "rejected", "empty", "baseline"};

// The columns of a row, in the order BindRow and ReadRow use.
#define KORVANE_LEDGER_ROW                                                               \
  "path, dir, dev, ino, size, mtime_ns, ctime_ns, digest, state, attempts, last_error, " \
  "http_status, quarantine_copy, credential, first_seen_ns, updated_ns, next_try_ns, resend_seq"

// The WHERE at the end holds back a stale row: with 5 stored, an upsert carrying 4 changes nothing
// and reports 0 changed rows, while one carrying 5 replaces the row. Apply's counting relies on
// that 0.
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
constexpr const char* kGet = "SELECT " KORVANE_LEDGER_ROW " FROM files WHERE path = ?1";
// A directory's rows are the range of paths that start with "<dir>/" (?2 up
// to ?3), read straight off the table in path order; "+" keeps the planner
// off the dir index, whose walk would read the index and the table both. Rows
// of a subdirectory within the range are passed over.
constexpr const char* kInDir =
    "SELECT " KORVANE_LEDGER_ROW
    " FROM files WHERE path >= ?2 AND path < ?3 AND +dir = ?1 ORDER BY path";
// The strict > makes after_path the last path already seen; an empty one starts at the beginning.
constexpr const char* kByState =
    "SELECT " KORVANE_LEDGER_ROW
    " FROM files WHERE state = ?1 AND path > ?2 ORDER BY path LIMIT ?3";
constexpr const char* kCounts = "SELECT state, count(*) FROM files GROUP BY state";
constexpr const char* kStateOf = "SELECT state FROM files WHERE path = ?1";
constexpr const char* kKnowsDir = "SELECT 1 FROM dirs WHERE dir = ?1";
// Identity, digest and last_error stay as they were; only the fields that decide when the row is
// sent are reset.
constexpr const char* kResendPath =
    "UPDATE files SET state = 'waiting', attempts = 0, next_try_ns = 0, updated_ns = ?2, "
    "resend_seq = ?3 WHERE path = ?1";
// Asked for 'waiting', it also matches rows that already wait: they are stamped anew and counted
// as changed.
constexpr const char* kResendState =
    "UPDATE files SET state = 'waiting', attempts = 0, next_try_ns = 0, updated_ns = ?2, "
    "resend_seq = ?3 WHERE state = ?1";

#undef KORVANE_LEDGER_ROW

constexpr std::int64_t kLastWriteEvery = 60'000'000'000;  // ns

// SQLite has signed 64-bit integers only; device and inode numbers are kept
// bit for bit.
std::int64_t AsSigned(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// Undoes AsSigned: 2^64 - 1 is stored as -1 and comes back as 2^64 - 1.
std::uint64_t AsUnsigned(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Parameters count from 1 and the result columns in ReadRow from 0, so digest is ?8 here and
// column 7 there. A new column has to be added to the macro, the VALUES lists, kUpsert's SET list
// and both functions. The texts are bound without a copy, so row must outlive the statement's run.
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

// Fills row from the current result row, reusing row's strings: a scan of
// many rows then allocates next to nothing.
Status ReadRow(const Connection& c, const Use& use, FileRow& row) {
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
    // One such row ends the whole query with an error. The path is already filled in at this
    // point, so the message can name the row.
    return Fail("ledger " + c.path() + ": row " + row.path + " has unknown state \"" +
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

// Runs a statement that returns whole rows. visit sees one row object,
// refilled for each row; it may move the row's contents away.
Status QueryRows(Connection& c, const char* sql, std::string_view context, const Binder& bind,
                 const std::function<void(FileRow&)>& visit) {
  // A visit that moves the strings away does no harm to the next row, as ReadRow assigns every
  // field again.
  FileRow row;
  return c.Query(sql, context, bind, [&](const Use& use) -> Status {
    if (auto read = ReadRow(c, use, row); !read) return read;
    visit(row);
    return {};
  });
}

}  // namespace

std::string_view StateName(FileState state) {
  const auto i = static_cast<std::size_t>(state);
  // A value outside the enum gives "unknown", which ParseState does not accept, so a row stored
  // under that name could not be read back.
  return i < kStateNames.size() ? kStateNames[i] : std::string_view("unknown");
}

// Matches whole names exactly, case included.
std::optional<FileState> ParseState(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<FileState>(i);
  }
  return std::nullopt;
}

// The seconds are widened to 64 bits before the multiplication: 1700000000 s and 5 ns give
// 1700000000000000005.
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

Ledger::Ledger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which ledger.hpp only declares.
Ledger::~Ledger() = default;

const std::string& Ledger::Path() const { return impl_->conn->path(); }

Result<std::optional<FileRow>> Ledger::Get(const std::string& path) {
  const std::lock_guard lock(impl_->mu);
  // Stays empty when the path has no row, which is not an error. There is at most one row, since
  // ON CONFLICT (path) requires path to be unique.
  std::optional<FileRow> found;
  auto ran = QueryRows(
      *impl_->conn, kGet, "read " + path, [&](Use& use) { use.Text(1, path); },
      [&](FileRow& row) { found = std::move(row); });
  if (!ran) return Fail(std::move(ran.error()));
  return found;
}

Status Ledger::ForEachInDir(const std::string& dir,
                            const std::function<void(const FileRow&)>& visit) {
  // Held until the last visit returns, so a slow visit keeps the other database calls waiting,
  // Apply among them.
  const std::lock_guard lock(impl_->mu);
  // Every path of dir starts with this; the bound is the first string past
  // all that do ('/' + 1 is '0').
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  // For "/in" the range runs from "/in/" up to "/in0". "/in/a/b" falls inside it, but its dir is
  // "/in/a", so the query passes it over. For "/" the prefix stays "/" and the bound is "0".
  std::string bound = prefix;
  bound.back() = static_cast<char>(bound.back() + 1);
  return QueryRows(
      *impl_->conn, kInDir, "list " + dir,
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
  // SQLite takes a negative LIMIT as no limit, so a huge size_t is cut to the largest signed value
  // instead of wrapping around.
  const auto sql_limit = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
  // The set drops repeated states, whose rows would otherwise be listed twice. No states give an
  // empty list.
  for (const FileState state : std::set<FileState>(states.begin(), states.end())) {
    auto ran = QueryRows(
        *impl_->conn, kByState, "list " + std::string(StateName(state)),
        [&](Use& use) {
          use.Text(1, StateName(state));
          use.Text(2, after_path);
          use.Int(3, sql_limit);
        },
        [&](FileRow& row) { rows.push_back(std::move(row)); });
    if (!ran) return Fail(std::move(ran.error()));
  }
  // Each state gave its own first rows up to limit, so the first limit rows overall are among
  // them: two states and a limit of 100 bring in at most 200 rows, of which 100 are kept. The
  // order has to agree with the SQL's, or the next page could skip rows.
  std::sort(rows.begin(), rows.end(),
            [](const FileRow& a, const FileRow& b) { return a.path < b.path; });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

namespace {

Result<StateCounts> CountRows(Connection& c) {
  // GROUP BY yields no line for a state without rows, so those entries keep the zero they start
  // with.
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
  // Counted and stored under the same hold of impl_->mu that Apply needs, so no batch of this
  // ledger can commit in between and be missed or added twice.
  auto counts = CountRows(*impl_->conn);
  if (!counts) return counts;
  // Set only after a count that worked. If a later recount fails, the earlier tally stays and
  // Apply goes on updating it.
  impl_->tracking = true;
  const std::lock_guard counts_lock(impl_->counts_mu);
  impl_->tracked = *counts;
  return counts;
}

std::optional<StateCounts> Ledger::TrackedCounts() const {
  // Takes counts_mu alone; impl_->mu is held by Apply for its whole transaction.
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
  // The key is unset until a request has changed a row; that reads as 0, so the first such request
  // gets number 1.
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
        // A name ParseState does not know comes out as none, the same as no row, and is not an
        // error here.
        state = ParseState(use.ColView(0));
        return {};
      });
  if (!ran) return Fail(std::move(ran.error()));
  return state;
}

}  // namespace

Status Ledger::Apply(const LedgerBatch& batch) {
  // Returns before anything is written, so an empty batch leaves the mark of a clean stop in
  // place.
  if (batch.Empty()) return {};
  const std::lock_guard lock(impl_->mu);
  Connection& c = *impl_->conn;
  const std::int64_t now = WallClockNs();
  const bool tracking = impl_->tracking;
  // What this batch changes of the counts, added once it is committed.
  std::array<std::int64_t, kFileStateCount> delta{};
  // An empty state stands for no row: nothing was there before, or nothing is left after a delete.
  auto count = [&](std::optional<FileState> state, std::int64_t by) {
    if (state) delta[static_cast<std::size_t>(*state)] += by;
  };
  // Writes row's path with sql; with the counts tracked, notes the state it
  // replaced, when the write changed anything.
  auto write = [&](const char* sql, const std::string& path, const Binder& bind,
                   std::optional<FileState> to) -> Status {
    std::optional<FileState> from;
    // An insert needs no lookup, since it changes something only where the path had no row. sql is
    // compared by address, so callers must pass the constant itself.
    if (tracking && sql != kInsert) {
      // Read inside the transaction, so it sees what this batch has already written: a path
      // upserted twice is taken out of the state its first upsert gave it.
      auto was = StateOf(c, path);
      if (!was) return Fail(std::move(was.error()));
      from = *was;
    }
    auto changed = c.Change(sql, (sql == kDelete ? "delete " : "write ") + path, bind);
    if (!changed) return Fail(std::move(changed.error()));
    // A parked row upserted as delivered counts -1 for parked and +1 for delivered. An upsert held
    // back by resend_seq, an insert on a taken path or a delete of an absent one changes 0 rows
    // and counts nothing.
    if (*changed > 0) {
      count(from, -1);
      count(to, 1);
    }
    return {};
  };
  Status committed = c.InTransaction([&]() -> Status {
    // Part of the same transaction: when the batch commits the mark is gone, and when it rolls
    // back the mark is still there.
    if (auto dropped = c.DropMeta(kCleanStopKey); !dropped) return dropped;
    // The order of the loops settles a path named more than once: an upsert goes over an insert,
    // subject to resend_seq, and a delete removes what either wrote.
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
    // Committed together with the rows, so a batch that carries a directory and its first listing
    // never leaves the directory known without them.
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
      // With a note at 100 s, a batch at 130 s stops here. One at 165 s writes a new note, and so
      // does one at 90 s, after the clock was set back.
      return {};
    }
    if (auto done = c.PutMeta(kLastWriteKey, [&](Use& use) { use.Int(2, now); }); !done) {
      return done;
    }
    impl_->last_write_noted_ns = now;
    return {};
  });
  // Added only after the commit, so a batch that was rolled back leaves the tally alone. tracked
  // has a value whenever tracking is true, as TrackCounts sets both under impl_->mu.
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
    // Read after the write lock is taken, so two requests, even from two processes, cannot hand
    // out the same number.
    auto seq = c.GetMeta<std::int64_t>(kResendSeqKey, ReadInt);
    if (!seq) return Fail(std::move(seq.error()));
    // Stands as the answer when no row changes; it is replaced by next only further down.
    result.seq = seq->value_or(0);
    const std::int64_t next = result.seq + 1;
    const std::int64_t now = WallClockNs();
    // The set runs through states in enum order, so waiting comes first. Were it to come after
    // parked, the rows just moved from parked to waiting would match again and be counted twice.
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
    // Nothing changed: the sequence number and the mark of a clean stop both stay as they are.
    if (result.requeued == 0) return {};
    result.seq = next;
    if (auto dropped = c.DropMeta(kCleanStopKey); !dropped) return dropped;
    // Commits with the rows stamped next, so no row is left with a number that ResendSeq() has not
    // reached.
    return c.PutMeta(kResendSeqKey, [&](Use& use) { use.Int(2, next); });
  });
  if (!done) return Fail(std::move(done.error()));
  return result;
}

// Returns a view into the key itself. That is enough for binding without a copy, because the set
// of keys outlives each Change.
std::string_view PathText(const std::string& path) { return path; }
std::string_view StateText(const FileState& state) { return StateName(state); }

}  // namespace

Result<ResendResult> Ledger::RequestResend(const std::vector<std::string>& paths) {
  const std::lock_guard lock(impl_->mu);
  // The set also keeps a path given twice from being updated and counted twice.
  return Resend(*impl_->conn, kResendPath, std::set<std::string>(paths.begin(), paths.end()),
                PathText, true);
}

Result<ResendResult> Ledger::RequestResend(const std::vector<FileState>& states) {
  const std::lock_guard lock(impl_->mu);
  // Passes false because a state without rows is an ordinary answer, so unknown stays empty for
  // requests by state.
  return Resend(*impl_->conn, kResendState, std::set<FileState>(states.begin(), states.end()),
                StateText, false);
}

}  // namespace korvane
