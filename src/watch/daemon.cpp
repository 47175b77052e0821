#include "watch/daemon.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/validate.hpp"
#include "core/build_info.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/fs.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/paths.hpp"
#include "core/service_notify.hpp"
#include "core/unique_fd.hpp"
#include "core/work_pool.hpp"
#include "ledger/ledger.hpp"
#include "upload/http_engine.hpp"
#include "upload/uploader.hpp"
#include "watch/deliveries.hpp"
#include "watch/health.hpp"
#include "watch/ledger_store.hpp"
#include "watch/state_file.hpp"
#include "watch/watcher.hpp"

namespace korvane {

namespace {

// How often a directory that is gone is looked for again.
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

// The ledger's directory, watched for the trigger file `resend` that the
// `resend` command touches (created, written or touched): the daemon then
// takes up what was asked for at once, without polling the ledger.
class ResendTrigger {
 public:
  static constexpr const char* kName = "resend";

  // Invalid (fd() < 0) when the directory cannot be watched; resend requests
  // then wait for the next start.
  explicit ResendTrigger(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_.valid() &&
        inotify_add_watch(fd_.get(), dir.c_str(),
                          IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_MOVED_TO) < 0) {
      fd_.Reset();
    }
  }
  int fd() const { return fd_.get(); }

  // Reads what is queued; true when the trigger file was among it.
  bool Fired() {
    bool fired = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return fired;
      for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + pos, sizeof ev);
        const char* name = buf + pos + sizeof ev;
        if (ev.len > 0 && std::strncmp(name, kName, ev.len) == 0) fired = true;
        pos += static_cast<ssize_t>(sizeof ev + ev.len);
      }
    }
  }

 private:
  UniqueFd fd_;
};

// The daemon: everything runs on the thread that calls Run, in one event
// loop over the inotify descriptors, a signalfd for SIGINT and SIGTERM, the
// loop's timer (debounces, retry pauses, the ledger's commits, libcurl's
// timeouts) and libcurl's sockets; blocking file work (hashing, bodies,
// quarantine copies, ledger reads and commits) goes to the pool, whose
// results come back to the loop. Members are destroyed in reverse order:
// the watcher first, the loop last; by then every delivery has ended and
// the pool's workers are joined.
class Daemon {
 public:
  Daemon(Config cfg, DaemonFiles files) : cfg_(std::move(cfg)), files_(std::move(files)) {}

