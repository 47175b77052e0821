// The retrying upload against the local API server: outcomes, the records
// each one logs, pauses, cancellation and quarantine copies.

#include "upload/uploader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/event_loop.hpp"
#include "incident/mapper.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

using ::testing::AllOf;
using testing::ApiServerProcess;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Files;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kIncident;
using testing::LogSink;
using ::testing::MatchesRegex;
using testing::Matching;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitUntil;
using namespace std::chrono_literals;

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Reset(); }

  std::unique_ptr<Uploader> Make(std::string quarantine, std::chrono::milliseconds delay = 20ms,
                                 std::chrono::milliseconds timeout = 10s) {
    return NewUploader(std::move(quarantine), {.initial_delay = delay,
                                               .http_timeout = timeout,
                                               .loop = &loop_,
                                               .engine = &engine_,
                                               .log = &sink_.log()});
  }
  std::string Refused() {
    return "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/api/incident/generic";
  }

  ApiServerProcess& server_ = testing::SharedServer();
  LogSink sink_;
  CancelToken ctx_;
  TempDir dir_;
  EventLoop loop_;
  HttpEngine engine_{loop_};
};

TEST_F(UploaderTest, JsonUploadSendsTheMappedRecord) {
  std::string file = dir_.Write("alarm.json", kIncident);
  auto up = Make("");
  testing::UploadJSONAndWait(loop_, *up, ctx_, file, server_.Url("/api/incident/generic"), "key");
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

TEST_F(UploaderTest, RejectionIsNotRetriedAndQuarantined) {
  server_.Script("*", R"([{"status": 401, "body": "bad key"}])");
  std::string file = dir_.Write("alarm.json", kIncident);
  std::string qdir = dir_.path() + "/q/sub";  // missing: created on demand
  auto up = Make(qdir);
  testing::UploadJSONAndWait(loop_, *up, ctx_, file, server_.Url("/api/incident/generic"), "key");

  EXPECT_EQ(server_.Requests().size(), 1u);
  auto copies = Files(qdir);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0], MatchesRegex("alarm_[0-9]{8}-[0-9]{6}\\.json"));
  EXPECT_EQ(testing::ReadFile(qdir + "/" + copies[0]), kIncident);
  EXPECT_EQ(testing::ReadFile(file), kIncident);  // the source stays
  EXPECT_THAT(
      sink_.Records(),
      ElementsAre("level=ERROR msg=\"Server rejected upload, no retry\" file=" + file +
                      " http_status=401 body=\"bad key\" status=failed",
                  "level=INFO msg=\"Copied failed file to quarantine\" file=" + file +
                      " dest=" + qdir + "/" + copies[0] + " status=failed_quarantined_copy"));
}

TEST_F(UploaderTest, FailedAttemptsThenSuccessWithGrowingPauses) {
  // Two connections dropped without a reply, then accepted. A PDF: the form
  // is rebuilt for every attempt.
  server_.Script("*", R"([{"drop": true}, {"drop": true}, {"status": 200}])");
  std::string file = dir_.Write("B-1234_20240101.pdf", "%PDF-1.4 data");
  // A pool of its own: a request on a reused connection that dies is
  // repeated once on a fresh one, which would hide the first drop.
  HttpEngine engine(loop_);
  auto up = NewUploader(
      "", {.initial_delay = 150ms, .loop = &loop_, .engine = &engine, .log = &sink_.log()});
  testing::UploadPDFAndWait(loop_, *up, ctx_, file, server_.Url("/api/incident/pdf"), "key");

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

TEST_F(UploaderTest, TemporaryRepliesAreRetriedHonouringRetryAfter) {
  // 503 without a hint, 429 asking for 1 s (longer than the 40 ms pause: it
  // wins), 503 asking for 120 s (over the 60 s cap: the usual 80 ms), then 200.
  server_.Script("*", R"([{"status": 503, "body": "restarting"},
                          {"status": 429, "headers": {"Retry-After": "1"}},
                          {"status": 503, "headers": {"Retry-After": "120"}},
                          {"status": 200}])");
  std::string file = dir_.Write("alarm.json", kIncident);
  std::string qdir = dir_.path() + "/q";
  auto up = Make(qdir, 20ms);
  testing::UploadJSONAndWait(loop_, *up, ctx_, file, server_.Url("/api/incident/generic"), "key");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_GE(reqs[2].time - reqs[1].time, 1.0);
  EXPECT_LT(reqs[3].time - reqs[2].time, 60.0);
  EXPECT_THAT(Files(qdir), IsEmpty());
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0], "level=WARN msg=\"Upload attempt failed\" file=" + file +
                         " attempt=1 error=\"temporary HTTP Error: status code 503, body: "
                         "restarting\"");
  EXPECT_THAT(recs[1], StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                  " attempt=2 error=\"temporary HTTP Error: status code 429"));
  EXPECT_THAT(recs[2], HasSubstr(" attempt=3 "));
  EXPECT_EQ(recs[4], "level=INFO msg=\"Upload finished\" file=" + file + " status=uploaded");
}

