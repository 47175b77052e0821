#include "watch/daemon.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/validate.hpp"
#include "core/cancel.hpp"
#include "core/event_loop.hpp"
#include "core/fs.hpp"
#include "core/logger.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/work_pool.hpp"
#include "upload/http_engine.hpp"
#include "upload/uploader.hpp"
#include "watch/deliveries.hpp"
#include "watch/hash_cache.hpp"
#include "watch/state_file.hpp"
#include "watch/watcher.hpp"

namespace korvane {

namespace {

// How often the state file may be written while files move, and how often a
// directory that is gone is looked for again.
constexpr auto kSaveInterval = std::chrono::seconds(1);
constexpr auto kRewatchInterval = std::chrono::seconds(1);

// How many watcher items one turn of the loop takes before it looks at its
// other descriptors again.
constexpr int kWatcherBatch = 256;

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::optional<Config> LoadValidatedConfig() {
  LoadResult loaded = LoadConfig();
  // From here on no record shows the key or a password, not even one about
  // a config that does not load.
  logger().HideSecrets(DaemonRedactor(loaded.cfg.api_key, loaded.cfg.api_url));
  if (!loaded.status) {
    logger().Error("Failed to load config. Please run 'korvane config'.",
                   {{"error", loaded.status.error().Message()}});
    return std::nullopt;
  }
  if (Status valid = ValidateConfigAndCreateDirs(loaded.cfg); !valid) {
    logger().Error("Invalid config. Please run 'korvane validate'.",
                   {{"error", valid.error().Message()}});
    return std::nullopt;
  }
  return loaded.cfg;
}

// A watcher on every configured directory, or null (the ERROR logged) when
// one cannot be set up.
std::unique_ptr<Watcher> NewDirWatcher(const std::vector<DirWatch>& watches) {
  auto watcher = NewWatcher();
  if (!watcher) {
    logger().Error("Failed to create file watcher", {{"error", watcher.error().Message()}});
    return nullptr;
  }
  for (const DirWatch& w : watches) {
    if (Status st = (*watcher)->Add(w.clean_path); !st) {
      logger().Error("Failed to watch directory",
                     {{"path", w.clean_path}, {"error", st.error().Message()}});
      return nullptr;
    }
  }
  return std::move(*watcher);
}

void LogWatchedDirs(const std::vector<DirWatch>& watches) {
  if (watches.size() == 1) {
    logger().Info("File watcher started", {{"dir", watches[0].clean_path}});
  } else {
    logger().Info("File watcher started",
                  {{"dir", watches[0].clean_path}, {"dir", watches[1].clean_path}});
  }
}

// The daemon: everything runs on the thread that calls Run, in one event
// loop over the inotify descriptor, a signalfd for SIGINT and SIGTERM, the
// loop's timer (debounces, retry pauses, libcurl's timeouts) and libcurl's
// sockets; blocking file work (hashing, bodies, quarantine copies, the
// state file) goes to the pool, whose results come back to the loop.
// Members are destroyed in reverse order: the watcher first, the loop last;
// by then every delivery has ended and the pool's workers are joined.
class Daemon {
 public:
  Daemon(Config cfg, std::string state_path)
      : cfg_(std::move(cfg)), state_path_(std::move(state_path)) {}

