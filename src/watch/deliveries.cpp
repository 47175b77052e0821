#include "watch/deliveries.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/hex.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"

namespace korvane {

std::vector<DirWatch> BuildDirWatches(const Config& cfg) {
  std::vector<DirWatch> watches;
  watches.push_back(
      DirWatch{path::Clean(cfg.json_dir), ".json",
               std::make_shared<const Endpoint>(
                   Endpoint{Endpoint::Kind::kJson, cfg.api_url + "/api/incident/generic", cfg.api_key})});
  if (!cfg.pdf_dir.empty()) {
    watches.push_back(
        DirWatch{path::Clean(cfg.pdf_dir), ".pdf",
                 std::make_shared<const Endpoint>(
                     Endpoint{Endpoint::Kind::kPdf, cfg.api_url + "/api/incident/pdf", cfg.api_key})});
  }
  return watches;
}

std::string CredentialFingerprint(const Config& cfg) {
  return Sha256Hex(cfg.api_url + "\n" + cfg.api_key).substr(0, 16);
}

std::int64_t WallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

using Clock = EventLoop::Clock;

// What a file that is not a regular one is, for the record that skips it.
const char* FileTypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// An error or a server's reply as a row keeps it: one line, not long.
std::string OneLine(std::string_view text) {
  constexpr std::size_t kMax = 200;
  std::string out(text.substr(0, std::min(text.find('\n'), kMax)));
  return out;
}

constexpr std::size_t kResendPage = 1000;

// Allowed changes, as data: allowed[from][to].
// How many quiet files one turn of the loop fires at most (each costs a
// record and a look-up of some microseconds).
constexpr int kFiresPerTurn = 32;

// A quiet file is looked at (its row, its bytes, digest and body) on a
// worker this long before its debounce ends, when few files are debouncing:
// a burst's files are read as they fire, on the workers.
constexpr auto kLookAhead = std::chrono::milliseconds(5);
constexpr std::size_t kAheadLooksMax = 2;
constexpr std::size_t kAheadDebouncingMax = 4;

constexpr StateTable<WatchState, 9> kWatchStates = {
    .names = {"new", "debouncing", "hash queued", "hashing", "waiting", "reading", "delivering",
              "parked", "done"},
    .allowed =
        {
            // to: new, debouncing, hash queued, hashing, waiting, reading, delivering, parked, done
            {false, true, false, false, true, false, false, true, false},    // from new
            {false, true, true, false, false, false, false, false, true},    // from debouncing
            {false, true, false, true, false, false, false, false, true},    // from hash queued
            {false, true, false, false, true, false, true, false, true},     // from hashing
            {false, true, false, false, true, true, false, false, true},     // from waiting
            {false, true, false, false, false, false, true, false, true},    // from reading
            {false, true, false, false, true, false, false, true, true},     // from delivering
            {false, true, false, false, true, false, false, false, true},    // from parked
            {false, false, false, false, false, false, false, false, false},  // from done
        },
};

}  // namespace

// What a worker found of a file and its row.
struct Deliveries::Looked {
  Result<std::optional<FileRow>> row = std::nullopt;
  std::string not_regular;  // what the file is when it is not a regular file
  bool gone = false;        // nothing left to read: no file, no quarantine copy
  std::string read_from;    // the quarantine copy read instead of the file
  FirstRead read;
};

namespace {

// The row of path: known already (as the loop last wrote it when that is
// not committed yet, or as looked up early), else from the ledger with a
// worker's own connection.
Result<std::optional<FileRow>> RowOf(LedgerReaders& readers, const std::string& path,
                                     const std::optional<std::optional<FileRow>>& known) {
  if (known) return *known;
  auto reader = readers.Take();
  if (!reader) return Fail(std::move(reader.error()));
  return (*reader)->Get(path);
}

std::optional<std::optional<FileRow>> PendingCopy(const LedgerStore& store,
                                                  const std::string& path) {
  std::optional<const FileRow*> pending = store.Pending(path);
  if (!pending) return std::nullopt;
  if (*pending == nullptr) return std::optional<FileRow>();
  return std::optional<FileRow>(**pending);
}

}  // namespace

Deliveries::Deliveries(EventLoop& loop, WorkPool& pool, LedgerStore& store, LedgerReaders& readers,
                       Ledger& ledger, Uploader& uploader, CancelToken& ctx,
                       std::vector<DirWatch> watches, DeliveriesOptions options)
    : loop_(loop),
      pool_(pool),
      store_(store),
      readers_(readers),
      ledger_(ledger),
      uploader_(uploader),
      ctx_(ctx),
      watches_(std::move(watches)),
      options_(std::move(options)),
      log_(options_.log != nullptr ? *options_.log : logger()),
      resend_seq_(options_.resend_seq),
      debounce_alarm_(loop, [this] { OnDebounced(); }),
      ahead_alarm_(loop, [this] { OnAhead(); }),
      parked_alarm_(loop, [this] { OnParkedDue(); }) {
  store_.OnCommitted([this] {
    ReleaseCommitted();
    PumpHashes();
  });
}

