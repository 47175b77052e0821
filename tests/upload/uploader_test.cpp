// The retrying upload: outcomes, the records each one logs, pauses,
// cancellation and quarantine copies, with a scripted sender on a
// manual-clock loop; what goes on the wire against the local API server on
// a real-clock loop; and the one read of a file that feeds its first
// attempt.

#include "upload/uploader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <thread>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "incident/mapper.hpp"
#include "test_support.hpp"
#include "upload/http_error.hpp"

namespace korvane {
namespace {

using ::testing::AllOf;
using testing::ApiServerProcess;
using ::testing::ElementsAre;
using testing::Files;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kIncident;
using testing::LogSink;
using ::testing::MatchesRegex;
using testing::Matching;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// A delivery of one file, as the daemon hands it over but without a first
// read: the uploader reads the file itself.
Delivery DeliveryOf(Endpoint::Kind kind, std::string file, std::string url, CancelToken& ctx) {
  return Delivery{std::move(file),
                  std::make_shared<const Endpoint>(Endpoint{kind, std::move(url), "key"}), &ctx,
                  std::nullopt};
}

// Stands in for the request sender: records each attempt and answers it,
// on the loop, with the next scripted outcome (the last one repeats).
class ScriptedSender {
 public:
  struct Attempt {
    Clock::time_point at;  // on the loop's clock
    std::string content_type;
    RequestBody body;
  };

  explicit ScriptedSender(EventLoop& loop) : loop_(loop) {}

  void Script(std::vector<SendOutcome> outcomes) {
    script_.assign(outcomes.begin(), outcomes.end());
  }
  AttemptSender Sender() {
    return [this](CancelToken&, const Endpoint&, RequestBody body, const std::string& content_type,
                  OutcomeCallback done) {
      attempts_.push_back({loop_.Now(), content_type, std::move(body)});
      SendOutcome outcome = script_.empty() ? SendOutcome(Uploaded{}) : script_.front();
      if (script_.size() > 1) script_.pop_front();
      loop_.Post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
    };
  }
  const std::vector<Attempt>& attempts() const { return attempts_; }

 private:
  EventLoop& loop_;
  std::deque<SendOutcome> script_;
  std::vector<Attempt> attempts_;
};

AttemptFailed Refused() {
  return {Error("Put \"http://127.0.0.1:9/x\": connection refused"), std::nullopt};
}

// Retry logic with a scripted sender: the loop runs on the test's thread
// with a manual clock, so pauses take no time and are exact.
class UploaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Uploader> Make(std::string quarantine, std::chrono::milliseconds delay = 20ms,
                                 LogSink* sink = nullptr) {
    return std::make_unique<Uploader>(
        loop_, sender_.Sender(), pool_, std::move(quarantine),
        UploaderOptions{.initial_delay = delay, .log = &(sink ? *sink : sink_).log()});
  }
  // Delivers and runs the loop until nothing is left; the outcome.
  std::optional<DeliveryOutcome> Run(Uploader& up, Endpoint::Kind kind, const std::string& file) {
    std::optional<DeliveryOutcome> outcome;
    up.Deliver(DeliveryOf(kind, file, "http://api.test/x", ctx_),
               [&](DeliveryResult r) { outcome = r.outcome; });
    loop_.RunUntilIdle();
    EXPECT_EQ(up.Active(), 0u);
    return outcome;
  }

  EventLoop loop_{EventLoop::ClockMode::kManual};
  WorkPool pool_{loop_};
  ScriptedSender sender_{loop_};
  LogSink sink_;
  CancelToken ctx_;
  TempDir dir_;
};

TEST_F(UploaderTest, RejectionIsNotRetriedAndQuarantined) {
  sender_.Script({Rejected{401, "bad key", "http://api.test/x"}});
  std::string file = dir_.Write("alarm.json", kIncident);
  std::string qdir = dir_.path() + "/q/sub";  // missing: created on demand
  auto up = Make(qdir);
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, file), DeliveryOutcome::kRejected);

  EXPECT_EQ(sender_.attempts().size(), 1u);
  auto copies = Files(qdir);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0], MatchesRegex("alarm_[0-9]{8}-[0-9]{6}\\.json"));
  EXPECT_EQ(testing::ReadFile(qdir + "/" + copies[0]), kIncident);
  EXPECT_EQ(testing::ReadFile(file), kIncident);  // the source stays
  EXPECT_THAT(
      sink_.Records(),
      ElementsAre("level=ERROR msg=\"Server rejected upload, no retry\" file=" + file +
                      " url=http://api.test/x http_status=401 body=\"bad key\" status=failed",
                  "level=INFO msg=\"Copied failed file to quarantine\" file=" + file +
                      " dest=" + qdir + "/" + copies[0] + " status=failed_quarantined_copy"));
}

