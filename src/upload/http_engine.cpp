#include "upload/http_engine.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/event_loop.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "upload/url.hpp"

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::once_flag curl_init_once;

// The error of a streamed body whose file is no longer what was measured.
Error FileChanged(const std::string& path) {
  return Error("read " + path + ": the file changed while it was being sent");
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::seconds(999999999);  // "very long"
    long long n = 0;
    for (char c : value) n = n * 10 + (c - '0');
    return std::chrono::seconds(n);
  }
  std::string text(value);
  time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return std::chrono::seconds(when > now ? when - now : 0);
}

struct HttpEngine::Transfer {
  Impl* impl = nullptr;
  std::uint64_t id = 0;
  HttpExchangeRequest req;
  Callback cb;
  CancelToken* ctx = nullptr;
  CancelToken::CallbackId cancel_id = 0;
  std::string origin;
  std::string proxy;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpExchangeReply reply;
  bool has_location = false;
  std::string retry_after;  // the raw header value of the latest reply
  bool requested = false;   // the request went out once on this handle
  bool resend = false;      // libcurl was about to send it again: we do that
  int resends = 0;          // in a row without the origin answering anything
  // Reading a streamed body: where the next byte comes from, the file while
  // it is being read, and why reading stopped, if it did.
  std::uint64_t body_offset = 0;
  UniqueFd body_fd;
  std::optional<Error> body_error;
  std::uint64_t replies_mark = 0;  // the origin's replies when last resent
  char errbuf[CURL_ERROR_SIZE] = {};
};

// What the engine knows of one scheme://host:port and the requests waiting
// for it. Kept while the engine lives: there are only ever a few origins.
struct HttpEngine::Origin {
  enum class Protocol { kUnknown, kSerial, kMultiplexed };
  bool tls = false;
  Protocol protocol = Protocol::kUnknown;
  std::deque<std::uint64_t> pending;  // oldest first; no clock runs here
  std::size_t active = 0;             // handed to libcurl
  std::size_t ready = 0;              // connected, handshake done
  // Since when the origin has had no ready connection.
  Clock::time_point unready_since = Clock::time_point::min();
  std::uint64_t replies = 0;  // replies received, of any status
};

// State owned by the engine's loop thread alone (after construction).
struct HttpEngine::Impl {
  struct Socket {
    std::string origin;
    bool ready = false;
  };

  HttpEngineOptions options;
  CURLM* multi = nullptr;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<std::string, Origin> origins;
  std::unordered_map<curl_socket_t, Socket> sockets;
  std::vector<CURL*> spare;
  bool in_curl = false;  // inside curl_multi_socket_action: no add/remove now
  // Inside Drive: a submission from a completion callback waits for the
  // next turn of the loop rather than re-entering libcurl's processing.
  int driving = 0;
  // libcurl asked for its timer to run at once (timeout 0).
  bool due_now = false;
  // The loop: libcurl's sockets, its timer, the end of a connect grace, and
  // work posted by other threads.
  EventLoop& loop;
  // libcurl's one timer, and the end of the earliest connect grace.
  LoopAlarm curl_alarm{loop, [this] { Drive(CURL_SOCKET_TIMEOUT, 0); }};
  LoopAlarm gate_alarm{loop, [this] { ActivateAll(); }};

  // Read once from the environment at the first Submit.
  std::string http_proxy, https_proxy, no_proxy, ca_file, ca_dir;

  HttpEngine* self = nullptr;
  bool stopped = false;  // the loop has ended: everything fails at once

  void Add(std::unique_ptr<Transfer> owned);
  std::size_t Capacity(const Origin& o, Clock::time_point now, bool* pipewait) const;
  void Activate(const std::string& origin);
  void ActivateAll();
  Clock::time_point NextGate() const;
  void ScheduleGate();
  void Drive(curl_socket_t s, int flags);
  void Shutdown();
  static int OnSocket(CURL* e, curl_socket_t s, int what, void* p, void* socketp);
  static int OnTimer(CURLM* m, long timeout_ms, void* p);

