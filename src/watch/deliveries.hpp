#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

#include "core/cancel.hpp"
#include "core/event_loop.hpp"
#include "core/logger.hpp"
#include "core/work_pool.hpp"
#include "ledger/ledger.hpp"
#include "upload/delivery.hpp"
#include "upload/uploader.hpp"
#include "watch/dir_watch.hpp"
#include "watch/file_look.hpp"
#include "watch/ledger_store.hpp"
#include "watch/scan.hpp"
#include "watch/scheduler.hpp"
#include "watch/watcher.hpp"

namespace korvane {

// Quiet period after the last write of a file before it is looked at.
inline constexpr std::chrono::nanoseconds kDebounceDuration = std::chrono::seconds(2);

// Where a file is on its way, as far as the watch side is concerned.
enum class WatchState {
  kNew,         // just taken up
  kDebouncing,  // waiting for the file to be quiet
  kHashQueued,  // quiet; waiting for a worker to read it
  kHashing,     // a worker reads it for its digest (and first body)
  kWaiting,     // to be sent; waits for its turn (the scheduler's)
  kReading,     // its turn came: a worker reads its row and body
  kDelivering,  // with the uploader (its body read, on the wire, or pausing)
  kParked,      // its attempts failed; tried again at its time
  kDone,        // ended; about to be forgotten
};

// What the deliveries came to since the daemon started, for its status
// line and metrics.
struct DeliveryTally {
  // Deliveries that ended, by how: uploaded, rejected, empty, given up (a
  // parked file's retry that fails again is no new one).
  enum Ended { kUploaded, kRejected, kEmpty, kGivenUp };
  static constexpr std::size_t kEndedCount = 4;
  std::array<std::int64_t, kEndedCount> ended{};
  // Attempts that failed, by where (FailureStage); a new file's try that
  // is no attempt is not among them.
  std::array<std::int64_t, kFailureStageCount> failed{};
  std::int64_t last_upload_ns = 0;  // wall clock; 0: none yet

  friend bool operator==(const DeliveryTally&, const DeliveryTally&) = default;
};

struct DeliveriesOptions {
  std::chrono::nanoseconds delay = kDebounceDuration;
  // Requests on the wire at once (their bodies being read included): the
  // HTTP engine's connections and a few more, so the next bodies are ready.
  std::size_t slots = 12;
  std::size_t hash_jobs = 4;  // files read for their digest at once
  // A parked file is tried again after first_park, doubling up to max_park,
  // and at once after any other upload succeeds.
  std::chrono::seconds first_park{60};
  std::chrono::seconds max_park{600};
  std::string credential = {};  // CredentialFingerprint of the configuration
  // The ledger's resend sequence number when the daemon started.
  std::int64_t resend_seq = 0;
  // When the directories were first watched (wall clock): in a directory
  // new to the ledger, the files there are not sent.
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
// The way of one file:
// 1. Handle: a Create or Write event starts (or restarts) its debounce.
// 2. Fire: quiet for the debounce delay, it is queued for a worker (a few
//    read at once), which looks at it (LookForChange): its digest against
//    its row's. Unchanged, only the row is brought up to date.
// 3. Changed, it wants its first attempt: the scheduler decides when it
//    goes (a free slot; see Scheduler). Going at once, it goes with the
//    body just read; else it waits with no body, and is read again
//    (LookForTurn) when its turn comes.
// 4. The uploader makes the attempt. A failed one pauses the file without a
//    slot; after the pause the uploader hands it back (AwaitTurn), and it
//    waits for its next turn as in 3: the scheduler lets it go, or holds it
//    while the API is unreachable.
// 5. Its outcome ends up in its row (RowAfter). A file whose attempts all
//    failed is parked: tried again on its own (one attempt at a time, from
//    its quarantine copy when the source is gone) at once after any other
//    upload succeeds, else after a minute, doubling up to ten. A rejected
//    file stays rejected.
//
// One delivery per file at a time: an event for a file whose delivery only
// waits (debounce, turn, pause) takes it over, with the new content and
// attempts from the start; one whose exchange is under way finishes, and
// the new version follows.
//
// Memory follows the files under way: a waiting file costs its path and a
// small record; its row is on disk. Everything here runs on the loop's
// thread; the file and ledger reads go to the pool, the writes to the
// LedgerStore. Nothing it calls calls back into it before returning: the
// uploader posts its notes and outcomes.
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
  // The API counts as unreachable (see Scheduler).
  bool Unreachable() const { return scheduler_.Unreachable(); }
  const DeliveryTally& Tally() const { return tally_; }
  // A file's state here, kDone when not held (for tests).
  WatchState StateOf(const std::string& path) const;

