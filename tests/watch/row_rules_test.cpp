// A ledger row's state follows what happened to its file, by one function:
// each change from each state, as the daemon makes them, and what it keeps.

#include "watch/row_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_sink.hpp"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Starts each case from a row whose error, copy, credential and retry fields are all filled in,
// applies one RowChange through RowAfter, and compares the result field by field. Because nothing
// starts out empty, a field the change should clear can be told from one it should keep: attempts
// 3 or next_try_ns 99 in a result means untouched. Changes that end a delivery point to a
// DeliveryResult, whose values replace the row's own. A separate test, built only with NDEBUG,
// covers a change that is not allowed.
FileRow RowIn(FileState state) {
  FileRow row;
  row.path = "/in/a.json";
  row.dir = "/in";
  row.state = state;
  row.digest = "old-digest";
  row.attempts = 3;
  row.last_error = "connection refused";
  row.http_status = 401;
  row.credential = "fp-old";
  row.quarantine_copy = "/q/a_1.json";
  row.next_try_ns = 99;
  return row;
}

// New content clears attempts, error, copy, credential and retry time but keeps the old digest.
// The same content turns a parked file into a delivered one, while a rejected file stays exactly
// as it was. A failed attempt normally goes back to waiting with its error; on a parked file's
// retry only the attempt count moves, from 3 to 6, and the state and old error stay.
TEST(RowRulesTest, EachChangeGivesItsStateAndKeepsWhatItShould) {
  // These results must outlive the table, whose changes hold only their addresses. This one has no
  // error and no copy, and the row's old ones are cleared along with its credential.
  DeliveryResult uploaded{.outcome = DeliveryOutcome::kUploaded, .attempts = 2, .digest = "new"};
  // The error has two lines on purpose: the row keeps only the first, "bad key". With this 403 the
  // row also takes the credential given in the change, "fp", in place of "fp-old".
  DeliveryResult rejected{.outcome = DeliveryOutcome::kRejected,
                          .attempts = 1,
                          .digest = "new",
                          .last_error = "bad key\nmore",
                          .http_status = 403,
                          .quarantine_copy = "/q/a_2.json"};
  // There is no digest here, so the row keeps "old-digest". The retry time comes from the change,
  // not from the result: 1234 replaces 99.
  DeliveryResult given_up{.outcome = DeliveryOutcome::kGivenUp,
                          .attempts = 5,
                          .last_error = "timeout",
                          .quarantine_copy = "/q/a_3.json"};
  // Only the attempt count reaches the row; error, copy and retry time stay. The state goes back
  // to waiting, or to parked when the cancelled attempt was a parked file's retry.
  DeliveryResult cancelled{.outcome = DeliveryOutcome::kCancelled, .attempts = 4};
  // The members from "to" onwards are the expected row. The four strings are filled by position as
  // digest, error, copy and credential, and the compiler does not catch a swap.
  struct Case {
    const char* name;
    FileState from;
    RowChange change;
    FileState to;
    int attempts;
    std::string digest, last_error, copy, credential;
    std::int64_t next_try_ns;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"new content resets what the old one left", FileState::kRejected,
       {.kind = RowChange::Kind::kNewContent},
       FileState::kWaiting, 0, "old-digest", "", "", "", 0},
      {"a baseline file written", FileState::kBaseline,
       {.kind = RowChange::Kind::kNewContent},
       FileState::kWaiting, 0, "old-digest", "", "", "", 0},
      {"the content delivered, still owed", FileState::kParked,
       {.kind = RowChange::Kind::kSameContent},
       FileState::kDelivered, 0, "old-digest", "", "", "fp-old", 0},
      {"the content delivered, decided", FileState::kRejected,
       {.kind = RowChange::Kind::kSameContent},
       FileState::kRejected, 3, "old-digest", "connection refused", "/q/a_1.json", "fp-old", 99},
      {"an attempt starts", FileState::kWaiting,
       {.kind = RowChange::Kind::kStarted, .attempt = 4},
       FileState::kSending, 4, "old-digest", "connection refused", "/q/a_1.json", "fp-old", 99},
      {"an attempt fails", FileState::kSending,
       {.kind = RowChange::Kind::kFailed, .attempt = 4, .error = "503\nbody"},
       FileState::kWaiting, 4, "old-digest", "503", "/q/a_1.json", "fp-old", 99},
      {"a parked file's attempt fails", FileState::kSending,
       {.kind = RowChange::Kind::kFailed, .attempt = 6, .error = "x", .parked_retry = true},
       FileState::kSending, 6, "old-digest", "connection refused", "/q/a_1.json", "fp-old", 99},
      {"uploaded", FileState::kSending,
       {.kind = RowChange::Kind::kEnded, .result = &uploaded, .credential = "fp"},
       FileState::kDelivered, 2, "new", "", "", "", 0},
      {"rejected for its key", FileState::kSending,
       {.kind = RowChange::Kind::kEnded, .result = &rejected, .credential = "fp"},
       FileState::kRejected, 1, "new", "bad key", "/q/a_2.json", "fp", 0},
      {"given up", FileState::kWaiting,
       {.kind = RowChange::Kind::kEnded, .result = &given_up, .next_try_ns = 1234},
       FileState::kParked, 5, "old-digest", "timeout", "/q/a_3.json", "fp-old", 1234},
      {"cancelled", FileState::kSending,
       {.kind = RowChange::Kind::kEnded, .result = &cancelled},
       FileState::kWaiting, 4, "old-digest", "connection refused", "/q/a_1.json", "fp-old", 99},
      {"a parked file's retry cancelled", FileState::kSending,
       {.kind = RowChange::Kind::kEnded, .parked_retry = true, .result = &cancelled},
       FileState::kParked, 4, "old-digest", "connection refused", "/q/a_1.json", "fp-old", 99},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so a logged record can only come from the change under test.
    testing::LogSink sink;
    FileRow row = RowAfter(RowIn(c.from), c.change, sink.log());
    EXPECT_EQ(row.state, c.to);
    EXPECT_EQ(row.attempts, c.attempts);
    EXPECT_EQ(row.digest, c.digest);
    EXPECT_EQ(row.last_error, c.last_error);
    EXPECT_EQ(row.quarantine_copy, c.copy);
    EXPECT_EQ(row.credential, c.credential);
    EXPECT_EQ(row.next_try_ns, c.next_try_ns);
    EXPECT_EQ(row.path, "/in/a.json");
    // Allowed changes log nothing, and that includes one that leaves the row as it was.
    EXPECT_THAT(sink.Records(), IsEmpty());
  }
}

#ifdef NDEBUG
// A decided file goes to sending only through new content: a change the
// rules do not allow is a programming error, logged by a release build.
TEST(RowRulesTest, AChangeOutsideTheRulesIsLogged) {
  testing::LogSink sink;
  // The returned row is dropped, as only the log matters here. An attempt starting on a delivered
  // file would take it straight to sending, without new content in between.
  RowAfter(RowIn(FileState::kDelivered), {.kind = RowChange::Kind::kStarted, .attempt = 1},
           sink.log());
  // One matcher in ElementsAre means exactly one record, which must name the file and both states.
  EXPECT_THAT(sink.Records(),
              ElementsAre(::testing::HasSubstr("msg=\"Delivery state change not allowed\" "
                                               "file=/in/a.json from=delivered to=sending")));
}
#endif

}  // namespace
}  // namespace korvane