Deliveries::~Deliveries() { store_.OnCommitted(nullptr); }

WatchState Deliveries::StateOf(const std::string& path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? WatchState::kDone : it->second.state;
}

Deliveries::Entry& Deliveries::Add(const std::string& path, std::size_t dir) {
  auto [it, fresh] = entries_.try_emplace(path);
  if (fresh) ++taken_since_quiet_;
  Entry& e = it->second;
  e.path = &it->first;
  e.dir = static_cast<std::uint8_t>(dir);
  return e;
}

Deliveries::Entry* Deliveries::Find(const std::string& path) {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::size_t> Deliveries::WatchOf(std::string_view dir) const {
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].clean_path == dir) return i;
  }
  return std::nullopt;
}

bool Deliveries::Wanted(const Entry& e) const {
  return path::LowerExt(*e.path) == watches_[e.dir].ext;
}

void Deliveries::Enter(Entry& e, WatchState to) {
  ChangeState(kWatchStates, e.state, to, log_, *e.path);
}

// Takes the entry out of the list or schedule its state keeps it in.
void Deliveries::Unlist(Entry& e) {
  switch (e.state) {
    case WatchState::kDebouncing:
      debounce_.erase(e.pos);
      break;
    case WatchState::kHashQueued:
      hash_queue_.erase(e.pos);
      break;
    case WatchState::kWaiting:
      line_.erase(e.pos);
      break;
    case WatchState::kParked:
      parked_.erase({e.due, &e});
      break;
    default:
      break;
  }
}

void Deliveries::Drop(Entry& e) {
  Unlist(e);
  if (!aheads_.empty()) aheads_.erase(*e.path);
  Enter(e, WatchState::kDone);
  entries_.erase(entries_.find(*e.path));
  CheckFinished();
}

void Deliveries::LeaveBehind(Entry& e) {
  ++left_behind_;
  Drop(e);
}

void Deliveries::Handle(const WatchEvent& event) {
  if (stopping_) return;
  if (event.Has(EventKind::kRemove)) {
    Remove(event.path);
    return;
  }
  if (!event.Has(EventKind::kCreate | EventKind::kWrite)) return;
  std::optional<std::size_t> dir = WatchOf(path::Dir(event.path));
  if (!dir) return;
  const Clock::time_point due = loop_.Now() + options_.delay;
  Entry* e = Find(event.path);
  if (e == nullptr) {
    log_.Debug("Debouncer: new timer", {{"file", event.path}});
    Debounce(Add(event.path, *dir), due);
    return;
  }
  if (e->state == WatchState::kDebouncing) {
    log_.Debug("Debouncer: reset timer", {{"file", event.path}});
  }
  TakeOver(*e, due);
}

// A new version of a file with an entry: whatever only waits starts over
// from the debounce; what a worker or an exchange has under way finishes
// first (again).
void Deliveries::TakeOver(Entry& e, Clock::time_point due) {
  switch (e.state) {
    case WatchState::kDebouncing:
    case WatchState::kHashQueued:
    case WatchState::kWaiting:
    case WatchState::kParked:
      Unlist(e);
      e.parked_retry = false;
      Debounce(e, due);
      return;
    default:
      break;
  }
  e.due = due;
  // A delivery that only waits ends at once (OnDelivered debounces it).
  if (e.state == WatchState::kDelivering && uploader_.Withdraw(e.task)) return;
  e.again = true;
}

// A file deleted: its row goes (the same content later is new again),
// unless it is under way or parked with a copy to send from. A file that
// still waits for its debounce fires all the same.
void Deliveries::Remove(const std::string& path) {
  if (!WatchOf(path::Dir(path))) return;
  Entry* e = Find(path);
  if (e == nullptr) {
    Forget(path);
    return;
  }
  switch (e->state) {
    case WatchState::kReading:
    case WatchState::kDelivering:
      return;
    case WatchState::kParked:
      if (e->has_copy) return;
      [[fallthrough]];
    case WatchState::kWaiting:
      Forget(path);
      Drop(*e);
      return;
    default:
      Forget(path);
      return;
  }
}

void Deliveries::Debounce(Entry& e, Clock::time_point due) {
  Enter(e, WatchState::kDebouncing);
  e.due = due;
  e.again = false;
  // What was looked at before is out of date.
  if (!aheads_.empty()) aheads_.erase(*e.path);
  // Every debounce is as long, so the list stays in order of its ends.
  e.pos = debounce_.insert(debounce_.end(), &e);
  if (debounce_.front() == &e) debounce_alarm_.Set(due);
  ArmAhead();
}

