#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/cancel.hpp"
#include "core/event_loop.hpp"
#include "core/logger.hpp"
#include "core/work_pool.hpp"
#include "ledger/ledger.hpp"
#include "upload/delivery.hpp"
#include "upload/uploader.hpp"
#include "watch/ledger_store.hpp"
#include "watch/scan.hpp"
#include "watch/watcher.hpp"

namespace korvane {

// Quiet period after the last write of a file before it is looked at.
inline constexpr std::chrono::nanoseconds kDebounceDuration = std::chrono::seconds(2);

// A file up to this size is read, hashed and mapped on the loop rather than
// on a worker (at about 85 MB/s, 16 KiB take some 0.2 ms) when it is the
// only one under way.
inline constexpr std::int64_t kLoopReadMax = 16 * 1024;

// One watched directory: its lexically cleaned path (registered with the
// watcher and compared with every event's directory), the extension its
// files must have (lower case, dot included) and where they go.
struct DirWatch {
  std::string clean_path;
  std::string ext;
  std::shared_ptr<const Endpoint> endpoint;
};

// The daemon's watch list: the JSON watch, then the PDF watch when a PDF
// directory is configured. The endpoints' URLs are parsed here, once.
std::vector<DirWatch> BuildDirWatches(const Config& cfg);

// What a 401 or 403 rejection is kept with, so that new credentials send
// the file again: the first 16 hex digits of SHA-256 over api_url, "\n" and
// api_key.
std::string CredentialFingerprint(const Config& cfg);

// Wall-clock nanoseconds since the epoch, for the ledger's times (shown to
// the operator, and when a parked file is next tried); never to decide
// whether a file was delivered.
std::int64_t WallClockNs();

// Where a file is on its way, as far as the watch side is concerned.
enum class WatchState {
  kNew,         // just taken up
  kDebouncing,  // waiting for the file to be quiet
  kHashQueued,  // quiet; waiting for a worker to read it
  kHashing,     // a worker reads it for its digest (and first body)
  kWaiting,     // to be sent; in line for a delivery slot
  kReading,     // holds a slot; a worker reads its row and body
  kDelivering,  // with the uploader
  kParked,      // its attempts failed; tried again at its time
  kDone,        // ended; about to be forgotten
};

struct DeliveriesOptions {
  std::chrono::nanoseconds delay = kDebounceDuration;
  // Deliveries with the uploader (or reading for it) at once: the HTTP
  // engine's connections and a few more, so the next bodies are ready.
  std::size_t slots = 12;
  // Beyond the slots, for files with new content while files retrying hold
  // slots: a new incident's first attempt does not wait behind them. When
  // it fails, the file keeps a slot that is free or else waits in line.
  std::size_t first_try_slots = 4;
  std::size_t hash_jobs = 4;  // files read for their digest at once
  // A parked file is tried again after first_park, doubling up to max_park,
  // and at once after any other upload succeeds.
  std::chrono::seconds first_park{60};
  std::chrono::seconds max_park{600};
  std::string credential = {};  // CredentialFingerprint of the configuration
  // The ledger's resend sequence number when the daemon started.
  std::int64_t resend_seq = 0;
  // When the directories were first watched (wall clock): in a directory
  // new to the ledger, files changed before are not sent.
  std::int64_t watched_since = 0;
  // Runs on the loop once the last file under way has ended, when at least
  // quiet_after files were taken up since it last ran: what a burst left
  // behind can be given back then.
  std::function<void()> on_quiet = {};
  std::size_t quiet_after = 100;
  Logger* log = nullptr;  // null: the process's logger
};

// The daemon's files from their first event to their outcome, on one event
// loop, with the delivery ledger as the record of what became of each.
//
// A file created or written waits until it has been quiet for the debounce
// delay, then (of the watch's extension and a regular file) a worker reads
// it once: its digest is compared with its row's (the content last
// delivered or decided); unchanged, only the row's identity is brought up
// to date. A changed file is waiting: it goes to the uploader as soon as a
// slot is free, with the body read from those same bytes, or joins the line
// of waiting files and is read again when its turn comes. Memory follows
// the files under way: a waiting file costs its path and a small record,
// its row is on disk.
//
// A file with new content does not wait behind files that are retrying
// (pausing between attempts, or held while the API is unreachable): while
// any holds a slot, it goes to the uploader on one of a few first-try slots.
//
// One delivery per file at a time: an event for a file whose delivery only
// waits (debounce, line, pause, a held attempt) takes it over, with the new
// content and attempts from the start; one whose exchange is under way
// finishes, and the new version follows.
//
// A file whose attempts all failed is parked: tried again on its own (one
// attempt at a time, from its quarantine copy when the source is gone) at
// once after any other upload succeeds, else after a minute, doubling up to
// ten. A rejected file stays rejected.
//
// Everything here runs on the loop's thread; the file and ledger reads go
// to the pool, the writes to the LedgerStore.
class Deliveries {
 public:
  Deliveries(EventLoop& loop, WorkPool& pool, LedgerStore& store, LedgerReaders& readers,
             Ledger& ledger, Uploader& uploader, CancelToken& ctx, std::vector<DirWatch> watches,
             DeliveriesOptions options = {});
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  const std::vector<DirWatch>& watches() const { return watches_; }

