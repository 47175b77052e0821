/*
 * Builds the chain a changed file passes through: the debouncer calls an extension filter, the
 * filter calls an upload handler, and the handler starts an upload if the cache reports new
 * content. The watches share one cache and one wait group but have a debouncer each. The closures
 * own their strings and a share of the cache, while the token, uploader and wait group are held by
 * reference.
 */
#include "watch/watch_set.hpp"

#include <utility>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "watch/hash_cache.hpp"

namespace korvane {

DirWatch NewDirWatch(std::string_view dir, std::string ext,
                     std::function<void(const std::string& path)> handler,
                     std::chrono::nanoseconds delay) {
  // Only the file's extension is lowered, and only for ASCII letters, so ext must arrive in lower
  // case: "a.JSON" matches ".json", but an ext of ".JSON" would match nothing.
  auto filter = [ext = std::move(ext), handler = std::move(handler)](const std::string& p) {
    std::string got(path::Ext(p));
    for (char& c : got) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (got != ext) {
      logger().Debug("Watcher: ignoring file with unexpected extension",
                     {{"file", p}, {"expected_ext", ext}});
      return;
    }
    handler(p);
  };
  return DirWatch{path::Clean(dir), NewDebouncer(delay, std::move(filter))};
}

namespace {

using UploadFn = void (Uploader::*)(CancelToken&, std::string, std::string, std::string,
                                    std::function<void()>);

// Runs on a debounce firing's thread. The task is added to wg before this
// returns, so a Debouncer's Stop returning means every task is counted.
std::function<void(const std::string&)> uploadHandler(CancelToken& ctx, Uploader& uploader,
                                                      WaitGroup& wg,
                                                      std::shared_ptr<HashCache> cache,
                                                      UploadFn upload, std::string targetUrl,
                                                      std::string apiKey) {
  return [&ctx, &uploader, &wg, upload, cache, targetUrl = std::move(targetUrl),
          apiKey = std::move(apiKey)](const std::string& p) {
    // Unchanged content returns before the count is raised, so Add and Done stay paired. Add comes
    // before the upload call because the task may finish, and call Done, before that call returns.
    if (!cache->Changed(p)) return;
    wg.Add(1);
    (uploader.*upload)(ctx, p, targetUrl, apiKey, [&wg] { wg.Done(); });
  };
}

}  // namespace

std::vector<DirWatch> BuildDirWatches(CancelToken& ctx, const Config& cfg, Uploader& uploader,
                                      WaitGroup& wg, const std::shared_ptr<HashCache>& cache) {
  std::vector<DirWatch> watches;
  watches.push_back(NewDirWatch(cfg.json_dir, ".json",
                                uploadHandler(ctx, uploader, wg, cache, &Uploader::UploadJSON,
                                              cfg.api_url + "/api/incident/generic", cfg.api_key)));
  // An empty PDF directory means no second watch, so the result holds one or two entries.
  if (!cfg.pdf_dir.empty()) {
    watches.push_back(NewDirWatch(cfg.pdf_dir, ".pdf",
                                  uploadHandler(ctx, uploader, wg, cache, &Uploader::UploadPDF,
                                                cfg.api_url + "/api/incident/pdf", cfg.api_key)));
  }
  return watches;
}

}  // namespace korvane
