#include "upload/uploader.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include "core/copy_file.hpp"
#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "incident/mapper.hpp"
#include "upload/multipart.hpp"

namespace korvane {

namespace {

const std::string& CanceledReason() {
  static const std::string kReason = Error::Canceled().Message();
  return kReason;
}

// The empty rule on a file's whole content.
bool IsEmptyContent(const std::string& path, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (path::LowerExt(path) != ".json") return false;
  std::string_view t = TrimSpace(bytes);
  return t.empty() || t == "\"\"" || t == "[]" || t == "{}" || t == "null";
}

PreparedBody JsonBody(Result<std::string> json) {
  if (!json) return {Fail(std::move(json.error())), ""};
  RequestBody body;
  body.bytes = std::make_shared<const std::string>(std::move(*json));
  return {std::move(body), "application/json"};
}

PreparedBody FormBody(Result<MultipartForm> form) {
  if (!form) return {Fail(std::move(form.error())), ""};
  RequestBody body;
  body.streamed = std::make_shared<const StreamedBody>(std::move(form->body));
  return {std::move(body), std::move(form->content_type)};
}

// A read that failed: each thing it was for fails the same way.
FirstRead FailedRead(const Error& error) {
  FirstRead r;
  r.digest = Fail(error);
  r.empty = Fail(error);
  r.body = PreparedBody{Fail(error), ""};
  return r;
}

constexpr StateTable<UploadState, 4> kUploadStates = {
    .names = {"sending", "pausing", "copying", "done"},
    .allowed =
        {
            // to: sending, pausing, copying, done
            {false, true, true, true},     // from sending
            {true, false, true, true},     // from pausing
            {false, false, false, true},   // from copying
            {false, false, false, false},  // from done
        },
};

AttemptSender SendThrough(HttpEngine& engine, Logger& log, std::chrono::milliseconds timeout) {
  auto sender = std::make_shared<const RequestSender>(engine, log, timeout);
  return [sender](CancelToken& ctx, const Endpoint& to, RequestBody body,
                  const std::string& content_type, OutcomeCallback done) {
    sender->Send(ctx, to.url, std::move(body), content_type, to.api_key, std::move(done));
  };
}

Logger& LogOf(const UploaderOptions& options) {
  return options.log != nullptr ? *options.log : logger();
}

}  // namespace

FirstRead ReadFirst(Endpoint::Kind kind, const std::string& file_path,
                    const std::optional<std::string>& known) {
  auto file = OpenRegularFile(file_path);
  if (!file) return FailedRead(file.error());
  FirstRead r;
  if (kind == Endpoint::Kind::kJson) {
    auto bytes = ReadRegularFile(*file, file_path);
    if (!bytes) return FailedRead(bytes.error());
    r.digest = Sha256Hex(*bytes);
    if (known && *known == *r.digest) {
      r.unchanged = true;
      return r;
    }
    r.empty = IsEmptyContent(file_path, *bytes);
    if (*r.empty) return r;
    std::size_t expected_fields = 0;
    r.body = JsonBody(BuildJsonBodyFromBytes(*bytes, path::Base(file_path), &expected_fields));
    r.no_expected_fields = r.body->body.has_value() && expected_fields == 0;
    return r;
  }
  // Measured before the first byte is read: a file written while it is
  // hashed no longer matches the measure, and its transfer fails.
  const struct stat measure = file->st;
  r.digest = FileSha256(*file, file_path);
  if (!r.digest) return FailedRead(r.digest.error());
  if (known && *known == *r.digest) {
    r.unchanged = true;
    return r;
  }
  r.empty = measure.st_size == 0;
  if (!*r.empty) r.body = FormBody(BuildMultipartForm(file_path, measure));
  return r;
}

PreparedBody PrepareBody(Endpoint::Kind kind, const std::string& file_path) {
  if (kind == Endpoint::Kind::kJson) return JsonBody(BuildJsonBody(file_path));
  return FormBody(BuildMultipartForm(file_path));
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

std::chrono::milliseconds RetryPolicy::PauseAfter(
    int attempt, std::optional<std::chrono::seconds> retry_after) const {
  std::chrono::milliseconds delay = initial_delay * (1L << (attempt - 1));
  if (retry_after && *retry_after <= max_retry_after && *retry_after > delay) delay = *retry_after;
  return delay;
}

// One delivery in the uploader's hands.
struct Uploader::Task {
  Delivery delivery;
  DeliveryDone done;
  UploadState state = UploadState::kSending;
  int attempt = 0;  // attempts started
  std::string last_error;
  // While pausing: the loop timer that ends the pause, and the token
  // callback that ends it early.
  EventLoop::TimerId timer = 0;
  CancelToken::CallbackId cancel_hook = 0;
};

Uploader::Uploader(EventLoop& loop, HttpEngine& engine, WorkPool& pool, std::string quarantine_dir,
                   UploaderOptions options)
    : Uploader(loop, SendThrough(engine, LogOf(options), options.http_timeout), pool,
               std::move(quarantine_dir), options) {}

Uploader::Uploader(EventLoop& loop, AttemptSender send, WorkPool& pool, std::string quarantine_dir,
                   UploaderOptions options)
    : quarantine_dir_(std::move(quarantine_dir)),
      policy_{.initial_delay = options.initial_delay},
      loop_(loop),
      log_(LogOf(options)),
      send_(std::move(send)),
      pool_(pool) {}

void Uploader::Enter(Task& t, UploadState to) {
  ChangeState(kUploadStates, t.state, to, log_, t.delivery.file);
}

void Uploader::Deliver(Delivery delivery, DeliveryDone done) {
  auto t = std::make_shared<Task>();
  t->delivery = std::move(delivery);
  t->done = std::move(done);
  ++active_;
  if (std::optional<FirstRead> first = std::exchange(t->delivery.first, std::nullopt)) {
    OnFirstRead(t, std::move(*first));
    return;
  }
  pool_.Run<FirstRead>([kind = t->delivery.endpoint->kind,
                        file = t->delivery.file] { return ReadFirst(kind, file, std::nullopt); },
                       [this, t](FirstRead read) { OnFirstRead(t, std::move(read)); });
}

void Uploader::OnFirstRead(const TaskPtr& t, FirstRead read) {
  if (!read.empty) {
    log_.Warn("Failed to check file size, proceeding with upload",
              {{"file", t->delivery.file}, {"error", read.empty.error().Message()}});
  } else if (*read.empty) {
    log_.Debug("Skipping empty file", {{"file", t->delivery.file}});
    End(t, DeliveryOutcome::kEmpty);
    return;
  }
  if (read.no_expected_fields) {
    log_.Warn("Incident file has none of the expected fields", {{"file", t->delivery.file}});
  }
  StartAttempt(t, std::move(read.body));
}

// An attempt without a body ready gets one from a worker first.
void Uploader::StartAttempt(const TaskPtr& t, std::optional<PreparedBody> body) {
  if (body) {
    Send(t, std::move(*body));
    return;
  }
  pool_.Run<PreparedBody>([kind = t->delivery.endpoint->kind,
                           file = t->delivery.file] { return PrepareBody(kind, file); },
                          [this, t](PreparedBody p) { Send(t, std::move(p)); });
}

void Uploader::Send(const TaskPtr& t, PreparedBody p) {
  ++t->attempt;
  if (t->delivery.ctx->Cancelled()) {
    log_.Info("Upload cancelled",
              {{"file", t->delivery.file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
    End(t, DeliveryOutcome::kCancelled);
    return;
  }
  if (!p.body) {
    OnOutcome(t, AttemptFailed{std::move(p.body.error()), std::nullopt});
    return;
  }
  send_(*t->delivery.ctx, *t->delivery.endpoint, std::move(*p.body), p.content_type,
        [this, t](SendOutcome outcome) { OnOutcome(t, std::move(outcome)); });
}

void Uploader::OnOutcome(const TaskPtr& t, SendOutcome outcome) {
  const std::string& file = t->delivery.file;
  if (std::holds_alternative<Uploaded>(outcome)) {
    log_.Info("Upload finished", {{"file", file}, {"status", "uploaded"}});
    End(t, DeliveryOutcome::kUploaded);
    return;
  }
  if (const auto* no = std::get_if<Rejected>(&outcome)) {
    log_.Error("Server rejected upload, no retry", {{"file", file},
                                                    {"http_status", no->http_status},
                                                    {"body", no->body},
                                                    {"status", "failed"}});
    Quarantine(t, DeliveryOutcome::kRejected);
    return;
  }
  auto& failed = std::get<AttemptFailed>(outcome);
  t->last_error = failed.error.Message();
  log_.Warn("Upload attempt failed",
            {{"file", file}, {"attempt", t->attempt}, {"error", t->last_error}});
  Pause(t, policy_.PauseAfter(t->attempt, failed.retry_after));
}

// The pause ends at its time or, earlier, when the token is cancelled;
// both arrive on the loop, and whichever comes first finds the delivery
// still pausing.
void Uploader::Pause(const TaskPtr& t, std::chrono::milliseconds delay) {
  Enter(*t, UploadState::kPausing);
  t->timer = loop_.AddTimer(loop_.Now() + delay, [this, t] { AfterPause(t); });
  // The token may be cancelled on any thread; the pause ends on the loop.
  t->cancel_hook =
      t->delivery.ctx->OnCancel([this, t] { loop_.Post([this, t] { CancelPause(t); }); });
}

void Uploader::AfterPause(const TaskPtr& t) {
  if (t->state != UploadState::kPausing) return;
  t->timer = 0;
  t->delivery.ctx->Remove(t->cancel_hook);
  t->cancel_hook = 0;
  if (t->attempt < policy_.max_attempts) {
    Enter(*t, UploadState::kSending);
    StartAttempt(t, std::nullopt);
    return;
  }
  log_.Error("Failed to upload file after multiple retries",
             {{"file", t->delivery.file}, {"error", t->last_error}, {"status", "failed"}});
  Quarantine(t, DeliveryOutcome::kGivenUp);
}

void Uploader::CancelPause(const TaskPtr& t) {
  if (t->state != UploadState::kPausing) return;
  loop_.CancelTimer(t->timer);
  t->timer = 0;
  log_.Info("Upload cancelled during backoff",
            {{"file", t->delivery.file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
  End(t, DeliveryOutcome::kCancelled);
}

void Uploader::Quarantine(const TaskPtr& t, DeliveryOutcome outcome) {
  Enter(*t, UploadState::kCopying);
  pool_.Submit([this, t, outcome]() -> WorkPool::Then {
    CopyToQuarantine(t->delivery.file);
    return [this, t, outcome] { End(t, outcome); };
  });
}

void Uploader::End(const TaskPtr& t, DeliveryOutcome outcome) {
  Enter(*t, UploadState::kDone);
  --active_;
  if (DeliveryDone done = std::move(t->done)) done(outcome);
}

void Uploader::CopyToQuarantine(const std::string& file_path) const {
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