  explicit Impl(EventLoop& l) : loop(l) {}
  void Start(Transfer* t, bool pipewait);
  void Release(Transfer* t, bool reuse = true);
  void Finish(Transfer* t, Result<HttpExchangeReply> result);
  void Completed(CURL* e, CURLcode code);
  bool Resend(Transfer* t);
  void Learn(Transfer* t);
  void SocketReady(const std::string& origin, int local_port);
  static size_t OnHeader(char* buf, size_t size, size_t n, void* p);
  static size_t OnBody(char* buf, size_t size, size_t n, void* p);
  static size_t OnRead(char* buf, size_t size, size_t n, void* p);
  static int OnSeek(void* p, curl_off_t offset, int origin);
  static void CloseBody(Transfer* t);
  static Status CheckBodyFile(Transfer* t);
  static curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr);
  static int OnCloseSocket(void* p, curl_socket_t fd);
  static int OnPrereq(void* p, char* remote_ip, char* local_ip, int remote_port, int local_port);
};

HttpEngine::HttpEngine(HttpEngineOptions options)
    : own_(std::make_unique<LoopThread>()), impl_(std::make_unique<Impl>(own_->loop())) {
  Init(options);
}

HttpEngine::HttpEngine(EventLoop& loop, HttpEngineOptions options)
    : impl_(std::make_unique<Impl>(loop)) {
  Init(options);
}

void HttpEngine::Init(HttpEngineOptions options) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = options;
  impl_->self = this;
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(options.max_streams_per_connection));
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
}

HttpEngine::~HttpEngine() {
  // libcurl's sockets and timer live on the loop: take them down there.
  RunOnLoop(impl_->loop, [this] {
    impl_->Shutdown();
    for (CURL* e : impl_->spare) curl_easy_cleanup(e);
    impl_->spare.clear();
    curl_multi_cleanup(impl_->multi);  // closes pooled connections through OnCloseSocket
    impl_->multi = nullptr;
    // Cleaning up may set libcurl's timer once more.
    impl_->curl_alarm.Cancel();
    // The loop's thread may outlive the engine (the shared loop runs until
    // the process ends, after OpenSSL's own clean-up): free its TLS state
    // now, while OpenSSL is still there to do it.
    OPENSSL_thread_stop();
  });
  own_.reset();
}

HttpEngine& HttpEngine::Global() {
  static HttpEngine engine(LoopThread::Shared().loop());
  return engine;
}

void HttpEngine::Submit(HttpExchangeRequest request, CancelToken* ctx, Callback cb) {
  std::call_once(env_once_, [this] {
    impl_->http_proxy = Env("HTTP_PROXY", "http_proxy");
    impl_->https_proxy = Env("HTTPS_PROXY", "https_proxy");
    impl_->no_proxy = Env("NO_PROXY", "no_proxy");
    impl_->ca_file = Env("SSL_CERT_FILE", nullptr);
    impl_->ca_dir = Env("SSL_CERT_DIR", nullptr);
  });
  auto t = std::make_unique<Transfer>();
  t->id = next_id_.fetch_add(1);
  t->req = std::move(request);
  t->cb = std::move(cb);
  t->ctx = ctx;
  std::uint64_t id = t->id;
  if (ctx != nullptr) {
    // A token cancelled already runs this at once, before the transfer is
    // queued; the engine then finds the token cancelled when it takes it up.
    t->cancel_id = ctx->OnCancel([this, id] {
      Post([this, id] {
        auto it = impl_->transfers.find(id);
        if (it == impl_->transfers.end()) return;
        impl_->Finish(it->second.get(), Fail(Error::Canceled()));
      });
    });
  }
  // On the loop's own thread (the daemon's uploads) the exchange starts
  // right here, without another turn of the loop.
  if (impl_->loop.InLoopThread() && impl_->driving == 0) {
    impl_->Add(std::move(t));
    return;
  }
  Transfer* raw = t.release();
  Post([this, raw] { impl_->Add(std::unique_ptr<Transfer>(raw)); });
}

void HttpEngine::Post(std::function<void()> fn) { impl_->loop.Post(std::move(fn)); }

