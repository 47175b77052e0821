#include "watch/deliveries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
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

std::int64_t WallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

// What a file that is not a regular one is, for the record that skips it.
const char* FileTypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

std::int64_t CtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// The regular files of dir with extension ext (lower case) whose ctime is at
// or after since: their paths and ctimes. Symbolic links are not followed.
Result<std::vector<std::pair<std::string, std::int64_t>>> ListChangedFiles(const std::string& dir,
                                                                           const std::string& ext,
                                                                           std::int64_t since) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
  int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || path::LowerExt(name) != ext) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (CtimeNs(st) < since) continue;
    out.emplace_back(dir + "/" + std::string(name), CtimeNs(st));
  }
  ::closedir(d);
  return out;
}

constexpr StateTable<WatchState, 4> kWatchStates = {
    .names = {"debouncing", "hashing", "handed over", "done"},
    .allowed =
        {
            // to: debouncing, hashing, handed over, done
            {false, true, false, true},    // from debouncing
            {false, false, true, true},    // from hashing
            {false, false, false, true},   // from handed over
            {false, false, false, false},  // from done
        },
};

}  // namespace

Deliveries::Deliveries(EventLoop& loop, WorkPool& pool, HashCache& cache, CancelToken& ctx,
                       std::vector<DirWatch> watches, HandOver hand_over, std::int64_t drained_at,
                       std::chrono::nanoseconds delay)
    : loop_(loop),
      pool_(pool),
      cache_(cache),
      ctx_(ctx),
      watches_(std::move(watches)),
      dirs_(watches_.size()),
      hand_over_(std::move(hand_over)),
      delay_(delay),
      drained_at_(drained_at) {}

std::optional<std::size_t> Deliveries::WatchOf(std::string_view dir) const {
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].clean_path == dir) return i;
  }
  return std::nullopt;
}

void Deliveries::Enter(Record& r, WatchState to) {
  ChangeState(kWatchStates, r.state, to, logger(), r.file);
}

void Deliveries::Handle(const WatchEvent& event) {
  if (event.Has(kRemove)) {
    cache_.Remove(event.path);
    return;
  }
  if (stopping_ || !event.Has(kCreate | kWrite)) return;
  std::optional<std::size_t> dir = WatchOf(path::Dir(event.path));
  if (!dir) return;
  if (auto it = debouncing_.find(event.path); it != debouncing_.end()) {
    Record& r = records_.at(it->second);
    loop_.CancelTimer(r.timer);
    Arm(it->second, r);
    logger().Debug("Debouncer: reset timer", {{"file", event.path}});
    return;
  }
  logger().Debug("Debouncer: new timer", {{"file", event.path}});
  // The change happened after the watcher's queue was last found empty.
  Start(event.path, *dir, drained_at_);
}

void Deliveries::Start(const std::string& path, std::size_t dir, std::int64_t since) {
  Id id = next_id_++;
  Record& r = records_.emplace(id, Record{path, dir, dirs_[dir].open.insert(since)}).first->second;
  debouncing_.emplace(path, id);
  Arm(id, r);
}

void Deliveries::Arm(Id id, Record& r) {
  r.timer = loop_.AddTimer(loop_.Now() + delay_, [this, id] { Fire(id); });
}

void Deliveries::Fire(Id id) {
  Record& r = records_.at(id);
  const DirWatch& w = watches_[r.dir];
  r.timer = 0;
  debouncing_.erase(r.file);
  logger().Info("Debouncer: File event triggered", {{"file", r.file}});
  if (path::LowerExt(r.file) != w.ext) {
    logger().Debug("Watcher: ignoring file with unexpected extension",
                   {{"file", r.file}, {"expected_ext", w.ext}});
    End(id, false);
    return;
  }
  Enter(r, WatchState::kHashing);
  // The worker reads the file once: the digest, compared there with the
  // last upload's, and for new content the first attempt's body, so that a
  // changed file costs one trip to the pool before its request goes out.
  pool_.Run<Hashed>(
      [file = r.file, kind = w.endpoint->kind, known = cache_.Find(r.file)] {
        Hashed h;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
          h.not_regular = FileTypeName(st.st_mode);
          return h;
        }
        h.read = ReadFirst(kind, file, known);
        return h;
      },
      [this, id](Hashed h) { OnHashed(id, std::move(h)); });
}

