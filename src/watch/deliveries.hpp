#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "core/cancel.hpp"
#include "core/event_loop.hpp"
#include "core/work_pool.hpp"
#include "upload/delivery.hpp"
#include "watch/hash_cache.hpp"
#include "watch/watcher.hpp"

namespace korvane {

// Quiet period after the last write of a file before it is looked at.
inline constexpr std::chrono::nanoseconds kDebounceDuration = std::chrono::seconds(2);

// Files up to this size are read, hashed and mapped on the loop rather than
// on a worker (at about 85 MB/s, 16 KiB take some 0.2 ms), while the loop's
// turn is young.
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

// Wall-clock time in nanoseconds since the epoch, from the clock the kernel
// stamps file changes with (CLOCK_REALTIME_COARSE): a change made after this
// was read never gets an earlier ctime, so comparing ctimes with checkpoints
// needs no safety margin (which would send the last files before a restart
// once more after it).
std::int64_t WallClockNs();

// The watch side of a delivery's state, before and around its hand-over to
// the uploader (whose own states follow kHandedOver).
enum class WatchState {
  kDebouncing,  // waiting for the file to be quiet
  kHashing,     // a worker reads the file for its digest
  kHandedOver,  // with the uploader until it reports the outcome
  kDone,        // ended, with an outcome or cancelled
};

// The daemon's files from their first event to their outcome, on one event
// loop. Each file that is created or written gets a delivery record that
// waits until the file has been quiet for the debounce delay (each further
// event re-arms it), then has the extension checked, the file type checked
// (only regular files, never through a symbolic link), the content hashed
// (on a worker, or on the loop for a small file) and compared with the last
// upload of that path; a file with new content is handed over (to the
// uploader) to be sent, with the body built from the bytes it hashed.
//
// A path whose earlier delivery is past its debounce gets a new record of
// its own, so a file written again while it is being sent is sent again.
// Each record's state changes in Enter only, checked against the table of
// allowed changes.
//
// For each directory it also keeps a checkpoint: a wall-clock time such
// that every file of the directory changed before it has reached an outcome
// (uploaded, rejected or given up and quarantined, skipped, unchanged,
// ignored). A delivery cancelled by the shutdown, or dropped while
// debouncing, is no outcome: it holds its directory's checkpoint back, so
// the next start catches it up.
//
// Everything here runs on the loop's thread.
class Deliveries {
 public:
  // Hands a delivery with new content to the uploader; done reports how it
  // ended, on the loop.
  using HandOver = std::function<void(Delivery, DeliveryDone)>;
  using Checkpoints = std::map<std::string, std::int64_t>;

  // drained_at: when the watcher's queue was last known empty (before the
  // directories were registered, at start-up).
  Deliveries(EventLoop& loop, WorkPool& pool, HashCache& cache, CancelToken& ctx,
             std::vector<DirWatch> watches, HandOver hand_over, std::int64_t drained_at,
             std::chrono::nanoseconds delay = kDebounceDuration);
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  const std::vector<DirWatch>& watches() const { return watches_; }

  // One event from the watcher.
  void Handle(const WatchEvent& event);

  // The watcher's queue was found empty by a read that began at `at`: every
  // change before then has been handled.
  void Drained(std::int64_t at) { drained_at_ = at; }

  // Starts a delivery, as an event would, for every regular file of
  // watches()[index] with its extension whose ctime is at or after `since`;
  // the directory is listed on a worker, and one INFO
  // record tells how many files were found. The directory's checkpoint
  // stays at `since` until then.
  void CatchUp(std::size_t index, std::int64_t since);

  // Every directory's checkpoint now.
  Checkpoints CurrentCheckpoints() const;
  // Called (on the loop) whenever a delivery reached its outcome.
  void OnOutcome(std::function<void()> fn) { on_outcome_ = std::move(fn); }

  // Drops the deliveries still debouncing and takes no new events; runs
  // finished (on the loop) once every other delivery has ended.
  void Shutdown(std::function<void()> finished);

  // Deliveries not yet ended.
  std::size_t Active() const { return records_.size(); }
  // Deliveries that ended without an outcome (after Shutdown: the files
  // left for the next start).
  std::size_t LeftBehind() const { return left_behind_; }

 private:
  using SinceSet = std::multiset<std::int64_t>;
  using Id = std::uint64_t;
  struct Record {
    std::string file;
    std::size_t dir;
    SinceSet::iterator since;
    WatchState state = WatchState::kDebouncing;
    EventLoop::TimerId timer = 0;  // the debounce
  };
  struct DirState {
    SinceSet open;  // the earliest possible change time of each open record
    std::int64_t held = std::numeric_limits<std::int64_t>::max();  // cancelled ones
    int scans = 0;  // catch-ups still listing the directory
    std::int64_t scan_since = std::numeric_limits<std::int64_t>::max();
  };
  // What the hashing worker hands back.
  struct Hashed {
    std::string not_regular;  // what the file is when it is not a regular file
    FirstRead read;
  };

  std::optional<std::size_t> WatchOf(std::string_view dir) const;
  void Enter(Record& r, WatchState to);
  void Start(const std::string& path, std::size_t dir, std::int64_t since);
  void Arm(Id id, Record& r);
  void Fire(Id id);
  // Whether Fire reads file on the loop rather than on a worker.
  bool ReadsOnLoop(const std::string& file) const;
  void OnHashed(Id id, Hashed h);
  // Ends a record: with an outcome, or cancelled (held behind the checkpoint).
  void End(Id id, bool cancelled);

  EventLoop& loop_;
  WorkPool& pool_;
  HashCache& cache_;
  CancelToken& ctx_;
  std::vector<DirWatch> watches_;
  std::vector<DirState> dirs_;
  HandOver hand_over_;
  std::chrono::nanoseconds delay_;
  std::int64_t drained_at_;
  Id next_id_ = 1;
  std::unordered_map<Id, Record> records_;
  std::unordered_map<std::string, Id> debouncing_;  // by path
  bool stopping_ = false;
  std::size_t left_behind_ = 0;
  std::function<void()> finished_;
  std::function<void()> on_outcome_;
};

}  // namespace korvane