  // One event from the watcher.
  void Handle(const WatchEvent& event);

  // Looks at watches()[index] against the ledger on a worker (see ScanDir)
  // and takes up what needs sending; one INFO record tells what it found.
  // A directory the ledger does not know starts at options().watched_since,
  // or, resumed, at since. done runs on the loop with whether the look
  // succeeded.
  void Scan(std::size_t index, std::optional<std::int64_t> since = std::nullopt,
            std::function<void(bool)> done = nullptr);

  // The operator asked for files again (the ledger's resend sequence may
  // have moved on): waiting rows this daemon does not hold are taken up, and
  // a file asked for again while under way here starts over.
  void TakeUpResends();

  // Drops what only waits and takes no new events; runs finished (on the
  // loop) once every file under way has ended. Rows of waiting files stay
  // waiting for the next start.
  void Shutdown(std::function<void()> finished);

  // Files held in memory.
  std::size_t Active() const { return entries_.size(); }
  // Files that ended without an outcome at the shutdown: left for the next
  // start.
  std::size_t LeftBehind() const { return left_behind_; }
  // A file's state here, kDone when not held (for tests).
  WatchState StateOf(const std::string& path) const;

 private:
  // What a worker found of a file and its row.
  struct Looked;
  struct Entry {
    const std::string* path = nullptr;  // the key in entries_
    std::list<Entry*>::iterator pos;    // in debounce_, hash_queue_ or line_
    EventLoop::Clock::time_point due{};  // of the debounce, or the parked retry
    std::uint64_t task = 0;             // the uploader's delivery
    std::unique_ptr<FileRow> row;       // while it holds a slot
    std::uint8_t dir = 0;
    std::uint8_t park_level = 0;  // doublings of the parked interval
    WatchState state = WatchState::kNew;
    bool again = false;         // written again while it could not be taken over
    bool parked_retry = false;  // in line, or under way, as a parked file's retry
    bool has_copy = false;      // parked with a quarantine copy to send from
    bool api_failure = true;    // parked for the API's sake, not the file's
    bool forced = false;        // asked for again: sent even when unchanged
    bool extra = false;         // with the uploader on a first-try slot
    bool tried = false;         // with the uploader, and an attempt of it failed
    bool requeue = false;       // taken back from the uploader into the line
  };