 private:
  // What parking a file keeps.
  struct Park {
    std::uint8_t level = 0;     // doublings of the parked interval
    bool retry = false;         // in line, or under way, as a parked file's retry
    bool has_copy = false;      // parked with a quarantine copy to send from
    bool api_failure = true;    // parked for the API's sake, not the file's
  };
  struct Entry {
    const std::string* path = nullptr;  // the key in entries_
    std::list<Entry*>::iterator pos;    // in debounce_ or hash_queue_
    EventLoop::Clock::time_point due{};  // of the debounce, or the parked retry
    std::uint64_t task = 0;             // the uploader's delivery
    std::unique_ptr<FileRow> row;       // while its delivery is under way
    std::uint8_t dir = 0;
    WatchState state = WatchState::kNew;
    bool again = false;   // written again while under way: debounced anew once it ends
    bool resend = false;  // asked for again: sent even when unchanged
    // Attempts made, as the last failed one's note said: what a turn counts
    // on from when the ledger cannot tell it.
    int attempts = 0;
    Park park;
  };
  // A file that wants its first attempt with its body read: it goes with
  // that body when the scheduler lets it go at once.
  struct Ready {
    Entry* entry;
    FileRow row;
    FirstRead read;
  };

  static Scheduler::Id IdOf(const Entry& e) { return reinterpret_cast<Scheduler::Id>(&e); }
  static Entry& EntryOf(Scheduler::Id id) { return *reinterpret_cast<Entry*>(id); }

  // deliveries.cpp: the way of one file.
  Entry& Add(const std::string& path, std::size_t dir);
  Entry* Find(const std::string& path);
  std::optional<std::size_t> WatchOf(std::string_view dir) const;
  bool Wanted(const Entry& e) const;  // its name ends in its directory's extension
  void Enter(Entry& e, WatchState to);
  void Unlist(Entry& e);
  void Drop(Entry& e);
  void LeaveBehind(Entry& e);
  void TakeOver(Entry& e, EventLoop::Clock::time_point due);
  void Remove(const std::string& path);
  void Debounce(Entry& e, EventLoop::Clock::time_point due);
  void OnDebounced();
  void Fire(Entry& e);
  void PumpHashes();
  void OnLooked(const std::string& path, FileLook look);
  void Want(Entry& e, bool first, std::optional<Ready> ready = std::nullopt);
  void Schedule(Scheduler::Event event);
  void Read(Entry& e, bool try_only);
  void OnRead(const std::string& path, FileLook look, bool try_only);
  void Deliver(Entry& e, FileRow row, std::optional<FirstRead> first, std::string read_from,
               bool try_only);
  void OnNote(const std::string& path, const AttemptNote& note);
  void OnDelivered(const std::string& path, DeliveryResult result);
  void AwaitTurn(Entry& e);
  void Count(DeliveryOutcome outcome, bool parked_retry);
  void CheckFinished();
  // A new row for path, or its row brought up to now.
  FileRow RowFrom(const std::optional<FileRow>& old, const Entry& e) const;
  void Put(FileRow row);
  void Forget(const std::string& path);
  // parking.cpp: parked files and their next try.
  std::chrono::seconds ParkInterval(const Entry& e) const;
  void Park(Entry& e, EventLoop::Clock::time_point due);
  void OnParkedDue();
  void RetryParkedNow();
  // intake.cpp: what the scan and the operator's resend requests bring.
  void OnScanned(std::size_t index, ScanFound found);
  void ResendPage(std::int64_t seq, std::int64_t old_seq, std::string after, std::size_t taken);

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
  Scheduler scheduler_;

  std::unordered_map<std::string, Entry> entries_;
  std::list<Entry*> debounce_;    // by due: every debounce is as long
  std::list<Entry*> hash_queue_;  // quiet files waiting for a worker
  std::set<std::pair<EventLoop::Clock::time_point, Entry*>> parked_;
  LoopAlarm debounce_alarm_;
  LoopAlarm parked_alarm_;
  LoopAlarm probe_alarm_;
  LedgerStore::ListenerId commit_listener_ = 0;
  std::size_t hashing_ = 0;
  std::optional<Ready> ready_;  // see Want
  bool resend_running_ = false;
  bool resend_again_ = false;
  bool stopping_ = false;
  std::size_t left_behind_ = 0;
  std::size_t taken_since_quiet_ = 0;
  DeliveryTally tally_;
  std::function<void()> finished_;
};

}  // namespace korvane