// Shortly before a quiet file's debounce ends, a worker looks at it: its
// row, and the bytes, digest and body its hash job would read. Unless the
// file is written again before the end (a new debounce drops the look) or
// the daemon writes a row meanwhile, that look is the file's hash job, so
// that reading, hashing and mapping (slow on caches gone cold while the
// debounce ran) are not among what delays its request once it fires.
void Deliveries::ArmAhead() {
  Clock::time_point next = Clock::time_point::max();
  if (!stopping_ && debounce_.size() <= kAheadDebouncingMax && looking_ahead_ < kAheadLooksMax) {
    for (const Entry* e : debounce_) {
      if (!aheads_.contains(*e->path) && Wanted(*e)) {
        next = e->due - kLookAhead;
        break;
      }
    }
  }
  ahead_alarm_.Set(next);
}

void Deliveries::OnAhead() {
  if (stopping_ || debounce_.size() > kAheadDebouncingMax) return;
  const Clock::time_point now = loop_.Now();
  for (Entry* e : debounce_) {
    if (e->due - kLookAhead > now || looking_ahead_ >= kAheadLooksMax) break;
    if (!aheads_.contains(*e->path) && Wanted(*e)) LookAhead(*e);
  }
  ArmAhead();
}

void Deliveries::LookAhead(Entry& e) {
  const std::uint64_t id = ++next_ahead_;
  aheads_[*e.path] = Ahead{.id = id, .epoch = row_epoch_, .looked = nullptr, .adopt = false};
  ++looking_ahead_;
  pool_.Run<Looked>([look = LookFor(e, e.forced)] { return look(false); },
                    [this, path = *e.path, id](Looked l) {
                      --looking_ahead_;
                      OnLookedAhead(path, id, std::move(l));
                      ArmAhead();
                    });
}

void Deliveries::OnLookedAhead(const std::string& path, std::uint64_t id, Looked l) {
  auto it = aheads_.find(path);
  if (it == aheads_.end() || it->second.id != id) return;  // its debounce is over
  Entry* e = Find(path);
  if (e == nullptr) {
    aheads_.erase(it);
    return;
  }
  if (!it->second.adopt) {
    it->second.looked = std::make_shared<Looked>(std::move(l));
    return;
  }
  const bool current = it->second.epoch == row_epoch_;
  aheads_.erase(it);
  if (current) {
    OnHashed(path, std::move(l));
  } else {
    Look(*e);  // its row changed meanwhile: looked at again
  }
}

// Files written together come due together: a few are fired per turn and
// the alarm goes off again at once for the rest, so a burst of thousands
// does not hold up the requests and replies that became ready meanwhile.
void Deliveries::OnDebounced() {
  const Clock::time_point now = loop_.Now();
  for (int fired = 0; fired < kFiresPerTurn && !debounce_.empty() && debounce_.front()->due <= now;
       ++fired) {
    Entry& e = *debounce_.front();
    debounce_.pop_front();
    e.pos = {};
    Fire(e);
  }
  if (!debounce_.empty()) debounce_alarm_.Set(std::max(debounce_.front()->due, now));
  ArmAhead();
}

void Deliveries::Fire(Entry& e) {
  log_.Info("Debouncer: File event triggered", {{"file", *e.path}});
  if (!Wanted(e)) {
    log_.Debug("Watcher: ignoring file with unexpected extension",
                   {{"file", *e.path}, {"expected_ext", watches_[e.dir].ext}});
    // Not in the debounce list any more: nothing to unlist.
    Enter(e, WatchState::kDone);
    entries_.erase(entries_.find(*e.path));
    return;
  }
  Enter(e, WatchState::kHashQueued);
  e.pos = hash_queue_.insert(hash_queue_.end(), &e);
  PumpHashes();
}

// A backlog is bounded here too: only a few files are read at once, and
// none while the ledger has a batch's worth of rows still to commit.
void Deliveries::PumpHashes() {
  while (!stopping_ && hashing_ < options_.hash_jobs && !hash_queue_.empty() && !store_.Full()) {
    Entry& e = *hash_queue_.front();
    hash_queue_.pop_front();
    Hash(e);
  }
}

