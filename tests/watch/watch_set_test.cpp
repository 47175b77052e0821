/*
 * Checks what a watch on one directory lets through and which watches a configuration yields. The
 * first test hands events straight to a watch's debouncer and collects the paths its callback
 * gets; the second builds watches from a Config and compares their cleaned paths.
 */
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
  DirWatch w = NewDirWatch(
      "/in//json/./", ".json",
      [&](const std::string& p) {
        std::lock_guard lock(mu);
        passed.insert(p);
        cv.notify_all();
      },
      10ms);
  EXPECT_EQ(w.clean_path, "/in/json");
  // The case of the extension does not matter, but it must end the name: x.Json passes, a.json.tmp
  // does not, nor does dir.json/x, where only the directory carries it.
  const char* names[] = {"a.json",   "INCIDENT.JSON", ".json",    "x.Json",    "a.json.tmp",
                         "incident", "incident.",     "scan.pdf", "dir.json/x"};
  for (const char* n : names) w.debouncer->Handle({std::string("/in/json/") + n, kCreate});
  {
    std::unique_lock lock(mu);
    // Four of the nine names should pass. A timeout needs no check here, since the comparison
    // below fails on a missing path.
    cv.wait_for(lock, 5s, [&] { return passed.size() >= 4; });
  }
  w.debouncer->Stop();  // every firing has ended
  EXPECT_EQ(passed, (std::set<std::string>{"/in/json/a.json", "/in/json/INCIDENT.JSON",
                                           "/in/json/.json", "/in/json/x.Json"}));
}

TEST(WatchSetTest, BuildsJsonWatchFirstAndPdfWatchOnlyWhenConfigured) {
  auto cache = NewHashCache();
  CancelToken ctx;
  WaitGroup wg;
  auto uploader = NewUploader("");
  Config cfg{.api_key = "k",
             .api_url = "http://127.0.0.1:1",
             .pdf_dir = "",
             .json_dir = "/home/pi/jsons/",
             .quarantine_dir = ""};
  auto one = BuildDirWatches(ctx, cfg, *uploader, wg, cache);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].clean_path, "/home/pi/jsons");

  // pdfs/.. cancels out, so the relative path pdf remains.
  cfg.pdf_dir = "pdfs/../pdf";
  auto two = BuildDirWatches(ctx, cfg, *uploader, wg, cache);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].clean_path, "/home/pi/jsons");
  EXPECT_EQ(two[1].clean_path, "pdf");
  EXPECT_NE(two[0].debouncer, two[1].debouncer);
  for (auto& w : one) w.debouncer->Stop();
  for (auto& w : two) w.debouncer->Stop();
}

}  // namespace
}  // namespace korvane