  // Returns the exit status: 0 after a graceful shutdown, 1 when start-up
  // failed or the watcher stopped.
  int Run() {
    started_ns_ = WallClockNs();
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
    if (!signal_fd_.valid()) {
      logger().Error("Failed to set up signal handling",
                     {{"error", Error::FromErrno("signalfd", signal_errno).Message()}});
      ReleaseSignals();
      return 1;
    }
    std::optional<std::int64_t> recovered_since;
    if (!OpenLedger(recovered_since)) {
      ReleaseSignals();
      return 1;
    }
    // An earlier version's state file: its checkpoints say which files of
    // each directory may not have been sent yet.
    struct stat st {};
    const bool migrate = ::stat(files_.state.c_str(), &st) == 0;
    Checkpoints checkpoints;
    if (migrate) checkpoints = LoadCheckpoints(files_.state, logger());

    engine_ = std::make_unique<HttpEngine>(loop_);
    pool_ = std::make_unique<WorkPool>(loop_);
    readers_ = std::make_unique<LedgerReaders>(ledger_->Path());
    store_ = std::make_unique<LedgerStore>(loop_, *pool_, *ledger_, LedgerStore::Options{});
    uploader_ = std::make_unique<Uploader>(loop_, *engine_, *pool_, cfg_.quarantine_dir);
    DeliveriesOptions options;
    options.credential = CredentialFingerprint(cfg_);
    options.resend_seq = resend_seq_;
    // Every change from here on reaches the watcher's queue (the directories
    // are registered next).
    options.watched_since = WallClockNs();
    options.on_quiet = [this] { ReleaseMemory(); };
    deliveries_ = std::make_unique<Deliveries>(loop_, *pool_, *store_, *readers_, *ledger_,
                                               *uploader_, ctx_, BuildDirWatches(cfg_), options);
    watcher_ = NewDirWatcher(deliveries_->watches());
    if (!watcher_) {
      ReleaseSignals();
      MarkLedgerClean();  // nothing was written: the restart need not check it
      return 1;
    }
    trigger_ = std::make_unique<ResendTrigger>(path::Dir(ledger_->Path()));
    // Neither can fail for a fresh descriptor.
    (void)loop_.Watch(signal_fd_.get(), EPOLLIN, [this](std::uint32_t) { OnSignal(); });
    (void)loop_.Watch(watcher_->fd(), EPOLLIN, [this](std::uint32_t) { OnWatcher(); });
    if (trigger_->fd() >= 0) {
      (void)loop_.Watch(trigger_->fd(), EPOLLIN, [this](std::uint32_t) {
        if (trigger_->Fired()) deliveries_->TakeUpResends();
      });
    }
    LogWatchedDirs(deliveries_->watches());
    // Every file against its row: what changed or is still to go while the
    // daemon did not watch is sent now. A directory the ledger does not know
    // starts from now, or from where the state file or the unusable ledger
    // left off.
    const auto& watches = deliveries_->watches();
    scans_left_ = watches.size();
    for (std::size_t i = 0; i < watches.size(); ++i) {
      std::optional<std::int64_t> since = recovered_since;
      if (auto it = checkpoints.find(watches[i].clean_path); !since && it != checkpoints.end()) {
        since = it->second;
      }
      deliveries_->Scan(i, since, [this, migrate](bool ok) {
        scans_ok_ = scans_ok_ && ok;
        if (--scans_left_ == 0 && migrate && scans_ok_) RemoveStateFile();
      });
    }
    // Resend requests made while the daemon was not running are waiting
    // rows, taken up by the scans.
    //
    // Every directory is watched and the catch-up is queued: from here on
    // nothing written is missed, which is what a unit ordered after this
    // one may rely on.
    report_ = std::make_unique<HealthReport>(loop_, [this] { return Collect(); }, ReportOptions());
    notifier_.Ready(notifier_.Listening() ? report_->FirstStatus() : "");
    StartWatchdog();
    //
    // What changed of the status line and the metrics goes out when the loop
    // is about to wait, as do the records of a turn: a request that a record
    // announces is on its way before the journal is woken.
    loop_.OnIdle(
        [this] {
          report_->Woken();
          logger().Release();
        },
        [] { logger().Hold(); });
    loop_.Run();
    MarkLedgerClean();
    logger().Release();
    logger().Debug(
        "Daemon: longest event loop turn",
        {{"us",
          std::chrono::duration_cast<std::chrono::microseconds>(loop_.LongestTurn()).count()}});
    return exit_status_;
  }

  std::chrono::nanoseconds LongestTurn() const { return loop_.LongestTurn(); }

 private:
  // Opens (or creates) the ledger; a corrupt one is moved aside and started
  // anew, and then files changed since its last write are sent.
  bool OpenLedger(std::optional<std::int64_t>& recovered_since) {
    auto opened = Ledger::Open(files_.ledger, Ledger::Mode::kDaemon);
    if (!opened) {
      logger().Error("Failed to open delivery ledger",
                     {{"file", files_.ledger}, {"error", opened.error().Message()}});
      return false;
    }
    ledger_ = std::move(opened->ledger);
    if (const auto& recovery = opened->recovery) {
      logger().Error("Delivery ledger unreadable, moved aside and started anew",
                     {{"file", files_.ledger},
                      {"moved_to", recovery->moved_aside},
                      {"error", recovery->why.Message()}});
      recovered_since = recovery->old_last_write_ns;
      struct stat st {};
      if (!recovered_since && ::stat(recovery->moved_aside.c_str(), &st) == 0) {
        recovered_since = MtimeNs(st);
      }
      if (!recovered_since) recovered_since = 0;  // nothing known: send everything
    }
    if (const auto& check = opened->check) {
      logger().Info(
          "Delivery ledger checked",
          {{"rows", check->rows},
           {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(check->took).count()}});
    }
    auto seq = ledger_->ResendSeq();
    if (!seq) {
      logger().Error("Failed to read delivery ledger", {{"error", seq.error().Message()}});
    }
    resend_seq_ = seq.value_or(0);
    // Counted once; the commits keep the counts from here on.
    if (auto counts = ledger_->TrackCounts(); !counts) {
      logger().Error("Failed to read delivery ledger", {{"error", counts.error().Message()}});
    }
    return true;
  }