void Deliveries::OnHashed(Id id, Hashed h) {
  Record& r = records_.at(id);
  if (!h.not_regular.empty()) {
    logger().Warn("Skipping file that is not a regular file",
                  {{"file", r.file}, {"type", h.not_regular}});
    End(id, false);
    return;
  }
  // The cache has the last word: another delivery of the path may have
  // recorded a digest while this one was read.
  if (!cache_.Record(r.file, h.read.digest)) {
    End(id, false);
    return;
  }
  Enter(r, WatchState::kHandedOver);
  Delivery d{r.file, watches_[r.dir].endpoint, &ctx_, std::nullopt};
  // A read that found the content known built no body: the uploader reads
  // the file itself then.
  if (!h.read.unchanged) d.first = std::move(h.read);
  hand_over_(std::move(d), [this, id](DeliveryResult result) {
    End(id, result.outcome == DeliveryOutcome::kCancelled);
  });
}

void Deliveries::End(Id id, bool cancelled) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  Record& r = it->second;
  Enter(r, WatchState::kDone);
  DirState& dir = dirs_[r.dir];
  if (cancelled) {
    dir.held = std::min(dir.held, *r.since);
    ++left_behind_;
  }
  dir.open.erase(r.since);
  records_.erase(it);
  if (!cancelled && on_outcome_) on_outcome_();
  if (stopping_ && records_.empty() && finished_) {
    std::function<void()> finished = std::move(finished_);
    finished();
  }
}

void Deliveries::CatchUp(std::size_t index, std::int64_t since) {
  DirState& dir = dirs_[index];
  ++dir.scans;
  dir.scan_since = std::min(dir.scan_since, since);
  using Listing = Result<std::vector<std::pair<std::string, std::int64_t>>>;
  const DirWatch& w = watches_[index];
  pool_.Run<Listing>([dir_path = w.clean_path, ext = w.ext,
                      since] { return ListChangedFiles(dir_path, ext, since); },
                     [this, index](Listing files) {
                       DirState& dir = dirs_[index];
                       const std::string& path = watches_[index].clean_path;
                       if (!files) {
                         logger().Error("Failed to list directory",
                                        {{"dir", path}, {"error", files.error().Message()}});
                       } else {
                         logger().Info(
                             "Catching up on files changed while not watched",
                             {{"dir", path}, {"files", static_cast<std::int64_t>(files->size())}});
                         for (auto& [file, ctime] : *files) {
                           if (stopping_) break;
                           if (debouncing_.count(file) != 0) continue;  // its event came first
                           Start(file, index, ctime);
                         }
                       }
                       if (--dir.scans == 0)
                         dir.scan_since = std::numeric_limits<std::int64_t>::max();
                     });
}

Deliveries::Checkpoints Deliveries::CurrentCheckpoints() const {
  Checkpoints out;
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    const DirState& dir = dirs_[i];
    std::int64_t at = std::min({drained_at_, dir.held, dir.scan_since});
    if (!dir.open.empty()) at = std::min(at, *dir.open.begin());
    out[watches_[i].clean_path] = at;
  }
  return out;
}

void Deliveries::Shutdown(std::function<void()> finished) {
  stopping_ = true;
  std::unordered_map<std::string, Id> dropped;
  dropped.swap(debouncing_);
  for (auto& [path, id] : dropped) {
    loop_.CancelTimer(records_.at(id).timer);
    End(id, true);
  }
  finished_ = std::move(finished);
  if (records_.empty() && finished_) {
    std::function<void()> done = std::move(finished_);
    done();
  }
}

}  // namespace korvane