TEST_F(UploaderTest, TemporaryRepliesAreRetriedHonouringRetryAfter) {
  // 503 without a hint, 429 asking for 1 s (longer than the 40 ms pause: it
  // wins), 503 asking for 120 s (over the 60 s cap: the usual 80 ms), then 200.
  sender_.Script(
      {AttemptFailed{NewTemporaryHttpError(503, "restarting", std::nullopt), std::nullopt},
       AttemptFailed{NewTemporaryHttpError(429, "", 1s), 1s},
       AttemptFailed{NewTemporaryHttpError(503, "", 120s), 120s}, Uploaded{}});
  std::string file = dir_.Write("alarm.json", kIncident);
  std::string qdir = dir_.path() + "/q";
  auto up = Make(qdir, 20ms);
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, file), DeliveryOutcome::kUploaded);

  const auto& sent = sender_.attempts();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].at - sent[0].at, 20ms);
  EXPECT_EQ(sent[2].at - sent[1].at, 1s);
  EXPECT_EQ(sent[3].at - sent[2].at, 80ms);
  EXPECT_THAT(Files(qdir), IsEmpty());
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], "level=WARN msg=\"Upload attempt failed\" file=" + file +
                         " attempt=1 error=\"temporary HTTP Error: status code 503, body: "
                         "restarting\"");
  EXPECT_THAT(recs[1], StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                  " attempt=2 error=\"temporary HTTP Error: status code 429"));
  EXPECT_THAT(recs[2], HasSubstr(" attempt=3 "));
  EXPECT_EQ(recs[3], "level=INFO msg=\"Upload finished\" file=" + file + " status=uploaded");
}

TEST_F(UploaderTest, GivesUpAfterFiveAttemptsAndTheLastPause) {
  sender_.Script({Refused()});
  std::string file = dir_.Write("alarm.json", kIncident);
  auto up = Make("", 20ms);
  Clock::time_point start = loop_.Now();
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, file), DeliveryOutcome::kGivenUp);
  // Pauses of 1, 2, 4, 8 and 16 units follow the five attempts.
  EXPECT_EQ(sender_.attempts().size(), 5u);
  EXPECT_EQ(loop_.Now() - start, 31 * 20ms);

  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(recs[i], "level=WARN msg=\"Upload attempt failed\" file=" + file +
                           " attempt=" + std::to_string(i + 1) +
                           " error=\"Put \\\"http://127.0.0.1:9/x\\\": connection refused\"");
  }
  std::string fifth_error = recs[4].substr(recs[4].find(" error=") + 7);
  EXPECT_EQ(recs[5], "level=ERROR msg=\"Failed to upload file after multiple retries\" file=" +
                         file + " error=" + fifth_error + " status=failed");
  EXPECT_EQ(recs[6],
            "level=INFO msg=\"Quarantine disabled, keeping failed file in original directory\" "
            "file=" +
                file + " status=failed_not_quarantined");
}

TEST_F(UploaderTest, BodyBuildFailuresAreRetriedThenQuarantined) {
  // Not valid JSON: every attempt fails before sending.
  std::string bad = dir_.Write("broken.json", "{\"casenumber\": ");
  std::string qdir = dir_.path() + "/q";
  auto up = Make(qdir, 1ms);
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, bad), DeliveryOutcome::kGivenUp);
  EXPECT_THAT(sender_.attempts(), IsEmpty());
  auto fails = Matching(sink_.Records(), "Upload attempt failed");
  ASSERT_EQ(fails.size(), 5u);
  EXPECT_THAT(fails[0], HasSubstr("error=\"invalid JSON in broken.json: "));
  EXPECT_EQ(Files(qdir).size(), 1u);

  // A file deleted before its upload: the size check, five open errors, and
  // the quarantine copy fails too.
  LogSink sink;
  auto up2 = Make(qdir, 1ms, &sink);
  std::string gone = dir_.path() + "/gone.pdf";
  EXPECT_EQ(Run(*up2, Endpoint::Kind::kPdf, gone), DeliveryOutcome::kGivenUp);
  auto recs = sink.Records();
  ASSERT_EQ(recs.size(), 8u);
  EXPECT_THAT(recs[0], StartsWith("level=WARN msg=\"Failed to check file size, proceeding with "
                                  "upload\" file=" +
                                  gone + " error="));
  EXPECT_THAT(recs[1], HasSubstr("attempt=1 error=\"open " + gone + ": no such file"));
  EXPECT_THAT(recs[6], StartsWith("level=ERROR msg=\"Failed to upload file after multiple "
                                  "retries\""));
  EXPECT_THAT(recs[7], StartsWith("level=ERROR msg=\"Failed to copy file to quarantine\" file=" +
                                  gone + " dest=" + qdir + "/gone_"));
  EXPECT_THAT(sender_.attempts(), IsEmpty());
}