TEST_F(UploaderTest, GivesUpAfterFiveAttemptsAndTheLastPause) {
  std::string file = dir_.Write("alarm.json", kIncident);
  auto up = Make("", 20ms);
  auto start = std::chrono::steady_clock::now();
  testing::UploadJSONAndWait(loop_, *up, ctx_, file, Refused(), "key");
  // Pauses of 1, 2, 4, 8 and 16 units follow the five attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 31 * 20ms);

  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(recs[i], StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                    " attempt=" + std::to_string(i + 1) + " error="));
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
  testing::UploadJSONAndWait(loop_, *up, ctx_, bad, server_.Url("/api/incident/generic"), "key");
  EXPECT_THAT(server_.Requests(), IsEmpty());
  auto fails = Matching(sink_.Records(), "Upload attempt failed");
  ASSERT_EQ(fails.size(), 5u);
  EXPECT_THAT(fails[0], HasSubstr("error=\"invalid JSON in broken.json: "));
  EXPECT_EQ(Files(qdir).size(), 1u);

  // A file deleted before its upload: the size check, five open errors, and
  // the quarantine copy fails too.
  LogSink sink;
  auto up2 = NewUploader(
      qdir, {.initial_delay = 1ms, .loop = &loop_, .engine = &engine_, .log = &sink.log()});
  std::string gone = dir_.path() + "/gone.pdf";
  testing::UploadPDFAndWait(loop_, *up2, ctx_, gone, server_.Url("/api/incident/pdf"), "key");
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
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(UploaderTest, QuarantinePathThatIsAFile) {
  server_.Script("*", R"([{"status": 500}])");
  std::string file = dir_.Write("a.json", kIncident);
  std::string blocker = dir_.Write("blocker", "x");
  auto up = Make(blocker);
  testing::UploadJSONAndWait(loop_, *up, ctx_, file, server_.Url("/x"), "key");
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_THAT(recs[1], StartsWith("level=ERROR msg=\"Failed to create quarantine directory\" dir=" +
                                  blocker + " error="));
}

TEST_F(UploaderTest, EmptyFilesAreSkipped) {
  auto up = Make(dir_.path() + "/q");
  testing::UploadPDFAndWait(loop_, *up, ctx_, dir_.Write("zero.pdf", ""), server_.Url("/x"), "key");
  testing::UploadJSONAndWait(loop_, *up, ctx_, dir_.Write("blank.JSON", "\n{}\n\n"),
                             server_.Url("/x"), "key");
  testing::UploadJSONAndWait(loop_, *up, ctx_, dir_.Write("null.json", "null"), server_.Url("/x"),
                             "key");
  EXPECT_THAT(server_.Requests(), IsEmpty());
  EXPECT_THAT(sink_.Records(), IsEmpty());  // the skip is a DEBUG record
  EXPECT_THAT(Files(dir_.path() + "/q"), IsEmpty());

  // Blanks in a PDF, or "[ ]" in a JSON file, are content.
  testing::UploadPDFAndWait(loop_, *up, ctx_, dir_.Write("blank.pdf", "   "), server_.Url("/x"),
                            "key");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(UploaderTest, CancelledBeforeTheFirstAttempt) {
  ctx_.Cancel();
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make(dir_.path() + "/q");
  testing::UploadJSONAndWait(loop_, *up, ctx_, file, server_.Url("/x"), "key");
  EXPECT_THAT(server_.Requests(), IsEmpty());
  EXPECT_THAT(sink_.Records(), ElementsAre("level=INFO msg=\"Upload cancelled\" file=" + file +
                                           " reason=\"context canceled\" status=cancelled"));
}

TEST_F(UploaderTest, CancelDuringPauseEndsAtOnce) {
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make(dir_.path() + "/q", 60s);  // a pause far longer than the test
  auto ended = std::make_shared<bool>(false);
  up->UploadJSON(ctx_, file, Refused(), "key", [ended] { *ended = true; });
  ASSERT_TRUE(WaitUntil(loop_, [&] { return !sink_.Records().empty(); }));
  ctx_.Cancel();
  ASSERT_TRUE(loop_.RunUntil([&] { return *ended; }, 10s));
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_THAT(recs[0], HasSubstr("attempt=1"));
  EXPECT_EQ(recs[1], "level=INFO msg=\"Upload cancelled during backoff\" file=" + file +
                         " reason=\"context canceled\" status=cancelled");
  EXPECT_THAT(Files(dir_.path() + "/q"), IsEmpty());
}

TEST_F(UploaderTest, CancelDuringExchangeAbortsIt) {
  server_.Script("*", R"([{"hang": true}])");
  std::string file = dir_.Write("a.json", kIncident);
  auto up = Make("", 60s, 60s);
  auto ended = std::make_shared<bool>(false);
  up->UploadJSON(ctx_, file, server_.Url("/x"), "key", [ended] { *ended = true; });
  ASSERT_TRUE(WaitUntil(loop_, [&] { return server_.Requests().size() == 1; }));
  ctx_.Cancel();
  ASSERT_TRUE(loop_.RunUntil([&] { return *ended; }, 10s));
  auto recs = sink_.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_THAT(recs[0], AllOf(StartsWith("level=WARN msg=\"Upload attempt failed\" file=" + file +
                                        " attempt=1 error="),
                             HasSubstr("context canceled")));
  EXPECT_THAT(recs[1], StartsWith("level=INFO msg=\"Upload cancelled during backoff\""));
}

TEST_F(UploaderTest, ManyTasksEachEndOnce) {
  server_.Script("/ok", R"([{"status": 204}])");
  server_.Script("/no", R"([{"status": 403}])");
  auto up = Make(dir_.path() + "/q");
  std::string file = dir_.Write("a.json", kIncident);
  constexpr int kTasks = 60;
  int done = 0;
  for (int i = 0; i < kTasks; ++i) {
    up->UploadJSON(ctx_, file, server_.Url(i % 2 ? "/ok" : "/no"), "key", [&] { ++done; });
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return done == kTasks; }, 60s));
  up.reset();  // waits for tasks still winding down; none should be left
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(Matching(sink_.Records(), "Upload finished").size(), kTasks / 2u);
  EXPECT_EQ(Matching(sink_.Records(), "Server rejected upload").size(), kTasks / 2u);
}

}  // namespace
}  // namespace korvane
