/*
 * Carries each delivery from reading its file to a single result. File work (reading, hashing,
 * building the body, copying to quarantine) goes to the pool, while the Task's state is moved
 * along by callbacks: OnFirstRead or StartAttempt leads to Send, OnOutcome sorts the reply, and a
 * failure goes through Failed and Pause to AfterPause, which retries, hands the delivery back or
 * gives up. Deliveries that are not withdrawn finish in End. Callbacks hold the Task by shared
 * pointer and may arrive late, so those that can be overtaken check its state first.
 */
#include "upload/uploader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/copy_file.hpp"
#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/sha256.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"
#include "incident/mapper.hpp"
#include "upload/multipart.hpp"

namespace korvane {

namespace {

// The text is built on first use and then kept, since the cancel records share it.
const std::string& CanceledReason() {
  static const std::string kReason = Error::Canceled().Message();
  return kReason;
}

// The empty rule on a file's whole content.
bool IsEmptyContent(const std::string& path, std::string_view bytes) {
  // Zero bytes count as empty whatever the extension; the placeholder values below count for .json
  // alone.
  if (bytes.empty()) return true;
  if (path::LowerExt(path) != ".json") return false;
  // Just the ends are trimmed, so " {} " is empty but "{ }" is not.
  std::string_view t = TrimSpace(bytes);
  return t.empty() || t == "\"\"" || t == "[]" || t == "{}" || t == "null";
}

// A build error travels inside the PreparedBody, and Send later counts it as a failed attempt. The
// text sits behind a shared pointer, so copies of the RequestBody made for redirects do not copy
// it.
PreparedBody JsonBody(Result<std::string> json) {
  if (!json) return {Fail(std::move(json.error())), ""};
  RequestBody body;
  body.bytes = std::make_shared<const std::string>(std::move(*json));
  return {std::move(body), "application/json"};
}

// The body holds the texts around the file and its measure; the file's own bytes are read during
// the transfer.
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

// A pause leads back to reading and not straight to sending, because a retry reads the file anew.
// Copying follows a rejection (from sending) or the last pause. Reading may end at once, for an
// empty or a withdrawn file.
constexpr StateTable<UploadState, 5> kUploadStates = {
    .names = {"reading", "sending", "pausing", "copying", "done"},
    .allowed =
        {
            // to: reading, sending, pausing, copying, done
            {false, true, false, false, true},     // from reading
            {false, false, true, true, true},      // from sending
            {true, false, false, true, true},      // from pausing
            {false, false, false, false, true},    // from copying
            {false, false, false, false, false},   // from done
        },
};

// The returned function owns the sender, and its copies share it. Engine and log are held by
// reference and must outlive them.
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

// Works from its arguments alone, so it can run on a worker. The order is digest, comparison with
// known, empty rule, body; stopping at one step leaves the later fields of the result at their
// defaults. JSON is read whole into memory, other kinds are hashed here and streamed later.
FirstRead ReadFirst(Endpoint::Kind kind, const std::string& file_path,
                    const std::optional<std::string>& known, const std::string& read_from) {
  // file_path gives the name and the extension, source the bytes; they differ when the caller has
  // the content read from another place.
  const std::string& source = read_from.empty() ? file_path : read_from;
  auto file = OpenRegularFile(source);
  if (!file) return FailedRead(file.error());
  FirstRead r;
  r.st = file->st;
  if (kind == Endpoint::Kind::kJson) {
    auto bytes = ReadRegularFile(*file, source);
    if (!bytes) {
      FirstRead failed = FailedRead(bytes.error());
      failed.st = file->st;
      return failed;
    }
    // Taken over the same bytes the body is built from, so the recorded digest fits what is sent.
    r.digest = Sha256Hex(*bytes);
    // Content already known needs no body.
    if (known && *known == *r.digest) {
      r.unchanged = true;
      return r;
    }
    r.empty = IsEmptyContent(file_path, *bytes);
    if (*r.empty) return r;
    std::size_t expected_fields = 0;
    r.body = JsonBody(BuildJsonBodyFromBytes(*bytes, path::Base(file_path), &expected_fields));
    // The count means something only when the body was built.
    r.no_expected_fields = r.body->body.has_value() && expected_fields == 0;
    return r;
  }
  // Measured before the first byte is read: a file written while it is
  // hashed no longer matches the measure, and its transfer fails.
  const struct stat measure = file->st;
  r.digest = FileSha256(*file, source);
  if (!r.digest) {
    FirstRead failed = FailedRead(r.digest.error());
    failed.st = measure;
    return failed;
  }
  if (known && *known == *r.digest) {
    r.unchanged = true;
    return r;
  }
  // The size alone decides here; the placeholder values of IsEmptyContent apply to the JSON kind.
  r.empty = measure.st_size == 0;
  if (!*r.empty) {
    auto form = BuildMultipartForm(file_path, measure);
    if (form) form->body.path = source;  // named after file_path, read from source
    r.body = FormBody(std::move(form));
  }
  return r;
}

// "report.pdf" becomes "report_", the stamp and ".pdf", so the copy keeps its extension.
std::string QuarantineFileName(std::string_view file_path, const std::tm& local) {
  std::string base = path::Base(file_path);
  std::string ext(path::Ext(base));
  std::string stem = base.substr(0, base.size() - ext.size());
  return stem + "_" + FileNameStamp(local) + ext;
}

std::chrono::milliseconds RetryPolicy::PauseAfter(
    int attempt, std::optional<std::chrono::seconds> retry_after) const {
  // Doubles with each attempt: from 2 s, attempt 1 waits 2 s and attempt 3 waits 8 s (2 times 1 <<
  // 2). attempt must be at least 1, or the shift count is negative.
  std::chrono::milliseconds delay = initial_delay * (1L << (attempt - 1));
  // The server's wish can lengthen the pause but not shorten it: against a delay of 4 s, 10 s wins
  // and 3 s does not. A wish above max_retry_after is ignored, not cut down to it.
  if (retry_after && *retry_after <= max_retry_after && *retry_after > delay) delay = *retry_after;
  return delay;
}

// One delivery in the uploader's hands.
struct Uploader::Task {
  // Key in tasks_ and the handle Withdraw takes.
  std::uint64_t id = 0;
  Delivery delivery;
  DeliveryDone done;
  // Late callbacks compare this to see whether the delivery has moved on without them.
  UploadState state = UploadState::kReading;
  int attempt = 0;  // attempts made, earlier runs included
  int limit = 0;    // the attempt after which the delivery gives up
  DeliveryResult result;
  // The attempt under way only tries the API (Delivery::try_only).
  bool try_only = false;
  // While pausing: the loop timer that ends the pause, and the token
  // callback that ends it early.
  EventLoop::TimerId timer = 0;
  // Zero here, as in timer, means there is nothing to undo.
  CancelToken::CallbackId cancel_hook = 0;
};

// The HTTP timeout goes into the sender built here; the constructor below takes a finished sender
// and does not look at it.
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

// State changes after construction go through here with kUploadStates, so a new transition has to
// be allowed in that table as well.
void Uploader::Enter(Task& t, UploadState to) {
  ChangeState(kUploadStates, t.state, to, log_, t.delivery.file);
}

// Posts copies of the callback and the note, so neither depends on the Task, which may be gone
// when they run.
void Uploader::Note(const Task& t, AttemptNote note) {
  if (!t.delivery.on_attempt) return;
  note.task = t.id;
  loop_.Post([fn = t.delivery.on_attempt, note = std::move(note)] { fn(note); });
}

// Takes a delivery over and returns its id. The result comes through done, which End posts to the
// loop instead of calling it directly.
std::uint64_t Uploader::Deliver(Delivery delivery, DeliveryDone done) {
  auto t = std::make_shared<Task>();
  t->id = next_id_++;
  t->delivery = std::move(delivery);
  t->done = std::move(done);
  // The count goes on from earlier runs. With max_attempts 5, a delivery resumed at 3 has its
  // limit at 5 and one resumed at 5 gets 6; a parked one gets just one more.
  t->attempt = t->delivery.attempts;
  // Trying the API applies only to a delivery that takes turns, since without a reply it ends as
  // awaiting its turn.
  t->try_only = t->delivery.try_only && t->delivery.takes_turns;
  // A delivery resumed past the last attempt still gets one.
  t->limit = t->delivery.parked_retry ? t->attempt + 1
                                      : std::max(policy_.max_attempts, t->attempt + 1);
  // Carried over so that the result reports the earlier copy and Quarantine makes no second one.
  t->result.quarantine_copy = t->delivery.quarantine_copy;
  tasks_.emplace(t->id, t);
  // A read the caller already did saves the first trip to the pool. It is moved out, as later
  // attempts read the file again.
  if (std::optional<FirstRead> first = std::exchange(t->delivery.first, std::nullopt)) {
    OnFirstRead(t, std::move(*first));
    return t->id;
  }
  // The worker gets copies of what it needs and does not touch the Task. Passing no known digest
  // means the read cannot stop as unchanged.
  pool_.Run<FirstRead>(
      [kind = t->delivery.endpoint->kind, file = t->delivery.file,
       from = t->delivery.read_from] { return ReadFirst(kind, file, std::nullopt, from); },
      [this, t](FirstRead read) {
        // Withdraw may have ended the delivery during the read; the captured pointer kept the Task
        // alive for this check.
        if (t->state == UploadState::kReading) OnFirstRead(t, std::move(read));
      });
  return t->id;
}

// Takes a delivery back while nothing irrevocable is under way: during a read or a pause. True
// means done will not run. False means the id is unknown or finished, or that a request or a
// quarantine copy is running, whose result still arrives through done.
bool Uploader::Withdraw(std::uint64_t id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  Task& t = *it->second;
  switch (t.state) {
    case UploadState::kReading:
    case UploadState::kPausing:
      break;
    default:
      return false;
  }
  if (t.timer != 0) loop_.CancelTimer(t.timer);
  t.timer = 0;
  UnhookCancel(t);
  Enter(t, UploadState::kDone);
  // A read still running holds the Task, so done is dropped here to release what it captured
  // without waiting for the worker.
  t.done = nullptr;
  // Comes last because t refers to the Task this entry owns, and erasing it may destroy that.
  tasks_.erase(it);
  return true;
}

void Uploader::OnFirstRead(const TaskPtr& t, FirstRead read) {
  if (read.digest) t->result.digest = *read.digest;
  t->result.st = read.st;
  // A failed read does not end the delivery here: the body carries the same error, so it becomes a
  // failed attempt with the usual pause and retry.
  if (!read.empty) {
    log_.Warn("Failed to check file size, proceeding with upload",
              {{"file", t->delivery.file}, {"error", read.empty.error().Message()}});
  } else if (*read.empty) {
    log_.Debug("Skipping empty file", {{"file", t->delivery.file}});
    End(t, DeliveryOutcome::kEmpty);
    return;
  }
  // Warned about once, on a fresh delivery; one resumed with earlier attempts stays quiet.
  if (read.no_expected_fields && t->attempt == 0) {
    log_.Warn("Incident file has none of the expected fields", {{"file", t->delivery.file}});
  }
  StartAttempt(t, std::move(read.body));
}

// An attempt without a body ready gets one from a worker first, read from
// the file as it is then; the digest recorded on success is of those bytes.
void Uploader::StartAttempt(const TaskPtr& t, std::optional<PreparedBody> body) {
  if (body) {
    Send(t, std::move(*body));
    return;
  }
  // Coming from a pause the state has to change; coming from the first read it is reading already,
  // and the table allows no step from reading to itself.
  if (t->state != UploadState::kReading) Enter(*t, UploadState::kReading);
  pool_.Run<FirstRead>(
      [kind = t->delivery.endpoint->kind, file = t->delivery.file,
       from = t->delivery.read_from] { return ReadFirst(kind, file, std::nullopt, from); },
      [this, t](FirstRead read) {
        if (t->state != UploadState::kReading) return;  // withdrawn meanwhile
        // Replaces the digest of the earlier read; when this read fails, the earlier one stays.
        if (read.digest) t->result.digest = *read.digest;
        t->result.st = read.st;
        // The file may have been emptied between two attempts; it then ends like one that was
        // empty from the start.
        if (read.empty && *read.empty) {
          log_.Debug("Skipping empty file", {{"file", t->delivery.file}});
          End(t, DeliveryOutcome::kEmpty);
          return;
        }
        Send(t, read.body ? std::move(*read.body) : PreparedBody{});
      });
}

void Uploader::Send(const TaskPtr& t, PreparedBody p) {
  Enter(*t, UploadState::kSending);
  // Checked before the count goes up, so a delivery cancelled here reports no extra attempt.
  if (t->delivery.ctx->Cancelled()) {
    log_.Info("Upload cancelled",
              {{"file", t->delivery.file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
    End(t, DeliveryOutcome::kCancelled);
    return;
  }
  // Counted before the body is looked at, so an unreadable file uses up attempts too and reaches
  // its limit.
  ++t->attempt;
  // No request goes out, so there is no kStarted note, just the failure.
  if (!p.body) {
    Failed(t, p.body.error(), Reach::kNoRequest, FailureStage::kFile, std::nullopt);
    return;
  }
  Note(*t, AttemptNote{.kind = AttemptNote::Kind::kStarted, .attempt = t->attempt});
  // The callback's pointer keeps the Task, and with it the token and endpoint passed here, alive
  // until the outcome.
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
  if (auto* no = std::get_if<Rejected>(&outcome)) {
    log_.Error("Server rejected upload, no retry", {{"file", file},
                                                    {"url", no->url},
                                                    {"http_status", no->http_status},
                                                    {"body", no->body},
                                                    {"status", "failed"}});
    // The server judged the file itself, so the reply body becomes the last error, this is no API
    // failure, and no pause or retry follows.
    t->result.http_status = no->http_status;
    t->result.last_error = std::move(no->body);
    t->result.api_failure = false;
    Quarantine(t, DeliveryOutcome::kRejected);
    return;
  }
  auto& failed = std::get<AttemptFailed>(outcome);
  if (failed.error.Is<NotSentDetail>()) {
    // Cancelled while it waited for a connection: the server never saw it.
    --t->attempt;
    End(t, DeliveryOutcome::kCancelled);
    return;
  }
  // The order matters: a reply earlier in the redirect chain counts as reached even if the
  // exchange was then cancelled, and a cancellation without one says nothing about the API.
  Reach reach = failed.replied                          ? Reach::kReplied
                : failed.error.Is<CanceledDetail>()     ? Reach::kNoRequest
                                                        : Reach::kNoReply;
  Failed(t, failed.error, reach, StageOfFailure(failed.error), failed.retry_after);
}

// A failed attempt: its record, then the pause before the next one (a
// parked file's one attempt ends here).
void Uploader::Failed(const TaskPtr& t, const Error& error, Reach reach, FailureStage stage,
                      std::optional<std::chrono::seconds> retry_after) {
  // The exchange clears the mark whatever the reach, so it covers one attempt. With a reply, or a
  // file that could not be read, the failure is handled like an ordinary one.
  if (std::exchange(t->try_only, false) && reach == Reach::kNoReply) {
    NotCounted(t, error);
    return;
  }
  t->result.last_error = error.Message();
  // The way to the API failed, not the file: no reply, or a temporary one.
  t->result.api_failure = reach != Reach::kNoRequest;
  log_.Warn("Upload attempt failed",
            {{"file", t->delivery.file}, {"attempt", t->attempt}, {"error", error.Message()}});
  Note(*t, AttemptNote{.kind = AttemptNote::Kind::kFailed,
                       .attempt = t->attempt,
                       .error = error.Message(),
                       .reach = reach,
                       .stage = stage});
  // A parked delivery gets neither a pause nor a quarantine copy here.
  if (t->delivery.parked_retry) {
    End(t, t->delivery.ctx->Cancelled() ? DeliveryOutcome::kCancelled : DeliveryOutcome::kGivenUp);
    return;
  }
  // The limit is checked in AfterPause, so the last failure waits out its pause too: with a limit
  // of 5 and a first delay of 1 s, giving up comes 16 s after the fifth failure unless the server
  // asked for longer.
  Pause(t, policy_.PauseAfter(t->attempt, retry_after));
}

// A first attempt that only tried the API and got no reply tells nothing
// new: it is no attempt, and the delivery ends awaiting its turn with the
// others, so that an outage still costs only the records of the file that
// tries it.
void Uploader::NotCounted(const TaskPtr& t, const Error& error) {
  // Takes back the count made in Send, so the result shows as many attempts as before.
  --t->attempt;
  t->result.last_error = error.Message();
  t->result.api_failure = true;
  log_.Info("New file tried at once, API still unreachable: it waits with the others",
            {{"file", t->delivery.file}, {"error", error.Message()}});
  // Send has already announced this attempt as started; the uncounted mark tells the listener to
  // match it with no used attempt.
  Note(*t, AttemptNote{.kind = AttemptNote::Kind::kFailed,
                       .attempt = t->attempt,
                       .error = error.Message(),
                       .reach = Reach::kNoReply,
                       .uncounted = true});
  End(t, DeliveryOutcome::kAwaitsTurn);
}

// The pause ends at its time or, earlier, when the token is cancelled;
// both arrive on the loop, and whichever comes first finds the delivery
// still pausing.
void Uploader::Pause(const TaskPtr& t, std::chrono::milliseconds delay) {
  // The state must be pausing before the timer and the hook exist, because their handlers ignore a
  // delivery in another state.
  Enter(*t, UploadState::kPausing);
  t->timer = loop_.AddTimer(loop_.Now() + delay, [this, t] { AfterPause(t); });
  HookCancel(t);
}

void Uploader::AfterPause(const TaskPtr& t) {
  // A cancellation or a withdrawal got here first.
  if (t->state != UploadState::kPausing) return;
  // The timer has fired, so its id must not be cancelled later.
  t->timer = 0;
  if (t->attempt >= t->limit) {
    UnhookCancel(*t);
    log_.Error("Failed to upload file after multiple retries",
               {{"file", t->delivery.file}, {"error", t->result.last_error}, {"status", "failed"}});
    Quarantine(t, DeliveryOutcome::kGivenUp);
    return;
  }
  UnhookCancel(*t);
  // One that takes turns makes a single attempt per delivery; the caller brings it back with its
  // count in Delivery::attempts.
  if (t->delivery.takes_turns) {
    End(t, DeliveryOutcome::kAwaitsTurn);
    return;
  }
  // Passing no body makes the attempt read the file as it is now.
  StartAttempt(t, std::nullopt);
}

// The token may be cancelled on any thread; a pause ends on the loop.
void Uploader::HookCancel(const TaskPtr& t) {
  // The token holds the Task through this callback until it is removed, so leaving a pause has to
  // unhook it.
  t->cancel_hook =
      t->delivery.ctx->OnCancel([this, t] { loop_.Post([this, t] { OnCancel(t); }); });
}

void Uploader::UnhookCancel(Task& t) {
  if (t.cancel_hook != 0) t.delivery.ctx->Remove(t.cancel_hook);
  // Cleared so that a second call does nothing.
  t.cancel_hook = 0;
}

void Uploader::OnCancel(const TaskPtr& t) {
  // The posted call may arrive after the pause has ended or the delivery was withdrawn.
  if (t->state != UploadState::kPausing) return;
  // The callback has already run, so it is forgotten instead of removed.
  t->cancel_hook = 0;
  loop_.CancelTimer(t->timer);
  t->timer = 0;
  log_.Info("Upload cancelled during backoff",
            {{"file", t->delivery.file}, {"reason", CanceledReason()}, {"status", "cancelled"}});
  End(t, DeliveryOutcome::kCancelled);
}

void Uploader::Quarantine(const TaskPtr& t, DeliveryOutcome outcome) {
  if (!t->delivery.quarantine_copy.empty()) {
    End(t, outcome);  // copied when it first failed
    return;
  }
  Enter(*t, UploadState::kCopying);
  // The copy runs on a worker, and the function it returns stores the path and ends the delivery.
  // That step needs no state check, since Withdraw refuses a delivery that is copying.
  pool_.Submit([this, t, outcome]() -> WorkPool::Then {
    std::string copy = CopyToQuarantine(t->delivery.file, t->delivery.read_from);
    return [this, t, outcome, copy = std::move(copy)]() mutable {
      t->result.quarantine_copy = std::move(copy);
      End(t, outcome);
    };
  });
}

// Callers hold their own pointer to the Task, so t stays valid after the map entry is erased.
void Uploader::End(const TaskPtr& t, DeliveryOutcome outcome) {
  Enter(*t, UploadState::kDone);
  tasks_.erase(t->id);
  t->result.outcome = outcome;
  t->result.attempts = t->attempt;
  if (DeliveryDone done = std::move(t->done)) {
    // Posted, so done may call back into the uploader without finding it in the middle of a step.
    // The id is gone from tasks_ by then, and Withdraw returns false for it.
    loop_.Post([done = std::move(done), result = std::move(t->result)]() mutable {
      done(std::move(result));
    });
  }
}

// Returns the path of the copy, or an empty string when quarantine is off or a step failed; the
// delivery keeps its outcome either way. It runs on a worker, so it reads members but changes
// none.
std::string Uploader::CopyToQuarantine(const std::string& file_path,
                                       const std::string& read_from) const {
  if (quarantine_dir_.empty()) {
    log_.Info("Quarantine disabled, keeping failed file in original directory",
              {{"file", file_path}, {"status", "failed_not_quarantined"}});
    return {};
  }
  if (auto st = EnsureDir(quarantine_dir_); !st) {
    log_.Error("Failed to create quarantine directory",
               {{"dir", quarantine_dir_}, {"error", st.error().Message()}});
    return {};
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Several workers may be copying at once, and plain localtime would share one buffer between
  // them.
  localtime_r(&now, &local);
  // Named after file_path even when the bytes come from read_from, so an operator recognises the
  // file.
  std::string dest = path::Clean(quarantine_dir_ + "/" + QuarantineFileName(file_path, local));
  if (auto st = CopyFile(read_from.empty() ? file_path : read_from, dest); !st) {
    log_.Error("Failed to copy file to quarantine",
               {{"file", file_path}, {"dest", dest}, {"error", st.error().Message()}});
    return {};
  }
  log_.Info("Copied failed file to quarantine",
            {{"file", file_path}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
  return dest;
}

}  // namespace korvane
