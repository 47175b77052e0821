#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/event_loop.hpp"
#include "core/logger.hpp"
#include "core/work_pool.hpp"
#include "ledger/ledger.hpp"

namespace korvane {

// What the daemon writes to the delivery ledger, gathered on the loop and
// committed on a worker: one transaction about a second after the first
// change, at most one under way, none while nothing changes. A file's
// outcome (delivered, rejected...) is committed as soon as no other commit
// is under way. A row written
// twice before it is committed is committed once, as last written. A batch
// that fails (a full disk) is kept, under anything written since, and tried
// again a second later, with one ERROR a minute at most: uploads go on, and
// what could not be recorded is at worst sent once more after a restart.
//
// Loop thread only, except as said.
class LedgerStore {
 public:
  using ApplyFn = std::function<Status(const LedgerBatch&)>;
  struct Options {
    std::chrono::milliseconds interval{1000};  // between the starts of two commits
    // Writes at which a commit starts without waiting for its second, and
    // Full() holds: a backlog's rows are committed in batches this large
    // rather than all held in memory.
    std::size_t batch_rows = 1000;
    std::chrono::seconds error_every{60};      // between two ERROR records
    Logger* log = nullptr;                     // null: the process's logger
  };

  // Commits with ledger.Apply.
  LedgerStore(EventLoop& loop, WorkPool& pool, Ledger& ledger, Options options);
  // Commits with apply; file names the ledger in records.
  LedgerStore(EventLoop& loop, WorkPool& pool, std::string file, ApplyFn apply, Options options);
  // Destroy it on the loop, with no commit under way (after Flush's done).
  ~LedgerStore();
  LedgerStore(const LedgerStore&) = delete;
  LedgerStore& operator=(const LedgerStore&) = delete;

  void Put(FileRow row);
  void Delete(const std::string& path);

  // The newest write of path that the ledger may not have yet: none when
  // there is none (the ledger is up to date), else the row, or null when
  // the path's row is to be deleted. Valid until the next call of this
  // object or a turn of the loop.
  std::optional<const FileRow*> Pending(const std::string& path) const;

  // Commits what is pending now rather than at its time; done runs (on the
  // loop) once nothing is pending any more, or a commit failed.
  void Flush(std::function<void()> done);

  // Writes not yet committed.
  std::size_t PendingCount() const { return pending_.size() + flying_index_.size(); }
  // Enough is waiting to be committed: whoever makes many writes should
  // wait for the next commit (AddCommitListener) before making more. Never while
  // commits fail: the uploads go on, whatever the ledger's disk.
  bool Full() const { return !failing_ && PendingCount() >= options_.batch_rows; }
  // fn runs on the loop after each commit, successful or not, until it is
  // removed; any number may listen.
  using ListenerId = std::uint64_t;
  ListenerId AddCommitListener(std::function<void()> fn) {
    listeners_.emplace_back(++last_listener_, std::move(fn));
    return last_listener_;
  }
  void RemoveCommitListener(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }
  // Commits are numbered from 1 as they start. A write made now goes with
  // the commit numbered NextCommit(); Finished() is the number of the last
  // commit that has ended, successful or not.
  std::uint64_t NextCommit() const { return started_ + 1; }
  std::uint64_t Finished() const { return finished_; }

 private:
  void Changed();
  void Start();
  void Committed(std::shared_ptr<const LedgerBatch> batch, Status st);

  EventLoop& loop_;
  WorkPool& pool_;
  std::string file_;
  ApplyFn apply_;
  Options options_;
  Logger& log_;
  std::unordered_map<std::string, std::optional<FileRow>> pending_;
  // The batch a worker is committing, and its writes by path.
  std::shared_ptr<const LedgerBatch> flying_;
  std::unordered_map<std::string_view, const FileRow*> flying_index_;  // null: a delete
  EventLoop::TimerId timer_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  std::optional<EventLoop::Clock::time_point> last_start_;
  std::optional<EventLoop::Clock::time_point> last_error_;
  bool failing_ = false;  // the last commit failed
  bool outcome_pending_ = false;  // pending_ holds a row in a final state
  bool start_posted_ = false;     // a commit starts once the loop saw to what was ready
  std::shared_ptr<bool> alive_ = std::make_shared<bool>();  // for what the loop runs later
  std::function<void()> flushed_;
  std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
  ListenerId last_listener_ = 0;
};

// Read-only connections to the ledger for workers, so that a worker's look
// at a row never waits for the daemon's commit: each worker takes one of its
// own for a while and gives it back. Any thread.
class LedgerReaders {
 public:
  class Lease {
   public:
    Lease(LedgerReaders& owner, std::unique_ptr<Ledger> ledger)
        : owner_(&owner), ledger_(std::move(ledger)) {}
    ~Lease();
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Ledger& operator*() const { return *ledger_; }
    Ledger* operator->() const { return ledger_.get(); }

   private:
    LedgerReaders* owner_;
    std::unique_ptr<Ledger> ledger_;
  };

  explicit LedgerReaders(std::string path) : path_(std::move(path)) {}
  LedgerReaders(const LedgerReaders&) = delete;
  LedgerReaders& operator=(const LedgerReaders&) = delete;

  Result<Lease> Take();
  // Closes the connections no worker holds, and their page caches with
  // them; the next Take opens one again.
  void CloseIdle();

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Ledger>> free_;
};

}  // namespace korvane
