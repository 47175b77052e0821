#include "upload/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/copy_file.hpp"
#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/unicode.hpp"
#include "incident/mapper.hpp"
#include "upload/multipart.hpp"

namespace korvane {

namespace {

constexpr int kMaxAttempts = 5;
// A server's Retry-After longer than this is not waited for: the usual
// pause applies, so one reply cannot park an incident for long.
constexpr std::chrono::seconds kMaxRetryAfter{60};

const std::string& CanceledReason() {
  static const std::string reason = Error::Canceled().Message();
  return reason;
}

}  // namespace

Result<bool> IsEmptyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (st.st_size == 0) return true;
  std::string ext(path::Ext(path));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".json") return false;
  auto data = ReadFile(path);
  if (!data) return Fail(std::move(data.error()));
  std::string_view t = TrimSpace(*data);
  return t.empty() || t == "\"\"" || t == "[]" || t == "{}" || t == "null";
}

std::string QuarantineFileName(std::string_view file_path, const std::tm& local) {
  std::string base = path::Base(file_path);
  std::string ext(path::Ext(base));
  std::string stem = base.substr(0, base.size() - ext.size());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stem + "_" + stamp + ext;
}

// One upload: a small state machine. Its steps run on the worker (file
// access, body building), the engine thread (a reply arrived) and the timer
// thread (a pause ended); it never holds a thread while it waits.
struct Uploader::Task : std::enable_shared_from_this<Uploader::Task> {
  Uploader* up = nullptr;
  CancelToken* ctx = nullptr;
  std::string file, url, key;
  SendFunction send;
  std::function<void()> done;
  int attempt = 0;
  std::string last_error;

  // A pause is a race between its timer and the token; the first to flip
  // settled wins, the other does nothing.
  struct Pause {
    std::atomic<bool> settled{false};
    std::atomic<TimerService::TimerId> timer{0};
    std::atomic<CancelToken::CallbackId> cancel_id{0};
  };

  void Begin() {
    auto empty = IsEmptyFile(file);
    if (!empty) {
      up->log_.Warn("Failed to check file size, proceeding with upload",
                    {{"file", file}, {"error", empty.error().Message()}});
    } else if (*empty) {
      up->log_.Debug("Skipping empty file", {{"file", file}});
      End();
      return;
    }
    StartAttempt();
  }

