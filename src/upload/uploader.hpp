#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/timer_service.hpp"
#include "upload/http_engine.hpp"
#include "upload/http_error.hpp"
#include "upload/request_sender.hpp"

namespace korvane {

struct UploaderOptions {
  // Pause after the first failed attempt; it doubles after each further one.
  std::chrono::milliseconds initial_delay{1000};
  // Overall limit of one sendRequest, redirects included.
  std::chrono::milliseconds http_timeout{30000};
  // Where the work happens; null means the process's own engine, timer
  // service and logger (tests inject their own).
  HttpEngine* engine = nullptr;
  TimerService* timers = nullptr;
  Logger* log = nullptr;
};

// A send function: one upload attempt. It may read the file briefly on the
// calling thread, then calls done exactly once, on any thread.
using SendFunction = std::function<void(CancelToken& ctx, const std::string& file_path,
                                        const std::string& target_url, const std::string& api_key,
                                        StatusCallback done)>;

// The upload client: the HTTP client settings and the quarantine directory.
// One instance serves every upload task; a task is a small state machine
// that waits on the engine's completions and the timer service, so thousands
// of waiting tasks hold no threads. Destroy it only after every task's done
// has run (the destructor waits for tasks still running).
class Uploader {
 public:
  explicit Uploader(std::string quarantine_dir, UploaderOptions options = {});
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Start one upload task each and return at once. done runs exactly once
  // when the task has ended (uploaded, skipped, rejected, gave up or
  // cancelled), on one of the upload machinery's threads. ctx must outlive
  // the task.
  void UploadJSON(CancelToken& ctx, std::string file_path, std::string target_url,
                  std::string api_key, std::function<void()> done);
  void UploadPDF(CancelToken& ctx, std::string file_path, std::string target_url,
                 std::string api_key, std::function<void()> done);

  // The retrying upload with any send function.
  void UploadWithRetry(CancelToken& ctx, std::string file_path, std::string target_url,
                       std::string api_key, SendFunction send, std::function<void()> done);

  // The two send functions.
  void SendJsonBody(CancelToken& ctx, const std::string& file_path, const std::string& target_url,
                    const std::string& api_key, StatusCallback done);
  void SendMultipart(CancelToken& ctx, const std::string& file_path, const std::string& target_url,
                     const std::string& api_key, StatusCallback done);

  // One PUT; done runs on the engine thread.
  void SendRequestAsync(CancelToken& ctx, const std::string& target_url, std::string body,
                        const std::string& content_type, const std::string& api_key,
                        StatusCallback done);

  // Copies a failed file into the quarantine directory and logs the outcome.
  void CopyToQuarantine(const std::string& file_path);

  const std::string& quarantine_dir() const { return quarantine_dir_; }

 private:
  struct Task;
  friend struct Task;

  void Post(std::function<void()> fn);
  void WorkerLoop();
  void StartTask(std::shared_ptr<Task> task);
  void TaskEnded();

  std::string quarantine_dir_;
  UploaderOptions options_;
  TimerService& timers_;
  Logger& log_;
  RequestSender sender_;

  // One small worker reads files and builds bodies, so neither the engine's
  // nor the timer service's thread ever waits on the disk.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  long tasks_ = 0;
  std::thread worker_;
};

std::unique_ptr<Uploader> NewUploader(std::string quarantine_dir, UploaderOptions options = {});

// True for a file of size 0, and for a ".json" file (any letter case) whose
// text, white space trimmed, is nothing, "", [], {} or null.
Result<bool> IsEmptyFile(const std::string& path);

// Name of a quarantine copy: stem, "_", YYYYMMDD-HHMMSS of local, extension.
std::string QuarantineFileName(std::string_view file_path, const std::tm& local);

}  // namespace korvane
