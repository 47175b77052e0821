// Parked files: those whose attempts all failed wait here, in memory, for
// their next try: after first_park, doubling up to max_park, or at once when
// another upload gets through and they failed for the API's sake.

#include <algorithm>
#include <vector>

#include "watch/deliveries.hpp"

namespace korvane {

namespace {

using Clock = EventLoop::Clock;

}  // namespace

std::chrono::seconds Deliveries::ParkInterval(const Entry& e) const {
  return std::min<std::chrono::seconds>(options_.first_park * (1L << e.park.level),
                                        options_.max_park);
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
    e.park.retry = true;
    Want(e, false);
  }
  if (!parked_.empty()) parked_alarm_.Set(parked_.begin()->first);
}

// An upload got through: the files parked for the API's sake go again.
void Deliveries::RetryParkedNow() {
  if (stopping_) return;
  std::vector<Entry*> due;
  for (const auto& [when, e] : parked_) {
    if (e->park.api_failure) due.push_back(e);
  }
  for (Entry* e : due) {
    parked_.erase({e->due, e});
    e->park.retry = true;
    Want(*e, false);
  }
  parked_alarm_.Set(parked_.empty() ? Clock::time_point::max() : parked_.begin()->first);
}

}  // namespace korvane