TEST_F(UploaderTest, QuarantinePathThatIsAFile) {
  sender_.Script({Rejected{500, "", "http://api.test/x"}});
  std::string file = dir_.Write("a.json", kIncident);
  std::string blocker = dir_.Write("blocker", "x");
  auto up = Make(blocker);
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, file), DeliveryOutcome::kRejected);
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_THAT(recs[1], StartsWith("level=ERROR msg=\"Failed to create quarantine directory\" dir=" +
                                  blocker + " error="));
}

TEST_F(UploaderTest, EmptyFilesAreSkipped) {
  auto up = Make(dir_.path() + "/q");
  EXPECT_EQ(Run(*up, Endpoint::Kind::kPdf, dir_.Write("zero.pdf", "")), DeliveryOutcome::kEmpty);
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, dir_.Write("blank.JSON", "\n{}\n\n")),
            DeliveryOutcome::kEmpty);
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, dir_.Write("null.json", "null")), DeliveryOutcome::kEmpty);
  EXPECT_THAT(sender_.attempts(), IsEmpty());
  EXPECT_THAT(sink_.Records(), IsEmpty());  // the skip is a DEBUG record
  EXPECT_THAT(Files(dir_.path() + "/q"), IsEmpty());

  // Blanks in a PDF, or "[ ]" in a JSON file, are content.
  EXPECT_EQ(Run(*up, Endpoint::Kind::kPdf, dir_.Write("blank.pdf", "   ")), DeliveryOutcome::kUploaded);
  EXPECT_EQ(sender_.attempts().size(), 1u);
}

TEST_F(UploaderTest, CancelledBeforeTheFirstAttempt) {
  ctx_.Cancel();
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make(dir_.path() + "/q");
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, file), DeliveryOutcome::kCancelled);
  EXPECT_THAT(sender_.attempts(), IsEmpty());
  EXPECT_THAT(sink_.Records(), ElementsAre("level=INFO msg=\"Upload cancelled\" file=" + file +
                                           " reason=\"context canceled\" status=cancelled"));
}

TEST_F(UploaderTest, CancelDuringPauseEndsAtOnce) {
  sender_.Script({Refused()});
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make(dir_.path() + "/q", 60s);
  std::optional<DeliveryOutcome> outcome;
  up->Deliver(DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_),
              [&](DeliveryResult r) { outcome = r.outcome; });
  ASSERT_TRUE(loop_.RunUntil([&] { return !sink_.Records().empty(); }, 1s));
  Clock::time_point paused_at = loop_.Now();
  ctx_.Cancel();
  loop_.RunUntilIdle();
  EXPECT_EQ(outcome, DeliveryOutcome::kCancelled);
  EXPECT_EQ(loop_.Now(), paused_at);  // the pause's timer never ran
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_THAT(recs[0], HasSubstr("attempt=1"));
  EXPECT_EQ(recs[1], "level=INFO msg=\"Upload cancelled during backoff\" file=" + file +
                         " reason=\"context canceled\" status=cancelled");
  EXPECT_THAT(Files(dir_.path() + "/q"), IsEmpty());
  EXPECT_EQ(sender_.attempts().size(), 1u);
}

// A delivery whose file was read already (by the worker that took its
// digest) is sent with that read's body: the file is not read again, so
// the bytes sent are the bytes whose digest was recorded.
TEST_F(UploaderTest, FirstAttemptSendsTheBodyOfTheReadHandedOver) {
  auto up = Make("");
  Delivery d =
      DeliveryOf(Endpoint::Kind::kJson, dir_.path() + "/gone-since.json", "http://api.test/x", ctx_);
  FirstRead read;
  read.digest = std::string("d1");
  RequestBody body;
  body.bytes = std::make_shared<const std::string>("{\"read\":\"once\"}");
  read.body = PreparedBody{body, "application/json"};
  d.first = std::move(read);
  std::optional<DeliveryOutcome> outcome;
  up->Deliver(std::move(d), [&](DeliveryResult r) { outcome = r.outcome; });
  loop_.RunUntilIdle();
  EXPECT_EQ(outcome, DeliveryOutcome::kUploaded);
  ASSERT_EQ(sender_.attempts().size(), 1u);
  ASSERT_NE(sender_.attempts()[0].body.bytes, nullptr);
  EXPECT_EQ(*sender_.attempts()[0].body.bytes, "{\"read\":\"once\"}");
  EXPECT_EQ(sender_.attempts()[0].content_type, "application/json");
}