  void StartAttempt() {
    ++attempt;
    if (ctx->Cancelled()) {
      up->log_.Info("Upload cancelled",
                    {{"file", file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
      End();
      return;
    }
    send(*ctx, file, url, key,
         [self = shared_from_this()](Status st) { self->OnResult(std::move(st)); });
  }

  void OnResult(Status st) {
    if (st) {
      up->log_.Info("Upload finished", {{"file", file}, {"status", "uploaded"}});
      End();
      return;
    }
    if (const HTTPError* h = st.error().Find<HTTPError>()) {
      up->log_.Error("Server rejected upload, no retry", {{"file", file},
                                                          {"http_status", h->status_code},
                                                          {"body", h->body},
                                                          {"status", "failed"}});
      up->Post([self = shared_from_this()] {
        self->up->CopyToQuarantine(self->file);
        self->End();
      });
      return;
    }
    last_error = st.error().Message();
    up->log_.Warn("Upload attempt failed",
                  {{"file", file}, {"attempt", attempt}, {"error", last_error}});
    std::chrono::milliseconds delay = up->options_.initial_delay * (1L << (attempt - 1));
    if (const auto* busy = st.error().Find<TemporaryHTTPError>();
        busy != nullptr && busy->retry_after && *busy->retry_after <= kMaxRetryAfter &&
        *busy->retry_after > delay) {
      delay = *busy->retry_after;
    }
    StartPause(delay);
  }

  void StartPause(std::chrono::milliseconds delay) {
    auto pause = std::make_shared<Pause>();
    auto self = shared_from_this();
    TimerService& timers = up->timers_;
    CancelToken::CallbackId cid = ctx->OnCancel([self, pause, &timers] {
      if (pause->settled.exchange(true)) return;
      if (auto tid = pause->timer.load()) timers.Cancel(tid);
      self->up->Post([self] { self->CancelledInPause(); });
    });
    pause->cancel_id.store(cid);
    if (pause->settled.load()) return;  // the token was cancelled already
    auto tid = timers.Schedule(delay, [self, pause] {
      if (pause->settled.exchange(true)) return;
      // Waits if the token is running its callbacks; ours then just returns.
      self->ctx->Remove(pause->cancel_id.load());
      self->up->Post([self] { self->AfterPause(); });
    });
    pause->timer.store(tid);
    // The token may have won between OnCancel and Schedule: drop the timer.
    if (pause->settled.load()) timers.Cancel(tid);
  }

  void AfterPause() {
    if (attempt < kMaxAttempts) {
      StartAttempt();
      return;
    }
    up->log_.Error("Failed to upload file after multiple retries",
                   {{"file", file}, {"error", last_error}, {"status", "failed"}});
    up->CopyToQuarantine(file);
    End();
  }

  void CancelledInPause() {
    up->log_.Info("Upload cancelled during backoff",
                  {{"file", file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
    End();
  }

  void End() {
    std::function<void()> cb = std::move(done);
    Uploader* u = up;
    if (cb) cb();
    u->TaskEnded();
  }
};

Uploader::Uploader(std::string quarantine_dir, UploaderOptions options)
    : quarantine_dir_(std::move(quarantine_dir)),
      options_(options),
      timers_(options.timers != nullptr ? *options.timers : TimerService::Global()),
      log_(options.log != nullptr ? *options.log : logger()),
      sender_(options.engine, log_, options.http_timeout),
      worker_([this] { WorkerLoop(); }) {}

Uploader::~Uploader() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return tasks_ == 0; });
  stopping_ = true;
  lock.unlock();
  cv_.notify_all();
  worker_.join();
}

std::unique_ptr<Uploader> NewUploader(std::string quarantine_dir, UploaderOptions options) {
  return std::make_unique<Uploader>(std::move(quarantine_dir), options);
}

void Uploader::Post(std::function<void()> fn) {
  // Notified under the lock: the posted step may end the last task and let
  // the destructor run before a notification outside the lock would happen.
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

void Uploader::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

void Uploader::StartTask(std::shared_ptr<Task> task) {
  {
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  Post([task = std::move(task)] { task->Begin(); });
}

void Uploader::TaskEnded() {
  // Notify under the lock: the destructor may run as soon as it sees zero.
  std::lock_guard lock(mu_);
  if (--tasks_ == 0) cv_.notify_all();
}

void Uploader::UploadWithRetry(CancelToken& ctx, std::string file_path, std::string target_url,
                               std::string api_key, SendFunction send, std::function<void()> done) {
  auto task = std::make_shared<Task>();
  task->up = this;
  task->ctx = &ctx;
  task->file = std::move(file_path);
  task->url = std::move(target_url);
  task->key = std::move(api_key);
  task->send = std::move(send);
  task->done = std::move(done);
  StartTask(std::move(task));
}

void Uploader::UploadJSON(CancelToken& ctx, std::string file_path, std::string target_url,
                          std::string api_key, std::function<void()> done) {
  UploadWithRetry(
      ctx, std::move(file_path), std::move(target_url), std::move(api_key),
      [this](CancelToken& c, const std::string& f, const std::string& u, const std::string& k,
             StatusCallback cb) { SendJsonBody(c, f, u, k, std::move(cb)); },
      std::move(done));
}

void Uploader::UploadPDF(CancelToken& ctx, std::string file_path, std::string target_url,
                         std::string api_key, std::function<void()> done) {
  UploadWithRetry(
      ctx, std::move(file_path), std::move(target_url), std::move(api_key),
      [this](CancelToken& c, const std::string& f, const std::string& u, const std::string& k,
             StatusCallback cb) { SendMultipart(c, f, u, k, std::move(cb)); },
      std::move(done));
}

void Uploader::SendJsonBody(CancelToken& ctx, const std::string& file_path,
                            const std::string& target_url, const std::string& api_key,
                            StatusCallback done) {
  auto body = BuildJsonBody(file_path);
  if (!body) {
    done(Fail(std::move(body.error())));
    return;
  }
  SendRequestAsync(ctx, target_url, std::move(*body), "application/json", api_key, std::move(done));
}

void Uploader::SendMultipart(CancelToken& ctx, const std::string& file_path,
                             const std::string& target_url, const std::string& api_key,
                             StatusCallback done) {
  auto form = BuildMultipartForm(file_path);
  if (!form) {
    done(Fail(std::move(form.error())));
    return;
  }
  RequestBody body;
  body.streamed = std::make_shared<const StreamedBody>(std::move(form->body));
  sender_.Send(ctx, target_url, std::move(body), form->content_type, api_key, std::move(done));
}

void Uploader::SendRequestAsync(CancelToken& ctx, const std::string& target_url, std::string body,
                                const std::string& content_type, const std::string& api_key,
                                StatusCallback done) {
  RequestBody request_body;
  request_body.bytes = std::make_shared<const std::string>(std::move(body));
  sender_.Send(ctx, target_url, std::move(request_body), content_type, api_key, std::move(done));
}

void Uploader::CopyToQuarantine(const std::string& file_path) {
  if (quarantine_dir_.empty()) {
    log_.Info("Quarantine disabled, keeping failed file in original directory",
              {{"file", file_path}, {"status", "failed_not_quarantined"}});
    return;
  }
  if (auto st = EnsureDir(quarantine_dir_); !st) {
    log_.Error("Failed to create quarantine directory",
               {{"dir", quarantine_dir_}, {"error", st.error().Message()}});
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string dest = path::Clean(quarantine_dir_ + "/" + QuarantineFileName(file_path, local));
  if (auto st = CopyFile(file_path, dest); !st) {
    log_.Error("Failed to copy file to quarantine",
               {{"file", file_path}, {"dest", dest}, {"error", st.error().Message()}});
    return;
  }
  log_.Info("Copied failed file to quarantine",
            {{"file", file_path}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
}

}  // namespace korvane
