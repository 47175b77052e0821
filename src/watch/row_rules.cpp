#include "watch/row_rules.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace korvane {

namespace {

// An error or a server's reply as a row keeps it: one line, not long.
std::string OneLine(std::string_view text) {
  constexpr std::size_t kMax = 200;
  return std::string(text.substr(0, std::min(text.find('\n'), kMax)));
}

constexpr StateTable<FileState, kFileStateCount> kRowStates = {
    .names = {"waiting", "sending", "parked", "delivered", "rejected", "empty", "baseline"},
    .allowed =
        {
            // to: waiting, sending, parked, delivered, rejected, empty, baseline
            {true, true, true, true, true, true, false},      // from waiting
            {true, true, true, true, true, true, false},      // from sending
            {true, true, true, true, true, true, false},      // from parked
            {true, false, false, true, false, false, false},  // from delivered
            {true, false, false, false, true, false, false},  // from rejected
            {true, false, false, false, false, true, false},  // from empty
            {true, false, false, false, false, false, true},  // from baseline
        },
};

FileState Decided(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::kUploaded:
      return FileState::kDelivered;
    case DeliveryOutcome::kEmpty:
      return FileState::kEmpty;
    default:
      return FileState::kRejected;
  }
}

}  // namespace

FileRow RowAfter(FileRow row, const RowChange& c, Logger& log) {
  FileState to = row.state;
  if (c.identity) row.identity = *c.identity;
  switch (c.kind) {
    case RowChange::Kind::kNewContent:
      to = FileState::kWaiting;
      row.attempts = 0;
      row.last_error.clear();
      row.http_status = 0;
      row.credential.clear();
      row.quarantine_copy.clear();  // the copy of an older version stays in quarantine
      row.next_try_ns = 0;
      break;
    case RowChange::Kind::kSameContent:
      if (IsFinal(row.state)) break;
      // What still had to go is the version delivered.
      to = FileState::kDelivered;
      row.attempts = 0;
      row.last_error.clear();
      row.quarantine_copy.clear();
      row.next_try_ns = 0;
      break;
    case RowChange::Kind::kStarted:
      to = FileState::kSending;
      row.attempts = c.attempt;
      break;
    case RowChange::Kind::kFailed:
      row.attempts = c.attempt;
      if (c.parked_retry) break;  // parked it stays, with what made it so
      to = FileState::kWaiting;
      row.last_error = OneLine(c.error);
      break;
    case RowChange::Kind::kEnded: {
      const DeliveryResult& r = *c.result;
      row.attempts = r.attempts;
      if (r.st) row.identity = FileIdentity::Of(*r.st);
      switch (r.outcome) {
        case DeliveryOutcome::kUploaded:
        case DeliveryOutcome::kEmpty:
        case DeliveryOutcome::kRejected:
          to = Decided(r.outcome);
          row.digest = r.digest;
          row.http_status = static_cast<int>(r.http_status);
          row.last_error = OneLine(r.last_error);
          row.quarantine_copy = r.outcome == DeliveryOutcome::kRejected ? r.quarantine_copy : "";
          row.credential = row.http_status == 401 || row.http_status == 403 ? c.credential : "";
          row.next_try_ns = 0;
          break;
        case DeliveryOutcome::kGivenUp:
          to = FileState::kParked;
          row.last_error = OneLine(r.last_error);
          row.quarantine_copy = r.quarantine_copy;
          row.next_try_ns = c.next_try_ns;
          break;
        case DeliveryOutcome::kCancelled:
        case DeliveryOutcome::kAwaitsTurn:
          // Stays what it was for the next start (or turn): waiting, or parked.
          to = c.parked_retry ? FileState::kParked : FileState::kWaiting;
          break;
      }
      break;
    }
  }
  ChangeState(kRowStates, row.state, to, log, row.path);
  return row;
}

FileRow BaselineRow(std::string path, std::string dir, const FileIdentity& identity) {
  FileRow row;
  row.path = std::move(path);
  row.dir = std::move(dir);
  row.identity = identity;
  row.state = FileState::kBaseline;
  return row;
}

}  // namespace korvane