TEST_F(UploaderTest, ResultCarriesWhatTheLedgerKeeps) {
  std::string file = dir_.Write("alarm.json", kIncident);
  std::string qdir = dir_.path() + "/q";
  auto up = Make(qdir);
  std::vector<DeliveryResult> results;
  std::vector<AttemptNote> notes;
  auto deliver = [&] {
    Delivery d = DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_);
    d.on_attempt = [&](const AttemptNote& n) { notes.push_back(n); };
    up->Deliver(std::move(d), [&](DeliveryResult r) { results.push_back(std::move(r)); });
    loop_.RunUntilIdle();
  };
  sender_.Script({Refused(), Uploaded{}});
  deliver();
  sender_.Script({Rejected{422, "no such department", "http://api.test/x"}});
  deliver();
  ASSERT_EQ(results.size(), 2u);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const DeliveryResult& sent = results[0];
  EXPECT_EQ(sent.outcome, DeliveryOutcome::kUploaded);
  EXPECT_EQ(sent.attempts, 2);
  EXPECT_EQ(sent.digest, Sha256Hex(kIncident));
  ASSERT_TRUE(sent.st.has_value());
  EXPECT_EQ(sent.st->st_ino, st.st_ino);
  EXPECT_EQ(MtimeNs(*sent.st), MtimeNs(st));
  ASSERT_EQ(notes.size(), 4u);  // started, failed, started; then the rejection's start
  EXPECT_EQ(notes[0].kind, AttemptNote::Kind::kStarted);
  EXPECT_EQ(notes[1].attempt, 1);
  EXPECT_EQ(notes[1].kind, AttemptNote::Kind::kFailed);
  EXPECT_EQ(notes[1].reach, Reach::kNoReply);
  EXPECT_THAT(notes[1].error, HasSubstr("connection refused"));
  EXPECT_EQ(notes[2].attempt, 2);

  const DeliveryResult& refused = results[1];
  EXPECT_EQ(refused.outcome, DeliveryOutcome::kRejected);
  EXPECT_EQ(refused.http_status, 422);
  EXPECT_EQ(refused.last_error, "no such department");
  EXPECT_EQ(refused.digest, Sha256Hex(kIncident));
  ASSERT_EQ(Files(qdir).size(), 1u);
  EXPECT_EQ(refused.quarantine_copy, qdir + "/" + Files(qdir)[0]);
}

// Attempts of an earlier run count on; a parked file gets one attempt at a
// time, from its quarantine copy when the source is gone, and is never
// copied again.
TEST_F(UploaderTest, ResumedAndParkedDeliveriesCountOnFromEarlierAttempts) {
  std::string file = dir_.Write("alarm.json", kIncident);
  auto up = Make(dir_.path() + "/q", 20ms);
  sender_.Script({Refused()});
  Delivery resumed = DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_);
  resumed.attempts = 3;
  std::optional<DeliveryResult> result;
  Clock::time_point start = loop_.Now();
  up->Deliver(std::move(resumed), [&](DeliveryResult r) { result = std::move(r); });
  loop_.RunUntilIdle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, DeliveryOutcome::kGivenUp);
  EXPECT_EQ(result->attempts, 5);
  EXPECT_EQ(loop_.Now() - start, (8 + 16) * 20ms);
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_THAT(recs[0], HasSubstr(" attempt=4 "));
  EXPECT_THAT(recs[1], HasSubstr(" attempt=5 "));
  EXPECT_THAT(recs[2], StartsWith("level=ERROR msg=\"Failed to upload file after multiple"));
  EXPECT_THAT(recs[3], StartsWith("level=INFO msg=\"Copied failed file to quarantine\""));
  const std::string copy = result->quarantine_copy;
  ASSERT_FALSE(copy.empty());

  // The source goes; the parked file is sent from its copy, under its name.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  LogSink parked_sink;
  auto parked_up = Make(dir_.path() + "/q", 20ms, &parked_sink);
  auto parked = [&](SendOutcome outcome) {
    sender_.Script({outcome});
    Delivery d = DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_);
    d.parked_retry = true;
    d.attempts = 5;
    d.read_from = copy;
    d.quarantine_copy = copy;
    std::optional<DeliveryResult> r;
    Clock::time_point before = loop_.Now();
    parked_up->Deliver(std::move(d), [&](DeliveryResult got) { r = std::move(got); });
    loop_.RunUntilIdle();
    EXPECT_EQ(loop_.Now(), before);  // no pause
    return r.value_or(DeliveryResult{});
  };
  DeliveryResult failed = parked(Refused());
  EXPECT_EQ(failed.outcome, DeliveryOutcome::kGivenUp);
  EXPECT_EQ(failed.attempts, 6);
  EXPECT_TRUE(failed.api_failure);
  EXPECT_EQ(failed.quarantine_copy, copy);
  DeliveryResult refused = parked(Rejected{400, "bad", "http://api.test/x"});
  EXPECT_EQ(refused.outcome, DeliveryOutcome::kRejected);
  EXPECT_EQ(refused.quarantine_copy, copy);
  DeliveryResult sent = parked(Uploaded{});
  EXPECT_EQ(sent.outcome, DeliveryOutcome::kUploaded);
  EXPECT_EQ(sent.digest, Sha256Hex(kIncident));
  ASSERT_NE(sender_.attempts().back().body.bytes, nullptr);
  EXPECT_EQ(*sender_.attempts().back().body.bytes,
            BuildJsonBodyFromBytes(kIncident, "alarm.json").value());
  recs = parked_sink.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_THAT(recs[0], StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                  " attempt=6 "));
  EXPECT_THAT(recs[1], StartsWith("level=ERROR msg=\"Server rejected upload, no retry\""));
  EXPECT_THAT(recs[2], StartsWith("level=INFO msg=\"Upload finished\""));
  EXPECT_EQ(Files(dir_.path() + "/q").size(), 1u);
}

