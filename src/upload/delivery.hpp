#pragma once

#include <sys/stat.h>

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "upload/failure_stage.hpp"
#include "upload/http_engine.hpp"
#include "upload/url.hpp"

namespace korvane {

// Where one kind of file goes: the JSON incidents' endpoint or the PDFs'.
struct Endpoint {
  enum class Kind { kJson, kPdf } kind = Kind::kJson;
  TargetUrl url;
  std::string api_key;
};

// How failed attempts are retried.
struct RetryPolicy {
  int max_attempts = 5;
  // Pause after the first failed attempt; it doubles after each further one.
  std::chrono::milliseconds initial_delay{1000};
  // A server's Retry-After longer than this is not waited for: the usual
  // pause applies, so one reply cannot park an incident for long.
  std::chrono::seconds max_retry_after{60};

  // The pause after failed attempt number attempt (from 1): the doubling
  // pause, or the server's Retry-After when that is longer and within
  // max_retry_after.
  std::chrono::milliseconds PauseAfter(int attempt,
                                       std::optional<std::chrono::seconds> retry_after) const;
};

// A request body a worker built, or why it could not be built.
struct PreparedBody {
  Result<RequestBody> body = Fail(Error("no body"));
  std::string content_type;
};

// What one read of a file (on a worker) gives: the digest of the bytes read,
// what fstat(2) said of the descriptor they came from and, unless they were
// known already, whether there is anything to send and the body of an
// attempt, made from those same bytes.
struct FirstRead {
  Result<std::string> digest = Fail(Error("not read"));
  std::optional<struct stat> st;  // when the file could be opened
  // The digest is the one the reader was told: nothing else was looked at.
  bool unchanged = false;
  Result<bool> empty = false;
  // Built when the content is new and not empty (an error when the read
  // failed).
  std::optional<PreparedBody> body;
  // An incident file whose body was built without any field the mapping
  // reads: sent all the same, warned about before its first attempt.
  bool no_expected_fields = false;
};

// How far a failed attempt got: what it says of the way to the API.
enum class Reach {
  kNoRequest,  // nothing went out (the body could not be built, the shutdown came first)
  kNoReply,    // sent, or tried to, and no HTTP reply came (name lookup, connect, TLS, time limit ...)
  kReplied,    // an HTTP reply came, whatever its status: the API is there
};

// What a delivery tells its owner as it goes, on the loop and never from
// within a call its owner made.
struct AttemptNote {
  enum class Kind {
    kStarted,  // a request goes out
    kFailed,   // an attempt failed (see reach)
  } kind = Kind::kStarted;
  int attempt = 0;  // from 1, counting Delivery::attempts
  std::string error = {};
  Reach reach = Reach::kNoRequest;
  FailureStage stage = FailureStage::kOther;  // kFailed: where it failed
  // A try-only attempt that got no reply: no attempt counted, and the
  // delivery ends waiting for its turn (attempt is the count before it).
  bool uncounted = false;
  std::uint64_t task = 0;  // the delivery's id (Uploader::Deliver's)
};

// One file handed to the uploader: what to send and where.
struct Delivery {
  std::string file;
  std::shared_ptr<const Endpoint> endpoint;
  CancelToken* ctx = nullptr;  // ends pauses and transfers; outlives the delivery
  // The read that took the file's digest, when it was taken already; the
  // uploader reads the file itself otherwise.
  std::optional<FirstRead> first;
  // Attempts made already: in earlier turns, by an earlier run, or before
  // the file was parked.
  int attempts = 0;
  // A parked file tried again: one attempt, and a failure ends the delivery
  // at once (no pause, no give-up record, no new quarantine copy).
  bool parked_retry = false;
  // Where the content is read from when not from file (the quarantine copy
  // of a parked file whose source is gone); the body still names file.
  std::string read_from = {};
  // A quarantine copy made earlier: a failure makes no other one.
  std::string quarantine_copy = {};
  // Takes turns: after a pause the delivery ends (kAwaitsTurn) rather than
  // make its next attempt, which its owner hands over again when its turn
  // comes (attempts set to those made); without, the next attempt goes at
  // once.
  bool takes_turns = false;
  // The first attempt only tries the API: unanswered, it is not counted and
  // the delivery ends awaiting its turn (takes_turns only).
  bool try_only = false;
  // Told of each attempt as it starts and when it fails; posted to the loop.
  std::function<void(const AttemptNote&)> on_attempt = {};
};

// How a delivery ended.
enum class DeliveryOutcome {
  kUploaded,
  kEmpty,      // nothing to send
  kRejected,   // the server refused it; then copied to quarantine
  kGivenUp,    // every attempt failed; then copied to quarantine
  kCancelled,  // the shutdown came first: the next start sends it
  // Takes turns: a failed attempt's pause is over (or a try went
  // unanswered) and the next attempt waits for the file's turn. Its owner
  // has what there is to know from the notes; nothing is decided.
  kAwaitsTurn,
};

// A delivery's end, with what the ledger keeps of it.
struct DeliveryResult {
  DeliveryOutcome outcome = DeliveryOutcome::kCancelled;
  int attempts = 0;  // made so far, earlier runs included
  // Of the bytes the last attempt sent (or the empty check read), when read.
  std::string digest = {};
  std::optional<struct stat> st = {};
  std::string last_error = {};  // a failed attempt's error, or a rejection's reply body
  std::int64_t http_status = 0;  // of a rejection
  std::string quarantine_copy = {};  // made for this failure (or the earlier one)
  // The last failure was the way to the API (no reply, or a temporary one),
  // not the file (unreadable, not a valid incident).
  bool api_failure = false;
};

// Runs on the loop, posted: never from within Deliver or Withdraw.
using DeliveryDone = std::function<void(DeliveryResult)>;

// The states a delivery goes through, each side its own (the watch side
// until the file is handed over, the uploader after), and the changes
// allowed between them, as data: allowed[from][to]. One function of each
// side's owner changes the state, through ChangeState.
template <class State, std::size_t N>
struct StateTable {
  const char* names[N];
  bool allowed[N][N];
};

// Moves state to `to`. A change the table does not allow is a programming
// error: a debug build stops here, a release build logs it and goes on.
template <class State, std::size_t N>
void ChangeState(const StateTable<State, N>& table, State& state, State to, Logger& log,
                 const std::string& file) {
  auto from = static_cast<std::size_t>(state);
  auto next = static_cast<std::size_t>(to);
  if (!table.allowed[from][next]) {
    log.Error("Delivery state change not allowed",
              {{"file", file}, {"from", table.names[from]}, {"to", table.names[next]}});
    assert(false && "delivery state change not allowed");
  }
  state = to;
}

}  // namespace korvane