// The file is read once: the digest, compared there with the row's, and
// for new content the empty check and the first attempt's body, so that a
// changed file costs one trip to the pool before its request goes out.
//
// Without a look taken ahead that still holds, a small file that is the
// only one under way is read on the loop itself: the trip to a worker and
// back (two thread wake-ups) takes longer than reading, hashing and mapping
// a few KiB just written, which sit in the page cache, and looking up one
// row. In a burst the loop has requests to drive and the workers read
// beside it, so no turn grows long.
void Deliveries::Hash(Entry& e) {
  Enter(e, WatchState::kHashing);
  ++hashing_;
  if (auto it = aheads_.find(*e.path); it != aheads_.end()) {
    Ahead& ahead = it->second;
    if (!ahead.looked) {
      e.forced = false;  // the look was taken as asked
      ahead.adopt = true;  // nearly done: it serves
      return;
    }
    if (ahead.epoch == row_epoch_) {
      e.forced = false;
      loop_.Post([this, path = *e.path, looked = std::move(ahead.looked)] {
        OnHashed(path, std::move(*looked));
      });
      aheads_.erase(it);
      return;
    }
    aheads_.erase(it);
  }
  Look(e);
}

void Deliveries::Look(Entry& e) {
  std::function<Looked(bool)> look = LookFor(e, std::exchange(e.forced, false));
  if (ReadsOnLoop(*e.path)) {
    // Posted rather than called, so that what follows never runs inside
    // the pump that started it.
    loop_.Post([this, path = *e.path, l = std::make_shared<Looked>(look(true))] {
      OnHashed(path, std::move(*l));
    });
    return;
  }
  pool_.Run<Looked>([look = std::move(look)] { return look(false); },
                    [this, path = *e.path](Looked l) { OnHashed(path, std::move(l)); });
}

std::function<Deliveries::Looked(bool)> Deliveries::LookFor(const Entry& e, bool forced) const {
  return [&readers = readers_, path = *e.path, kind = watches_[e.dir].endpoint->kind,
          known_row = PendingCopy(store_, *e.path), forced](bool regular) {
    Looked l;
    l.row = RowOf(readers, path, known_row);
    struct stat st {};
    if (!regular && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      l.not_regular = FileTypeName(st.st_mode);
      return l;
    }
    std::optional<std::string> known;
    if (!forced && l.row && *l.row && !(*l.row)->digest.empty()) known = (*l.row)->digest;
    l.read = ReadFirst(kind, path, known);
    return l;
  };
}

// Nothing else under way, and file a regular one of at most kLoopReadMax
// bytes.
bool Deliveries::ReadsOnLoop(const std::string& file) const {
  // This entry is counted among those hashing.
  if (hashing_ > 1 || !hash_queue_.empty() || in_slots_ > 0 || !line_.empty()) return false;
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLoopReadMax;
}

void Deliveries::OnHashed(const std::string& path, Looked l) {
  --hashing_;
  Entry& e = *Find(path);
  PumpHashes();
  if (stopping_) {
    LeaveBehind(e);
    return;
  }
  if (e.again) {
    Debounce(e, e.due);
    return;
  }
  if (!l.not_regular.empty()) {
    log_.Warn("Skipping file that is not a regular file",
                  {{"file", path}, {"type", l.not_regular}});
    Drop(e);
    return;
  }
  if (!l.row) {
    // Sent rather than lost: at worst a file delivered already goes again.
    log_.Error("Failed to read delivery ledger", {{"error", l.row.error().Message()}});
    l.row = std::nullopt;
  }
  if (!l.read.digest) {
    log_.Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", l.read.digest.error().Message()}});
  }
  std::optional<FileRow>& old = *l.row;
  FileRow row = RowFrom(old, e);
  if (l.read.st) row.identity = FileIdentity::Of(*l.read.st);
  if (l.read.unchanged) {
    log_.Debug("HashCache: content unchanged, skipping",
                   {{"file", path}, {"hash", *l.read.digest}});
    // What still had to go is the version delivered: nothing left to send.
    if (!IsFinal(row.state)) {
      row.state = FileState::kDelivered;
      row.attempts = 0;
      row.last_error.clear();
      row.quarantine_copy.clear();
      row.next_try_ns = 0;
    }
    Put(std::move(row));
    Drop(e);
    return;
  }
  row.state = FileState::kWaiting;
  row.attempts = 0;
  row.last_error.clear();
  row.http_status = 0;
  row.credential.clear();
  row.quarantine_copy.clear();  // the copy of an older version stays in quarantine
  row.next_try_ns = 0;
  e.parked_retry = false;
  const bool slot = line_.empty() && in_slots_ < options_.slots;
  if (slot || (retrying_ > 0 && first_tries_ < options_.first_try_slots)) {
    if (slot) {
      ++in_slots_;
    } else {
      ++first_tries_;
      e.extra = true;
    }
    Put(row);
    Deliver(e, std::move(row), std::move(l.read), {});
    return;
  }
  Put(std::move(row));
  Line(e);  // its body goes: it is read again when its turn comes
}

void Deliveries::Line(Entry& e) {
  Enter(e, WatchState::kWaiting);
  e.pos = line_.insert(line_.end(), &e);
  Dispatch();
}