  Entry& Add(const std::string& path, std::size_t dir);
  Entry* Find(const std::string& path);
  std::optional<std::size_t> WatchOf(std::string_view dir) const;
  // Its name ends in its directory's extension.
  bool Wanted(const Entry& e) const;
  void Enter(Entry& e, WatchState to);
  void Unlist(Entry& e);
  void Drop(Entry& e);
  void LeaveBehind(Entry& e);
  void Debounce(Entry& e, EventLoop::Clock::time_point due);
  void OnDebounced();
  void ArmAhead();
  void OnAhead();
  void LookAhead(Entry& e);
  void OnLookedAhead(const std::string& path, std::uint64_t id, Looked looked);
  void Fire(Entry& e);
  void PumpHashes();
  void Hash(Entry& e);
  void Look(Entry& e);
  // The look at e's file and row, run on a worker or (regular: known to be
  // a regular file) on the loop.
  std::function<Looked(bool regular)> LookFor(const Entry& e, bool forced) const;
  bool ReadsOnLoop(const std::string& file) const;
  void OnHashed(const std::string& path, Looked looked);
  void Line(Entry& e);
  void ReleaseCommitted();
  void Dispatch();
  void Read(Entry& e);
  void OnRead(const std::string& path, Looked looked);
  void Deliver(Entry& e, FileRow row, std::optional<FirstRead> first, std::string read_from);
  void OnAttempt(const std::string& path, const AttemptNote& note);
  void LeaveFirstTrySlot(const std::string& path);
  void OnDelivered(const std::string& path, DeliveryResult result);
  void Park(Entry& e, EventLoop::Clock::time_point due);
  void OnParkedDue();
  void RetryParkedNow();
  void TakeOver(Entry& e, EventLoop::Clock::time_point due);
  void Remove(const std::string& path);
  void OnScanned(std::size_t index, ScanFound found);
  void ResendPage(std::int64_t seq, std::int64_t old_seq, std::string after, std::size_t taken);
  void CheckFinished();
  // A new row for path, or its row brought up to now.
  FileRow RowFrom(const std::optional<FileRow>& old, const Entry& e) const;
  void Put(FileRow row);
  void Forget(const std::string& path);

  EventLoop& loop_;
  WorkPool& pool_;
  LedgerStore& store_;
  LedgerReaders& readers_;
  Ledger& ledger_;
  Uploader& uploader_;
  CancelToken& ctx_;
  std::vector<DirWatch> watches_;
  DeliveriesOptions options_;
  Logger& log_;
  std::int64_t resend_seq_;

  std::unordered_map<std::string, Entry> entries_;
  std::list<Entry*> debounce_;    // by due: every debounce is as long
  std::list<Entry*> hash_queue_;  // quiet files waiting for a worker
  std::list<Entry*> line_;        // waiting files in the order they came
  std::set<std::pair<EventLoop::Clock::time_point, Entry*>> parked_;
  LoopAlarm debounce_alarm_;
  LoopAlarm ahead_alarm_;
  LoopAlarm parked_alarm_;
  std::size_t hashing_ = 0;
  // The looks taken shortly before a debounce ends (LookAhead), by path: a
  // few at a time, and each gone with the debounce it was taken for.
  struct Ahead {
    std::uint64_t id = 0;
    std::uint64_t epoch = 0;         // row_epoch_ when it started
    std::shared_ptr<Looked> looked;  // arrived before the file fired
    bool adopt = false;              // fired meanwhile: this look is its hash job
  };
  std::unordered_map<std::string, Ahead> aheads_;
  std::uint64_t next_ahead_ = 0;
  std::size_t looking_ahead_ = 0;
  // Moves on with every row the daemon writes and every resend request it
  // takes up: a row looked up before then may be out of date.
  std::uint64_t row_epoch_ = 0;
  std::size_t in_slots_ = 0;
  std::size_t first_tries_ = 0;  // on first-try slots
  // Slots of deliveries that ended, each until the commit numbered here.
  std::deque<std::uint64_t> held_for_commit_;
  std::size_t retrying_ = 0;     // with the uploader after a failed attempt
  bool resend_running_ = false;
  bool resend_again_ = false;
  bool stopping_ = false;
  std::size_t left_behind_ = 0;
  std::size_t taken_since_quiet_ = 0;
  std::function<void()> finished_;
};

}  // namespace korvane