  // Returns the exit status: 0 after a graceful shutdown, 1 when start-up
  // failed or the watcher stopped.
  int Run() {
    loop_.ClaimThread();
    // Debounces and pauses end on time rather than up to the kernel's
    // default slack of 50 us later (one loop thread: no wake-ups to merge).
    prctl(PR_SET_TIMERSLACK, 1UL);
    // Blocked before any other thread starts, so every thread inherits the
    // mask and the signals reach only the signalfd.
    sigset_t signals = ShutdownSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_.Reset(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    int signal_errno = errno;
    // Many uploads may wait at once; systemd starts services with a soft
    // limit of 1024 open files. Raising the soft limit up to the hard one
    // cannot fail in practice, and the daemon works without it.
    (void)RaiseOpenFileLimit();
    engine_ = std::make_unique<HttpEngine>(loop_);
    pool_ = std::make_unique<WorkPool>(loop_);
    uploader_ = std::make_unique<Uploader>(loop_, *engine_, *pool_, cfg_.quarantine_dir);
    Deliveries::Checkpoints saved = LoadCheckpoints(state_path_, logger());
    // Every change from here on reaches the watcher's queue.
    std::int64_t registered_at = WallClockNs();
    deliveries_ = std::make_unique<Deliveries>(
        loop_, *pool_, hash_cache_, ctx_, BuildDirWatches(cfg_),
        [this](Delivery d, DeliveryDone done) {
          uploader_->Deliver(std::move(d), std::move(done));
        },
        registered_at);
    deliveries_->OnOutcome([this] { ScheduleSave(); });
    watcher_ = NewDirWatcher(deliveries_->watches());
    if (!signal_fd_.valid()) {
      logger().Error("Failed to set up signal handling",
                     {{"error", Error::FromErrno("signalfd", signal_errno).Message()}});
      ReleaseSignals();
      return 1;
    }
    if (!watcher_) {
      ReleaseSignals();
      return 1;
    }
    // Neither can fail for a fresh descriptor.
    (void)loop_.Watch(signal_fd_.get(), EPOLLIN, [this](std::uint32_t) { OnSignal(); });
    (void)loop_.Watch(watcher_->fd(), EPOLLIN, [this](std::uint32_t) { OnWatcher(); });
    LogWatchedDirs(deliveries_->watches());
    // Files changed while the daemon was not running, in the directories it
    // watched then; a directory it did not know starts from now.
    bool known = saved.size() == deliveries_->watches().size();
    for (std::size_t i = 0; i < deliveries_->watches().size(); ++i) {
      auto it = saved.find(deliveries_->watches()[i].clean_path);
      if (it == saved.end()) {
        known = false;
        continue;
      }
      deliveries_->CatchUp(i, it->second);
    }
    // A directory new to the state file gets its checkpoint at once, so
    // that even a kill before the first outcome leaves nothing behind.
    if (!known) SaveState();
    loop_.Run();
    logger().Debug("Daemon: longest event loop turn",
                   {{"us", std::chrono::duration_cast<std::chrono::microseconds>(
                               loop_.LongestTurn())
                               .count()}});
    return exit_status_;
  }

  std::chrono::nanoseconds LongestTurn() const { return loop_.LongestTurn(); }

 private:
  void OnWatcher() {
    for (int i = 0; i < kWatcherBatch; ++i) {
      // Taken before the read: when it finds the queue empty, every change
      // made before this moment has been reported.
      std::int64_t now = WallClockNs();
      Watcher::Item item = watcher_->Next();
      switch (item.kind) {
        case Watcher::Item::Kind::kNone:
          deliveries_->Drained(now);
          return;
        case Watcher::Item::Kind::kEnded:
          logger().Error("File watcher stopped unexpectedly, shutting down",
                         {{"error", last_watch_error_}});
          exit_status_ = 1;
          Shutdown();
          return;
        case Watcher::Item::Kind::kError:
          logger().Error("Watcher error", {{"error", item.error.Message()}});
          last_watch_error_ = item.error.Message();
          break;
        case Watcher::Item::Kind::kOverflow: {
          logger().Error("Watcher error", {{"error", item.error.Message()}});
          // Events were lost: look at every directory as at start-up.
          Deliveries::Checkpoints at = deliveries_->CurrentCheckpoints();
          for (std::size_t w = 0; w < deliveries_->watches().size(); ++w) {
            deliveries_->CatchUp(w, at[deliveries_->watches()[w].clean_path]);
          }
          break;
        }
        case Watcher::Item::Kind::kEvent:
          deliveries_->Handle(item.event);
          if (item.event.Has(EventKind::kRemove | EventKind::kRename)) DirectoryGone(item.event.path);
          break;
      }
    }
    // More may be read already and not wait in the kernel, where the loop
    // would see it: come back after the other work.
    loop_.Post([this] {
      if (!stopping_) OnWatcher();
    });
  }

  // A watched directory was deleted or moved away: the kernel dropped its
  // watch. It is watched again as soon as it exists (created as at
  // start-up), and what was written into it meanwhile is caught up.
  void DirectoryGone(const std::string& path) {
    const auto& watches = deliveries_->watches();
    for (std::size_t i = 0; i < watches.size(); ++i) {
      if (watches[i].clean_path != path) continue;
      logger().Error("Watched directory is gone, watching it again once it exists",
                     {{"dir", path}});
      Rewatch(i);
    }
  }

  void Rewatch(std::size_t index) {
    if (stopping_) return;
    const std::string& path = deliveries_->watches()[index].clean_path;
    Status st = EnsureDir(path);
    if (st) st = watcher_->Add(path);
    if (!st) {
      loop_.AddTimer(loop_.Now() + kRewatchInterval, [this, index] { Rewatch(index); });
      return;
    }
    logger().Info("Watching directory again", {{"dir", path}});
    deliveries_->CatchUp(index, deliveries_->CurrentCheckpoints()[path]);
  }

  // Writes the checkpoints about a second after a delivery reached its
  // outcome, so the state file follows moving files at most once a second
  // and is never written while nothing happens.
  void ScheduleSave() {
    if (save_timer_ != 0 || stopping_) return;
    save_timer_ = loop_.AddTimer(loop_.Now() + kSaveInterval, [this] {
      save_timer_ = 0;
      SaveState();
    });
  }

  // Writes the checkpoints as they are now, on a worker (two fsyncs the
  // loop must not wait for). One save at a time: a request while one is
  // under way makes one more save after it, with the checkpoints of then.
  void SaveState() {
    if (saving_) {
      save_again_ = true;
      return;
    }
    saving_ = true;
    save_again_ = false;
    pool_->Run<Status>(
        [path = state_path_, checkpoints = deliveries_->CurrentCheckpoints()] {
          return SaveCheckpoints(path, checkpoints);
        },
        [this](Status st) {
          if (!st) {
            logger().Error("Failed to write state file",
                           {{"file", state_path_}, {"error", st.error().Message()}});
          }
          saving_ = false;
          if (save_again_) {
            SaveState();
          } else if (std::function<void()> then = std::move(after_save_)) {
            then();
          }
        });
  }

  // The first SIGINT or SIGTERM: the shutdown record, then the shutdown.
  void OnSignal() {
    signalfd_siginfo info;
    if (::read(signal_fd_.get(), &info, sizeof info) != sizeof info) return;
    logger().Info("Shutdown signal received. Gracefully shutting down...");
    Shutdown();
  }

  // The signals get their default effect back (a second one ends the
  // process at once), and the loop winds down: debounces dropped, pauses
  // and transfers cancelled, file work let finish; once every delivery has
  // ended, the state file is written a last time, then the last record.
  void Shutdown() {
    ReleaseSignals();
    stopping_ = true;
    loop_.Unwatch(watcher_->fd());
    ctx_.Cancel();
    deliveries_->Shutdown([this] {
      if (save_timer_ != 0) loop_.CancelTimer(save_timer_);
      save_timer_ = 0;
      // Cancelled uploads and dropped debounces stay behind the checkpoint.
      after_save_ = [this] {
        if (std::size_t left = deliveries_->LeftBehind(); left > 0) {
          logger().Info("Files left for the next start",
                        {{"files", static_cast<std::int64_t>(left)}});
        }
        logger().Info("All uploads finished. Exiting.");
        loop_.Stop();
      };
      SaveState();
    });
  }

  void ReleaseSignals() {
    if (signal_fd_.valid()) {
      loop_.Unwatch(signal_fd_.get());
      signal_fd_.Reset();
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t signals = ShutdownSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }

  Config cfg_;
  std::string state_path_;
  EventLoop loop_;
  EventLoop::TimerId save_timer_ = 0;
  bool saving_ = false;
  bool save_again_ = false;
  std::function<void()> after_save_;  // runs once no save is left to do
  UniqueFd signal_fd_;
  CancelToken ctx_;
  HashCache hash_cache_;
  std::unique_ptr<HttpEngine> engine_;
  std::unique_ptr<WorkPool> pool_;
  std::unique_ptr<Uploader> uploader_;
  std::unique_ptr<Deliveries> deliveries_;
  std::unique_ptr<Watcher> watcher_;
  bool stopping_ = false;
  int exit_status_ = 0;
  std::string last_watch_error_;  // the error that ended the watcher's stream
};

int RunDaemonOnce() {
  logger().Info("Starting korvane daemon");
  std::optional<Config> cfg = LoadValidatedConfig();
  if (!cfg) return 1;
  return RunDaemon(*cfg, std::string(paths::StateFile()));
}

}  // namespace

int RunDaemon(const Config& cfg, const std::string& state_path, DaemonReport* report) {
  Daemon daemon(cfg, state_path);
  int status = daemon.Run();
  if (report != nullptr) report->longest_turn = daemon.LongestTurn();
  return status;
}

void RunDaemon() {
  // The daemon's objects are gone before exit() runs the static destructors.
  if (int status = RunDaemonOnce(); status != 0) std::exit(status);
}

}  // namespace korvane
