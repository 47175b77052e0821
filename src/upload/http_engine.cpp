#include "upload/http_engine.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ip_address.hpp"
#include "upload/failure_text.hpp"
#include "upload/http_headers.hpp"
#include "upload/origin_admission.hpp"
#include "upload/proxy.hpp"
#include "upload/url.hpp"

namespace korvane {

namespace {

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::once_flag curl_init_once;

// How long a connection (the name's lookup included) may take at most,
// within the exchange's own limit.
constexpr long kConnectLimitMs = 30'000;

}  // namespace

// State owned by the loop's thread.
struct HttpEngine::Impl : std::enable_shared_from_this<Impl> {
  struct Transfer {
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
    std::uint64_t lookup = 0;          // waiting for the engine's resolver
    curl_slist* resolve = nullptr;     // the addresses found, for libcurl
    EventLoop::Clock::duration resolving{};  // how long the lookup took
    ReplyHeaders reply_headers;      // of the latest header block
    bool requested = false;          // the request went out once on this handle
    bool resend = false;             // libcurl was about to send it again: we do that
    int resends = 0;                 // in a row without the origin answering anything
    std::uint64_t replies_mark = 0;  // the origin's replies when last resent
    StreamedBodyReader body;
    char errbuf[CURL_ERROR_SIZE] = {};
    ExchangeWatch watch;  // what a failure is told from

    bool Tls() const { return req.parts.scheme == "https"; }
  };

  struct Socket {
    std::string origin;
    bool ready = false;
  };

  Impl(EventLoop& l, const HttpEngineOptions& o)
      : options(o),
        loop(l),
        admission({.connections = static_cast<std::size_t>(std::max(1L, o.max_host_connections)),
                   .streams = o.max_streams_per_connection,
                   .grace = o.connect_grace}),
        resolver(l, o.resolver) {}

  HttpEngineOptions options;
  EventLoop& loop;
  OriginAdmission admission;
  NameResolver resolver;
  CURLM* multi = nullptr;
  std::uint64_t next_id = 1;
  std::uint64_t connections_opened = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<curl_socket_t, Socket> sockets;
  std::vector<CURL*> spare;
  // Exchanges whose socket the loop refused to watch, with the reason:
  // nothing would ever wake them, so they fail once libcurl has returned.
  std::vector<std::pair<std::uint64_t, Error>> unwatched;
  bool in_curl = false;  // inside curl_multi_socket_action: no add/remove now
  // Inside Drive: a submission from a completion callback waits for the
  // next turn of the loop rather than re-entering libcurl's processing.
  int driving = 0;
  // libcurl asked for its timer to run at once (timeout 0).
  bool due_now = false;
  // libcurl's one timer, and the end of the earliest connect grace.
  LoopAlarm curl_alarm{loop, [this] { Drive(CURL_SOCKET_TIMEOUT, 0); }};
  LoopAlarm gate_alarm{loop, [this] { ActivateAll(); }};
  const OriginAdmission::Start start = [this](std::uint64_t id, bool pipewait) {
    if (auto it = transfers.find(id); it != transfers.end()) Start(it->second.get(), pipewait);
  };

  // Read once from the environment at the first Submit.
  bool env_read = false;
  std::string http_proxy, https_proxy, no_proxy, ca_file, ca_dir;

  bool stopped = false;  // the engine is going: everything fails at once

  void Submit(HttpExchangeRequest request, CancelToken* ctx, Callback cb);
  void Begin(std::uint64_t id);
  void Resolve(Transfer* t);
  void Resolved(std::uint64_t id, EventLoop::Clock::time_point since, LookupResult found);
  void Enqueue(Transfer* t);
  void Cancel(std::uint64_t id);
  static Error CanceledError(const Transfer& t);
  void Activate(const std::string& origin);
  void ActivateAll();
  void ScheduleGate() { gate_alarm.Set(admission.NextGate(loop.Now())); }
  void Drive(curl_socket_t s, int flags);
  void FailUnwatched();
  void Shutdown();
  void Start(Transfer* t, bool pipewait);
  void Release(Transfer* t, bool reuse = true);
  void Finish(Transfer* t, Result<HttpExchangeReply> result);
  void Completed(CURL* e, CURLcode code);
  ExchangeRoute RouteOf(const Transfer& t, std::optional<Proxy>& proxy) const;
  void FailLookup(Transfer* t, ExchangeFailure failure, const ExchangeFacts& facts);
  bool Resend(Transfer* t);
  void Learn(Transfer* t);
  void SocketReady(const std::string& origin, int local_port);
  static int OnSocket(CURL* e, curl_socket_t s, int what, void* p, void* socketp);
  static int OnTimer(CURLM* m, long timeout_ms, void* p);
  static size_t OnHeader(char* buf, size_t size, size_t n, void* p);
  static size_t OnBody(char* buf, size_t size, size_t n, void* p);
  static curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr);
  static int OnCloseSocket(void* p, curl_socket_t fd);
  static int OnPrereq(void* p, char* remote_ip, char* local_ip, int remote_port, int local_port);
};

