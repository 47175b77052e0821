#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "core/cancel.hpp"
#include "core/event_loop.hpp"
#include "core/work_pool.hpp"
#include "upload/delivery.hpp"
#include "watch/hash_cache.hpp"
#include "watch/watcher.hpp"

namespace korvane {

// Quiet period after the last write of a file before it is looked at.
inline constexpr std::chrono::nanoseconds kDebounceDuration = std::chrono::seconds(2);

// One watched directory: its lexically cleaned path (registered with the
// watcher and compared with every event's directory), the extension its
// files must have (lower case, dot included) and where they go.
struct DirWatch {
  std::string clean_path;
  std::string ext;
  std::shared_ptr<const Endpoint> endpoint;
};

// The daemon's watch list: the JSON watch, then the PDF watch when a PDF
// directory is configured. The endpoints' URLs are parsed here, once.
std::vector<DirWatch> BuildDirWatches(const Config& cfg);

// The daemon's files from their first event to their outcome, on one event
// loop. Each file that is created or written gets a delivery record that
// waits until the file has been quiet for the debounce delay (each further
// event re-arms it), then has the extension checked, the content hashed on
// a worker and compared with the last upload of that path; a file with new
// content is handed over (to the uploader) to be sent.
//
// A path whose earlier delivery is past its debounce gets a new record of
// its own, so a file written again while it is being sent is sent again.
class Deliveries {
 public:
  using HandOver = std::function<void(std::shared_ptr<Delivery>)>;

  Deliveries(EventLoop& loop, WorkPool& pool, HashCache& cache, CancelToken& ctx,
             std::vector<DirWatch> watches, HandOver hand_over,
             std::chrono::nanoseconds delay = kDebounceDuration);
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  const std::vector<DirWatch>& watches() const { return watches_; }

  // One event from the watcher. Loop thread.
  void Handle(const WatchEvent& event);

  // Drops the deliveries still debouncing and takes no new events; runs
  // finished (on the loop) once every other delivery has ended. Loop thread.
  void Shutdown(std::function<void()> finished);

  // Deliveries not yet ended.
  std::size_t Active() const { return records_.size(); }

 private:
  const DirWatch* WatchOf(std::string_view dir) const;
  void Arm(const std::shared_ptr<Delivery>& d, const DirWatch& w);
  void Fire(const std::shared_ptr<Delivery>& d, const DirWatch& w);
  // What the hashing worker hands back.
  struct Hashed {
    Result<std::string> digest;
    std::optional<PreparedAttempt> first;
  };
  void OnHashed(const std::shared_ptr<Delivery>& d, Hashed h);
  void Finish(const std::shared_ptr<Delivery>& d);
  void Ended(Delivery* d);

  EventLoop& loop_;
  WorkPool& pool_;
  HashCache& cache_;
  CancelToken& ctx_;
  std::vector<DirWatch> watches_;
  HandOver hand_over_;
  std::chrono::nanoseconds delay_;
  std::unordered_map<Delivery*, std::shared_ptr<Delivery>> records_;
  std::unordered_map<std::string, std::shared_ptr<Delivery>> debouncing_;  // by path
  bool stopping_ = false;
  std::function<void()> finished_;
};

}  // namespace korvane
