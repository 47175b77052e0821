// The scheduler's decisions on a fake clock: a small world carries out its
// actions (requests that take their time and end as each file's kind says,
// pauses between a file's attempts, commits a second apart) and tells it
// what came of them, and each row says what bound every good file meets.

#include "watch/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;
using Kind = Scheduler::Event::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How a file's requests end.
enum class Fate {
  kGood,      // 200
  kOwnFault,  // its body cannot be built: nothing goes out
  kStatus,    // an HTTP reply that fails it (503, a redirect loop ...)
  kHang,      // no reply within the request limit
};

struct Row {
  const char* name;
  int good = 10;
  int failing = 100;
  Fate fate = Fate::kOwnFault;
  // No reply to any request before this (connection refused), from the start.
  std::chrono::milliseconds outage{0};
  // The bound every good file's first request meets, after it wanted it;
  // during an outage: after the API answers again.
  std::chrono::milliseconds bound{100};
  std::size_t slots = 12;
};

// The world around the scheduler: each file wants its first attempt when
// its debounce ends; a request takes 1 ms (hanging: 30 s) and an outcome's
// commit 2 ms more; a try-only request unanswered counts no attempt;
// a failed attempt pauses 1, 2, 4, 8, 16 s as the uploader does, and the
// fifth failure ends the file.
class World {
 public:
  explicit World(const Row& row) : sched_(Scheduler::Options{.slots = row.slots}), row_(row) {}

  void Add(Scheduler::Id id, Fate fate, Clock::time_point at) {
    files_[id] = File{fate};
    At(at, [this, id] { On({.kind = Kind::kWant, .id = id, .first = true}); });
  }
  void RunUntil(Clock::time_point end) {
    while (!timeline_.empty() && timeline_.top().at <= end) {
      auto next = timeline_.top();
      timeline_.pop();
      now_ = next.at;
      next.fn();
    }
    now_ = end;
  }
  void Shutdown() { On({.kind = Kind::kShutdown}); }

  struct File {
    Fate fate;
    int attempts = 0;
    std::optional<Clock::time_point> wanted = {};      // the first attempt's want
    std::optional<Clock::time_point> first_sent = {};  // and its kSend
    std::optional<Clock::time_point> delivered = {};
  };
  std::map<Scheduler::Id, File> files_;
  std::vector<Scheduler::Action::Kind> said;  // kUnreachable, kReachable
  Scheduler sched_;
  std::size_t most_taken = 0;
  Clock::time_point now_{};
  const Row& row_;
  std::optional<Clock::time_point> first_answer_after_outage;

