#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "upload/delivery.hpp"

namespace korvane {

// Decides which file sends when: the one place that knows the slots and
// whether the API is reachable. Files that want an attempt come in; On
// returns what to do, and the caller (the loop) does it and tells what came
// of it. Nothing here reads a clock, a file or a socket, so a table of
// events on a fake clock shows every decision.
//
// The rules:
// - A slot is a request on the wire (its body read for it included). A
//   file in its pause, parked or still debouncing is not here at all.
// - A file never tried goes before the files that tried already, the
//   newest first: the latest incident waits neither behind a backlog nor
//   behind older files whose requests hang. Files that tried already go
//   in the order they came to want their next attempt.
// - An HTTP reply, whatever its status, proves the API reachable. Only
//   requests that got no reply at all (name lookup, connect, TLS, the time
//   limit, the connection closed first), unreachable_after of them in a
//   row and from two files at least, make it unreachable. A file that
//   fails for its own reason (its body cannot be built) says nothing of it.
// - While unreachable, a file never tried goes at once all the same, in
//   case the API is back (try only: unanswered, it counts no attempt). The
//   files that already tried are held, and one at a time, the longest
//   held first, tries the API: the first probe a second after the verdict,
//   each next one after a pause that doubles up to max_probe_pause. A file
//   that probed goes to the back. So a held file goes at most
//   max_probe_pause after the API answers again.
// - A file whose outcome is decided keeps its slot until that outcome is
//   committed: a kill sends again at most what the slots held.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  struct Options {
    std::size_t slots = 12;
    int unreachable_after = 3;
    std::chrono::milliseconds first_probe_pause{1000};
    std::chrono::milliseconds max_probe_pause{16000};
  };

  struct Event {
    enum class Kind {
      kWant,       // id wants its next attempt (first: it never had one)
      kAttempted,  // id's attempt failed; reach says how far it got
      kEnded,      // id's delivery ended or was taken back (see reach, settle)
      kCommitted,  // the ledger's commits up to commit have ended
      kTimer,      // a time asked for with kWake came
      kShutdown,   // nothing goes any more
    };
    Kind kind = Kind::kTimer;
    Clock::time_point now{};
    Id id = 0;
    bool first = false;
    // kAttempted, kEnded: how far the last request got (kReplied for an
    // upload or a rejection; kNoRequest for an end without one).
    Reach reach = Reach::kNoRequest;
    // kEnded: its outcome goes with commit number commit, and its slot
    // stays taken until then. kCommitted: the last commit ended.
    bool settle = false;
    std::uint64_t commit = 0;
  };

  struct Action {
    enum class Kind {
      kSend,         // id makes its attempt now, on a slot
      kWake,         // deliver a kTimer event at `at`
      kUnreachable,  // files are held now; id tries the API next
      kReachable,    // the API answered again; `held` files were waiting for it
    };
    Kind kind = Kind::kSend;
    Id id = 0;
    bool try_only = false;  // kSend: a new file's try while unreachable
    Clock::time_point at{};
    std::size_t held = 0;
    friend bool operator==(const Action&, const Action&) = default;
  };

  explicit Scheduler(Options options) : options_(options) {}

  // The decision for one event; the only function that changes the table.
  std::vector<Action> On(const Event& event);

  bool Unreachable() const { return unreachable_; }
  // Slots taken: requests out, and outcomes waiting for their commit.
  std::size_t Taken() const { return wire_.size() + settling_.size(); }
  std::size_t Waiting() const { return place_.size(); }

 private:
  using Queue = std::list<Id>;
  struct Place {
    bool retry;
    Queue::iterator pos;
  };

  void Leave(Id id);
  void Verdict(Id id, Reach reach, Clock::time_point now, std::vector<Action>& out);
  void Dispatch(Clock::time_point now, std::vector<Action>& out);
  void Send(Id id, bool try_only, std::vector<Action>& out);

  Options options_;
  Queue fresh_;    // never tried
  Queue retries_;  // tried before: held while the API is unreachable
  std::unordered_map<Id, Place> place_;
  std::unordered_set<Id> wire_;
  std::deque<std::uint64_t> settling_;  // commit numbers of decided outcomes
  // The network's verdict: unanswered requests since the last reply.
  int no_reply_in_row_ = 0;
  Id last_no_reply_ = 0;
  bool several_files_ = false;
  bool unreachable_ = false;
  bool told_ = false;  // kUnreachable said since the verdict
  Id probe_ = 0;       // the held file trying the API now
  std::chrono::milliseconds probe_pause_{0};
  Clock::time_point probe_at_{};
  bool stopping_ = false;
};

}  // namespace korvane
