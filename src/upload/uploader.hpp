#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/event_loop.hpp"
#include "core/logger.hpp"
#include "core/work_pool.hpp"
#include "upload/delivery.hpp"
#include "upload/http_engine.hpp"
#include "upload/request_sender.hpp"

namespace korvane {

// The upload side of a delivery's state.
enum class UploadState {
  kReading,  // a worker reads the file for the next attempt's body
  kSending,  // the request is on its way
  kPausing,  // between a failed attempt and the next
  kCopying,  // a worker copies the failed file to quarantine
  kDone,     // an outcome was reached, or the shutdown ended it
};

struct UploaderOptions {
  // Pause after the first failed attempt; it doubles after each further one.
  std::chrono::milliseconds initial_delay{1000};
  // Overall limit of one request, redirects included.
  std::chrono::milliseconds http_timeout{30000};
  Logger* log = nullptr;  // null: the process's logger
};

// How one attempt goes out: done gets its outcome on the loop. The request
// sender over the HTTP engine, unless the uploader was given another.
using AttemptSender = std::function<void(CancelToken& ctx, const Endpoint& to, RequestBody body,
                                         const std::string& content_type, OutcomeCallback done)>;

// Carries deliveries from their first attempt to their outcome: uploaded,
// skipped as empty, rejected (then copied to quarantine), given up after the
// last attempt (then copied to quarantine), or cancelled by the shutdown.
// Each delivery has its own attempts and pauses; whether a later attempt may
// go now (a free slot, the API reachable) is its owner's call: a delivery
// that takes turns ends after each pause (kAwaitsTurn), and its owner hands
// the file over again at its turn. Everything here runs on the
// loop's thread, the only one that touches a delivery; the file work
// (reading, building a body, the quarantine copy) goes to the pool, so
// waiting deliveries hold no threads.
//
// What a delivery tells its owner (its notes and its end) is posted to the
// loop, never called from within Deliver or Withdraw.
//
// The uploader owns the upload side of a delivery's state: ChangeState in
// Enter is the only place that changes it.
class Uploader {
 public:
  // Requests go out on engine, which runs on loop.
  Uploader(EventLoop& loop, HttpEngine& engine, WorkPool& pool, std::string quarantine_dir,
           UploaderOptions options = {});
  // Requests go out through send.
  Uploader(EventLoop& loop, AttemptSender send, WorkPool& pool, std::string quarantine_dir,
           UploaderOptions options = {});
  // Destroy it only once every delivery has ended (Active() is 0), on the
  // loop's thread.
  ~Uploader() = default;
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Takes a delivery (whose file, endpoint and token are set) to its outcome,
  // its first attempt at once; returns the id Withdraw takes. done runs
  // exactly once, on the loop, when it has ended. Loop thread only.
  std::uint64_t Deliver(Delivery delivery, DeliveryDone done);

  // Ends a delivery that is not in an exchange or a quarantine copy now
  // (reading or pausing) at once, with no record and without its done:
  // true when it was so ended. False when it is in an exchange or
  // copy (which then goes on) or has ended.
  bool Withdraw(std::uint64_t id);

  // Deliveries not yet ended.
  std::size_t Active() const { return tasks_.size(); }

 private:
  struct Task;
  using TaskPtr = std::shared_ptr<Task>;

  void Enter(Task& t, UploadState to);
  void Note(const Task& t, AttemptNote note);
  void OnFirstRead(const TaskPtr& t, FirstRead read);
  void StartAttempt(const TaskPtr& t, std::optional<PreparedBody> body);
  void Send(const TaskPtr& t, PreparedBody prepared);
  void OnOutcome(const TaskPtr& t, SendOutcome outcome);
  void Failed(const TaskPtr& t, const Error& error, Reach reach, FailureStage stage,
              std::optional<std::chrono::seconds> retry_after);
  void NotCounted(const TaskPtr& t, const Error& error);
  void Pause(const TaskPtr& t, std::chrono::milliseconds delay);
  void AfterPause(const TaskPtr& t);
  void OnCancel(const TaskPtr& t);
  void HookCancel(const TaskPtr& t);
  void UnhookCancel(Task& t);
  void Quarantine(const TaskPtr& t, DeliveryOutcome outcome);
  void End(const TaskPtr& t, DeliveryOutcome outcome);
  // Copies a failed file into the quarantine directory and logs the
  // outcome; the copy's path, or empty when none was made. On a worker.
  std::string CopyToQuarantine(const std::string& file_path, const std::string& read_from) const;

  std::string quarantine_dir_;
  RetryPolicy policy_;
  EventLoop& loop_;
  Logger& log_;
  AttemptSender send_;
  WorkPool& pool_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, TaskPtr> tasks_;
};

// Reads a file once, on a worker, for its digest; unless that equals known
// (the digest last recorded for the path), also whether it is empty and
// the first attempt's body, from the same read. A JSON file is read into
// memory and its body built from those bytes. A PDF is hashed as a stream
// from the descriptor whose size and modification time then guard the
// streamed body, so that what is sent is the version that was hashed.
// The content is read from read_from when it is given (a quarantine copy),
// the body still made for file_path.
FirstRead ReadFirst(Endpoint::Kind kind, const std::string& file_path,
                    const std::optional<std::string>& known, const std::string& read_from = {});

// Name of a quarantine copy: stem, "_", YYYYMMDD-HHMMSS of local, extension.
std::string QuarantineFileName(std::string_view file_path, const std::tm& local);

}  // namespace korvane