  // Once the loop has stopped, work the pool still holds may yet write to
  // the ledger (a start-up scan recording a new directory's files): the
  // objects that hand it work go, in the order the destructor would take,
  // and the pool's workers are joined. Nothing in this process writes to the
  // ledger after that, so it is marked as stopped in good order, and the
  // next start skips its check. A failed mark only costs that start its check.
  void MarkLedgerClean() {
    report_.reset();
    trigger_.reset();
    watcher_.reset();
    deliveries_.reset();
    uploader_.reset();
    store_.reset();
    pool_.reset();
    (void)ledger_->MarkCleanStop();
  }

  Health Collect() const {
    return Health{.files = ledger_->TrackedCounts().value_or(StateCounts{}),
                  .api_reachable = !deliveries_->Unreachable(),
                  .tally = deliveries_->Tally(),
                  .started_ns = started_ns_};
  }

  HealthReport::Options ReportOptions() {
    HealthReport::Options options;
    options.version = std::string(Version());
    if (notifier_.Listening()) {
      options.send_status = [this](const std::string& line) {
        if (!stopping_) notifier_.Status(line);  // the shutdown's line stays
      };
    }
    if (std::optional<std::string> file = MetricsFile()) {
      options.write_metrics = [this, file = std::move(*file)](std::string text,
                                                              std::function<void()> done) {
        WriteMetrics(file, std::move(text), std::move(done));
      };
    }
    return options;
  }

  // The metrics file in node_exporter's textfile directory: the one
  // KORVANE_TEXTFILE_DIR names, else Debian's. None when the variable is
  // set empty, or the directory does not exist (no node_exporter here).
  static std::optional<std::string> MetricsFile() {
    const char* named = std::getenv("KORVANE_TEXTFILE_DIR");
    const std::string dir = named != nullptr ? named : std::string(paths::TextfileDir());
    if (dir.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (named != nullptr) {
        logger().Warn("Metrics directory not found, no metrics are written", {{"dir", dir}});
      }
      return std::nullopt;
    }
    std::string file = path::Clean(dir + "/korvane.prom");
    logger().Info("Writing metrics for node_exporter", {{"file", file}});
    return file;
  }

  // Written whole, so the collector never reads half a file; readable by
  // node_exporter's own user.
  void WriteMetrics(const std::string& file, std::string text, std::function<void()> done) {
    pool_->Run<Status>(
        [file, text = std::move(text)] { return WriteFileAtomic(file, text, 0644); },
        [this, file, done = std::move(done)](Status written) {
          if (!written && !metrics_failing_) {
            logger().Warn("Failed to write metrics file",
                          {{"file", file}, {"error", written.error().Message()}});
          }
          metrics_failing_ = !written;
          done();
        });
  }

  // After a burst the allocator keeps the freed records of thousands of
  // files in pieces it does not return by itself, and each reader
  // connection a page cache of its own: given back once the last file has
  // ended, an idle daemon is about as small again as before the burst.
  void ReleaseMemory() {
    pool_->Submit([readers = readers_.get()]() -> WorkPool::Then {
      readers->CloseIdle();
      malloc_trim(0);
      return nullptr;
    });
  }

  // The service manager's watchdog hears from a timer of the loop, so a
  // loop that hangs in a callback (or a process stopped outright) misses
  // its pings and is restarted. The only wake-up an idle daemon has of its
  // own; none when no watchdog is set.
  void StartWatchdog() {
    const auto interval = notifier_.WatchdogInterval();
    if (interval.count() == 0) return;
    // Lax: late by a fraction of a millisecond, one wake-up per ping.
    watchdog_ = std::make_unique<LoopAlarm>(
        loop_,
        [this, interval] {
          notifier_.Watchdog();
          // Awake anyway: the status line's "ago" moves on.
          report_->Woken(true);
          watchdog_->Set(loop_.Now() + interval);
        },
        EventLoop::Timing::kLax);
    notifier_.Watchdog();
    watchdog_->Set(loop_.Now() + interval);
  }

  // The ledger has every directory of the state file now.
  void RemoveStateFile() {
    if (::unlink(files_.state.c_str()) != 0 && errno != ENOENT) {
      logger().Error("Failed to remove old state file",
                     {{"file", files_.state}, {"error", ErrnoText(errno)}});
      return;
    }
    logger().Info("Old state file taken over by the delivery ledger and removed",
                  {{"file", files_.state}});
  }

