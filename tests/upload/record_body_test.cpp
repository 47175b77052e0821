// Reply bodies as errors and records carry them: capped, and never with a
// secret, whole or in part.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "upload/http_error.hpp"

namespace korvane {
namespace {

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

}  // namespace
}  // namespace korvane
