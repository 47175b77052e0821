#include "watch/ledger_store.hpp"

#include <algorithm>
#include <utility>

namespace korvane {

LedgerStore::LedgerStore(EventLoop& loop, WorkPool& pool, Ledger& ledger, Options options)
    : LedgerStore(loop, pool, ledger.Path(),
                  [&ledger](const LedgerBatch& batch) { return ledger.Apply(batch); }, options) {}

LedgerStore::LedgerStore(EventLoop& loop, WorkPool& pool, std::string file, ApplyFn apply,
                         Options options)
    : loop_(loop),
      pool_(pool),
      file_(std::move(file)),
      apply_(std::move(apply)),
      options_(options),
      log_(options.log != nullptr ? *options.log : logger()) {}

LedgerStore::~LedgerStore() {
  if (timer_ != 0) loop_.CancelTimer(timer_);
}

void LedgerStore::Put(FileRow row) {
  outcome_pending_ = outcome_pending_ || IsFinal(row.state);
  std::string path = row.path;
  pending_.insert_or_assign(std::move(path), std::optional<FileRow>(std::move(row)));
  Changed();
}

void LedgerStore::Delete(const std::string& path) {
  pending_.insert_or_assign(path, std::nullopt);
  Changed();
}

std::optional<const FileRow*> LedgerStore::Pending(const std::string& path) const {
  if (auto it = pending_.find(path); it != pending_.end()) {
    return it->second ? &*it->second : nullptr;
  }
  if (auto it = flying_index_.find(path); it != flying_index_.end()) return it->second;
  return std::nullopt;
}

// The first change after a quiet time is committed at once; later ones
// wait for their turn a second after the last commit began. An outcome
// does not wait: a delivery not yet on disk when the process is killed is
// sent again at the next start, and in a burst a second holds hundreds.
// It goes once the loop has seen to what else was ready, so that the replies
// that came together share a transaction, as do those that come while a
// commit is under way: every commit writes whole pages, however few rows.
void LedgerStore::Changed() {
  if (flying_) return;
  if ((pending_.size() >= options_.batch_rows || outcome_pending_) && !failing_) {
    if (timer_ != 0) loop_.CancelTimer(timer_);
    timer_ = 0;
    if (!start_posted_) {
      start_posted_ = true;
      loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        start_posted_ = false;
        Start();
      });
    }
    return;
  }
  if (timer_ != 0) return;
  auto when = loop_.Now();
  if (last_start_) when = std::max(when, *last_start_ + options_.interval);
  timer_ = loop_.AddTimer(when, [this] {
    timer_ = 0;
    Start();
  });
}

void LedgerStore::Start() {
  if (flying_ || pending_.empty()) return;
  auto batch = std::make_shared<LedgerBatch>();
  for (auto& [path, row] : pending_) {
    if (row) {
      batch->upserts.push_back(std::move(*row));
    } else {
      batch->deletes.push_back(path);
    }
  }
  pending_.clear();
  outcome_pending_ = false;
  for (const FileRow& row : batch->upserts) flying_index_.emplace(row.path, &row);
  for (const std::string& path : batch->deletes) flying_index_.emplace(path, nullptr);
  flying_ = batch;
  ++started_;
  last_start_ = loop_.Now();
  pool_.Run<Status>([apply = apply_, batch] { return apply(*batch); },
                    [this, batch](Status st) { Committed(batch, std::move(st)); });
}

void LedgerStore::Committed(std::shared_ptr<const LedgerBatch> batch, Status st) {
  flying_index_.clear();
  flying_.reset();
  finished_ = started_;
  failing_ = !st;
  if (!st) {
    // Kept under whatever was written since, and tried again.
    for (const FileRow& row : batch->upserts) pending_.try_emplace(row.path, row);
    for (const std::string& path : batch->deletes) pending_.try_emplace(path, std::nullopt);
    const auto now = loop_.Now();
    if (!last_error_ || now - *last_error_ >= options_.error_every) {
      last_error_ = now;
      log_.Error("Failed to write delivery ledger", {{"file", file_}, {"error", st.error().Message()}});
    }
  }
  if (flushed_) {
    if (pending_.empty() || !st) {
      std::function<void()> done = std::move(flushed_);
      flushed_ = nullptr;
      done();
      return;
    }
    Start();
    return;
  }
  // A failed commit waits for its second, even with a full batch.
  if (!pending_.empty() && st) Changed();
  if (!pending_.empty() && timer_ == 0 && !flying_) {
    timer_ = loop_.AddTimer(*last_start_ + options_.interval, [this] {
      timer_ = 0;
      Start();
    });
  }
  // A copy: a listener may add or remove one.
  auto listeners = listeners_;
  for (const auto& [id, fn] : listeners) fn();
}

void LedgerStore::Flush(std::function<void()> done) {
  if (timer_ != 0) loop_.CancelTimer(timer_);
  timer_ = 0;
  if (!flying_ && pending_.empty()) {
    done();
    return;
  }
  flushed_ = std::move(done);
  Start();  // or after the commit under way
}

LedgerReaders::Lease::~Lease() {
  if (!ledger_) return;
  const std::lock_guard lock(owner_->mu_);
  owner_->free_.push_back(std::move(ledger_));
}

void LedgerReaders::CloseIdle() {
  std::vector<std::unique_ptr<Ledger>> idle;
  {
    const std::lock_guard lock(mu_);
    idle.swap(free_);
  }
}

Result<LedgerReaders::Lease> LedgerReaders::Take() {
  {
    const std::lock_guard lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Ledger> ledger = std::move(free_.back());
      free_.pop_back();
      return Lease(*this, std::move(ledger));
    }
  }
  auto opened = Ledger::Open(path_, Ledger::Mode::kReader);
  if (!opened) return Fail(std::move(opened.error()));
  return Lease(*this, std::move(opened->ledger));
}

}  // namespace korvane