// A transfer without a handle never went to the network, or (resent
// after the server refused it unprocessed) is waiting to go again.
Error HttpEngine::Impl::CanceledError(const Transfer& t) {
  if (t.easy != nullptr) return Error::Canceled();
  static const auto kNotSent = std::make_shared<const NotSentDetail>();
  Error canceled = Error::Canceled();
  return Error::WithCause(canceled.Message(), kNotSent, canceled);
}

HttpEngine::HttpEngine(EventLoop& loop, HttpEngineOptions options)
    : impl_(std::make_shared<Impl>(loop, options)) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLM* multi = impl_->multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(options.max_streams_per_connection));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, impl_.get());
}

HttpEngine::~HttpEngine() {
  impl_->Shutdown();
  for (CURL* e : impl_->spare) curl_easy_cleanup(e);
  impl_->spare.clear();
  curl_multi_cleanup(impl_->multi);  // closes pooled connections through OnCloseSocket
  impl_->multi = nullptr;
  // Cleaning up may set libcurl's timer once more.
  impl_->curl_alarm.Cancel();
}

EventLoop& HttpEngine::loop() const { return impl_->loop; }

std::uint64_t HttpEngine::ConnectionsOpened() const { return impl_->connections_opened; }

void HttpEngine::Submit(HttpExchangeRequest request, CancelToken* ctx, Callback cb) {
  impl_->Submit(std::move(request), ctx, std::move(cb));
}

void HttpEngine::Impl::Submit(HttpExchangeRequest request, CancelToken* ctx, Callback cb) {
  if (!env_read) {
    env_read = true;
    http_proxy = Env("HTTP_PROXY", "http_proxy");
    https_proxy = Env("HTTPS_PROXY", "https_proxy");
    no_proxy = Env("NO_PROXY", "no_proxy");
    ca_file = Env("SSL_CERT_FILE", nullptr);
    ca_dir = Env("SSL_CERT_DIR", nullptr);
  }
  auto owned = std::make_unique<Transfer>();
  Transfer* t = owned.get();
  t->impl = this;
  t->id = next_id++;
  t->req = std::move(request);
  t->cb = std::move(cb);
  t->ctx = ctx;
  const UrlParts& parts = t->req.parts;
  t->origin = parts.scheme + "://" + parts.host + ":" + parts.port;
  if (!IsLoopbackHost(parts.host)) t->proxy = t->Tls() ? https_proxy : http_proxy;
  std::uint64_t id = t->id;
  transfers.emplace(id, std::move(owned));
  std::weak_ptr<Impl> weak = weak_from_this();
  if (ctx != nullptr) {
    // May run on any thread. A token cancelled already runs this at once,
    // before the transfer is queued; the engine then finds the token
    // cancelled when it takes it up. Finish removes it, so it never runs
    // once the engine is gone.
    t->cancel_id = ctx->OnCancel([&l = loop, weak, id] {
      l.Post([weak, id] {
        if (auto impl = weak.lock()) impl->Cancel(id);
      });
    });
  }
  if (driving > 0) {
    loop.Post([weak, id] {
      if (auto impl = weak.lock()) impl->Begin(id);
    });
    return;
  }
  Begin(id);
}

// Takes up a submitted exchange: queued at its origin, and on the wire when
// the origin has room.
void HttpEngine::Impl::Begin(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;  // cancelled meanwhile
  Transfer* t = it->second.get();
  if (stopped) {
    Finish(t, Fail("HTTP engine stopped"));
    return;
  }
  if (t->ctx != nullptr && t->ctx->Cancelled()) {
    Finish(t, Fail(CanceledError(*t)));
    return;
  }
  const std::string& host = t->req.parts.host;
  const bool needs_lookup = t->proxy.empty() && host != "localhost" &&
                            !host.ends_with(".localhost") && !IsIpLiteral(host);
  if (needs_lookup) {
    Resolve(t);
    return;
  }
  Enqueue(t);
}

