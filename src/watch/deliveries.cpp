#include "watch/deliveries.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/path.hpp"
#include "watch/row_rules.hpp"

namespace korvane {

namespace {

using Clock = EventLoop::Clock;

// How many quiet files one turn of the loop fires at most (each costs a
// record and a look-up of some microseconds).
constexpr int kFiresPerTurn = 32;

constexpr StateTable<WatchState, 9> kWatchStates = {
    .names = {"new", "debouncing", "hash queued", "hashing", "waiting", "reading", "delivering",
              "parked", "done"},
    .allowed =
        {
            // to: new, debouncing, hash queued, hashing, waiting, reading, delivering, parked, done
            {false, true, false, false, true, false, false, true, false},    // from new
            {false, true, true, false, false, false, false, false, true},    // from debouncing
            {false, true, false, true, false, false, false, false, true},    // from hash queued
            {false, true, false, false, true, false, false, false, true},    // from hashing
            {false, true, false, false, false, true, true, false, true},     // from waiting
            {false, true, false, false, false, false, true, true, true},     // from reading
            {false, true, false, false, true, false, false, true, true},     // from delivering
            {false, true, false, false, true, false, false, false, true},    // from parked
            {false, false, false, false, false, false, false, false, false},  // from done
        },
};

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
      scheduler_(Scheduler::Options{.slots = options_.slots}),
      debounce_alarm_(loop, [this] { OnDebounced(); }),
      parked_alarm_(loop, [this] { OnParkedDue(); }),
      probe_alarm_(loop, [this] { Schedule({.kind = Scheduler::Event::Kind::kTimer}); }) {
  commit_listener_ = store_.AddCommitListener([this] {
    Schedule({.kind = Scheduler::Event::Kind::kCommitted, .commit = store_.Finished()});
    PumpHashes();
  });
}

Deliveries::~Deliveries() { store_.RemoveCommitListener(commit_listener_); }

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
    case WatchState::kReading:
    case WatchState::kDelivering:
      // Whatever the scheduler holds of it (a turn, a slot) goes.
      Schedule({.kind = Scheduler::Event::Kind::kEnded, .id = IdOf(e)});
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
      e.park.retry = false;
      Debounce(e, due);
      return;
    case WatchState::kDelivering:
      if (!uploader_.Withdraw(e.task)) break;
      // It paused after a failed attempt: taken back with no record, its
      // row as that attempt left it.
      Unlist(e);
      e.row.reset();
      e.task = 0;
      e.park.retry = false;
      Debounce(e, due);
      return;
    default:
      break;
  }
  e.due = due;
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
      if (e->park.has_copy) return;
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
  e.attempts = 0;  // new content starts over
  // Every debounce is as long, so the list stays in order of its ends.
  e.pos = debounce_.insert(debounce_.end(), &e);
  if (debounce_.front() == &e) debounce_alarm_.Set(due);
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
// none while the ledger has a batch's worth of rows still to commit. The
// file is read once: its digest, compared there with the row's, and for
// new content the empty check and the first attempt's body, so that a
// changed file costs one trip to the pool before its request goes out.
void Deliveries::PumpHashes() {
  while (!stopping_ && hashing_ < options_.hash_jobs && !hash_queue_.empty() && !store_.Full()) {
    Entry& e = *hash_queue_.front();
    hash_queue_.pop_front();
    Enter(e, WatchState::kHashing);
    ++hashing_;
    pool_.Run<FileLook>(
        [&readers = readers_, path = *e.path, kind = watches_[e.dir].endpoint->kind,
         pending = PendingRowOf(store_, *e.path), resend = std::exchange(e.resend, false)] {
          return LookForChange(readers, path, kind, pending, resend);
        },
        [this, path = *e.path](FileLook l) { OnLooked(path, std::move(l)); });
  }
}

void Deliveries::OnLooked(const std::string& path, FileLook l) {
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
    log_.Warn("Skipping file that is not a regular file", {{"file", path}, {"type", l.not_regular}});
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
  RowChange change{.kind = RowChange::Kind::kNewContent};
  if (l.read.st) change.identity = FileIdentity::Of(*l.read.st);
  if (l.read.unchanged) {
    log_.Debug("HashCache: content unchanged, skipping", {{"file", path}, {"hash", *l.read.digest}});
    change.kind = RowChange::Kind::kSameContent;
    Put(RowAfter(RowFrom(*l.row, e), change, log_));
    Drop(e);
    return;
  }
  e.park.retry = false;
  Want(e, true, Ready{&e, RowAfter(RowFrom(*l.row, e), change, log_), std::move(l.read)});
}

// The file is ready for its next attempt; the scheduler says when. A first
// attempt that goes at once takes the body read with ready, and its row is
// written with its outcome: a restart finds the file changed and sends it
// all the same. One that waits has its row written waiting (for `queue`,
// and so that a restart takes it up) and lets the body go: it is read again
// when its turn comes.
void Deliveries::Want(Entry& e, bool first, std::optional<Ready> ready) {
  Enter(e, WatchState::kWaiting);
  ready_ = std::move(ready);
  Schedule({.kind = Scheduler::Event::Kind::kWant, .id = IdOf(e), .first = first});
  if (ready_) Put(std::move(ready_->row));
  ready_.reset();
}

// Every event for the scheduler goes through here, and its actions are
// carried out here: none of them calls back into the scheduler.
void Deliveries::Schedule(Scheduler::Event event) {
  event.now = loop_.Now();
  for (const Scheduler::Action& a : scheduler_.On(event)) {
    switch (a.kind) {
      case Scheduler::Action::Kind::kSend: {
        Entry& e = EntryOf(a.id);
        if (ready_ && ready_->entry == &e) {
          Ready r = std::move(*ready_);
          ready_.reset();
          Deliver(e, std::move(r.row), std::move(r.read), {}, a.try_only);
        } else {
          Read(e, a.try_only);
        }
        break;
      }
      case Scheduler::Action::Kind::kWake:
        probe_alarm_.Set(a.at);
        break;
      case Scheduler::Action::Kind::kUnreachable:
        log_.Warn("API unreachable, other files wait while one tries it",
                  {{"file", *EntryOf(a.id).path}});
        break;
      case Scheduler::Action::Kind::kReachable:
        log_.Info("API reachable again", {{"held", static_cast<std::int64_t>(a.held)}});
        break;
    }
  }
}

// A waiting file's turn: its row (attempts made, a parked file's copy) and
// its content, read now.
void Deliveries::Read(Entry& e, bool try_only) {
  Enter(e, WatchState::kReading);
  pool_.Run<FileLook>(
      [&readers = readers_, path = *e.path, kind = watches_[e.dir].endpoint->kind,
       pending = PendingRowOf(store_, *e.path)] {
        return LookForTurn(readers, path, kind, pending);
      },
      [this, path = *e.path, try_only](FileLook l) { OnRead(path, std::move(l), try_only); });
}

void Deliveries::OnRead(const std::string& path, FileLook l, bool try_only) {
  Entry& e = *Find(path);
  if (stopping_) {
    LeaveBehind(e);
    return;
  }
  if (e.again) {
    Unlist(e);
    Debounce(e, e.due);
    return;
  }
  if (l.gone) {
    Forget(path);  // nothing left to send it from
    Drop(e);
    return;
  }
  FileRow row;
  if (!l.row) {
    log_.Error("Failed to read delivery ledger", {{"error", l.row.error().Message()}});
    if (e.park.retry) {
      // Its row names the copy it may have to be sent from: the row stays
      // as it is, and the file waits for its next time.
      Unlist(e);
      Park(e, loop_.Now() + ParkInterval(e));
      return;
    }
    // Sent rather than lost, counting on from the attempts made here.
    row = RowFrom(std::nullopt, e);
    row.attempts = e.attempts;
  } else if (!*l.row || IsFinal((*l.row)->state)) {
    Drop(e);  // its outcome was recorded meanwhile (a scan saw an older row)
    return;
  } else {
    row = RowFrom(*l.row, e);
  }
  if (!e.park.retry && row.state == FileState::kParked) row.attempts = 0;  // asked for anew
  Deliver(e, std::move(row), std::move(l.read), std::move(l.read_from), try_only);
}

void Deliveries::Deliver(Entry& e, FileRow row, std::optional<FirstRead> first,
                         std::string read_from, bool try_only) {
  Enter(e, WatchState::kDelivering);
  Delivery d{*e.path, watches_[e.dir].endpoint, &ctx_, std::move(first)};
  d.attempts = row.attempts;
  d.parked_retry = e.park.retry;
  d.read_from = std::move(read_from);
  if (e.park.retry) d.quarantine_copy = row.quarantine_copy;
  d.takes_turns = true;
  d.try_only = try_only;
  d.on_attempt = [this, path = *e.path](const AttemptNote& note) { OnNote(path, note); };
  e.row = std::make_unique<FileRow>(std::move(row));
  e.task = uploader_.Deliver(std::move(d), [this, path = *e.path](DeliveryResult result) {
    OnDelivered(path, std::move(result));
  });
}

// The row follows the failed attempts, so that `queue` shows them and a
// restart counts on from them; the scheduler learns what each attempt said
// of the API.
void Deliveries::OnNote(const std::string& path, const AttemptNote& note) {
  Entry* e = Find(path);
  // A note of a delivery taken back (TakeOver) may still arrive.
  if (e == nullptr || e->state != WatchState::kDelivering || note.task != e->task) return;
  switch (note.kind) {
    case AttemptNote::Kind::kStarted:
      // Kept in memory only: killed now, the file is sent again whatever
      // its row says (waiting, or changed since its last outcome).
      *e->row = RowAfter(std::move(*e->row),
                         {.kind = RowChange::Kind::kStarted, .attempt = note.attempt}, log_);
      return;
    case AttemptNote::Kind::kFailed:
      e->attempts = note.attempt;
      *e->row = RowAfter(std::move(*e->row),
                         {.kind = RowChange::Kind::kFailed,
                          .attempt = note.attempt,
                          .error = note.error,
                          .parked_retry = e->park.retry},
                         log_);
      if (!e->park.retry) Put(*e->row);  // a parked file's one attempt ends with its outcome
      // What the shutdown cut short failed nowhere.
      if (!note.uncounted && !stopping_) ++tally_.failed[static_cast<std::size_t>(note.stage)];
      Schedule({.kind = Scheduler::Event::Kind::kAttempted, .id = IdOf(*e), .reach = note.reach});
      return;
  }
}

void Deliveries::OnDelivered(const std::string& path, DeliveryResult result) {
  Entry& e = *Find(path);
  if (result.outcome == DeliveryOutcome::kAwaitsTurn) {
    AwaitTurn(e);
    return;
  }
  const DeliveryOutcome outcome = result.outcome;
  const bool decided = outcome == DeliveryOutcome::kUploaded ||
                       outcome == DeliveryOutcome::kRejected || outcome == DeliveryOutcome::kEmpty;
  FileRow row = std::move(*e.row);
  e.row.reset();
  e.task = 0;
  const bool parked_retry = std::exchange(e.park.retry, false);
  const std::string old_copy = row.quarantine_copy;
  Count(outcome, parked_retry);
  RowChange change{.kind = RowChange::Kind::kEnded,
                   .parked_retry = parked_retry,
                   .result = &result,
                   .credential = options_.credential};
  // Given up: parked, unless there is nothing to send it from any more.
  const bool park = outcome == DeliveryOutcome::kGivenUp &&
                    (!result.quarantine_copy.empty() || result.st.has_value());
  Clock::time_point park_at{};
  if (park) {
    e.park.api_failure = result.api_failure;
    e.park.has_copy = !result.quarantine_copy.empty();
    e.park.level = parked_retry ? std::min<std::uint8_t>(e.park.level + 1, 16) : 0;
    const std::chrono::seconds interval = ParkInterval(e);
    change.next_try_ns = WallClockNs() + std::chrono::nanoseconds(interval).count();
    park_at = loop_.Now() + interval;
  }
  // The slot stays taken until the outcome is committed: a process killed
  // meanwhile sends the file again at its next start, so what may be sent
  // twice stays within the slots, however far the commits fall behind.
  const std::uint64_t commit = store_.NextCommit();
  if (outcome == DeliveryOutcome::kGivenUp && !park) {
    Forget(path);
  } else {
    Put(RowAfter(std::move(row), change, log_));
  }
  const bool replied =
      outcome == DeliveryOutcome::kUploaded || outcome == DeliveryOutcome::kRejected;
  Schedule({.kind = Scheduler::Event::Kind::kEnded,
            .id = IdOf(e),
            .reach = replied ? Reach::kReplied : Reach::kNoRequest,
            .settle = decided,
            .commit = commit});

  if (outcome == DeliveryOutcome::kUploaded && parked_retry && !old_copy.empty()) {
    log_.Info("Parked file delivered", {{"file", path}, {"copy", old_copy}});
    pool_.Submit([copy = old_copy]() -> WorkPool::Then {
      ::unlink(copy.c_str());
      return nullptr;
    });
  }
  if (e.again && !stopping_) {
    Debounce(e, e.due);
  } else if (outcome == DeliveryOutcome::kCancelled || e.again) {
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
  if (outcome == DeliveryOutcome::kUploaded) RetryParkedNow();
}

// An attempt failed and its pause is over (or a new file's try went
// unanswered): the file waits for its turn like any other, holding no more
// than its entry. Its row is as the attempt's note left it; the turn reads
// it again, with the file.
void Deliveries::AwaitTurn(Entry& e) {
  e.row.reset();
  e.task = 0;
  if (stopping_) {
    LeaveBehind(e);
  } else if (e.again) {
    Debounce(e, e.due);
  } else {
    Want(e, false);
  }
}

void Deliveries::Count(DeliveryOutcome outcome, bool parked_retry) {
  switch (outcome) {
    case DeliveryOutcome::kUploaded:
      ++tally_.ended[DeliveryTally::kUploaded];
      tally_.last_upload_ns = WallClockNs();
      break;
    case DeliveryOutcome::kRejected:
      ++tally_.ended[DeliveryTally::kRejected];
      break;
    case DeliveryOutcome::kEmpty:
      ++tally_.ended[DeliveryTally::kEmpty];
      break;
    case DeliveryOutcome::kGivenUp:
      if (!parked_retry) ++tally_.ended[DeliveryTally::kGivenUp];
      break;
    case DeliveryOutcome::kCancelled:
    case DeliveryOutcome::kAwaitsTurn:
      break;
  }
}

void Deliveries::Shutdown(std::function<void()> finished) {
  stopping_ = true;
  debounce_alarm_.Cancel();
  parked_alarm_.Cancel();
  probe_alarm_.Cancel();
  Schedule({.kind = Scheduler::Event::Kind::kShutdown});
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
  store_.Put(std::move(row));
}

void Deliveries::Forget(const std::string& path) { store_.Delete(path); }

}  // namespace korvane
