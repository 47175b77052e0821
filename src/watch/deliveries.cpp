#include "watch/deliveries.hpp"

#include <utility>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "upload/uploader.hpp"

namespace korvane {

std::vector<DirWatch> BuildDirWatches(const Config& cfg) {
  std::vector<DirWatch> watches;
  watches.push_back(
      DirWatch{path::Clean(cfg.json_dir), ".json",
               std::make_shared<const Endpoint>(
                   Endpoint{Endpoint::kJson, cfg.api_url + "/api/incident/generic", cfg.api_key})});
  if (!cfg.pdf_dir.empty()) {
    watches.push_back(
        DirWatch{path::Clean(cfg.pdf_dir), ".pdf",
                 std::make_shared<const Endpoint>(
                     Endpoint{Endpoint::kPdf, cfg.api_url + "/api/incident/pdf", cfg.api_key})});
  }
  return watches;
}

Deliveries::Deliveries(EventLoop& loop, WorkPool& pool, HashCache& cache, CancelToken& ctx,
                       std::vector<DirWatch> watches, HandOver hand_over,
                       std::chrono::nanoseconds delay)
    : loop_(loop),
      pool_(pool),
      cache_(cache),
      ctx_(ctx),
      watches_(std::move(watches)),
      hand_over_(std::move(hand_over)),
      delay_(delay) {}

const DirWatch* Deliveries::WatchOf(std::string_view dir) const {
  for (const DirWatch& w : watches_) {
    if (w.clean_path == dir) return &w;
  }
  return nullptr;
}

void Deliveries::Handle(const WatchEvent& event) {
  if (event.Has(kRemove)) {
    cache_.Remove(event.path);
    return;
  }
  if (stopping_ || !event.Has(kCreate | kWrite)) return;
  const DirWatch* w = WatchOf(path::Dir(event.path));
  if (w == nullptr) return;
  if (auto it = debouncing_.find(event.path); it != debouncing_.end()) {
    loop_.CancelTimer(it->second->timer);
    Arm(it->second, *w);
    logger().Debug("Debouncer: reset timer", {{"file", event.path}});
    return;
  }
  logger().Debug("Debouncer: new timer", {{"file", event.path}});
  auto d = std::make_shared<Delivery>();
  d->file = event.path;
  d->endpoint = w->endpoint;
  d->ctx = &ctx_;
  d->done = [this, raw = d.get()] { Ended(raw); };
  records_.emplace(d.get(), d);
  debouncing_.emplace(event.path, d);
  Arm(d, *w);
}

void Deliveries::Arm(const std::shared_ptr<Delivery>& d, const DirWatch& w) {
  d->timer = loop_.AddTimer(EventLoop::Clock::now() + delay_, [this, d, &w] { Fire(d, w); });
}

void Deliveries::Fire(const std::shared_ptr<Delivery>& d, const DirWatch& w) {
  d->timer = 0;
  debouncing_.erase(d->file);
  logger().Info("Debouncer: File event triggered", {{"file", d->file}});
  std::string got(path::Ext(d->file));
  for (char& c : got) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (got != w.ext) {
    logger().Debug("Watcher: ignoring file with unexpected extension",
                   {{"file", d->file}, {"expected_ext", w.ext}});
    Finish(d);
    return;
  }
  d->state = DeliveryState::kHashing;
  // The worker prepares the first attempt too, so that a file with new
  // content costs one trip to the pool before its request goes out.
  pool_.Run<Hashed>(
      [file = d->file, kind = w.endpoint->kind] {
        Hashed h{FileSha256(file), std::nullopt};
        h.first = PrepareAttempt(kind, file, true);
        return h;
      },
      [this, d](Hashed h) { OnHashed(d, std::move(h)); });
}

void Deliveries::OnHashed(const std::shared_ptr<Delivery>& d, Hashed h) {
  if (!cache_.Record(d->file, std::move(h.digest))) {
    Finish(d);
    return;
  }
  d->state = DeliveryState::kSending;
  d->prepared = std::move(h.first);
  hand_over_(d);
}

// Ends a delivery that never reached the uploader.
void Deliveries::Finish(const std::shared_ptr<Delivery>& d) {
  d->state = DeliveryState::kDone;
  if (std::function<void()> done = std::move(d->done)) done();
}

void Deliveries::Ended(Delivery* d) {
  records_.erase(d);
  if (stopping_ && records_.empty() && finished_) {
    std::function<void()> finished = std::move(finished_);
    finished();
  }
}

void Deliveries::Shutdown(std::function<void()> finished) {
  stopping_ = true;
  for (auto& [path, d] : debouncing_) {
    loop_.CancelTimer(d->timer);
    d->state = DeliveryState::kDone;
    d->done = nullptr;
    records_.erase(d.get());
  }
  debouncing_.clear();
  finished_ = std::move(finished);
  if (records_.empty()) {
    std::function<void()> done = std::move(finished_);
    done();
  }
}

}  // namespace korvane
