#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/event_loop.hpp"
#include "core/logger.hpp"
#include "core/work_pool.hpp"
#include "upload/delivery.hpp"
#include "upload/http_engine.hpp"
#include "upload/http_error.hpp"
#include "upload/request_sender.hpp"

namespace korvane {

struct UploaderOptions {
  // Pause after the first failed attempt; it doubles after each further one.
  std::chrono::milliseconds initial_delay{1000};
  // Overall limit of one request, redirects included.
  std::chrono::milliseconds http_timeout{30000};
  // Where deliveries run: their steps on loop, blocking file work on pool,
  // requests on engine (required, on loop). Null loop: the process's
  // background loop; null pool: one of the uploader's own.
  EventLoop* loop = nullptr;
  HttpEngine* engine = nullptr;
  WorkPool* pool = nullptr;
  Logger* log = nullptr;
};

// Carries deliveries from their first attempt to their outcome: uploaded,
// skipped as empty, rejected (then copied to quarantine), given up after the
// last attempt (then copied to quarantine) or cancelled. Every step runs on
// one event loop, and the file work (the empty check, building a body, the
// quarantine copy) on a work pool, so thousands of waiting deliveries hold
// no threads. Destroy it only after every delivery has ended (the
// destructor waits for those still running).
class Uploader {
 public:
  explicit Uploader(std::string quarantine_dir, UploaderOptions options = {});
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Takes a delivery (whose file, endpoint and token are set) to its outcome;
  // returns at once. Its done runs exactly once, on the loop, when it has
  // ended. Any thread.
  void Deliver(std::shared_ptr<Delivery> delivery);

  // A delivery of one file each, for callers without records of their own.
  void UploadJSON(CancelToken& ctx, std::string file_path, TargetUrl target, std::string api_key,
                  std::function<void()> done);
  void UploadPDF(CancelToken& ctx, std::string file_path, TargetUrl target, std::string api_key,
                 std::function<void()> done);

  const std::string& quarantine_dir() const { return quarantine_dir_; }

 private:
  void DeliverFile(Endpoint endpoint, CancelToken& ctx, std::string file_path,
                   std::function<void()> done);
  void OnLoop(std::function<void()> fn);
  void Begin(const std::shared_ptr<Delivery>& d);
  void StartAttempt(const std::shared_ptr<Delivery>& d);
  void Send(const std::shared_ptr<Delivery>& d, PreparedAttempt prepared);
  void OnResult(const std::shared_ptr<Delivery>& d, Status st);
  void Pause(const std::shared_ptr<Delivery>& d, std::chrono::milliseconds delay);
  void AfterPause(const std::shared_ptr<Delivery>& d);
  void CancelPause(const std::shared_ptr<Delivery>& d);
  void Quarantine(const std::shared_ptr<Delivery>& d);
  void End(const std::shared_ptr<Delivery>& d);
  // Copies a failed file into the quarantine directory and logs the
  // outcome. On a worker.
  void CopyToQuarantine(const std::string& file_path);

  std::string quarantine_dir_;
  RetryPolicy policy_;
  EventLoop& loop_;
  Logger& log_;
  RequestSender sender_;
  std::unique_ptr<WorkPool> own_pool_;
  WorkPool& pool_;

  // Deliveries not yet ended, for the destructor.
  std::mutex mu_;
  std::condition_variable idle_;
  long running_ = 0;
};

std::unique_ptr<Uploader> NewUploader(std::string quarantine_dir, UploaderOptions options = {});

// Reads what one attempt needs (on a worker): the body (built afresh for
// every attempt, so a PDF is measured anew) and, for the first attempt,
// whether the file is empty (then no body is built).
PreparedAttempt PrepareAttempt(Endpoint::Kind kind, const std::string& file_path, bool first);

// True for a file of size 0, and for a ".json" file (any letter case) whose
// text, white space trimmed, is nothing, "", [], {} or null.
Result<bool> IsEmptyFile(const std::string& path);

// Name of a quarantine copy: stem, "_", YYYYMMDD-HHMMSS of local, extension.
std::string QuarantineFileName(std::string_view file_path, const std::tm& local);

}  // namespace korvane