// The lookup counts towards the exchange's time limit, as libcurl's own
// would; the wait for a connection slot after it does not.
void HttpEngine::Impl::Resolve(Transfer* t) {
  const auto since = loop.Now();
  const auto limit =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(kConnectLimitMs), t->req.timeout);
  const std::uint64_t waiter = resolver.Resolve(
      t->req.parts.host, t->req.parts.port, since + limit,
      [this, id = t->id, since](LookupResult found) { Resolved(id, since, std::move(found)); });
  // Zero: the addresses were known and the transfer went on (or ended) already.
  if (waiter != 0) t->lookup = waiter;
}

void HttpEngine::Impl::Resolved(std::uint64_t id, EventLoop::Clock::time_point since,
                                LookupResult found) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  Transfer* t = it->second.get();
  t->lookup = 0;
  if (!found) {
    // Worded as a failed lookup of libcurl's is, without its text: libcurl
    // never saw this one.
    std::optional<Proxy> proxy;
    const ExchangeRoute route = RouteOf(*t, proxy);
    std::string text = DescribeFailure({ExchangeStep::kResolve, found.error().Message()},
                                       ExchangeFacts{}, route);
    Finish(t, Fail(ExchangeError(std::move(text), ExchangeStep::kResolve,
                                 found.error().Is<DeadlineDetail>())));
    return;
  }
  t->resolving = loop.Now() - since;
  std::string entry = t->req.parts.host + ":" + t->req.parts.port + ":";
  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::string& a = (*found)[i];
    if (i > 0) entry += ',';
    entry += a.find(':') == std::string::npos ? a : "[" + a + "]";
  }
  t->resolve = curl_slist_append(nullptr, entry.c_str());
  Enqueue(t);
}

void HttpEngine::Impl::Enqueue(Transfer* t) {
  admission.Queue(t->origin, t->Tls(), t->id);
  Activate(t->origin);
  // A handle just added asks for libcurl's timer at once: run it now, so
  // the request goes out without waiting for the loop's timer.
  if (due_now && driving == 0) {
    curl_alarm.Cancel();
    Drive(CURL_SOCKET_TIMEOUT, 0);
  }
}

void HttpEngine::Impl::Cancel(std::uint64_t id) {
  if (auto it = transfers.find(id); it != transfers.end()) {
    Finish(it->second.get(), Fail(CanceledError(*it->second)));
  }
}

void HttpEngine::Impl::Activate(const std::string& origin) {
  if (stopped || in_curl) return;
  admission.Admit(origin, loop.Now(), start);
  ScheduleGate();
}

void HttpEngine::Impl::ActivateAll() {
  if (stopped || in_curl) return;
  admission.AdmitAll(loop.Now(), start);
  ScheduleGate();
}