// A delivery that only waits (for its body, a pause, its turn) can be taken
// back without a trace; one whose exchange is under way cannot.
TEST_F(UploaderTest, WithdrawTakesBackOnlyADeliveryThatWaits) {
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make(dir_.path() + "/q", 60s);
  sender_.Script({Refused()});
  std::optional<DeliveryResult> result;
  auto id = up->Deliver(DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_),
                        [&](DeliveryResult r) { result = std::move(r); });
  EXPECT_TRUE(loop_.RunUntil([&] { return !sink_.Records().empty(); }, 1s));
  Clock::time_point paused_at = loop_.Now();
  EXPECT_TRUE(up->Withdraw(id));
  EXPECT_FALSE(up->Withdraw(id));  // ended
  loop_.RunUntilIdle();
  EXPECT_FALSE(result.has_value());  // its owner took it back: no outcome to tell
  EXPECT_EQ(loop_.Now(), paused_at);  // the pause's timer is gone
  EXPECT_EQ(sink_.Records().size(), 1u);
  EXPECT_EQ(up->Active(), 0u);

  // An exchange on its way finishes.
  OutcomeCallback reply;
  Uploader held(loop_,
                [&](CancelToken&, const Endpoint&, RequestBody, const std::string&,
                    OutcomeCallback done) { reply = std::move(done); },
                pool_, "", UploaderOptions{.log = &sink_.log()});
  result.reset();
  id = held.Deliver(DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_),
                    [&](DeliveryResult r) { result = std::move(r); });
  loop_.RunUntilIdle();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(held.Withdraw(id));
  reply(Uploaded{});
  loop_.RunUntilIdle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, DeliveryOutcome::kUploaded);
}

// A request cancelled while it waited for a connection never reached the
// server: no attempt, no record.
TEST_F(UploaderTest, CancelledBeforeItWentOutIsNoAttempt) {
  Error not_sent = Error::Wrap(
      "Put \"http://api.test/x\"",
      Error::WithCause("context canceled", std::make_shared<const NotSentDetail>(),
                       Error::Canceled()));
  sender_.Script({AttemptFailed{not_sent, std::nullopt}});
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make(dir_.path() + "/q");
  Delivery d = DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_);
  d.attempts = 2;
  std::optional<DeliveryResult> result;
  up->Deliver(std::move(d), [&](DeliveryResult r) { result = std::move(r); });
  loop_.RunUntilIdle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, DeliveryOutcome::kCancelled);
  EXPECT_EQ(result->attempts, 2);
  EXPECT_THAT(sink_.Records(), IsEmpty());
}