void Deliveries::Dispatch() {
  while (!stopping_ && in_slots_ < options_.slots && !line_.empty()) {
    Entry& e = *line_.front();
    line_.pop_front();
    Read(e);
  }
}

// A waiting file's turn: its row (attempts made, a parked file's copy) and
// its content, read now.
void Deliveries::Read(Entry& e) {
  Enter(e, WatchState::kReading);
  ++in_slots_;
  pool_.Run<Looked>(
      [&readers = readers_, path = *e.path, kind = watches_[e.dir].endpoint->kind,
       pending = PendingCopy(store_, *e.path)] {
        Looked l;
        l.row = RowOf(readers, path, pending);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
          const FileRow* row = l.row && *l.row ? &**l.row : nullptr;
          if (row == nullptr || row->quarantine_copy.empty() ||
              ::access(row->quarantine_copy.c_str(), R_OK) != 0) {
            l.gone = true;
            return l;
          }
          l.read_from = row->quarantine_copy;
        }
        l.read = ReadFirst(kind, path, std::nullopt, l.read_from);
        return l;
      },
      [this, path = *e.path](Looked l) { OnRead(path, std::move(l)); });
}

void Deliveries::OnRead(const std::string& path, Looked l) {
  Entry& e = *Find(path);
  if (stopping_ || e.again || l.gone) {
    --in_slots_;
    if (stopping_) {
      LeaveBehind(e);
    } else if (e.again) {
      Debounce(e, e.due);
    } else {
      Forget(path);  // nothing left to send it from
      Drop(e);
    }
    Dispatch();
    return;
  }
  if (!l.row) {
    log_.Error("Failed to read delivery ledger", {{"error", l.row.error().Message()}});
    l.row = std::nullopt;
  } else if (!*l.row || IsFinal((*l.row)->state)) {
    // Its outcome was recorded meanwhile (a scan saw an older row).
    --in_slots_;
    Drop(e);
    Dispatch();
    return;
  }
  FileRow row = RowFrom(*l.row, e);
  if (!e.parked_retry && row.state == FileState::kParked) row.attempts = 0;  // asked for anew
  Deliver(e, std::move(row), std::move(l.read), std::move(l.read_from));
}

void Deliveries::Deliver(Entry& e, FileRow row, std::optional<FirstRead> first,
                         std::string read_from) {
  Enter(e, WatchState::kDelivering);
  Delivery d{*e.path, watches_[e.dir].endpoint, &ctx_, std::move(first)};
  d.attempts = row.attempts;
  d.parked_retry = e.parked_retry;
  d.read_from = std::move(read_from);
  if (e.parked_retry) d.quarantine_copy = row.quarantine_copy;
  d.on_attempt = [this, path = *e.path](const AttemptNote& note) { OnAttempt(path, note); };
  e.tried = row.attempts > 0;
  if (e.tried) ++retrying_;
  e.row = std::make_unique<FileRow>(std::move(row));
  const std::string path = *e.path;
  const std::uint64_t task = uploader_.Deliver(
      std::move(d), [this, path](DeliveryResult result) { OnDelivered(path, std::move(result)); });
  // The delivery may have ended already (an exchange that could not start
  // ends within the call), and the entry with it.
  if (Entry* still = Find(path); still != nullptr && still->state == WatchState::kDelivering) {
    still->task = task;
  }
}

// The row follows the attempts, so that `queue` shows them and a kill
// leaves the file waiting (or sending: then it may have reached the API).
void Deliveries::OnAttempt(const std::string& path, const AttemptNote& note) {
  Entry* e = Find(path);
  if (e == nullptr || !e->row) return;
  FileRow& row = *e->row;
  row.attempts = note.attempt;
  if (note.started) {
    row.state = FileState::kSending;
  } else if (!e->parked_retry) {
    row.state = FileState::kWaiting;
    row.last_error = OneLine(note.error);
  }
  Put(row);
  if (note.started) return;
  if (!e->tried) {
    e->tried = true;
    ++retrying_;
  }
  // Once the uploader has it pausing or held.
  if (e->extra) loop_.Post([this, path] { LeaveFirstTrySlot(path); });
}

// A file whose first attempt, on a first-try slot, failed: it goes on with a
// slot that is free, or else waits in line with its attempts in its row.
void Deliveries::LeaveFirstTrySlot(const std::string& path) {
  Entry* e = Find(path);
  if (e == nullptr || !e->extra || e->state != WatchState::kDelivering || stopping_) return;
  if (in_slots_ < options_.slots) {
    --first_tries_;
    e->extra = false;
    ++in_slots_;
    return;
  }
  e->requeue = true;  // for OnDelivered, which Withdraw calls
  if (!uploader_.Withdraw(e->task)) e->requeue = false;
}