void HttpEngine::Impl::Start(Transfer* t, bool pipewait) {
  // Cancelled while it waited (the cancellation is on its way here): it
  // must not go out now that another's end made room.
  if (t->ctx != nullptr && t->ctx->Cancelled()) {
    Finish(t, Fail(CanceledError(*t)));
    return;
  }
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
  t->reply_headers = ReplyHeaders{};
  t->errbuf[0] = '\0';
  t->body.Reset(t->req.body.streamed.get());
  t->reply.started = loop.Now() - t->resolving;
  admission.Started(t->origin);

  const auto resolving = std::chrono::duration_cast<std::chrono::milliseconds>(t->resolving);
  const long timeout_ms = std::max<long>(1, static_cast<long>((t->req.timeout - resolving).count()));
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_URL, t->req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, pipewait ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(kConnectLimitMs, timeout_ms));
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
  if (t->resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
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
  t->watch.Observe(e);

  // No "Expect: 100-continue": the body goes out with the headers.
  curl_slist_free_all(t->headers);
  t->headers = curl_slist_append(nullptr, "Expect:");
  if (t->req.put) {
    if (t->req.body.streamed) {
      t->body.Attach(e);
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
    connections_opened += static_cast<std::uint64_t>(connects);
  }
  curl_multi_remove_handle(multi, t->easy);
  if (reuse && spare.size() < 64) {
    curl_easy_reset(t->easy);
    spare.push_back(t->easy);
  } else {
    curl_easy_cleanup(t->easy);
  }
  t->easy = nullptr;
  admission.Stopped(t->origin);
}

void HttpEngine::Impl::Finish(Transfer* t, Result<HttpExchangeReply> result) {
  auto it = transfers.find(t->id);
  if (it == transfers.end()) return;
  std::unique_ptr<Transfer> owned = std::move(it->second);
  transfers.erase(it);
  Release(t);
  if (t->lookup != 0) resolver.Cancel(t->lookup);
  t->lookup = 0;
  t->body.Close();
  curl_slist_free_all(t->headers);
  t->headers = nullptr;
  curl_slist_free_all(t->resolve);
  t->resolve = nullptr;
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
  admission.LearnedProtocol(t->origin, version >= CURL_HTTP_VERSION_2_0);
}

void HttpEngine::Impl::Completed(CURL* e, CURLcode code) {
  Transfer* t = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  if (t == nullptr) return;
  Learn(t);
  if (code == CURLE_ABORTED_BY_CALLBACK && t->body.error()) {
    Error err = *t->body.error();
    Finish(t, Fail(std::move(err)));
    return;
  }
  if (code != CURLE_OK) {
    std::string text = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(code);
    std::optional<ExchangeStep> step;
    // A request the server refused unprocessed goes again, at once and first
    // in line, as if it had never been sent (see OnPrereq). libcurl's own
    // error for running out of such rounds means the same.
    bool unprocessed = (code == CURLE_ABORTED_BY_CALLBACK && t->resend) ||
                       (code == CURLE_SEND_ERROR && text.starts_with("Connection died, tried"));
    if (unprocessed) {
      if (Resend(t)) return;
      text = "the server refused the request unprocessed " +
             std::to_string(options.max_unprocessed_resends + 1) + " times in a row";
    } else {
      std::optional<Proxy> proxy;
      const ExchangeRoute route = RouteOf(*t, proxy);
      const ExchangeFacts facts = ReadExchangeFacts(e, code, t->errbuf);
      if (auto failure = DiagnoseExchange(facts, t->watch, route)) {
        if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
          FailLookup(t, std::move(*failure), facts);
          return;
        }
        text = DescribeFailure(*failure, facts, route);
        step = failure->step;
      }
    }
    Finish(t, Fail(ExchangeError(std::move(text), step, code == CURLE_OPERATION_TIMEDOUT)));
    return;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  admission.Replied(t->origin);
  // A plain proxy's 407 is the proxy's word, not the API's: a failed attempt.
  if (status == 407 && !t->proxy.empty()) {
    std::optional<Proxy> proxy;
    const ExchangeRoute route = RouteOf(*t, proxy);
    const ExchangeFacts facts = ReadExchangeFacts(e, code, t->errbuf);
    if (auto failure = DiagnoseExchange(facts, t->watch, route)) {
      Finish(t, Fail(ExchangeError(DescribeFailure(*failure, facts, route), failure->step, false)));
      return;
    }
  }
  t->reply.status = status;
  t->reply.location = std::move(t->reply_headers.location);
  t->reply.retry_after = ParseRetryAfter(t->reply_headers.retry_after, std::time(nullptr));
  HttpExchangeReply reply = std::move(t->reply);
  Finish(t, std::move(reply));
}

// Where t went: for the texts of its failures. proxy holds the proxy the
// route points to.
ExchangeRoute HttpEngine::Impl::RouteOf(const Transfer& t, std::optional<Proxy>& proxy) const {
  const UrlParts& parts = t.req.parts;
  if (!t.proxy.empty() && !NoProxyExempts(parts.host, no_proxy)) {
    if (auto parsed = ParseProxy({"", t.proxy})) proxy = std::move(*parsed);
  }
  const long timeout_ms = std::max<long>(1, static_cast<long>(t.req.timeout.count()));
  auto seconds = [](long ms) { return (ms + 999) / 1000; };
  return ExchangeRoute{.tls = t.Tls(),
                       .host = parts.host,
                       .port = parts.port,
                       .proxy = proxy ? &*proxy : nullptr,
                       .addresses = {},
                       .connect_limit_s = seconds(std::min(kConnectLimitMs, timeout_ms)),
                       .exchange_limit_s = seconds(timeout_ms)};
}

// libcurl says only that a name was not found: a second look-up, by the
// engine's own resolver (bounded, off the loop), tells a name the DNS does
// not know from a resolver that does not answer. The connection slot is
// free meanwhile.
void HttpEngine::Impl::FailLookup(Transfer* t, ExchangeFailure failure,
                                  const ExchangeFacts& facts) {
  Release(t);
  std::optional<Proxy> proxy;
  const ExchangeRoute route = RouteOf(*t, proxy);
  const std::string& host = route.proxy != nullptr ? route.proxy->host : route.host;
  const std::string& port = route.proxy != nullptr ? route.proxy->port : route.port;
  const std::uint64_t waiter = resolver.Resolve(
      host, port, loop.Now() + std::chrono::seconds(route.connect_limit_s),
      [this, id = t->id, failure = std::move(failure), facts](LookupResult found) mutable {
        auto it = transfers.find(id);
        if (it == transfers.end()) return;  // cancelled meanwhile
        Transfer* t = it->second.get();
        t->lookup = 0;
        // A name that resolves now keeps libcurl's word for it.
        if (!found) failure.problem = found.error().Message();
        std::optional<Proxy> proxy;
        Finish(t, Fail(ExchangeError(DescribeFailure(failure, facts, RouteOf(*t, proxy)),
                                     failure.step, false)));
      });
  // Zero: the callback has run already.
  if (waiter != 0) t->lookup = waiter;
}

// Queues a refused request again on a fresh handle. Bounded only while the
// origin answers nothing else: a server that serves a few requests per
// connection (and refuses the rest with GOAWAY) makes progress every round,
// one that refuses everything does not.
bool HttpEngine::Impl::Resend(Transfer* t) {
  const std::uint64_t replies = admission.Replies(t->origin);
  if (replies > t->replies_mark) t->resends = 0;
  if (t->resends >= options.max_unprocessed_resends) return false;
  ++t->resends;
  t->replies_mark = replies;
  // A new handle: nothing of the refused stream's state is carried over.
  Release(t, /*reuse=*/false);
  admission.Queue(t->origin, t->Tls(), t->id, /*first=*/true);
  Activate(t->origin);
  return true;
}

// libcurl asks to hear about a socket (or no longer).
int HttpEngine::Impl::OnSocket(CURL* e, curl_socket_t s, int what, void* p, void* /*socketp*/) {
  auto* impl = static_cast<Impl*>(p);
  if (what == CURL_POLL_REMOVE) {
    impl->loop.Unwatch(s);
    return 0;
  }
  std::uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  Status watched = impl->loop.Watch(s, events, [impl, s](std::uint32_t ready) {
    int flags = 0;
    if (ready & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
    if (ready & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (ready & EPOLLERR) flags |= CURL_CSELECT_ERR;
    impl->Drive(s, flags);
  });
  if (!watched) {
    // Unwatched, the socket never wakes its exchange, which waits for
    // libcurl's next timer: while it waits for a reply, its time limit.
    // libcurl is busy now: the exchange fails as soon as it returns.
    Transfer* t = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t != nullptr) {
      impl->unwatched.emplace_back(
          t->id, Error::Wrap("could not watch the connection's socket", watched.error()));
    }
  }
  return 0;
}

// libcurl's one timer: -1 drops it, 0 means as soon as possible.
int HttpEngine::Impl::OnTimer(CURLM* /*m*/, long timeout_ms, void* p) {
  auto* impl = static_cast<Impl*>(p);
  impl->due_now = timeout_ms == 0;
  if (timeout_ms < 0) {
    impl->curl_alarm.Cancel();
  } else {
    impl->curl_alarm.Set(impl->loop.Now() + std::chrono::milliseconds(timeout_ms));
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
  FailUnwatched();
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) Completed(m->easy_handle, m->data.result);
  }
  ActivateAll();
  --driving;
}

void HttpEngine::Impl::FailUnwatched() {
  std::vector<std::pair<std::uint64_t, Error>> failed;
  failed.swap(unwatched);
  for (auto& [id, error] : failed) {
    if (auto it = transfers.find(id); it != transfers.end()) {
      Finish(it->second.get(), Fail(std::move(error)));
    }
  }
}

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
  t->impl->sockets[fd] = Socket{t->origin, false};
  return fd;
}

