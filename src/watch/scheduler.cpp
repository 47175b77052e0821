/*
 * An event first updates the queues, the ids on the wire or the reachability verdict, and a
 * dispatch pass then fills free slots from the result. An id leaves its queue when it is sent; its
 * slot is freed when the attempt fails, or held until a commit if its outcome must settle. Id 0
 * stands for no file in the probe and no-reply fields, so real ids must be non-zero.
 */
#include "watch/scheduler.hpp"

#include <algorithm>

namespace korvane {

std::vector<Scheduler::Action> Scheduler::On(const Event& e) {
  std::vector<Action> out;
  switch (e.kind) {
    case Event::Kind::kWant:
      if (!stopping_ && !place_.contains(e.id) && !wire_.contains(e.id)) {
        Queue& q = e.first ? fresh_ : retries_;
        place_.emplace(e.id, Place{!e.first, q.insert(q.end(), e.id)});
      }
      break;
    case Event::Kind::kAttempted:
      wire_.erase(e.id);
      Verdict(e.id, e.reach, e.now, out);
      break;
    case Event::Kind::kEnded:
      Leave(e.id);
      if (e.reach == Reach::kReplied) Verdict(e.id, e.reach, e.now, out);
      if (e.settle && !stopping_) settling_.push_back(e.commit);
      break;
    // Only the front is compared, so commit numbers must be queued in ascending order: with 4, 5
    // and 7 queued, commit 5 frees two slots.
    case Event::Kind::kCommitted:
      while (!settling_.empty() && settling_.front() <= e.commit) settling_.pop_front();
      break;
    case Event::Kind::kTimer:
      break;
    case Event::Kind::kShutdown:
      // Nothing goes any more: what waits is left for the next start.
      stopping_ = true;
      settling_.clear();
      fresh_.clear();
      retries_.clear();
      place_.clear();
      break;
  }
  Dispatch(e.now, out);
  return out;
}

void Scheduler::Leave(Id id) {
  if (auto it = place_.find(id); it != place_.end()) {
    (it->second.retry ? retries_ : fresh_).erase(it->second.pos);
    place_.erase(it);
  }
  wire_.erase(id);
  if (probe_ == id) probe_ = 0;
}

void Scheduler::Verdict(Id id, Reach reach, Clock::time_point now, std::vector<Action>& out) {
  if (reach == Reach::kReplied) {
    no_reply_in_row_ = 0;
    last_no_reply_ = 0;
    several_files_ = false;
    probe_ = 0;
    // An outage that never held a file was never announced, so it ends without an action too.
    if (std::exchange(unreachable_, false) && std::exchange(told_, false)) {
      out.push_back({.kind = Action::Kind::kReachable, .held = retries_.size()});
    }
    return;
  }
  const bool probed = id == probe_;
  if (probed) probe_ = 0;
  if (reach != Reach::kNoReply) return;  // the file's own failure: the next probe may go
  if (unreachable_) {
    if (probed) {
      // With the default options the pauses run 1, 2, 4, 8 and 16 seconds, then stay at 16.
      probe_pause_ = std::min(probe_pause_ * 2, options_.max_probe_pause);
      probe_at_ = now + probe_pause_;
    }
    return;
  }
  // One file alone never trips the verdict: with a threshold of 3, ids 7, 7, 7 leave this false,
  // and a failure of id 8 then trips it at once.
  if (last_no_reply_ != 0 && last_no_reply_ != id) several_files_ = true;
  last_no_reply_ = id;
  if (++no_reply_in_row_ >= options_.unreachable_after && several_files_) {
    unreachable_ = true;
    told_ = false;
    probe_pause_ = options_.first_probe_pause;
    probe_at_ = now + probe_pause_;
  }
}

void Scheduler::Dispatch(Clock::time_point now, std::vector<Action>& out) {
  if (stopping_) return;
  while (Taken() < options_.slots) {
    if (!fresh_.empty()) {
      Send(fresh_.back(), unreachable_, out);
    } else if (!unreachable_ && !retries_.empty()) {
      Send(retries_.front(), false, out);
    } else if (unreachable_ && probe_ == 0 && !retries_.empty() && now >= probe_at_) {
      // Once probe_ is set, this branch is closed until the probe's outcome arrives.
      probe_ = retries_.front();
      Send(probe_, false, out);
    } else {
      break;
    }
  }
  if (!unreachable_ || retries_.empty()) return;
  if (!told_) {
    told_ = true;
    out.push_back(
        {.kind = Action::Kind::kUnreachable, .id = probe_ != 0 ? probe_ : retries_.front()});
  }
  if (probe_ == 0 && probe_at_ > now) out.push_back({.kind = Action::Kind::kWake, .at = probe_at_});
}

// The id is taken by value because callers pass a queue's own element, which the erase destroys.
// It must be in place_.
void Scheduler::Send(Id id, bool try_only, std::vector<Action>& out) {
  auto it = place_.find(id);
  (it->second.retry ? retries_ : fresh_).erase(it->second.pos);
  place_.erase(it);
  wire_.insert(id);
  out.push_back({.kind = Action::Kind::kSend, .id = id, .try_only = try_only});
}

}  // namespace korvane
