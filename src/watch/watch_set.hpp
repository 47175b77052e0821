#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/cancel.hpp"
#include "core/wait_group.hpp"
#include "upload/uploader.hpp"
#include "watch/debouncer.hpp"
#include "watch/hash_cache.hpp"

namespace korvane {

// Quiet period after the last write of a file before it is looked at.
inline constexpr std::chrono::nanoseconds kDebounceDuration = std::chrono::seconds(2);

// One watched directory: its lexically cleaned path (registered with the
// watcher and compared with every event's directory) and its own Debouncer.
// Copies share the Debouncer.
struct DirWatch {
  std::string clean_path;
  std::shared_ptr<Debouncer> debouncer;
};

// A watch of dir whose debounced paths go through the extension filter
// (lower-cased extension equal to ext, dot included) to handler.
DirWatch NewDirWatch(std::string_view dir, std::string ext,
                     std::function<void(const std::string& path)> handler,
                     std::chrono::nanoseconds delay = kDebounceDuration);

// The daemon's watch list: the JSON watch, then the PDF watch when a PDF
// directory is configured. Each accepted file with new content (by cache,
// which the watches share with the daemon) becomes an upload task counted in
// wg. ctx, uploader and wg must outlive every task.
std::vector<DirWatch> BuildDirWatches(CancelToken& ctx, const Config& cfg, Uploader& uploader,
                                      WaitGroup& wg, const std::shared_ptr<HashCache>& cache);

}  // namespace korvane