void Deliveries::OnDelivered(const std::string& path, DeliveryResult result) {
  Entry& e = *Find(path);
  const bool decided = result.outcome == DeliveryOutcome::kUploaded ||
                       result.outcome == DeliveryOutcome::kRejected ||
                       result.outcome == DeliveryOutcome::kEmpty;
  if (std::exchange(e.extra, false)) {
    --first_tries_;
  } else if (decided && !stopping_) {
    // The slot stays taken until the outcome is committed: a process killed
    // meanwhile sends the file again at its next start, so what may be sent
    // twice stays within the slots, however far the commits fall behind.
    held_for_commit_.push_back(store_.NextCommit());
  } else {
    --in_slots_;
  }
  if (std::exchange(e.tried, false)) --retrying_;
  FileRow row = std::move(*e.row);
  e.row.reset();
  e.task = 0;
  const bool parked_retry = std::exchange(e.parked_retry, false);
  const std::string old_copy = row.quarantine_copy;
  row.updated_ns = WallClockNs();
  row.attempts = result.attempts;
  if (result.st) row.identity = FileIdentity::Of(*result.st);
  bool park = false;
  switch (result.outcome) {
    case DeliveryOutcome::kUploaded:
    case DeliveryOutcome::kEmpty:
    case DeliveryOutcome::kRejected:
      row.state = result.outcome == DeliveryOutcome::kUploaded ? FileState::kDelivered
                  : result.outcome == DeliveryOutcome::kEmpty  ? FileState::kEmpty
                                                               : FileState::kRejected;
      row.digest = result.digest;
      row.http_status = static_cast<int>(result.http_status);
      row.last_error = OneLine(result.last_error);
      row.quarantine_copy = result.outcome == DeliveryOutcome::kRejected ? result.quarantine_copy : "";
      row.credential = row.http_status == 401 || row.http_status == 403 ? options_.credential : "";
      row.next_try_ns = 0;
      break;
    case DeliveryOutcome::kGivenUp:
      row.last_error = OneLine(result.last_error);
      row.quarantine_copy = result.quarantine_copy;
      // Nothing to send it from any more: forgotten.
      park = !row.quarantine_copy.empty() || result.st.has_value();
      e.api_failure = result.api_failure;
      e.has_copy = !row.quarantine_copy.empty();
      if (!parked_retry) e.park_level = 0;
      break;
    case DeliveryOutcome::kCancelled:
      // Stays what it was for the next start: waiting, or parked.
      row.state = parked_retry ? FileState::kParked : FileState::kWaiting;
      break;
    case DeliveryOutcome::kWithdrawn:
      break;
  }
  if (result.outcome == DeliveryOutcome::kUploaded && parked_retry && !old_copy.empty()) {
    log_.Info("Parked file delivered", {{"file", path}, {"copy", old_copy}});
    pool_.Submit([copy = old_copy]() -> WorkPool::Then {
      ::unlink(copy.c_str());
      return nullptr;
    });
  }
  Clock::time_point park_at{};
  if (park) {
    if (parked_retry && e.park_level < 16) ++e.park_level;
    const auto interval =
        std::min<std::chrono::seconds>(options_.first_park * (1L << e.park_level), options_.max_park);
    row.state = FileState::kParked;
    row.next_try_ns = row.updated_ns + std::chrono::nanoseconds(interval).count();
    park_at = loop_.Now() + interval;
  }
  if (result.outcome == DeliveryOutcome::kGivenUp && !park) {
    Forget(path);
  } else if (result.outcome != DeliveryOutcome::kWithdrawn) {
    Put(row);
  }

  if (result.outcome == DeliveryOutcome::kWithdrawn && std::exchange(e.requeue, false) &&
      !e.again) {
    Line(e);
  } else if (result.outcome == DeliveryOutcome::kWithdrawn || (e.again && !stopping_)) {
    Debounce(e, e.due);
  } else if (result.outcome == DeliveryOutcome::kCancelled || e.again) {
    if (parked_retry) {
      Drop(e);  // parked it stays
    } else {
      LeaveBehind(e);
    }
  } else if (park && !stopping_) {
    Park(e, park_at);
  } else {
    Drop(e);
  }
  if (result.outcome == DeliveryOutcome::kUploaded) RetryParkedNow();
  Dispatch();
}

void Deliveries::ReleaseCommitted() {
  bool freed = false;
  while (!held_for_commit_.empty() && held_for_commit_.front() <= store_.Finished()) {
    held_for_commit_.pop_front();
    --in_slots_;
    freed = true;
  }
  if (freed) Dispatch();
}

void Deliveries::Park(Entry& e, Clock::time_point due) {
  Enter(e, WatchState::kParked);
  e.due = due;
  e.again = false;
  parked_.emplace(due, &e);
  parked_alarm_.Set(parked_.begin()->first);
}

