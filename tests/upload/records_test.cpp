// What the upload's records show: reply bodies capped and never with a
// secret, whole or in part; one warning for an incident file in a format
// the mapping does not know.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "upload/http_error.hpp"
#include "upload/uploader.hpp"

namespace korvane {
namespace {

using testing::HttpError;

const std::string kKey = "s3cret-key";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// A cut body as records show it.
std::string Cut(std::string_view shown, std::uint64_t more) {
  return Cat({shown, "\u2026 (", std::to_string(more), " more bytes)"});
}

TEST(RecordBodyTest, CapsAtOneKibAndCountsTheRest) {
  const Redactor redactor({kKey});
  const std::string a1018(1018, 'a'), a1023(1023, 'a'), a1024(1024, 'a'), z50(50, 'z');
  struct Case {
    std::string kept;
    std::uint64_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"bad key", 7, "bad key"},
      {a1024, 1024, a1024},
      {Cat({a1024, "b"}), 1025, Cut(a1024, 1)},
      // What the engine never kept is counted too.
      {std::string(4096, 'a'), 50'000'000, Cut(a1024, 49'998'976)},
      // The cut keeps whole characters.
      {Cat({a1023, "\u00e4z"}), 1026, Cut(a1023, 3)},
      // Hidden before the cut: a key across it shows no part of itself.
      {Cat({a1018, kKey, z50}), 1078, Cut(Cat({a1018, "xxxxxz"}), 49)},
      {Cat({"Authorization: Bearer ", kKey}), 32, "Authorization: Bearer xxxxx"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordBody(c.kept, c.size, redactor), c.want) << c.want;
}

TEST(RecordBodyTest, NoPartOfASecretWhereTheEngineStoppedKeeping) {
  // Hidden keys shorten the text so much that the shown KiB reaches the end
  // of what was kept, where a key was cut in two.
  const std::string key(64, 'K');
  std::string kept(24, 'a');
  for (int i = 0; i < 63; ++i) kept += key;
  kept += key.substr(0, 40);
  ASSERT_EQ(kept.size(), 4096u);
  const std::string shown = RecordBody(kept, 8192, Redactor({key}));
  EXPECT_EQ(shown.find("KKKK"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with(" more bytes)")) << shown;
}

class RecordBodySenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Reset();
    sink_.log().HideSecrets(Redactor({kKey}));
  }
  Status Send(int status, const std::string& body) {
    server_.Script("/echo",
                   "[{\"status\": " + std::to_string(status) + ", \"body\": \"" + body + "\"}]");
    return testing::SendRequestAndWait(loop_, sender_, ctx_, server_.Url("/echo"), "{}",
                                       "application/json", kKey);
  }

  testing::ApiServerProcess& server_ = testing::SharedServer();
  testing::LogSink sink_;
  CancelToken ctx_;
  EventLoop loop_;
  HttpEngine engine_{loop_};
  RequestSender sender_{engine_, sink_.log(), std::chrono::seconds(10)};
};

TEST_F(RecordBodySenderTest, RejectionsAndTemporaryRepliesHideTheKeyTheyEcho) {
  Status rejected = Send(400, Cat({"Authorization: Bearer ", kKey}));
  ASSERT_FALSE(rejected.has_value());
  const HttpError* h = rejected.error().Find<HttpError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->body, "Authorization: Bearer xxxxx");

  const std::string a1018(1018, 'a'), z50(50, 'z');
  Status temporary = Send(502, Cat({a1018, kKey, z50}));
  ASSERT_FALSE(temporary.has_value());
  EXPECT_EQ(temporary.error().Message(), Cat({"temporary HTTP Error: status code 502, body: ",
                                              Cut(Cat({a1018, "xxxxxz"}), 49)}));
}

TEST(UnknownIncidentFormatTest, WarnedOncePerDeliveryAndSentAllTheSame) {
  EventLoop loop(EventLoop::ClockMode::kManual);
  WorkPool pool(loop);
  testing::LogSink sink;
  testing::TempDir dir;
  CancelToken ctx;
  std::vector<std::string> bodies;
  int attempt = 0;
  AttemptSender send = [&](CancelToken&, const Endpoint&, RequestBody body, const std::string&,
                           OutcomeCallback done) {
    bodies.push_back(*body.bytes);
    SendOutcome outcome = Uploaded{};
    if (++attempt % 3 != 0) outcome = AttemptFailed{Error("connection refused"), std::nullopt};
    loop.Post([done = std::move(done), outcome] { done(outcome); });
  };
  Uploader up(loop, send, pool, "", UploaderOptions{.log = &sink.log()});
  auto deliver = [&](const std::string& file) {
    up.Deliver(Delivery{file,
                        std::make_shared<const Endpoint>(
                            Endpoint{Endpoint::Kind::kJson, "http://api.test/x", "key"}),
                        &ctx, std::nullopt},
               [](DeliveryResult) {});
    loop.RunUntilIdle();
  };

  const std::string odd = dir.Write("odd.json", R"({"CaseNumber": "B 1", "extra": true})");
  deliver(odd);
  EXPECT_EQ(bodies, (std::vector<std::string>{"{}", "{}", "{}"}));
  EXPECT_EQ(testing::Matching(sink.Records(), "Incident file has none of the expected fields"),
            std::vector<std::string>{
                "level=WARN msg=\"Incident file has none of the expected fields\" file=" + odd});

  // A known format, and a file skipped as empty, give no warning.
  deliver(dir.Write("known.json", testing::kIncident));
  deliver(dir.Write("empty.json", "{}"));
  EXPECT_EQ(bodies.size(), 6u);
  EXPECT_EQ(testing::Matching(sink.Records(), "none of the expected").size(), 1u);
}

}  // namespace
}  // namespace korvane
