#pragma once

// Helpers for the upload tests: the local API server (tests/e2e/apiserver.py)
// run as a child process and a CA and server certificate made with openssl;
// scratch directories come from common/files.hpp, the log sink from
// common/log_sink.hpp.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/log_sink.hpp"
#include "core/event_loop.hpp"
#include "core/logger.hpp"
#include "upload/uploader.hpp"

namespace korvane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long conn = 0;
  double time = 0;  // server's monotonic clock, seconds

  std::optional<std::string> Header(std::string_view name) const;
};

// A Python test server (script relative to tests/, e.g. "e2e/apiserver.py")
// as a child process. It prints its port(s) on its first line and exits when
// its standard input ends, that is when this process goes away, however it
// ends; the destructor also stops it at once.
class ChildServer {
 public:
  ChildServer(std::string_view script, const std::vector<std::string>& args);
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  int life_fd_ = -1;
  std::string first_line_;
};

// One control exchange on a fresh loopback connection to port; returns the
// reply's body.
std::string ControlExchange(int port, const std::string& method, const std::string& target,
                            const std::string& body = "");

// The API server (or, with --proxy-to, the proxy) as a child process.
class ApiServerProcess {
 public:
  explicit ApiServerProcess(std::vector<std::string> args = {});
  ApiServerProcess(const ApiServerProcess&) = delete;
  ApiServerProcess& operator=(const ApiServerProcess&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port><path>"
  std::string Url(std::string_view path, std::string_view scheme = "http") const;

  // Scripts the answers for a path ("*": every path without its own script);
  // responses is a JSON array of response objects.
  void Script(const std::string& path, const std::string& responses);
  std::vector<RecordedRequest> Requests();
  long Connections();
  void Reset();
  // A raw control exchange; returns the reply body.
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = "");

 private:
  ChildServer process_;
  int port_ = 0;
};

// The shared plain-HTTP server of this test process (started on first use,
// reset by the caller as needed).
ApiServerProcess& SharedServer();

// Test PKI made once per process: a CA and a server certificate for
// 127.0.0.1, localhost and api.korvane.test.
struct TestPki {
  std::string dir, ca_pem, cert_pem, key_pem;
};
const TestPki& Pki();

// A valid incident file's content.
inline constexpr char kIncident[] = R"({"casenumber": "B 1.2 240115 17", "caseheadword": "B 3",
  "casetime": "2024-01-15T10:00:00+01:00", "caselocation": "Hauptstr. 1"})";

// The records that contain needle, in order.
std::vector<std::string> Matching(const std::vector<std::string>& recs, std::string_view needle);
// Polls pred every 10 ms until it holds or limit has passed; its last value.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// The same while running loop on this thread, for a pred on what happens
// outside the loop (a test server's records); one on what the loop's own
// callbacks do is loop.RunUntil's.
bool WaitUntil(EventLoop& loop, const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// The names in a directory (none when it is missing).
std::vector<std::string> Files(const std::string& dir);

// The uploader's calls run to their end on loop (the uploader's), run on
// this thread; false when the task had not ended within limit.
bool UploadJsonAndWait(EventLoop& loop, Uploader& up, CancelToken& ctx, std::string file_path,
                       std::string target_url, std::string api_key,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));
bool UploadPdfAndWait(EventLoop& loop, Uploader& up, CancelToken& ctx, std::string file_path,
                      std::string target_url, std::string api_key,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
// A rejection as StatusOf words it, "HTTP Error: status code <status_code>,
// body: <body>"; found along the error's chain with Error::Find.
struct HttpError final : ErrorDetail {
  HttpError(std::int64_t status_code, std::string body)
      : status_code(status_code), body(std::move(body)) {}

  std::int64_t status_code;
  std::string body;  // as the rejection carries it (RecordBody)
};

// A sender's outcome as the status it stands for: an HttpError for a
// rejection, the error of a failed attempt.
Status StatusOf(SendOutcome outcome);
// A request's outcome, once it has one; it outlives a request that never
// ends within a test.
using PendingStatus = std::shared_ptr<std::optional<Status>>;
// Starts one request through sender, on the thread of its engine's loop.
PendingStatus SendRequest(const RequestSender& sender, CancelToken& ctx,
                          const std::string& target_url, RequestBody body,
                          const std::string& content_type, const std::string& api_key);
// Runs loop on this thread until pending has its outcome (or a minute has
// passed: then an error saying so).
Status WaitFor(EventLoop& loop, const PendingStatus& pending);
// A body of bytes in memory.
RequestBody Bytes(std::string body);
// One request through sender (whose engine runs on loop), run to its end on
// this thread.
Status SendRequestAndWait(EventLoop& loop, const RequestSender& sender, CancelToken& ctx,
                          const std::string& target_url, std::string body,
                          const std::string& content_type, const std::string& api_key);

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int UnusedPort();
// Runs a program with arguments, waits; returns its exit status.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace korvane::testing
