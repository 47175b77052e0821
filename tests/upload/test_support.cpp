/*
 * Gives upload tests their surroundings: child server processes, a temporary certificate
 * authority, and helpers that turn callback-driven uploads into blocking calls. ApiServerProcess
 * owns a ChildServer, reads the port from its first line of output, then scripts and inspects it
 * through short HTTP exchanges under /_ctl/. The upload helpers start work with a callback that
 * fills a shared result, then run the event loop until that result appears or a limit passes, so
 * the loop must be run for them to finish. The shared server and the certificates are made on
 * first use and cleaned up when the test program exits.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "json/json.hpp"

extern char** environ;

namespace korvane::testing {

namespace {

std::string Python() {
  // The distribution's interpreter starts much faster than a version shim.
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  // A bare name works here because posix_spawnp searches PATH.
  return "python3";
}

// Gathers six bits per character and emits a byte whenever eight are held. "TWE=" gives 19, 22, 4:
// after two characters 12 bits are held and the top eight are 77, 'M'; the third brings 10 bits
// and yields 97, 'a', leaving two zero bits unused.
std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = val(c);
    // Characters outside the alphabet, such as '=' padding and line breaks, are skipped rather
    // than ending the decode.
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// A missing member and one that is not a string both become an empty string, so callers can pass
// the result of Get() unchecked.
std::string Str(const json::Value* v) {
  if (v == nullptr || v->AsString() == nullptr) return {};
  return *v->AsString();
}

}  // namespace

// Names compare without regard to case, as HTTP requires. With repeated headers the first one
// recorded wins.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(k[i])) !=
          std::tolower(static_cast<unsigned char>(name[i]))) {
        same = false;
      }
    }
    if (same) return v;
  }
  return std::nullopt;
}

// Two pipes join parent and child: "out" carries the child's stdout back, and "life" becomes its
// stdin, which reaches end of file once the parent closes its end or dies.
ChildServer::ChildServer(std::string_view script, const std::vector<std::string>& args) {
  std::string_view data = KORVANE_TEST_DATA;  // <src>/tests/upload/data
  constexpr std::string_view kTail = "upload/data";
  // Cuts the tail by length, so "<src>/tests/upload/data" leaves "<src>/tests/" and a script
  // "e2e/apiserver.py" resolves beneath it. The macro must end in exactly that tail.
  std::string path(data.substr(0, data.size() - kTail.size()));
  path += script;
  int out[2], life[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies on 0 and 1 do not
  // carry the flag. If the child inherited life[1], its own copy would stop it from ever seeing
  // end of file on stdin.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(life, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  life_fd_ = life[1];
  std::vector<std::string> argv = {Python(), path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into argv's strings, so argv must not change until the spawn is done.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, life[0], 0);
  int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends at once. While it held out[1], a child that died early would
  // not produce end of file in the read loop below.
  close(out[1]);
  close(life[0]);
  if (rc != 0) {
    close(out[0]);
    close(life_fd_);
    throw std::runtime_error("cannot start " + path);
  }
  pollfd p{out[0], POLLIN, 0};
  // The 20 seconds apply to each wait, not to the whole loop. A timeout, end of file or error
  // leaves first_line_ empty or partial without throwing, so the owner must check it; one read may
  // also bring in text past the newline.
  while (first_line_.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    first_line_.append(buf, static_cast<size_t>(n));
  }
  // Nothing reads the child's stdout after this, so a script should report what it has to in its
  // first line.
  close(out[0]);
}

ChildServer::~ChildServer() {
  // Closing the pipe signals end of file before SIGTERM is sent. The waitpid then blocks until the
  // child is gone, which avoids leaving a zombie.
  if (life_fd_ >= 0) close(life_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::string ControlExchange(int port, const std::string& method, const std::string& target,
                            const std::string& body) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    throw std::runtime_error("control connect failed");
  }
  // "Connection: close" lets the read loop below treat end of file as the end of the reply, with
  // no need to parse Content-Length.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(s, req.data(), req.size());
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(s);
  size_t head = reply.find("\r\n\r\n");
  // Returns what follows the blank line, skipping its four bytes. The status code is not examined,
  // and a reply without a complete header gives an empty string.
  return head == std::string::npos ? std::string() : reply.substr(head + 4);
}

// The lambda runs before process_ is built, placing the caller's arguments after the fixed ones.
ApiServerProcess::ApiServerProcess(std::vector<std::string> args)
    : process_("e2e/apiserver.py", [&] {
        std::vector<std::string> all = {"--port", "0", "--exit-on-eof"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
      }()) {
  // atoi stops at the newline and gives 0 for empty text, so a child that printed nothing is
  // caught by the check below. process_ is already constructed by then, so the throw also stops
  // the child.
  port_ = std::atoi(process_.first_line().c_str());
  if (port_ <= 0) throw std::runtime_error("API server did not report its port");
}

std::string ApiServerProcess::Url(std::string_view path, std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ApiServerProcess::Control(const std::string& method, const std::string& path,
                                      const std::string& body) {
  return ControlExchange(port_, method, path, body);
}

// Both values are pasted into the JSON as they are: path must need no escaping, and responses must
// already be JSON text.
void ApiServerProcess::Script(const std::string& path, const std::string& responses) {
  Control("POST", "/_ctl/script", "{\"path\": \"" + path + "\", \"responses\": " + responses + "}");
}

void ApiServerProcess::Reset() { Control("POST", "/_ctl/reset"); }

// Returns -1 when the reply does not parse or holds no numeric count, which keeps a failed query
// distinct from zero connections.
long ApiServerProcess::Connections() {
  auto v = json::Parse(Control("GET", "/_ctl/stats"));
  if (!v || v->Get("connections") == nullptr || !v->Get("connections")->IsNumber()) return -1;
  return static_cast<long>(*v->Get("connections")->AsNumber());
}

// Members that are absent or of the wrong type leave that field empty or at its default instead of
// dropping the request. Bodies travel as base64 so that arbitrary bytes survive the JSON.
std::vector<RecordedRequest> ApiServerProcess::Requests() {
  std::vector<RecordedRequest> out;
  auto v = json::Parse(Control("GET", "/_ctl/requests"));
  if (!v || !v->IsArray()) return out;
  for (const json::Value& r : *v->AsArray()) {
    RecordedRequest rr;
    rr.method = Str(r.Get("method"));
    rr.path = Str(r.Get("path"));
    rr.body = Base64Decode(Str(r.Get("body_b64")));
    if (auto* c = r.Get("conn"); c && c->IsNumber()) rr.conn = static_cast<long>(*c->AsNumber());
    if (auto* t = r.Get("time"); t && t->IsNumber()) rr.time = *t->AsNumber();
    if (auto* hs = r.Get("headers"); hs && hs->IsArray()) {
      for (const json::Value& h : *hs->AsArray()) {
        const json::Array* kv = h.AsArray();
        // Headers come as two-element arrays, which preserves their order and any repeats; entries
        // of another shape are skipped.
        if (kv && kv->size() == 2) rr.headers.emplace_back(Str(&(*kv)[0]), Str(&(*kv)[1]));
      }
    }
    out.push_back(std::move(rr));
  }
  return out;
}

// Tests that share this server also share its scripted responses and recorded requests, so they
// should call Reset() between uses. The static reaper's destructor deletes the server at exit,
// which stops the child.
ApiServerProcess& SharedServer() {
  static ApiServerProcess* server = new ApiServerProcess();  // lives until exit
  static struct Reaper {
    ~Reaper() { delete server; }
  } reaper;
  return *server;
}

// Returns the exit code, or -1 if the program could not be started or was killed by a signal. args
// must name a program first; its stderr is discarded while stdout is inherited.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the files once, on the first call. If the lambda throws, the static stays uninitialised
// and the next call tries again.
const TestPki& Pki() {
  static TestPki pki = [] {
    TestPki p;
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/korvane-pki-XXXXXX";
    p.dir = mkdtemp(tmpl);
    p.ca_pem = p.dir + "/ca.pem";
    p.cert_pem = p.dir + "/server.pem";
    p.key_pem = p.dir + "/server.key";
    std::string ca_key = p.dir + "/ca.key", csr = p.dir + "/server.csr", ext = p.dir + "/ext.cnf";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:api.korvane.test\n"
                          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string ec = "ec_paramgen_curve:prime256v1";
    // The order matters: the authority comes first, then the server key and signing request, then
    // the certificate signed from both. The && chain stops at the first failure.
    bool ok =
        RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                    ca_key, "-out", p.ca_pem, "-days", "2", "-subj", "/CN=korvane test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE"}) == 0 &&
        RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                    p.key_pem, "-out", csr, "-subj", "/CN=127.0.0.1"}) == 0 &&
        RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_pem, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", p.cert_pem, "-days", "2", "-extfile", ext}) == 0;
    if (!ok) throw std::runtime_error("openssl could not make the test certificates");
    // Removed when the test program ends. A plain buffer: it outlives the
    // static TestPki, which is destroyed before this handler runs.
    static char dir_at_exit[64];
    std::snprintf(dir_at_exit, sizeof dir_at_exit, "%s", p.dir.c_str());
    std::atexit([] {
      // The error_code overload keeps a failed removal from throwing during exit.
      std::error_code ec;
      std::filesystem::remove_all(dir_at_exit, ec);
    });
    return p;
  }();
  return pki;
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so nothing listens there and the port is not reserved.
int UnusedPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

namespace {

// Runs loop until a delivery of file_path to kind's endpoint has ended, or
// limit passes. The flag outlives a delivery that did not end in time.
bool RunUpload(EventLoop& loop, Uploader& up, Endpoint::Kind kind, CancelToken& ctx,
               std::string file_path, std::string target_url, std::string api_key,
               std::chrono::milliseconds limit) {
  auto ended = std::make_shared<bool>(false);
  // The result is dropped, so true means the delivery finished, not that it succeeded. ctx is
  // passed by address and must outlive a delivery that runs past the limit.
  up.Deliver(Delivery{std::move(file_path),
                      std::make_shared<const Endpoint>(
                          Endpoint{kind, std::move(target_url), std::move(api_key)}),
                      &ctx, std::nullopt},
             [ended](DeliveryResult) { *ended = true; });
  return loop.RunUntil([&] { return *ended; }, limit);
}

}  // namespace

bool UploadJsonAndWait(EventLoop& loop, Uploader& up, CancelToken& ctx, std::string file_path,
                       std::string target_url, std::string api_key,
                       std::chrono::milliseconds limit) {
  return RunUpload(loop, up, Endpoint::Kind::kJson, ctx, std::move(file_path), std::move(target_url),
                   std::move(api_key), limit);
}

// Folds the three outcomes into one Status. A rejection with code 503 and body "busy" reads "HTTP
// Error: status code 503, body: busy" and also carries an HttpError holding both values.
Status StatusOf(SendOutcome outcome) {
  if (std::holds_alternative<Uploaded>(outcome)) return {};
  if (auto* no = std::get_if<Rejected>(&outcome)) {
    // The message copies the body first, because the body is moved into the HttpError afterwards.
    std::string message =
        "HTTP Error: status code " + std::to_string(no->http_status) + ", body: " + no->body;
    return Fail(Error(std::move(message),
                      std::make_shared<const HttpError>(no->http_status, std::move(no->body))));
  }
  return Fail(std::move(std::get<AttemptFailed>(outcome).error));
}

bool UploadPdfAndWait(EventLoop& loop, Uploader& up, CancelToken& ctx, std::string file_path,
                      std::string target_url, std::string api_key,
                      std::chrono::milliseconds limit) {
  return RunUpload(loop, up, Endpoint::Kind::kPdf, ctx, std::move(file_path), std::move(target_url),
                   std::move(api_key), limit);
}

// Returns without waiting. The optional stays empty until the outcome arrives, and the callback
// shares ownership of it, so a caller may drop its handle early.
PendingStatus SendRequest(const RequestSender& sender, CancelToken& ctx,
                          const std::string& target_url, RequestBody body,
                          const std::string& content_type, const std::string& api_key) {
  auto pending = std::make_shared<std::optional<Status>>();
  sender.Send(ctx, target_url, std::move(body), content_type, api_key,
              [pending](SendOutcome o) { *pending = StatusOf(std::move(o)); });
  return pending;
}

// Returns a copy, so the same pending status can be waited on again. Running out of time yields a
// failed Status rather than an exception.
Status WaitFor(EventLoop& loop, const PendingStatus& pending) {
  if (!loop.RunUntil([&] { return pending->has_value(); }, std::chrono::minutes(1))) {
    return Fail("no outcome within a minute");
  }
  return **pending;
}

RequestBody Bytes(std::string body) {
  RequestBody b;
  b.bytes = std::make_shared<const std::string>(std::move(body));
  return b;
}

Status SendRequestAndWait(EventLoop& loop, const RequestSender& sender, CancelToken& ctx,
                          const std::string& target_url, std::string body,
                          const std::string& content_type, const std::string& api_key) {
  return WaitFor(
      loop, SendRequest(sender, ctx, target_url, Bytes(std::move(body)), content_type, api_key));
}

// Plain substring search that keeps the input order; an empty needle matches every record.
std::vector<std::string> Matching(const std::vector<std::string>& recs, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& r : recs) {
    if (r.find(needle) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Sleeps between checks, so it suits conditions changed by another thread or process.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check after the deadline catches a change made during the final sleep, and means a zero
  // limit still tests once.
  return pred();
}

// Runs the loop between checks instead of sleeping; use it when the condition depends on callbacks
// from that loop, which a sleeping thread would hold up.
bool WaitUntil(EventLoop& loop, const std::function<bool()>& pred,
               std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    loop.RunFor(std::chrono::milliseconds(10));
  }
  return pred();
}

// Lists bare names, subdirectories included, in no particular order. A directory that cannot be
// opened gives an empty list, since the error goes to ec.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace korvane::testing
