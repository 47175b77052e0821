/*
 * Runs one upload as a chain of HTTP exchanges. Send fills a heap-allocated Chain and calls Next,
 * which submits one request to the engine; OnReply then either moves the chain to the redirect's
 * target and calls Next again, or reduces the reply to an outcome through Finish. The URL, the
 * method and the right to send the key change from hop to hop, while the body and the time limit
 * belong to the whole chain. The pending callback owns the Chain, which goes away once no request
 * is under way.
 */
#include "upload/request_sender.hpp"

#include <optional>
#include <utility>

#include "core/quote.hpp"
#include "upload/http_error.hpp"
#include "upload/url.hpp"

namespace korvane {

namespace {

// The first request counts, so nine redirects are followed and the tenth ends the chain. The error
// text in OnReply spells out the number too.
constexpr int kMaxRequests = 10;

// With first "example.com", "api.example.com" passes and "badexample.com" fails for want of the
// dot. A parent domain of first fails as well.
bool SameHostOrSubdomain(const std::string& host, const std::string& first) {
  if (host == first) return true;
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

// One Send: the chain of requests that redirects make of it.
struct Chain : std::enable_shared_from_this<Chain> {
  // Engine, log and token are borrowed and must outlive the chain.
  HttpEngine* engine;
  Logger* log;
  CancelToken* ctx;
  // Stays as configured for the success record, while url moves on with the redirects.
  std::string target;
  RequestBody body;
  std::string content_type;
  std::string authorization;
  std::string first_host;
  UrlParts parts;  // of the current request
  // The limit covers the whole chain from when its first request went to
  // the network; queueing in the engine does not count.
  std::chrono::milliseconds timeout{};
  // Empty until the first reply, so the first request gets the whole limit.
  std::optional<EventLoop::Clock::time_point> first_started;
  OutcomeCallback done;

  std::string url;
  bool put = true;
  bool keep_auth = true;
  bool replied = false;  // a reply came, to this request or an earlier one of the chain
  int requests = 0;

  void Next() {
    ++requests;
    HttpExchangeRequest r;
    r.put = put;
    r.url = url;
    r.parts = parts;
    if (put) {
      r.content_type = content_type;
      r.body = body;
    }
    if (keep_auth) r.authorization = authorization;
    r.timeout = timeout;
    if (first_started) {
      // With a limit of 30 s and 12 s used, the next request gets 18 s. Exactly used up counts as
      // over, so a follow-up request is not given a zero limit.
      auto used = std::chrono::duration_cast<std::chrono::milliseconds>(engine->loop().Now() -
                                                                        *first_started);
      if (used >= timeout) {
        FailWith(Error::Wrap(Where(), Error("time limit reached while following redirects",
                                            std::make_shared<const DeadlineDetail>())));
        return;
      }
      r.timeout = timeout - used;
    }
    // Capturing self keeps the Chain alive during the exchange; Send's own pointer is gone by
    // then.
    engine->Submit(std::move(r), ctx, [self = shared_from_this()](Result<HttpExchangeReply> res) {
      self->OnReply(std::move(res));
    });
  }

  // "Put "<url>"" for error texts, without a password the URL may hold.
  std::string Where() const {
    return std::string(put ? "Put " : "Get ") + Quote(RedactUrlPassword(url));
  }

  void OnReply(Result<HttpExchangeReply> res) {
    std::string where = Where();
    if (!res) {
      FailWith(Error::Wrap(where, std::move(res.error())));
      return;
    }
    HttpExchangeReply& reply = *res;
    replied = true;
    if (!first_started) first_started = reply.started;
    // A redirect status without a location falls through and is judged like any other final
    // status.
    if (IsFollowedRedirect(reply.status) && !reply.location.empty()) {
      if (requests >= kMaxRequests) {
        FailWith(Error::Wrap(where, Error("stopped after 10 redirects")));
        return;
      }
      auto next = ResolveReference(url, reply.location);
      if (!next) {
        FailWith(Error::Wrap(where, std::move(next.error())));
        return;
      }
      auto next_parts = ParseRequestUrl(*next);
      if (!next_parts) {
        FailWith(Error::Wrap(where, std::move(next_parts.error())));
        return;
      }
      if (keep_auth && !SameHostOrSubdomain(next_parts->host, first_host)) keep_auth = false;
      // Never send the key in clear text after a redirect away from TLS.
      if (parts.scheme == "https" && next_parts->scheme == "http") keep_auth = false;
      // Replaced only now, since the scheme check above needs the parts of the request just
      // answered.
      parts = std::move(*next_parts);
      // Nothing sets put back to true, so a 307 after a 303 repeats the GET.
      if (reply.status == 301 || reply.status == 302 || reply.status == 303) put = false;
      url = std::move(*next);
      Next();
      return;
    }
    if (reply.status >= 200 && reply.status <= 299) {
      log->Info("File sent successfully", {{"url", target}, {"http_status", reply.status}});
      Finish(Uploaded{});
      return;
    }
    std::string body = RecordBody(reply.body, reply.body_size, *log->redactor());
    if (IsTemporaryStatus(reply.status)) {
      Finish(AttemptFailed{NewTemporaryHttpError(reply.status, body, reply.retry_after),
                           reply.retry_after, true});
      return;
    }
    Finish(Rejected{reply.status, std::move(body), RedactUrlPassword(url)});
  }

  void FailWith(Error error) { Finish(AttemptFailed{std::move(error), std::nullopt, replied}); }

  void Finish(SendOutcome outcome) {
    // Moved to a local first, so what the callback captured is released when Finish returns, even
    // if the Chain lives a little longer.
    OutcomeCallback cb = std::move(done);
    cb(std::move(outcome));
  }
};

}  // namespace

void RequestSender::Send(CancelToken& ctx, const TargetUrl& target, RequestBody body,
                         const std::string& content_type, const std::string& api_key,
                         OutcomeCallback done) const {
  const Result<UrlParts>& parts = target.parts();
  if (!parts) {
    // Nothing was sent, so replied keeps its default of false.
    done(AttemptFailed{parts.error(), std::nullopt});
    return;
  }
  auto chain = std::make_shared<Chain>();
  chain->engine = &engine_;
  chain->log = &log_;
  chain->ctx = &ctx;
  chain->target = target.text();
  chain->body = std::move(body);
  chain->content_type = content_type;
  chain->authorization = "Bearer " + api_key;
  chain->first_host = parts->host;
  chain->parts = *parts;
  chain->timeout = timeout_;
  chain->done = std::move(done);
  chain->url = target.text();
  // The Chain must already be owned by a shared_ptr here, because Next calls shared_from_this.
  chain->Next();
}

}  // namespace korvane
