#include "watch/daemon.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/validate.hpp"
#include "core/cancel.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/wait_group.hpp"
#include "upload/http_engine.hpp"
#include "upload/uploader.hpp"
#include "watch/hash_cache.hpp"
#include "watch/watch_set.hpp"
#include "watch/watcher.hpp"

namespace korvane {

namespace {

// Ties SIGINT and SIGTERM to a token. The signals are blocked in every
// thread (threads inherit the mask of the one that starts them) and taken
// by sigwait on a thread of their own, so nothing runs in signal context.
// The first signal runs announce, releases the hook and cancels the token;
// from then on (and after Release) a signal ends the process at once, by
// that signal.
class SignalHook {
 public:
  SignalHook(CancelToken& ctx, std::function<void()> announce) : state_(std::make_shared<State>()) {
    state_->ctx = &ctx;
    state_->announce = std::move(announce);
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Detached: it sits in sigwait for the rest of the process's life; the
    // shared state outlives this object, and once released it no longer
    // touches anything of the daemon's.
    std::thread([state = state_, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        {
          std::lock_guard lock(state->mu);
          if (state->released) DieBy(sig);
          state->running = true;
        }
        // The shutdown has begun with this record: a further signal from
        // here on ends the process.
        state->announce();
        {
          std::lock_guard lock(state->mu);
          state->released = true;
        }
        state->ctx->Cancel();
        {
          std::lock_guard lock(state->mu);
          state->running = false;
        }
        state->done.notify_all();
      }
    }).detach();
  }
  ~SignalHook() { Release(); }

  // Gives both signals back their default effect (a second call changes
  // nothing); waits until a first signal's work is done, so the token may
  // go away afterwards.
  void Release() {
    std::unique_lock lock(state_->mu);
    state_->released = true;
    state_->done.wait(lock, [this] { return !state_->running; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    CancelToken* ctx = nullptr;
    std::function<void()> announce;
    bool running = false;
    bool released = false;
  };

  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  [[noreturn]] static void DieBy(int sig) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action ends the process
  }

  std::shared_ptr<State> state_;
};

std::optional<Config> loadValidatedConfig() {
  LoadResult loaded = LoadConfig();
  if (!loaded.status) {
    logger().Error("Failed to load config. Please run 'korvane config'.",
                   {{"error", loaded.status.error().Message()}});
    return std::nullopt;
  }
  if (Status valid = ValidateConfig(loaded.cfg); !valid) {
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
      (*watcher)->Close();
      return nullptr;
    }
  }
  return std::move(*watcher);
}

void logWatchedDirs(const std::vector<DirWatch>& watches) {
  if (watches.size() == 1) {
    logger().Info("File watcher started", {{"dir", watches[0].clean_path}});
  } else {
    logger().Info("File watcher started",
                  {{"dir", watches[0].clean_path}, {"dir", watches[1].clean_path}});
  }
}

// Returns true after a graceful shutdown, false when the watcher's streams
// ended.
bool runEventLoop(CancelToken& ctx, SignalHook& hook, Watcher& watcher,
                  const std::vector<DirWatch>& watches, HashCache& hash_cache, WaitGroup& wg) {
  // Cancellation wakes the loop out of its wait for the next event.
  CancelToken::CallbackId wake = ctx.OnCancel([&watcher] { watcher.Wake(); });
  for (;;) {
    if (ctx.Cancelled()) {
      // The signal hook wrote the shutdown record and released itself
      // before the cancellation reached any upload task.
      hook.Release();
      for (const DirWatch& w : watches) w.debouncer->Stop();
      wg.Wait();
      logger().Info("All uploads finished. Exiting.");
      ctx.Remove(wake);
      return true;
    }
    Watcher::Item item = watcher.Receive();
    switch (item.kind) {
      case Watcher::Item::kClosed:
        ctx.Remove(wake);
        return false;
      case Watcher::Item::kWoken:
        break;
      case Watcher::Item::kError:
        logger().Error("Watcher error", {{"error", item.error.Message()}});
        break;
      case Watcher::Item::kEvent: {
        WatchEvent& ev = item.event;
        if (ev.Has(kRemove)) {
          hash_cache.Remove(ev.path);
          break;
        }
        std::string dir = path::Dir(ev.path);
        for (const DirWatch& w : watches) {
          if (w.clean_path == dir) {
            w.debouncer->Handle(std::move(ev));
            break;
          }
        }
        break;
      }
    }
  }
}

// Everything the daemon shares between its threads, in creation order (and
// so destroyed in reverse: the watcher first, the token last).
struct Daemon {
  Config cfg;
  CancelToken ctx;
  std::unique_ptr<SignalHook> hook;
  WaitGroup wg;
  std::unique_ptr<Uploader> uploader;
  std::shared_ptr<HashCache> hash_cache;
  std::vector<DirWatch> watches;
  std::unique_ptr<Watcher> watcher;
};

// Holds a daemon whose watcher's streams ended: its timers and upload tasks
// may still run and refer to it, and they end with the process.
Daemon* abandoned = nullptr;

int runDaemon() {
  logger().Info("Starting korvane daemon");
  auto d = std::make_unique<Daemon>();
  std::optional<Config> cfg = loadValidatedConfig();
  if (!cfg) return 1;
  d->cfg = std::move(*cfg);
  d->hook = std::make_unique<SignalHook>(
      d->ctx, [] { logger().Info("Shutdown signal received. Gracefully shutting down..."); });
  // Many uploads may wait at once; systemd starts services with a soft
  // limit of 1024 open files. Raising the soft limit up to the hard one
  // cannot fail in practice, and the daemon works without it.
  (void)RaiseOpenFileLimit();
  d->uploader = NewUploader(d->cfg.quarantine_dir);
  d->hash_cache = NewHashCache();
  d->watches = BuildDirWatches(d->ctx, d->cfg, *d->uploader, d->wg, d->hash_cache);
  d->watcher = NewDirWatcher(d->watches);
  if (!d->watcher) return 1;
  logWatchedDirs(d->watches);
  bool graceful = runEventLoop(d->ctx, *d->hook, *d->watcher, d->watches, *d->hash_cache, d->wg);
  d->watcher->Close();
  d->hook->Release();
  if (!graceful) {
    // Neither the debouncers nor the uploads were stopped: keep what they
    // use alive until the process ends.
    abandoned = d.release();
  }
  return 0;
}

}  // namespace

void RunDaemon() {
  // The daemon's objects are gone before exit() runs the static destructors
  // (the timer service, the HTTP engine) that they rely on.
  if (int status = runDaemon(); status != 0) std::exit(status);
}

}  // namespace korvane