// A delivery that takes turns makes its first attempt at once and ends
// after each failed attempt's pause (kAwaitsTurn), holding nothing while
// the file waits: whether the next attempt may go is its owner's call.
// Handed over again with the attempts made, it counts on from them, and the
// last one still gives up.
TEST_F(UploaderTest, ATurnTakingDeliveryEndsAfterEachPause) {
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make(dir_.path() + "/q", 20ms);
  sender_.Script({AttemptFailed{Error("503 Service Unavailable"), std::nullopt, true}, Refused(),
                  Uploaded{}});
  std::vector<AttemptNote> notes;
  auto deliver = [&](int attempts) {
    std::optional<DeliveryResult> result;
    Delivery d = DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_);
    d.takes_turns = true;
    d.attempts = attempts;
    d.on_attempt = [&](const AttemptNote& n) { notes.push_back(n); };
    up->Deliver(std::move(d), [&](DeliveryResult r) { result = std::move(r); });
    loop_.RunFor(10ms);
    EXPECT_FALSE(result.has_value()) << "ended before its pause was over";
    loop_.RunFor(10min);
    EXPECT_EQ(up->Active(), 0u);
    return result;
  };

  std::optional<DeliveryResult> r = deliver(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, DeliveryOutcome::kAwaitsTurn);
  EXPECT_EQ(r->attempts, 1);
  ASSERT_EQ(sender_.attempts().size(), 1u);  // nothing went on its own
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].kind, AttemptNote::Kind::kFailed);
  EXPECT_EQ(notes[1].reach, Reach::kReplied);  // a reply, if not a good one

  r = deliver(r->attempts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, DeliveryOutcome::kAwaitsTurn);
  EXPECT_EQ(r->attempts, 2);
  EXPECT_EQ(notes.back().reach, Reach::kNoReply);

  // The last attempt's pause ends in the give-up, not in another turn.
  sender_.Script({Refused()});
  r = deliver(4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, DeliveryOutcome::kGivenUp);
  EXPECT_EQ(r->attempts, 5);
  EXPECT_FALSE(r->quarantine_copy.empty());
  EXPECT_EQ(sender_.attempts().size(), 3u);
}

// A try-only first attempt that gets no reply is no attempt: the delivery
// ends awaiting its turn at once, its count unchanged, and says so once.
// One that fails for its own reason, or gets any reply, counts as usual and
// pauses first.
TEST_F(UploaderTest, ATryOnlyFirstAttemptUnansweredCountsNoAttempt) {
  struct Case {
    const char* name;
    SendOutcome reply;
    int attempts_after;  // in the note
    bool uncounted;
  };
  const std::vector<Case> cases = {
      {"no reply", Refused(), 0, true},
      {"a 503", AttemptFailed{Error("503 Service Unavailable"), std::nullopt, true}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink sink;
    auto up = Make("", 20ms, &sink);
    const std::string file = dir_.Write("new.json", kIncident);
    sender_.Script({c.reply});
    std::vector<AttemptNote> notes;
    std::optional<DeliveryResult> result;
    Delivery d = DeliveryOf(Endpoint::Kind::kJson, file, "http://api.test/x", ctx_);
    d.takes_turns = true;
    d.try_only = true;
    d.on_attempt = [&](const AttemptNote& n) { notes.push_back(n); };
    const Clock::time_point start = loop_.Now();
    up->Deliver(std::move(d), [&](DeliveryResult r) { result = std::move(r); });
    loop_.RunUntilIdle();  // the clock moves only as far as a pause
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].kind, AttemptNote::Kind::kFailed);
    EXPECT_EQ(notes[1].attempt, c.attempts_after);
    EXPECT_EQ(notes[1].uncounted, c.uncounted);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, DeliveryOutcome::kAwaitsTurn);
    EXPECT_EQ(result->attempts, c.attempts_after);
    if (c.uncounted) {
      EXPECT_THAT(sink.Records(),
                  ElementsAre(HasSubstr("\"New file tried at once, API still unreachable: it "
                                        "waits with the others\"")));
      EXPECT_LT(loop_.Now() - start, 20ms);  // no pause
    } else {
      EXPECT_THAT(sink.Records(), ElementsAre(HasSubstr("\"Upload attempt failed\"")));
      EXPECT_GE(loop_.Now() - start, 20ms);
    }
  }
}

// A change of state that its table does not allow is a programming error.
TEST(DeliveryStateTest, ChangesOutsideTheTableAreProgrammingErrors) {
  enum class S { kA, kB };
  constexpr StateTable<S, 2> table = {.names = {"a", "b"},
                                      .allowed = {{false, true}, {false, false}}};
  LogSink sink;
  S state = S::kA;
  ChangeState(table, state, S::kB, sink.log(), "f");
  EXPECT_EQ(state, S::kB);
  EXPECT_THAT(sink.Records(), IsEmpty());
#ifdef NDEBUG
  ChangeState(table, state, S::kA, sink.log(), "f");
  EXPECT_THAT(
      sink.Records(),
      ElementsAre("level=ERROR msg=\"Delivery state change not allowed\" file=f from=b to=a"));
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ChangeState(table, state, S::kA, sink.log(), "f"), "not allowed");
#endif
}

// One read of a file gives its digest and, for content not known yet, the
// emptiness and the first body, all from the same bytes.
class ReadFirstTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReadFirstTest, JsonDigestAndBodyComeFromTheSameBytes) {
  std::string file = dir_.Write("a.json", kIncident);
  FirstRead r = ReadFirst(Endpoint::Kind::kJson, file, std::nullopt);
  ASSERT_TRUE(r.digest.has_value());
  EXPECT_EQ(*r.digest, Sha256Hex(kIncident));
  EXPECT_FALSE(r.unchanged);
  ASSERT_TRUE(r.empty.has_value());
  EXPECT_FALSE(*r.empty);
  ASSERT_TRUE(r.body && r.body->body && r.body->body->bytes);
  EXPECT_EQ(*r.body->body->bytes, BuildJsonBodyFromBytes(kIncident, "a.json").value());
  EXPECT_EQ(r.body->content_type, "application/json");