 private:
  struct Due {
    Clock::time_point at;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator<(const Due& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  void At(Clock::time_point at, std::function<void()> fn) {
    timeline_.push({at, ++seq_, std::move(fn)});
  }
  void On(Scheduler::Event e) {
    e.now = now_;
    if (e.kind == Kind::kWant && files_[e.id].attempts == 0 && !files_[e.id].wanted) {
      files_[e.id].wanted = now_;
    }
    for (const Scheduler::Action& a : sched_.On(e)) {
      switch (a.kind) {
        case Scheduler::Action::Kind::kSend:
          Send(a.id, a.try_only);
          break;
        case Scheduler::Action::Kind::kWake:
          At(a.at, [this] { On({.kind = Kind::kTimer}); });
          break;
        default:
          said.push_back(a.kind);
          break;
      }
    }
    most_taken = std::max(most_taken, sched_.Taken());
  }
  void Send(Scheduler::Id id, bool try_only) {
    File& f = files_[id];
    if (!f.first_sent) f.first_sent = now_;
    const bool down = now_ < Clock::time_point{} + row_.outage;
    if (f.fate == Fate::kOwnFault) {
      At(now_, [this, id] { Failed(id, Reach::kNoRequest, false); });
    } else if (down) {
      At(now_ + 1ms, [this, id, try_only] { Failed(id, Reach::kNoReply, try_only); });
    } else if (f.fate == Fate::kHang) {
      At(now_ + 30s, [this, id, try_only] { Failed(id, Reach::kNoReply, try_only); });
    } else if (f.fate == Fate::kStatus) {
      At(now_ + 1ms, [this, id] { Failed(id, Reach::kReplied, false); });
    } else {
      At(now_ + 1ms, [this, id] {
        files_[id].delivered = now_;
        if (!first_answer_after_outage && row_.outage > 0ms) first_answer_after_outage = now_;
        const std::uint64_t commit = ++commits_;
        On({.kind = Kind::kEnded,
            .id = id,
            .reach = Reach::kReplied,
            .settle = true,
            .commit = commit});
        At(now_ + 2ms, [this, commit] { On({.kind = Kind::kCommitted, .commit = commit}); });
      });
    }
  }
  void Failed(Scheduler::Id id, Reach reach, bool try_only) {
    File& f = files_[id];
    On({.kind = Kind::kAttempted, .id = id, .reach = reach});
    if (try_only && reach == Reach::kNoReply) {
      On({.kind = Kind::kWant, .id = id});
      return;
    }
    ++f.attempts;
    const auto pause = 1s * (1 << (f.attempts - 1));
    At(now_ + pause, [this, id] {
      if (files_[id].attempts >= 5) {
        On({.kind = Kind::kEnded, .id = id});
      } else {
        On({.kind = Kind::kWant, .id = id});
      }
    });
  }

  std::priority_queue<Due> timeline_;
  std::uint64_t seq_ = 0;
  std::uint64_t commits_ = 0;
};

// Files failing for their own reasons, or for the API's, never hold back a
// good file: it goes on a free slot as soon as it wants to, whatever the
// others' pauses. Only a real outage holds files, and they go once the API
// answers again. The failing files start 5 s before the good ones, so the
// good ones meet them amid their retries.
TEST(SchedulerTest, NoFileHoldsBackAnother) {
  const Clock::time_point t0{};
  const std::vector<Row> rows = {
      {.name = "invalid JSON", .fate = Fate::kOwnFault},
      {.name = "503 or a redirect loop for their bodies", .fate = Fate::kStatus},
      // Hanging requests hold their slots: the bound is the request limit.
      {.name = "hanging replies", .fate = Fate::kHang, .bound = 30s},
      {.name = "26 invalid among 200 good at once",
       .good = 200,
       .failing = 26,
       .fate = Fate::kOwnFault},
      {.name = "a real outage of 60 s", .fate = Fate::kGood, .outage = 60s, .bound = 1s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w(row);
    const auto good_at = row.good == 200 ? t0 : t0 + 5s + 300ms;
    for (int i = 0; i < row.failing; ++i)
      w.Add(1000 + i, row.fate, t0 + std::chrono::milliseconds(i % 7));
    for (int i = 0; i < row.good; ++i) w.Add(1 + i, Fate::kGood, good_at);
    w.RunUntil(t0 + 30min);
    EXPECT_LE(w.most_taken, row.slots);
    for (int i = 0; i < row.good; ++i) {
      const World::File& f = w.files_[1 + i];
      ASSERT_TRUE(f.delivered.has_value()) << "good file " << i;
      if (row.outage > 0ms) {
        ASSERT_TRUE(w.first_answer_after_outage.has_value());
        EXPECT_LE(*f.delivered - *w.first_answer_after_outage, row.bound) << "good file " << i;
        EXPECT_LE(*w.first_answer_after_outage - (t0 + row.outage), 16s);
      } else {
        EXPECT_LE(*f.first_sent - *f.wanted, row.bound) << "good file " << i;
      }
    }
    if (row.outage == 0ms) {
      // A failing file's attempt 1 goes when it wants it too (slots allowing).
      for (int i = 0; i < row.failing && row.fate != Fate::kHang; ++i) {
        const World::File& f = w.files_[1000 + i];
        EXPECT_LE(*f.first_sent - *f.wanted, 100ms) << "failing file " << i;
      }
      if (row.fate != Fate::kHang) {
        EXPECT_THAT(w.said, IsEmpty()) << "no file's own failure makes the API unreachable";
      }
    } else {
      EXPECT_THAT(w.said, ElementsAre(Scheduler::Action::Kind::kUnreachable,
                                      Scheduler::Action::Kind::kReachable));
    }
  }
}

// The verdict, event by event: only unanswered requests from two files at
// least, with no reply between them, make the API unreachable; any reply
// ends it and sends what was held. Meanwhile a file never tried goes at
// once (try only), held files try the API one at a time in turn, and the
// pause between their tries doubles up to 16 s.
TEST(SchedulerTest, OnlyUnansweredRequestsFromSeveralFilesMakeTheApiUnreachable) {
  Scheduler s(Scheduler::Options{.slots = 4});
  Clock::time_point now{};
  auto on = [&](Scheduler::Event e) {
    e.now = now;
    return s.On(e);
  };
  auto sends = [](const std::vector<Scheduler::Action>& actions) {
    std::vector<std::pair<Scheduler::Id, bool>> out;
    for (const auto& a : actions) {
      if (a.kind == Scheduler::Action::Kind::kSend) out.emplace_back(a.id, a.try_only);
    }
    return out;
  };
  using P = std::pair<Scheduler::Id, bool>;
  EXPECT_THAT(sends(on({.kind = Kind::kWant, .id = 1, .first = true})), ElementsAre(P{1, false}));
  // One file's own unanswered requests: not the network's verdict yet.
  for (int i = 0; i < 3; ++i) {
    on({.kind = Kind::kAttempted, .id = 1, .reach = Reach::kNoReply});
    EXPECT_THAT(sends(on({.kind = Kind::kWant, .id = 1})), ElementsAre(P{1, false}));
  }
  EXPECT_FALSE(s.Unreachable());
  // A second file's: now it is.
  on({.kind = Kind::kWant, .id = 2, .first = true});
  auto acts = on({.kind = Kind::kAttempted, .id = 2, .reach = Reach::kNoReply});
  EXPECT_TRUE(s.Unreachable());
  on({.kind = Kind::kAttempted, .id = 1, .reach = Reach::kNoReply});
  EXPECT_EQ(s.Taken(), 0u);
  // Both want again: held, and said once, naming the next to try.
  acts = on({.kind = Kind::kWant, .id = 1});
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].kind, Scheduler::Action::Kind::kUnreachable);
  EXPECT_EQ(acts[0].id, 1u);
  EXPECT_EQ(acts[1].kind, Scheduler::Action::Kind::kWake);
  EXPECT_EQ(acts[1].at, now + 1s);
  EXPECT_THAT(sends(on({.kind = Kind::kWant, .id = 2})), IsEmpty());
  EXPECT_EQ(s.Waiting(), 2u);
  // A new file goes at once, try only.
  EXPECT_THAT(sends(on({.kind = Kind::kWant, .id = 3, .first = true})), ElementsAre(P{3, true}));
  on({.kind = Kind::kAttempted, .id = 3, .reach = Reach::kNoReply});
  EXPECT_THAT(sends(on({.kind = Kind::kWant, .id = 3})), IsEmpty());
  // The probes take turns, 1, 2 and 4 s apart.
  std::vector<Scheduler::Id> probes;
  for (auto pause : {1s, 2s, 4s}) {
    now += pause - 1ms;
    EXPECT_THAT(sends(on({.kind = Kind::kTimer})), IsEmpty());
    now += 1ms;
    auto sent = sends(on({.kind = Kind::kTimer}));
    ASSERT_EQ(sent.size(), 1u);
    probes.push_back(sent[0].first);
    on({.kind = Kind::kAttempted, .id = sent[0].first, .reach = Reach::kNoReply});
    on({.kind = Kind::kWant, .id = sent[0].first});
  }
  EXPECT_THAT(probes, ElementsAre(1u, 2u, 3u));
  // A probe that fails for its own reason says nothing: the next goes at once.
  now += 8s;
  auto sent = sends(on({.kind = Kind::kTimer}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 1u);
  EXPECT_THAT(sends(on({.kind = Kind::kAttempted, .id = 1, .reach = Reach::kNoRequest})),
              ElementsAre(P{2, false}));
  // Any reply, a 503 too, ends it: the held files go, said once.
  acts = on({.kind = Kind::kAttempted, .id = 2, .reach = Reach::kReplied});
  EXPECT_FALSE(s.Unreachable());
  ASSERT_FALSE(acts.empty());
  EXPECT_EQ(acts[0].kind, Scheduler::Action::Kind::kReachable);
  EXPECT_EQ(acts[0].held, 1u);
  EXPECT_THAT(sends(acts), ElementsAre(P{3, false}));
}

// Slots: a request on the wire, or an outcome until its commit; pauses and
// held files take none. Files never tried go first, the newest first; files
// that tried already in the order they came. The shutdown sends nothing more.
TEST(SchedulerTest, ASlotIsARequestOnTheWireOrAnOutcomeUntilItsCommit) {
  Scheduler s(Scheduler::Options{.slots = 2});
  auto on = [&](Scheduler::Event e) { return s.On(e); };
  auto sent = [](const std::vector<Scheduler::Action>& actions) {
    std::vector<Scheduler::Id> out;
    for (const auto& a : actions) {
      if (a.kind == Scheduler::Action::Kind::kSend) out.push_back(a.id);
    }
    return out;
  };
  EXPECT_THAT(sent(on({.kind = Kind::kWant, .id = 1, .first = true})), ElementsAre(1u));
  EXPECT_THAT(sent(on({.kind = Kind::kWant, .id = 2, .first = true})), ElementsAre(2u));
  EXPECT_THAT(sent(on({.kind = Kind::kWant, .id = 3, .first = true})), IsEmpty());
  EXPECT_THAT(sent(on({.kind = Kind::kWant, .id = 4})), IsEmpty());
  EXPECT_THAT(sent(on({.kind = Kind::kWant, .id = 5})), IsEmpty());
  EXPECT_THAT(sent(on({.kind = Kind::kWant, .id = 6, .first = true})), IsEmpty());
  // 1 fails and pauses: its slot goes at once, to the newest file never tried.
  EXPECT_THAT(sent(on({.kind = Kind::kAttempted, .id = 1, .reach = Reach::kReplied})),
              ElementsAre(6u));
  // 2 is delivered: its slot waits for the commit of its outcome.
  EXPECT_THAT(sent(on({.kind = Kind::kEnded,
                       .id = 2,
                       .reach = Reach::kReplied,
                       .settle = true,
                       .commit = 7})),
              IsEmpty());
  EXPECT_THAT(sent(on({.kind = Kind::kCommitted, .commit = 6})), IsEmpty());
  EXPECT_THAT(sent(on({.kind = Kind::kCommitted, .commit = 7})), ElementsAre(3u));
  // Then the files that tried already, oldest first.
  EXPECT_THAT(sent(on({.kind = Kind::kAttempted, .id = 6, .reach = Reach::kNoRequest})),
              ElementsAre(4u));
  EXPECT_THAT(sent(on({.kind = Kind::kAttempted, .id = 3, .reach = Reach::kNoRequest})),
              ElementsAre(5u));
  // A file taken back while waiting leaves no trace; the shutdown ends it all.
  on({.kind = Kind::kWant, .id = 1});
  on({.kind = Kind::kEnded, .id = 1});
  EXPECT_EQ(s.Waiting(), 0u);
  on({.kind = Kind::kWant, .id = 7, .first = true});
  on({.kind = Kind::kShutdown});
  EXPECT_EQ(s.Waiting(), 0u);
  EXPECT_THAT(sent(on({.kind = Kind::kEnded, .id = 4})), IsEmpty());
}

}  // namespace
}  // namespace korvane
