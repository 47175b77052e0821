#include "upload/http_engine.hpp"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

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

}  // namespace

struct HttpEngine::Transfer {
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
  char errbuf[CURL_ERROR_SIZE] = {};
};

struct HttpEngine::Origin {
  std::deque<std::uint64_t> pending;
  std::size_t active = 0;
};

// State owned by the engine thread alone (after construction).
struct HttpEngine::Impl {
  HttpEngineOptions options;
  CURLM* multi = nullptr;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<std::string, Origin> origins;
  std::vector<CURL*> spare;
  Clock::time_point next_pending_deadline = Clock::time_point::max();

  // Read once from the environment at the first Submit.
  std::string http_proxy, https_proxy, no_proxy, ca_file, ca_dir;

  HttpEngine* self = nullptr;
  bool stopped = false;  // the loop has ended: everything fails at once

  void Add(std::unique_ptr<Transfer> owned);
  void Activate(const std::string& origin);
  void Start(Transfer* t);
  void Finish(Transfer* t, Result<HttpExchangeReply> result);
  void ExpirePending();
  void Completed(CURL* e, CURLcode code);
  static size_t OnHeader(char* buf, size_t size, size_t n, void* p);
  static size_t OnBody(char* buf, size_t size, size_t n, void* p);
};

HttpEngine::HttpEngine(HttpEngineOptions options) : impl_(std::make_unique<Impl>()) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = options;
  impl_->self = this;
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  thread_ = std::thread([this] { Loop(); });
}

HttpEngine::~HttpEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(impl_->multi);
  thread_.join();
  for (CURL* e : impl_->spare) curl_easy_cleanup(e);
  curl_multi_cleanup(impl_->multi);
}

HttpEngine& HttpEngine::Global() {
  static HttpEngine engine;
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
  Transfer* raw = t.release();
  Post([this, raw] { impl_->Add(std::unique_ptr<Transfer>(raw)); });
}

void HttpEngine::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(fn));
  }
  curl_multi_wakeup(impl_->multi);
}

void HttpEngine::Impl::Add(std::unique_ptr<Transfer> owned) {
  Transfer* t = owned.get();
  UrlParts parts;
  if (auto p = ParseUrl(t->req.url)) parts = std::move(*p);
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
  Origin& o = origins[t->origin];
  o.pending.push_back(t->id);
  next_pending_deadline = std::min(next_pending_deadline, t->req.deadline);
  Activate(t->origin);
}

void HttpEngine::Impl::Activate(const std::string& origin) {
  auto oit = origins.find(origin);
  if (stopped || oit == origins.end()) return;
  Origin& o = oit->second;
  while (o.active < options.max_active_per_origin && !o.pending.empty()) {
    std::uint64_t id = o.pending.front();
    o.pending.pop_front();
    auto it = transfers.find(id);
    if (it == transfers.end()) continue;  // finished while waiting
    Start(it->second.get());
  }
  if (o.active == 0 && o.pending.empty()) origins.erase(oit);
}

void HttpEngine::Impl::Start(Transfer* t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->req.deadline - Clock::now());
  if (left.count() <= 0) {
    Finish(t, Fail(Error("request timed out while waiting for a connection",
                         std::make_shared<const DeadlineDetail>())));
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
  origins[t->origin].active++;

  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_URL, t->req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min(30000L, static_cast<long>(left.count())));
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

  // No "Expect: 100-continue": the body goes out with the headers.
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (t->req.put) {
    static const std::string kEmpty;
    const std::string& body = t->req.body ? *t->req.body : kEmpty;
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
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

void HttpEngine::Impl::Finish(Transfer* t, Result<HttpExchangeReply> result) {
  auto it = transfers.find(t->id);
  if (it == transfers.end()) return;
  std::unique_ptr<Transfer> owned = std::move(it->second);
  transfers.erase(it);
  if (t->easy != nullptr) {
    long connects = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
      self->connections_opened_.fetch_add(static_cast<std::uint64_t>(connects));
    }
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_reset(t->easy);
    if (spare.size() < options.max_active_per_origin) {
      spare.push_back(t->easy);
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
    auto oit = origins.find(t->origin);
    if (oit != origins.end() && oit->second.active > 0) oit->second.active--;
  }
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

void HttpEngine::Impl::ExpirePending() {
  Clock::time_point now = Clock::now();
  if (now < next_pending_deadline) return;
  next_pending_deadline = Clock::time_point::max();
  std::vector<Transfer*> expired;
  for (auto& [origin, o] : origins) {
    for (std::uint64_t id : o.pending) {
      auto it = transfers.find(id);
      if (it == transfers.end()) continue;
      if (it->second->req.deadline <= now) {
        expired.push_back(it->second.get());
      } else {
        next_pending_deadline = std::min(next_pending_deadline, it->second->req.deadline);
      }
    }
  }
  for (Transfer* t : expired) {
    Finish(t, Fail(Error("request timed out while waiting for a connection",
                         std::make_shared<const DeadlineDetail>())));
  }
}

void HttpEngine::Impl::Completed(CURL* e, CURLcode code) {
  Transfer* t = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  if (t == nullptr) return;
  if (code != CURLE_OK) {
    std::string text = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      Finish(t, Fail(Error(std::move(text), std::make_shared<const DeadlineDetail>())));
    } else {
      Finish(t, Fail(Error(std::move(text))));
    }
    return;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t->reply.status = status;
  if (!t->has_location) t->reply.location.clear();
  HttpExchangeReply reply = std::move(t->reply);
  Finish(t, std::move(reply));
}

void HttpEngine::Loop() {
  std::vector<std::function<void()>> work;
  for (;;) {
    bool stop;
    {
      std::lock_guard lock(mu_);
      work.swap(inbox_);
      stop = stopping_;
    }
    for (auto& fn : work) fn();
    work.clear();
    if (stop) break;
    impl_->ExpirePending();
    int running = 0;
    curl_multi_perform(impl_->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(impl_->multi, &left)) {
      if (m->msg == CURLMSG_DONE) impl_->Completed(m->easy_handle, m->data.result);
    }
    // Sleep until a socket is ready, libcurl's own timer, the next deadline
    // of a queued request, or a wake-up from Post; never a busy poll.
    long long wait_ms = 3600 * 1000;
    if (impl_->next_pending_deadline != Clock::time_point::max()) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(impl_->next_pending_deadline -
                                                                     Clock::now())
                   .count() +
               1;
      wait_ms = std::clamp<long long>(d, 0, wait_ms);
    }
    curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  // Whatever is still in flight ends with an error, so every caller hears back.
  impl_->stopped = true;
  std::vector<Transfer*> left;
  for (auto& [id, t] : impl_->transfers) left.push_back(t.get());
  for (Transfer* t : left) impl_->Finish(t, Fail("HTTP engine stopped"));
  // Callbacks may have submitted more; those fail at once too.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      work.swap(inbox_);
    }
    if (work.empty()) break;
    for (auto& fn : work) fn();
    work.clear();
  }
}

size_t HttpEngine::Impl::OnHeader(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a proxy's CONNECT reply or a 1xx) starts afresh.
    t->has_location = false;
    t->reply.location.clear();
  } else if (StartsWithNoCase(line, "location:")) {
    t->reply.location = std::string(Trim(line.substr(9)));
    t->has_location = !t->reply.location.empty();
  }
  return size * n;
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