  // Another digest known: new content. The same one: nothing is built, not
  // even from bytes that would not make a body.
  EXPECT_TRUE(ReadFirst(Endpoint::Kind::kJson, file, "0123").body.has_value());
  std::string broken = dir_.Write("broken.json", "{\"casenumber\": ");
  FirstRead known = ReadFirst(Endpoint::Kind::kJson, broken, Sha256Hex("{\"casenumber\": "));
  EXPECT_TRUE(known.unchanged);
  EXPECT_FALSE(known.body.has_value());
  FirstRead fresh = ReadFirst(Endpoint::Kind::kJson, broken, std::nullopt);
  ASSERT_TRUE(fresh.body.has_value());
  EXPECT_FALSE(fresh.body->body.has_value());

  FirstRead empty = ReadFirst(Endpoint::Kind::kJson, dir_.Write("e.json", " {} "), std::nullopt);
  ASSERT_TRUE(empty.empty.has_value());
  EXPECT_TRUE(*empty.empty);
  EXPECT_FALSE(empty.body.has_value());
}

TEST_F(ReadFirstTest, PdfIsHashedAndMeasuredFromOneDescriptor) {
  std::string data(300000, 'p');
  std::string file = dir_.Write("B-1_20240101.pdf", data);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  FirstRead r = ReadFirst(Endpoint::Kind::kPdf, file, std::nullopt);
  ASSERT_TRUE(r.digest.has_value());
  EXPECT_EQ(*r.digest, Sha256Hex(data));
  ASSERT_TRUE(r.body && r.body->body && r.body->body->streamed);
  const StreamedBody& form = *r.body->body->streamed;
  EXPECT_EQ(form.path, file);
  EXPECT_EQ(form.file_size, data.size());
  EXPECT_EQ(form.file_mtime_ns, MtimeNs(st));
  EXPECT_THAT(r.body->content_type, StartsWith("multipart/form-data; boundary="));

  EXPECT_TRUE(ReadFirst(Endpoint::Kind::kPdf, file, Sha256Hex(data)).unchanged);
  FirstRead zero = ReadFirst(Endpoint::Kind::kPdf, dir_.Write("zero.pdf", ""), std::nullopt);
  EXPECT_TRUE(zero.empty.value_or(false));
  EXPECT_FALSE(zero.body.has_value());
}

TEST_F(ReadFirstTest, AFailedReadFailsEachPartAlike) {
  for (Endpoint::Kind kind : {Endpoint::Kind::kJson, Endpoint::Kind::kPdf}) {
    std::string gone = dir_.path() + "/gone";
    FirstRead r = ReadFirst(kind, gone, std::nullopt);
    std::string want = "open " + gone + ": no such file or directory";
    ASSERT_FALSE(r.digest.has_value());
    EXPECT_EQ(r.digest.error().Message(), want);
    ASSERT_FALSE(r.empty.has_value());
    EXPECT_EQ(r.empty.error().Message(), want);
    ASSERT_TRUE(r.body.has_value());
    ASSERT_FALSE(r.body->body.has_value());
    EXPECT_EQ(r.body->body.error().Message(), want);
  }
}

// What goes on the wire: the local API server, the real HTTP engine, and
// the loop on the test's thread with the real clock.
class UploaderWireTest : public ::testing::Test {
 protected:
  UploaderWireTest() {
    server_.Reset();
    loop_.ClaimThread();
  }

  std::unique_ptr<Uploader> Make(std::string quarantine, std::chrono::milliseconds delay = 20ms,
                                 std::chrono::milliseconds timeout = 10s) {
    return std::make_unique<Uploader>(
        loop_, engine_, pool_, std::move(quarantine),
        UploaderOptions{.initial_delay = delay, .http_timeout = timeout, .log = &sink_.log()});
  }
  // Delivers and runs the loop until the delivery has ended.
  std::optional<DeliveryOutcome> Run(Uploader& up, Endpoint::Kind kind, const std::string& file,
                                     const std::string& url) {
    std::optional<DeliveryOutcome> outcome;
    up.Deliver(DeliveryOf(kind, file, url, ctx_), [&](DeliveryResult r) { outcome = r.outcome; });
    EXPECT_TRUE(loop_.RunUntil([&] { return outcome.has_value(); }, 60s));
    return outcome;
  }

