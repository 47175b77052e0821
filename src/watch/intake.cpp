// What the daemon takes up besides the watcher's events: the files a look
// at a directory finds owed (at start-up, after an overflow of the event
// queue, a directory created anew), and the files the operator asks for
// again.

#include <algorithm>
#include <utility>

#include "watch/deliveries.hpp"
#include "watch/row_rules.hpp"

namespace korvane {

namespace {

constexpr std::size_t kResendPage = 1000;

}  // namespace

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
    log_.Error("Failed to list directory",
               {{"dir", dir}, {"error", found.status.error().Message()}});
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
    Entry& e = Add(row.path, index);
    Put(RowAfter(std::move(row), {.kind = RowChange::Kind::kNewContent}, log_));
    Want(e, false);
  }
  const std::int64_t wall_now = WallClockNs();
  for (const ScanFound::Queued& q : found.queued) {
    // What the loop wrote since the scan read the row is newer.
    if (Find(q.path) != nullptr) continue;
    if (auto p = store_.Pending(q.path); p && (*p == nullptr || IsFinal((*p)->state))) continue;
    Entry& e = Add(q.path, index);
    if (q.state != FileState::kParked) {
      Want(e, false);
      continue;
    }
    // A clock stepped since cannot hide it for longer than the longest wait.
    e.park.has_copy = q.has_copy;
    const auto wait = std::clamp<std::int64_t>(q.next_try_ns - wall_now, 0,
                                               std::chrono::nanoseconds(options_.max_park).count());
    const auto interval = std::chrono::nanoseconds(q.next_try_ns - q.updated_ns);
    while (e.park.level < 16 && options_.first_park * (1L << e.park.level) < interval) {
      ++e.park.level;
    }
    Park(e, loop_.Now() + std::chrono::nanoseconds(wait));
  }
  const EventLoop::Clock::time_point due = loop_.Now() + options_.delay;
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
  if (resend_running_) {
    resend_again_ = true;
    return;
  }
  resend_running_ = true;
  pool_.Run<Result<std::int64_t>>(
      [&readers = readers_, &ledger = ledger_, known = resend_seq_]() -> Result<std::int64_t> {
        auto reader = readers.Take();
        if (!reader) return Fail(std::move(reader.error()));
        auto seq = (*reader)->ResendSeq();
        // The request changed rows in another process: the counts kept
        // from this one's commits are taken anew (kept as they were when
        // that fails, as the reads that follow will say).
        if (seq && *seq > known && ledger.TrackedCounts()) (void)ledger.TrackCounts();
        return seq;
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
        if (!page)
          log_.Error("Failed to read delivery ledger", {{"error", page.error().Message()}});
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
            Want(Add(row.path, *dir), false);
            ++taken;
            continue;
          }
          if (!asked) continue;
          Put(row);  // the request, not what this daemon knew before it
          ++taken;
          if (e->state == WatchState::kWaiting) {
            e->park.retry = false;  // its turn reads the row asked for
            continue;
          }
          if (e->state == WatchState::kParked) {
            Unlist(*e);
            e->park.retry = false;
            Want(*e, false);
            continue;
          }
          // Sent even if its content turns out to be the one delivered.
          e->resend = true;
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

}  // namespace korvane