void HttpEngine::Impl::Add(std::unique_ptr<Transfer> owned) {
  Transfer* t = owned.get();
  t->impl = this;
  const UrlParts& parts = t->req.parts;
  t->origin = parts.scheme + "://" + parts.host + ":" + parts.port;
  if (!IsLoopbackHost(parts.host)) {
    t->proxy = parts.scheme == "https" ? https_proxy : http_proxy;
  }
  transfers.emplace(t->id, std::move(owned));
  if (stopped) {
    Finish(t, Fail("HTTP engine stopped"));
    return;
  }
  if (t->ctx != nullptr && t->ctx->Cancelled()) {
    Finish(t, Fail(Error::Canceled()));
    return;
  }
  auto [it, fresh] = origins.try_emplace(t->origin);
  if (fresh) {
    it->second.tls = parts.scheme == "https";
    // Plain http is HTTP/1.1 only: one request per connection at a time.
    if (!it->second.tls) it->second.protocol = Origin::Protocol::kSerial;
  }
  it->second.pending.push_back(t->id);
  Activate(t->origin);
  // A handle just added asks for libcurl's timer at once: run it now, so
  // the request goes out without waiting for the loop's timer.
  if (due_now && driving == 0) {
    curl_alarm.Cancel();
    Drive(CURL_SOCKET_TIMEOUT, 0);
  }
}

// How many of the origin's requests may be with libcurl now, and whether
// they should wait to share a connection (pipewait). libcurl opens a new
// connection for any request it cannot put on an existing one; pipewait
// only makes sense once a ready connection is known to multiplex or is about
// to tell: otherwise libcurl would hold requests back until a first reply.
std::size_t HttpEngine::Impl::Capacity(const Origin& o, Clock::time_point now,
                                       bool* pipewait) const {
  *pipewait = false;
  const auto serial = static_cast<std::size_t>(std::max(1L, options.max_host_connections));
  if (o.protocol == Origin::Protocol::kSerial) return serial;
  if (o.ready > 0) {
    *pipewait = true;
    if (o.protocol == Origin::Protocol::kMultiplexed) {
      return std::max(serial, o.ready * options.max_streams_per_connection);
    }
    return serial;
  }
  // No connection ready: one request opens it, the others wait for its
  // handshake so that HTTP/2 can carry them all on it; every further grace
  // lets one more open a connection of its own.
  auto graces = static_cast<std::size_t>((now - o.unready_since) / options.connect_grace);
  return std::min(serial, 1 + graces);
}

void HttpEngine::Impl::Activate(const std::string& origin) {
  auto oit = origins.find(origin);
  if (stopped || in_curl || oit == origins.end()) return;
  Origin& o = oit->second;
  Clock::time_point now = Clock::now();
  if (o.ready == 0 && o.active == 0) o.unready_since = now;  // this request opens it
  bool pipewait = false;
  while (!o.pending.empty() && o.active < Capacity(o, now, &pipewait)) {
    std::uint64_t id = o.pending.front();
    o.pending.pop_front();
    auto it = transfers.find(id);
    if (it == transfers.end()) continue;  // finished while waiting
    Start(it->second.get(), pipewait);
  }
  ScheduleGate();
}

void HttpEngine::Impl::ActivateAll() {
  for (auto& [name, o] : origins) {
    if (!o.pending.empty()) Activate(name);
  }
}

// When the next connect grace ends for an origin whose requests wait.
Clock::time_point HttpEngine::Impl::NextGate() const {
  Clock::time_point next = Clock::time_point::max();
  Clock::time_point now = Clock::now();
  for (const auto& [name, o] : origins) {
    if (o.pending.empty() || o.protocol == Origin::Protocol::kSerial || o.ready > 0) continue;
    // The end of the current grace, unless no further one adds a request.
    auto graces = (now - o.unready_since) / options.connect_grace;
    if (graces + 1 >= options.max_host_connections) continue;
    next = std::min(next, o.unready_since + (graces + 1) * options.connect_grace);
  }
  return next;
}