  ApiServerProcess& server_ = testing::SharedServer();
  LogSink sink_;
  CancelToken ctx_;
  TempDir dir_;
  EventLoop loop_;
  HttpEngine engine_{loop_};
  WorkPool pool_{loop_};
};

TEST_F(UploaderWireTest, JsonUploadSendsTheMappedRecord) {
  std::string file = dir_.Write("alarm.json", kIncident);
  auto up = Make("");
  EXPECT_EQ(Run(*up, Endpoint::Kind::kJson, file, server_.Url("/api/incident/generic")),
            DeliveryOutcome::kUploaded);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto want = BuildJsonBody(file);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(reqs[0].body, *want);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer key");
  EXPECT_THAT(sink_.Records(),
              ElementsAre(StartsWith("level=INFO msg=\"File sent successfully\" url="),
                          "level=INFO msg=\"Upload finished\" file=" + file + " status=uploaded"));
}

TEST_F(UploaderWireTest, FailedAttemptsThenSuccessWithGrowingPauses) {
  // Two connections dropped without a reply, then accepted. A PDF: the form
  // is rebuilt for every attempt.
  server_.Script("*", R"([{"drop": true}, {"drop": true}, {"status": 200}])");
  std::string file = dir_.Write("B-1234_20240101.pdf", "%PDF-1.4 data");
  // A request on a reused connection that dies is repeated once on a fresh
  // one, which would hide the first drop: this engine has no connection yet.
  auto up = Make("", 150ms);
  EXPECT_EQ(Run(*up, Endpoint::Kind::kPdf, file, server_.Url("/api/incident/pdf")),
            DeliveryOutcome::kUploaded);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_GE(reqs[1].time - reqs[0].time, 0.150);
  EXPECT_GE(reqs[2].time - reqs[1].time, 0.300);
  EXPECT_NE(reqs[0].Header("Content-Type"), reqs[1].Header("Content-Type"));
  EXPECT_THAT(reqs[2].Header("Content-Type").value_or(""),
              MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  EXPECT_THAT(reqs[2].body, HasSubstr("name=\"incidentId\"\r\n\r\nB 1234\r\n"));
  EXPECT_THAT(reqs[2].body, HasSubstr("filename=\"B-1234_20240101.pdf\""));

  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_THAT(recs[0], StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                  " attempt=1 error="));
  EXPECT_THAT(recs[1], StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                  " attempt=2 error="));
  EXPECT_EQ(recs[2], "level=INFO msg=\"File sent successfully\" url=" +
                         server_.Url("/api/incident/pdf") + " http_status=200");
  EXPECT_EQ(recs[3], "level=INFO msg=\"Upload finished\" file=" + file + " status=uploaded");
}

TEST_F(UploaderWireTest, CancelDuringExchangeAbortsIt) {
  server_.Script("*", R"([{"hang": true}])");
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make("", 60s, 60s);
  // The token is cancelled from another thread, as the daemon's signal
  // would from its own, while the loop waits for the reply.
  std::thread canceller([&] {
    WaitUntil([&] { return server_.Requests().size() == 1; });
    ctx_.Cancel();
  });
  auto outcome = Run(*up, Endpoint::Kind::kJson, file, server_.Url("/x"));
  canceller.join();
  EXPECT_EQ(outcome, DeliveryOutcome::kCancelled);
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_THAT(recs[0], AllOf(StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                        " attempt=1 error="),
                             HasSubstr("context canceled")));
  EXPECT_THAT(recs[1], StartsWith("level=INFO msg=\"Upload cancelled during backoff\""));
}

TEST_F(UploaderWireTest, ManyTasksEachEndOnce) {
  server_.Script("/ok", R"([{"status": 204}])");
  server_.Script("/no", R"([{"status": 403}])");
  auto up = Make(dir_.path() + "/q");
  std::string file = dir_.Write("a.json", kIncident);
  constexpr int kTasks = 60;
  int uploaded = 0, rejected = 0;
  for (int i = 0; i < kTasks; ++i) {
    up->Deliver(
        DeliveryOf(Endpoint::Kind::kJson, file, server_.Url(i % 2 ? "/ok" : "/no"), ctx_),
        [&](DeliveryResult r) { ++(r.outcome == DeliveryOutcome::kUploaded ? uploaded : rejected); });
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return uploaded + rejected == kTasks; }, 60s));
  EXPECT_EQ(up->Active(), 0u);
  EXPECT_EQ(uploaded, kTasks / 2);
  EXPECT_EQ(rejected, kTasks / 2);
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(Matching(sink_.Records(), "Upload finished").size(), kTasks / 2u);
  EXPECT_EQ(Matching(sink_.Records(), "Server rejected upload").size(), kTasks / 2u);
}

}  // namespace
}  // namespace korvane