void Deliveries::OnParkedDue() {
  const Clock::time_point now = loop_.Now();
  while (!parked_.empty() && parked_.begin()->first <= now) {
    Entry& e = *parked_.begin()->second;
    parked_.erase(parked_.begin());
    e.parked_retry = true;
    Line(e);
  }
  if (!parked_.empty()) parked_alarm_.Set(parked_.begin()->first);
}

// An upload got through: the files parked for the API's sake go again.
void Deliveries::RetryParkedNow() {
  if (stopping_) return;
  std::vector<Entry*> due;
  for (const auto& [when, e] : parked_) {
    if (e->api_failure) due.push_back(e);
  }
  for (Entry* e : due) {
    parked_.erase({e->due, e});
    e->parked_retry = true;
    Line(*e);
  }
  parked_alarm_.Set(parked_.empty() ? Clock::time_point::max() : parked_.begin()->first);
}

void Deliveries::Scan(std::size_t index, std::optional<std::int64_t> since,
                      std::function<void(bool)> done) {
  const DirWatch& w = watches_[index];
  pool_.Run<ScanFound>(
      [&ledger = ledger_, &readers = readers_, dir = w.clean_path, ext = w.ext,
       start = DirStart{since.value_or(options_.watched_since), since.has_value()},
       credential = options_.credential] {
        auto reader = readers.Take();
        if (!reader) {
          ScanFound failed;
          failed.status = Fail(std::move(reader.error()));
          return failed;
        }
        return ScanDir(ledger, **reader, dir, ext, start, credential);
      },
      [this, index, done = std::move(done)](ScanFound found) {
        const bool ok = found.status.has_value();
        OnScanned(index, std::move(found));
        if (done) done(ok);
      });
}

void Deliveries::OnScanned(std::size_t index, ScanFound found) {
  const std::string& dir = watches_[index].clean_path;
  if (!found.status) {
    log_.Error("Failed to list directory", {{"dir", dir}, {"error", found.status.error().Message()}});
    return;
  }
  if (found.new_dir) {
    log_.Info("Directory new to the delivery ledger, files present are not sent",
                  {{"dir", dir}, {"files", static_cast<std::int64_t>(found.baselined)}});
  } else {
    log_.Info("Catching up on files changed while not watched",
                  {{"dir", dir},
                   {"files", static_cast<std::int64_t>(found.check.size() + found.queued.size() +
                                                       found.requeue.size())}});
  }
  if (stopping_) return;
  if (!found.requeue.empty()) {
    log_.Info("Files rejected for their credentials are sent with the new ones",
                  {{"dir", dir}, {"files", static_cast<std::int64_t>(found.requeue.size())}});
  }
  for (FileRow& row : found.requeue) {
    if (Find(row.path) != nullptr) continue;
    row.state = FileState::kWaiting;
    row.attempts = 0;
    row.http_status = 0;
    row.credential.clear();
    row.last_error.clear();
    Put(row);
    Line(Add(row.path, index));
  }
  const std::int64_t wall_now = WallClockNs();
  for (const ScanFound::Queued& q : found.queued) {
    // What the loop wrote since the scan read the row is newer.
    if (Find(q.path) != nullptr) continue;
    if (auto p = store_.Pending(q.path); p && (*p == nullptr || IsFinal((*p)->state))) continue;
    Entry& e = Add(q.path, index);
    if (q.state != FileState::kParked) {
      Line(e);
      continue;
    }
    // A clock stepped since cannot hide it for longer than the longest wait.
    e.has_copy = q.has_copy;
    const auto wait = std::clamp<std::int64_t>(q.next_try_ns - wall_now, 0,
                                               std::chrono::nanoseconds(options_.max_park).count());
    const auto interval = std::chrono::nanoseconds(q.next_try_ns - q.updated_ns);
    while (e.park_level < 16 && options_.first_park * (1L << e.park_level) < interval) ++e.park_level;
    Park(e, loop_.Now() + std::chrono::nanoseconds(wait));
  }
  const Clock::time_point due = loop_.Now() + options_.delay;
  for (const std::string& path : found.check) {
    if (Find(path) == nullptr) Debounce(Add(path, index), due);
  }
  for (const std::string& path : found.gone) {
    auto p = store_.Pending(path);
    if (Find(path) == nullptr && (!p || *p == nullptr)) Forget(path);
  }
}

void Deliveries::TakeUpResends() {
  if (stopping_) return;
  ++row_epoch_;  // the rows asked for are changed in the ledger already
  if (resend_running_) {
    resend_again_ = true;
    return;
  }
  resend_running_ = true;
  pool_.Run<Result<std::int64_t>>(
      [&readers = readers_]() -> Result<std::int64_t> {
        auto reader = readers.Take();
        if (!reader) return Fail(std::move(reader.error()));
        return (*reader)->ResendSeq();
      },
      [this](Result<std::int64_t> seq) {
        if (!seq) {
          log_.Error("Failed to read delivery ledger", {{"error", seq.error().Message()}});
        }
        const std::int64_t now_seq = seq.value_or(resend_seq_);
        if (now_seq <= resend_seq_ || stopping_) {
          resend_running_ = false;
          if (std::exchange(resend_again_, false)) TakeUpResends();
          return;
        }
        const std::int64_t old = std::exchange(resend_seq_, now_seq);
        ResendPage(now_seq, old, "", 0);
      });
}

