#include "watch/watch_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "watch/hash_cache.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(WatchSetTest, ExtensionFilterPassesOnlyTheWatchKind) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> passed;
  dirWatch w = newDirWatch(
      "/in//json/./", ".json",
      [&](const std::string& p) {
        std::lock_guard lock(mu);
        passed.insert(p);
        cv.notify_all();
      },
      10ms);
  EXPECT_EQ(w.cleanPath, "/in/json");
  const char* names[] = {"a.json",   "INCIDENT.JSON", ".json",    "x.Json",    "a.json.tmp",
                         "incident", "incident.",     "scan.pdf", "dir.json/x"};
  for (const char* n : names) w.debouncer->Handle({std::string("/in/json/") + n, kCreate});
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return passed.size() >= 4; });
  }
  w.debouncer->Stop();  // every firing has ended
  EXPECT_EQ(passed, (std::set<std::string>{"/in/json/a.json", "/in/json/INCIDENT.JSON",
                                           "/in/json/.json", "/in/json/x.Json"}));
}

TEST(WatchSetTest, BuildsJsonWatchFirstAndPdfWatchOnlyWhenConfigured) {
  hashCache = NewHashCache();
  CancelToken ctx;
  WaitGroup wg;
  auto uploader = NewUploader("");
  Config cfg{.ApiKey = "k",
             .ApiUrl = "http://127.0.0.1:1",
             .PdfDir = "",
             .JsonDir = "/home/pi/jsons/",
             .QuarantineDir = ""};
  auto one = buildDirWatches(ctx, cfg, *uploader, wg);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].cleanPath, "/home/pi/jsons");

  cfg.PdfDir = "pdfs/../pdf";
  auto two = buildDirWatches(ctx, cfg, *uploader, wg);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].cleanPath, "/home/pi/jsons");
  EXPECT_EQ(two[1].cleanPath, "pdf");
  EXPECT_NE(two[0].debouncer, two[1].debouncer);
  for (auto& w : one) w.debouncer->Stop();
  for (auto& w : two) w.debouncer->Stop();
}

}  // namespace
}  // namespace korvane