int HttpEngine::Impl::OnCloseSocket(void* p, curl_socket_t fd) {
  auto* impl = static_cast<Impl*>(p);
  if (auto it = impl->sockets.find(fd); it != impl->sockets.end()) {
    if (it->second.ready)
      impl->admission.ReadyConnectionClosed(it->second.origin, impl->loop.Now());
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
    admission.ConnectionReady(origin);
    return;
  }
}

size_t HttpEngine::Impl::OnHeader(char* buf, size_t size, size_t n, void* p) {
  static_cast<Transfer*>(p)->reply_headers.Take(std::string_view(buf, size * n));
  return size * n;
}

size_t HttpEngine::Impl::OnBody(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // Success bodies and bodies of redirects about to be followed are read to
  // the end and dropped; only a rejection's body is needed, and only its start.
  bool keep = !(code >= 200 && code <= 299) &&
              !(IsFollowedRedirect(code) && !t->reply_headers.location.empty());
  // A rejection's body goes into the error and the log; past kMaxErrorBody
  // it is still read to the end but dropped, so a hostile or broken server
  // (or a gzip bomb) cannot exhaust a small board's memory.
  if (keep) t->reply.body_size += size * n;
  if (keep && t->reply.body.size() < kMaxErrorBody) {
    t->reply.body.append(buf, std::min(size * n, kMaxErrorBody - t->reply.body.size()));
  }
  return size * n;
}

}  // namespace korvane
