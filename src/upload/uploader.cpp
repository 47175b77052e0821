#include "upload/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/copy_file.hpp"
#include "core/fs.hpp"
#include "core/loop_thread.hpp"
#include "core/path.hpp"
#include "core/unicode.hpp"
#include "incident/mapper.hpp"
#include "upload/multipart.hpp"

namespace korvane {

namespace {

const std::string& CanceledReason() {
  static const std::string kReason = Error::Canceled().Message();
  return kReason;
}

}  // namespace

Result<bool> IsEmptyFile(const std::string& path) {
  auto file = OpenRegularFile(path);
  if (!file) return Fail(std::move(file.error()));
  if (file->st.st_size == 0) return true;
  if (path::LowerExt(path) != ".json") return false;
  auto data = ReadRegularFile(*file, path);
  if (!data) return Fail(std::move(data.error()));
  std::string_view t = TrimSpace(*data);
  return t.empty() || t == "\"\"" || t == "[]" || t == "{}" || t == "null";
}

PreparedAttempt PrepareAttempt(Endpoint::Kind kind, const std::string& file_path, bool first) {
  PreparedAttempt p;
  if (first) {
    p.empty = IsEmptyFile(file_path);
    if (*p.empty && **p.empty) return p;
  }
  RequestBody body;
  if (kind == Endpoint::kJson) {
    auto json = BuildJsonBody(file_path);
    if (!json) {
      p.body = Fail(std::move(json.error()));
      return p;
    }
    body.bytes = std::make_shared<const std::string>(std::move(*json));
    p.content_type = "application/json";
  } else {
    auto form = BuildMultipartForm(file_path);
    if (!form) {
      p.body = Fail(std::move(form.error()));
      return p;
    }
    body.streamed = std::make_shared<const StreamedBody>(std::move(form->body));
    p.content_type = std::move(form->content_type);
  }
  p.body = std::move(body);
  return p;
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

std::chrono::milliseconds RetryPolicy::PauseAfter(int attempt, const Error& error) const {
  std::chrono::milliseconds delay = initial_delay * (1L << (attempt - 1));
  if (const auto* busy = error.Find<TemporaryHTTPError>(); busy != nullptr && busy->retry_after &&
                                                           *busy->retry_after <= max_retry_after &&
                                                           *busy->retry_after > delay) {
    delay = *busy->retry_after;
  }
  return delay;
}

Uploader::Uploader(std::string quarantine_dir, UploaderOptions options)
    : quarantine_dir_(std::move(quarantine_dir)),
      policy_{.initial_delay = options.initial_delay},
      loop_(options.loop != nullptr ? *options.loop : LoopThread::Shared().loop()),
      log_(options.log != nullptr ? *options.log : logger()),
      sender_(*options.engine, log_, options.http_timeout),
      own_pool_(options.pool != nullptr ? nullptr : std::make_unique<WorkPool>(loop_)),
      pool_(options.pool != nullptr ? *options.pool : *own_pool_) {}

Uploader::~Uploader() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::unique_ptr<Uploader> NewUploader(std::string quarantine_dir, UploaderOptions options) {
  return std::make_unique<Uploader>(std::move(quarantine_dir), options);
}

void Uploader::OnLoop(std::function<void()> fn) {
  if (loop_.InLoopThread()) {
    fn();
  } else {
    loop_.Post(std::move(fn));
  }
}

void Uploader::Deliver(std::shared_ptr<Delivery> delivery) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  OnLoop([this, d = std::move(delivery)] { Begin(d); });
}

void Uploader::UploadJSON(CancelToken& ctx, std::string file_path, TargetUrl target,
                          std::string api_key, std::function<void()> done) {
  DeliverFile(Endpoint{Endpoint::kJson, std::move(target), std::move(api_key)}, ctx,
              std::move(file_path), std::move(done));
}

void Uploader::UploadPDF(CancelToken& ctx, std::string file_path, TargetUrl target,
                         std::string api_key, std::function<void()> done) {
  DeliverFile(Endpoint{Endpoint::kPdf, std::move(target), std::move(api_key)}, ctx,
              std::move(file_path), std::move(done));
}

void Uploader::DeliverFile(Endpoint endpoint, CancelToken& ctx, std::string file_path,
                           std::function<void()> done) {
  auto d = std::make_shared<Delivery>();
  d->file = std::move(file_path);
  d->endpoint = std::make_shared<const Endpoint>(std::move(endpoint));
  d->ctx = &ctx;
  d->done = std::move(done);
  Deliver(std::move(d));
}

void Uploader::Begin(const std::shared_ptr<Delivery>& d) {
  d->state = DeliveryState::kSending;
  StartAttempt(d);
}

void Uploader::StartAttempt(const std::shared_ptr<Delivery>& d) {
  if (d->prepared) {
    std::unique_ptr<PreparedAttempt> p = std::move(d->prepared);
    Send(d, std::move(*p));
    return;
  }
  pool_.Run<PreparedAttempt>(
      [kind = d->endpoint->kind, file = d->file, first = d->attempt == 0] {
        return PrepareAttempt(kind, file, first);
      },
      [this, d](PreparedAttempt p) { Send(d, std::move(p)); });
}

void Uploader::Send(const std::shared_ptr<Delivery>& d, PreparedAttempt p) {
  if (p.empty) {
    if (!*p.empty) {
      log_.Warn("Failed to check file size, proceeding with upload",
                {{"file", d->file}, {"error", p.empty->error().Message()}});
    } else if (**p.empty) {
      log_.Debug("Skipping empty file", {{"file", d->file}});
      End(d);
      return;
    }
  }
  ++d->attempt;
  if (d->ctx->Cancelled()) {
    log_.Info("Upload cancelled",
              {{"file", d->file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
    d->cancelled = true;
    End(d);
    return;
  }
  if (!p.body) {
    OnResult(d, Fail(std::move(p.body.error())));
    return;
  }
  sender_.Send(*d->ctx, d->endpoint->url, std::move(*p.body), p.content_type, d->endpoint->api_key,
               [this, d](Status st) {
                 OnLoop([this, d, st = std::move(st)]() mutable { OnResult(d, std::move(st)); });
               });
}

void Uploader::OnResult(const std::shared_ptr<Delivery>& d, Status st) {
  if (st) {
    log_.Info("Upload finished", {{"file", d->file}, {"status", "uploaded"}});
    End(d);
    return;
  }
  if (const HTTPError* h = st.error().Find<HTTPError>()) {
    log_.Error("Server rejected upload, no retry", {{"file", d->file},
                                                    {"http_status", h->status_code},
                                                    {"body", h->body},
                                                    {"status", "failed"}});
    Quarantine(d);
    return;
  }
  d->last_error = st.error().Message();
  log_.Warn("Upload attempt failed",
            {{"file", d->file}, {"attempt", d->attempt}, {"error", d->last_error}});
  Pause(d, policy_.PauseAfter(d->attempt, st.error()));
}

// The pause ends at its time or, earlier, when the token is cancelled;
// both arrive on the loop, and whichever comes first finds the delivery
// still pausing.
void Uploader::Pause(const std::shared_ptr<Delivery>& d, std::chrono::milliseconds delay) {
  d->state = DeliveryState::kPausing;
  d->next_attempt = EventLoop::Clock::now() + delay;
  d->timer = loop_.AddTimer(d->next_attempt, [this, d] { AfterPause(d); });
  d->cancel_hook = d->ctx->OnCancel([this, d] { OnLoop([this, d] { CancelPause(d); }); });
}

void Uploader::AfterPause(const std::shared_ptr<Delivery>& d) {
  if (d->state != DeliveryState::kPausing) return;
  d->timer = 0;
  d->ctx->Remove(d->cancel_hook);
  d->cancel_hook = 0;
  if (d->attempt < policy_.max_attempts) {
    d->state = DeliveryState::kSending;
    StartAttempt(d);
    return;
  }
  log_.Error("Failed to upload file after multiple retries",
             {{"file", d->file}, {"error", d->last_error}, {"status", "failed"}});
  Quarantine(d);
}

void Uploader::CancelPause(const std::shared_ptr<Delivery>& d) {
  if (d->state != DeliveryState::kPausing) return;
  loop_.CancelTimer(d->timer);
  d->timer = 0;
  log_.Info("Upload cancelled during backoff",
            {{"file", d->file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
  d->cancelled = true;
  End(d);
}

void Uploader::Quarantine(const std::shared_ptr<Delivery>& d) {
  d->state = DeliveryState::kCopying;
  pool_.Submit([this, d, file = d->file]() -> WorkPool::Then {
    CopyToQuarantine(file);
    return [this, d] { End(d); };
  });
}

void Uploader::End(const std::shared_ptr<Delivery>& d) {
  d->state = DeliveryState::kDone;
  if (std::function<void()> done = std::move(d->done)) done();
  // Notified under the lock: the destructor may run as soon as it sees zero.
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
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