  void OnWatcher() {
    for (int i = 0; i < kWatcherBatch; ++i) {
      Watcher::Item item = watcher_->Next();
      switch (item.kind) {
        case Watcher::Item::Kind::kNone:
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
        case Watcher::Item::Kind::kOverflow:
          logger().Error("Watcher error", {{"error", item.error.Message()}});
          // Events were lost: every file against its row, as at start-up.
          for (std::size_t w = 0; w < deliveries_->watches().size(); ++w) deliveries_->Scan(w);
          break;
        case Watcher::Item::Kind::kEvent:
          deliveries_->Handle(item.event);
          if (item.event.Has(EventKind::kRemove | EventKind::kRename))
            DirectoryGone(item.event.path);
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
  // start-up), and its files are looked at against the ledger.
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
    deliveries_->Scan(index);
  }

  // The first SIGINT or SIGTERM: the shutdown record, then the shutdown.
  void OnSignal() {
    signalfd_siginfo info;
    if (::read(signal_fd_.get(), &info, sizeof info) != sizeof info) return;
    logger().Info("Shutdown signal received. Gracefully shutting down...");
    Shutdown();
  }

  // The signals get their default effect back (a second one ends the
  // process at once), and the loop winds down: files that only wait are
  // left for the next start, pauses and transfers cancelled, file work let
  // finish; once every delivery has ended, the ledger's last commit, then
  // the last record.
  void Shutdown() {
    ReleaseSignals();
    stopping_ = true;
    notifier_.Stopping("Shutting down: letting running uploads end");
    loop_.Unwatch(watcher_->fd());
    if (trigger_->fd() >= 0) loop_.Unwatch(trigger_->fd());
    ctx_.Cancel();
    deliveries_->Shutdown([this] {
      store_->Flush([this] {
        if (std::size_t left = deliveries_->LeftBehind(); left > 0) {
          logger().Info("Files left for the next start",
                        {{"files", static_cast<std::int64_t>(left)}});
        }
        logger().Info("All uploads finished. Exiting.");
        loop_.Stop();
      });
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
  DaemonFiles files_;
  const ServiceNotifier notifier_;
  EventLoop loop_;
  UniqueFd signal_fd_;
  CancelToken ctx_;
  std::unique_ptr<Ledger> ledger_;
  std::int64_t resend_seq_ = 0;
  std::unique_ptr<LedgerReaders> readers_;
  std::unique_ptr<HttpEngine> engine_;
  std::unique_ptr<WorkPool> pool_;
  std::unique_ptr<LedgerStore> store_;
  std::unique_ptr<Uploader> uploader_;
  std::unique_ptr<Deliveries> deliveries_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<ResendTrigger> trigger_;
  std::unique_ptr<HealthReport> report_;
  std::unique_ptr<LoopAlarm> watchdog_;
  std::int64_t started_ns_ = 0;
  bool metrics_failing_ = false;  // the last write failed (and said so)
  std::size_t scans_left_ = 0;
  bool scans_ok_ = true;
  bool stopping_ = false;
  int exit_status_ = 0;
  std::string last_watch_error_;  // the error that ended the watcher's stream
};

// glibc raises its trim and mmap thresholds each time a large block
// (128 KiB or more, such as a scan's list of a backlog's paths) is freed; from
// then on the free tops of the workers' heaps stay resident for good, and
// malloc_trim does not reach them. Set once, at glibc's own starting values,
// they stay there.
void FixMallocThresholds() {
  constexpr int kThreshold = 128 * 1024;
  mallopt(M_TRIM_THRESHOLD, kThreshold);
  mallopt(M_MMAP_THRESHOLD, kThreshold);
}

int RunDaemonOnce() {
  FixMallocThresholds();
  logger().Info("Starting korvane daemon");
  std::optional<Config> cfg = LoadValidatedConfig();
  if (!cfg) return 1;
  return RunDaemon(*cfg,
                   DaemonFiles{std::string(paths::LedgerFile()), std::string(paths::StateFile())});
}

}  // namespace

int RunDaemon(const Config& cfg, const DaemonFiles& files, DaemonReport* report) {
  Daemon daemon(cfg, files);
  int status = daemon.Run();
  if (report != nullptr) report->longest_turn = daemon.LongestTurn();
  return status;
}

void RunDaemon() {
  // The daemon's objects are gone before exit() runs the static destructors.
  if (int status = RunDaemonOnce(); status != 0) std::exit(status);
}

}  // namespace korvane