void HttpEngine::Impl::Start(Transfer* t, bool pipewait) {
  CURL* e;
  if (!spare.empty()) {
    e = spare.back();
    spare.pop_back();
  } else {
    e = curl_easy_init();
  }
  if (e == nullptr) {
    Finish(t, Fail("could not create an HTTP transfer"));
    return;
  }
  t->easy = e;
  t->requested = false;
  t->resend = false;
  t->reply = HttpExchangeReply{};
  t->has_location = false;
  t->retry_after.clear();
  t->errbuf[0] = '\0';
  CloseBody(t);
  t->body_offset = 0;
  t->body_error.reset();
  t->reply.started = Clock::now();
  origins[t->origin].active++;

  const long timeout_ms = std::max<long>(1, static_cast<long>(t->req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_URL, t->req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, pipewait ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(30000L, timeout_ms));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
  // Always set: an empty proxy stops libcurl from reading the environment
  // itself (it would ignore upper-case HTTP_PROXY and honour ALL_PROXY).
  curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  // The engine follows its connections: which origin each socket serves and
  // whether its handshake is done.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);

  // No "Expect: 100-continue": the body goes out with the headers.
  curl_slist_free_all(t->headers);
  t->headers = curl_slist_append(nullptr, "Expect:");
  if (t->req.put) {
    if (const StreamedBody* sb = t->req.body.streamed.get()) {
      // Read while sent, with its length known up front: never chunked.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sb->Size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
    } else {
      static const std::string kEmpty;
      const std::string& body = t->req.body.bytes ? *t->req.body.bytes : kEmpty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    std::string ct = "Content-Type: " + t->req.content_type;
    if (t->req.content_type.empty()) ct = "Content-Type;";
    t->headers = curl_slist_append(t->headers, ct.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (!t->req.authorization.empty()) {
    std::string auth = "Authorization: " + t->req.authorization;
    t->headers = curl_slist_append(t->headers, auth.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_multi_add_handle(multi, e);
}

// Takes the transfer's handle back from libcurl, for reuse or (reuse false)
// to be dropped.
void HttpEngine::Impl::Release(Transfer* t, bool reuse) {
  if (t->easy == nullptr) return;
  long connects = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    self->connections_opened_.fetch_add(static_cast<std::uint64_t>(connects));
  }
  curl_multi_remove_handle(multi, t->easy);
  if (reuse && spare.size() < 64) {
    curl_easy_reset(t->easy);
    spare.push_back(t->easy);
  } else {
    curl_easy_cleanup(t->easy);
  }
  t->easy = nullptr;
  auto oit = origins.find(t->origin);
  if (oit != origins.end() && oit->second.active > 0) oit->second.active--;
}

void HttpEngine::Impl::Finish(Transfer* t, Result<HttpExchangeReply> result) {
  auto it = transfers.find(t->id);
  if (it == transfers.end()) return;
  std::unique_ptr<Transfer> owned = std::move(it->second);
  transfers.erase(it);
  Release(t);
  CloseBody(t);
  curl_slist_free_all(t->headers);
  t->headers = nullptr;
  // Waits if the token is running this transfer's cancel callback right now;
  // that callback only queues work here, so it finishes promptly.
  if (t->ctx != nullptr && t->cancel_id != 0) t->ctx->Remove(t->cancel_id);
  Callback cb = std::move(t->cb);
  std::string origin = t->origin;
  owned.reset();
  cb(std::move(result));
  Activate(origin);
}

// What a finished exchange tells about its origin's protocol.
void HttpEngine::Impl::Learn(Transfer* t) {
  long version = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0) {
    return;
  }
  auto oit = origins.find(t->origin);
  if (oit == origins.end() || !oit->second.tls) return;
  oit->second.protocol =
      version >= CURL_HTTP_VERSION_2_0 ? Origin::Protocol::kMultiplexed : Origin::Protocol::kSerial;
}

void HttpEngine::Impl::Completed(CURL* e, CURLcode code) {
  Transfer* t = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  if (t == nullptr) return;
  Learn(t);
  if (code == CURLE_ABORTED_BY_CALLBACK && t->body_error) {
    Error err = std::move(*t->body_error);
    Finish(t, Fail(std::move(err)));
    return;
  }
  if (code != CURLE_OK) {
    std::string text = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(code);
    // A request the server refused unprocessed goes again, at once and first
    // in line, as if it had never been sent (see OnPrereq). libcurl's own
    // error for running out of such rounds means the same.
    bool unprocessed = (code == CURLE_ABORTED_BY_CALLBACK && t->resend) ||
                       (code == CURLE_SEND_ERROR && text.starts_with("Connection died, tried"));
    if (unprocessed) {
      if (Resend(t)) return;
      text = "the server refused the request unprocessed " +
             std::to_string(options.max_unprocessed_resends + 1) + " times in a row";
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      Finish(t, Fail(Error(std::move(text), std::make_shared<const DeadlineDetail>())));
    } else {
      Finish(t, Fail(Error(std::move(text))));
    }
    return;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  origins[t->origin].replies++;
  t->reply.status = status;
  if (!t->has_location) t->reply.location.clear();
  t->reply.retry_after = ParseRetryAfter(t->retry_after, std::time(nullptr));
  HttpExchangeReply reply = std::move(t->reply);
  Finish(t, std::move(reply));
}

// Queues a refused request again on a fresh handle. Bounded only while the
// origin answers nothing else: a server that serves a few requests per
// connection (and refuses the rest with GOAWAY) makes progress every round,
// one that refuses everything does not.
bool HttpEngine::Impl::Resend(Transfer* t) {
  Origin& o = origins[t->origin];
  if (o.replies > t->replies_mark) t->resends = 0;
  if (t->resends >= options.max_unprocessed_resends) return false;
  ++t->resends;
  t->replies_mark = o.replies;
  self->resends_.fetch_add(1);
  // A new handle: nothing of the refused stream's state is carried over.
  Release(t, /*reuse=*/false);
  o.pending.push_front(t->id);
  Activate(t->origin);
  return true;
}

// libcurl asks to hear about a socket (or no longer).
int HttpEngine::Impl::OnSocket(CURL* /*e*/, curl_socket_t s, int what, void* p, void* /*socketp*/) {
  auto* impl = static_cast<Impl*>(p);
  if (what == CURL_POLL_REMOVE) {
    impl->loop.Unwatch(s);
    return 0;
  }
  std::uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  (void)impl->loop.Watch(s, events, [impl, s](std::uint32_t ready) {
    int flags = 0;
    if (ready & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
    if (ready & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (ready & EPOLLERR) flags |= CURL_CSELECT_ERR;
    impl->Drive(s, flags);
  });
  return 0;
}

// libcurl's one timer: -1 drops it, 0 means as soon as possible.
int HttpEngine::Impl::OnTimer(CURLM* /*m*/, long timeout_ms, void* p) {
  auto* impl = static_cast<Impl*>(p);
  impl->due_now = timeout_ms == 0;
  if (timeout_ms < 0) {
    impl->curl_alarm.Cancel();
  } else {
    impl->curl_alarm.Set(Clock::now() + std::chrono::milliseconds(timeout_ms));
  }
  return 0;
}

// Lets libcurl act on a ready socket (or its timer), then hands out what it
// finished and whatever may go on the wire now (a handshake finished).
void HttpEngine::Impl::Drive(curl_socket_t s, int flags) {
  ++driving;
  due_now = false;
  int running = 0;
  in_curl = true;
  curl_multi_socket_action(multi, s, flags, &running);
  in_curl = false;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) Completed(m->easy_handle, m->data.result);
  }
  ActivateAll();
  --driving;
}

// One timer for the earliest connect grace that still holds requests back.
void HttpEngine::Impl::ScheduleGate() { gate_alarm.Set(NextGate()); }

// Whatever is still in flight ends with an error, so every caller hears
// back; what is submitted from now on fails at once.
void HttpEngine::Impl::Shutdown() {
  stopped = true;
  std::vector<Transfer*> left;
  for (auto& [id, t] : transfers) left.push_back(t.get());
  for (Transfer* t : left) Finish(t, Fail("HTTP engine stopped"));
  gate_alarm.Cancel();
}

curl_socket_t HttpEngine::Impl::OnOpenSocket(void* p, curlsocktype /*purpose*/,
                                             curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  Impl& impl = *t->impl;
  impl.sockets[fd] = Socket{t->origin, false};
  return fd;
}

int HttpEngine::Impl::OnCloseSocket(void* p, curl_socket_t fd) {
  auto* impl = static_cast<Impl*>(p);
  if (auto it = impl->sockets.find(fd); it != impl->sockets.end()) {
    Origin& o = impl->origins[it->second.origin];
    if (it->second.ready && o.ready > 0 && --o.ready == 0) o.unready_since = Clock::now();
    impl->sockets.erase(it);
  }
  return ::close(fd);
}

// Runs when a connection is set up (handshake included) and the request is
// about to go out on it: that connection is ready to carry others.
//
// A second call for the same handle is libcurl sending the request again by
// itself, because the server refused it unprocessed (an HTTP/2 GOAWAY or
// REFUSED_STREAM, a reused connection closed under it). The engine stops
// that and resends on a fresh handle through its own queue, where the
// origin's limits apply and no state of the refused stream lingers.
int HttpEngine::Impl::OnPrereq(void* p, char* /*remote_ip*/, char* /*local_ip*/,
                               int /*remote_port*/, int local_port) {
  auto* t = static_cast<Transfer*>(p);
  t->impl->SocketReady(t->origin, local_port);
  if (t->requested) {
    t->resend = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->requested = true;
  return CURL_PREREQFUNC_OK;
}

void HttpEngine::Impl::SocketReady(const std::string& origin, int local_port) {
  for (auto& [fd, s] : sockets) {
    if (s.ready || s.origin != origin) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    int port = 0;
    if (ss.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    if (port != local_port) continue;
    s.ready = true;
    origins[origin].ready++;
    return;
  }
}

size_t HttpEngine::Impl::OnHeader(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a proxy's CONNECT reply or a 1xx) starts afresh.
    t->has_location = false;
    t->reply.location.clear();
    t->retry_after.clear();
  } else if (StartsWithNoCase(line, "retry-after:")) {
    t->retry_after = std::string(Trim(line.substr(12)));
  } else if (StartsWithNoCase(line, "location:")) {
    t->reply.location = std::string(Trim(line.substr(9)));
    t->has_location = !t->reply.location.empty();
  }
  return size * n;
}

void HttpEngine::Impl::CloseBody(Transfer* t) { t->body_fd.Reset(); }

// The file of a streamed body still is what was measured when the attempt
// began; otherwise the exchange fails (and the attempt is tried again).
Status HttpEngine::Impl::CheckBodyFile(Transfer* t) {
  const StreamedBody& sb = *t->req.body.streamed;
  struct stat st {};
  if (::fstat(t->body_fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", sb.path, errno));
  if (static_cast<std::uint64_t>(st.st_size) != sb.file_size || MtimeNs(st) != sb.file_mtime_ns) {
    return Fail(FileChanged(sb.path));
  }
  return {};
}

size_t HttpEngine::Impl::OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const StreamedBody& sb = *t->req.body.streamed;
  const std::uint64_t file_end = sb.head.size() + sb.file_size;
  size_t want = size * n;
  size_t done = 0;
  auto fail = [t](Error e) {
    t->body_error = std::move(e);
    CloseBody(t);
    return static_cast<size_t>(CURL_READFUNC_ABORT);
  };
  while (done < want && t->body_offset < sb.Size()) {
    std::uint64_t at = t->body_offset;
    size_t got;
    if (at < sb.head.size()) {
      got = std::min<std::uint64_t>(want - done, sb.head.size() - at);
      std::memcpy(buf + done, sb.head.data() + at, got);
    } else if (at < file_end) {
      if (!t->body_fd.valid()) {
        // A file swapped for a FIFO or a link meanwhile is refused, not followed.
        auto file = OpenRegularFile(sb.path);
        if (!file) return fail(std::move(file.error()));
        t->body_fd = std::move(file->fd);
        if (Status st = CheckBodyFile(t); !st) return fail(std::move(st.error()));
      }
      size_t chunk = std::min<std::uint64_t>(want - done, file_end - at);
      ssize_t r =
          ::pread(t->body_fd.get(), buf + done, chunk, static_cast<off_t>(at - sb.head.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::FromErrno("read", sb.path, errno));
      if (r == 0) return fail(FileChanged(sb.path));  // shorter than measured
      got = static_cast<size_t>(r);
      if (at + got == file_end) {
        // The whole file is out: it must not have changed meanwhile.
        if (Status st = CheckBodyFile(t); !st) return fail(std::move(st.error()));
        CloseBody(t);
      }
    } else {
      std::uint64_t in_tail = at - file_end;
      got = std::min<std::uint64_t>(want - done, sb.tail.size() - in_tail);
      std::memcpy(buf + done, sb.tail.data() + in_tail, got);
    }
    done += got;
    t->body_offset += got;
  }
  return done;
}

// libcurl rewinds a body it must send again; reads then start over.
int HttpEngine::Impl::OnSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t->req.body.streamed->Size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t HttpEngine::Impl::OnBody(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // Success bodies and bodies of redirects about to be followed are read to
  // the end and dropped; only a rejection's body is needed, and whole.
  bool keep = !(code >= 200 && code <= 299) && !(IsFollowedRedirect(code) && t->has_location);
  // A rejection's body goes into the error and the log; past kMaxErrorBody
  // it is still read to the end but dropped, so a hostile or broken server
  // (or a gzip bomb) cannot exhaust a small board's memory.
  if (keep && t->reply.body.size() < kMaxErrorBody) {
    t->reply.body.append(buf, std::min(size * n, kMaxErrorBody - t->reply.body.size()));
  }
  return size * n;
}

Status RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("setrlimit", errno));
  return {};
}

}  // namespace korvane