// One page of waiting rows: those asked for since old_seq start over here;
// others this daemon does not hold (and has not just written) are taken up.
void Deliveries::ResendPage(std::int64_t seq, std::int64_t old_seq, std::string after,
                            std::size_t taken) {
  using Page = Result<std::vector<FileRow>>;
  pool_.Run<Page>(
      [&readers = readers_, after]() -> Page {
        auto reader = readers.Take();
        if (!reader) return Fail(std::move(reader.error()));
        return (*reader)->ListByState({FileState::kWaiting}, kResendPage, after);
      },
      [this, seq, old_seq, taken](Page page) mutable {
        if (!page) log_.Error("Failed to read delivery ledger", {{"error", page.error().Message()}});
        const bool more = page && page->size() == kResendPage && !stopping_;
        std::string last;
        for (FileRow& row : page ? *page : std::vector<FileRow>{}) {
          if (stopping_) break;
          last = row.path;
          std::optional<std::size_t> dir = WatchOf(row.dir);
          if (!dir) continue;
          const bool asked = row.resend_seq > old_seq;
          Entry* e = Find(row.path);
          if (e == nullptr) {
            if (!asked && store_.Pending(row.path)) continue;  // written since: not waiting
            if (asked) Put(row);
            Line(Add(row.path, *dir));
            ++taken;
            continue;
          }
          if (!asked) continue;
          Put(row);  // the request, not what this daemon knew before it
          ++taken;
          if (e->state == WatchState::kParked || e->state == WatchState::kWaiting) {
            Unlist(*e);
            e->parked_retry = false;
            Line(*e);
            continue;
          }
          // Sent even if its content turns out to be the one delivered.
          e->forced = true;
          TakeOver(*e, loop_.Now());
        }
        if (more) {
          ResendPage(seq, old_seq, std::move(last), taken);
          return;
        }
        if (taken > 0) {
          log_.Info("Files asked for again", {{"files", static_cast<std::int64_t>(taken)}});
        }
        resend_running_ = false;
        if (std::exchange(resend_again_, false)) TakeUpResends();
      });
}

void Deliveries::Shutdown(std::function<void()> finished) {
  stopping_ = true;
  debounce_alarm_.Cancel();
  ahead_alarm_.Cancel();
  parked_alarm_.Cancel();
  std::vector<Entry*> waiting;
  for (auto& [path, e] : entries_) {
    switch (e.state) {
      case WatchState::kDebouncing:
      case WatchState::kHashQueued:
      case WatchState::kWaiting:
      case WatchState::kParked:
        waiting.push_back(&e);
        break;
      default:
        break;
    }
  }
  for (Entry* e : waiting) {
    if (e->state == WatchState::kParked) {
      Drop(*e);
    } else {
      LeaveBehind(*e);
    }
  }
  finished_ = std::move(finished);
  CheckFinished();
}

void Deliveries::CheckFinished() {
  if (!stopping_ && entries_.empty() && options_.on_quiet &&
      taken_since_quiet_ >= options_.quiet_after) {
    taken_since_quiet_ = 0;
    // Posted: whoever dropped the last file may still be on its way out.
    loop_.Post([this] {
      if (stopping_ || !entries_.empty()) return;
      // A burst's table keeps its buckets when emptied.
      decltype(entries_)().swap(entries_);
      options_.on_quiet();
    });
  }
  if (stopping_ && entries_.empty() && finished_) {
    std::function<void()> finished = std::move(finished_);
    finished_ = nullptr;
    finished();
  }
}

FileRow Deliveries::RowFrom(const std::optional<FileRow>& old, const Entry& e) const {
  FileRow row;
  if (old) {
    row = *old;
  } else {
    row.path = *e.path;
    row.first_seen_ns = WallClockNs();
  }
  row.dir = watches_[e.dir].clean_path;
  return row;
}

void Deliveries::Put(FileRow row) {
  row.updated_ns = WallClockNs();
  // Carries the resend request this daemon knows of: a newer one in the
  // ledger is not undone by what it wrote before learning of it.
  row.resend_seq = resend_seq_;
  ++row_epoch_;
  store_.Put(std::move(row));
}

void Deliveries::Forget(const std::string& path) {
  ++row_epoch_;
  store_.Delete(path);
}

}  // namespace korvane
