#include "upload/name_resolver.hpp"

#include "upload/failure_text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace korvane {

// Its failures say why, in words that tell a wrong name from a resolver
// that does not answer.
LookupResult SystemLookup(const std::string& host, const std::string& port) {
  return ResolveHost(host, port);
}

struct NameResolver::Mailbox {
  std::mutex mu;
  NameResolver* resolver = nullptr;  // null once the resolver is gone
  EventLoop* loop = nullptr;
};

NameResolver::NameResolver(EventLoop& loop, Options options)
    : loop_(loop),
      options_(std::move(options)),
      mailbox_(std::make_shared<Mailbox>()),
      alarm_(loop, [this] { OnDeadline(); }) {
  mailbox_->resolver = this;
  mailbox_->loop = &loop;
  if (!options_.run) {
    options_.run = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  }
}

NameResolver::~NameResolver() {
  std::lock_guard lock(mailbox_->mu);
  mailbox_->resolver = nullptr;
}

std::uint64_t NameResolver::Resolve(const std::string& host, const std::string& port,
                                    Clock::time_point deadline, Done done) {
  const std::string key = host + ":" + port;
  auto [it, fresh] = names_.try_emplace(key);
  Name& n = it->second;
  if (fresh) {
    n.host = host;
    n.port = port;
  }
  const Clock::time_point now = loop_.Now();
  if (!n.addresses.empty() && now - n.found_at < options_.keep) {
    done(n.addresses);
    return 0;
  }
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, Waiter{key, now, deadline, std::move(done)});
  n.waiters.push_back(id);
  if (n.lookup == 0 && !n.queued) Start(key);
  Arm();
  return id;
}

void NameResolver::Cancel(std::uint64_t id) {
  Leave(id);
  Arm();
}

// A lookup of its own for the name, on a thread, when fewer than the most
// run; else the name waits for one to end.
void NameResolver::Start(const std::string& key) {
  Name& n = names_.at(key);
  if (running_ >= options_.max_lookups) {
    n.queued = true;
    queue_.push_back(key);
    return;
  }
  ++running_;
  const std::uint64_t lookup = next_id_++;
  n.lookup = lookup;
  options_.run([mailbox = mailbox_, lookup_fn = options_.lookup, key, lookup, host = n.host,
                port = n.port] {
    LookupResult result = lookup_fn(host, port);
    std::lock_guard lock(mailbox->mu);
    if (mailbox->resolver == nullptr) return;
    mailbox->loop->Post([mailbox, key, lookup, result = std::move(result)]() mutable {
      // On the loop's thread, where the resolver is destroyed: no lock needed.
      if (mailbox->resolver != nullptr) mailbox->resolver->OnLookup(key, lookup, std::move(result));
    });
  });
}

void NameResolver::StartQueued() {
  while (running_ < options_.max_lookups && !queue_.empty()) {
    std::string key = std::move(queue_.front());
    queue_.pop_front();
    Name& n = names_.at(key);
    n.queued = false;
    if (!n.waiters.empty()) Start(key);
  }
}

void NameResolver::OnLookup(const std::string& key, std::uint64_t lookup, LookupResult result) {
  --running_;
  Name& n = names_.at(key);
  if (result) {
    n.addresses = *result;
    n.found_at = loop_.Now();
  }
  // A failed lookup that nobody follows any more (its waiters gave up and
  // another one started) tells the current waiters nothing.
  if (result || n.lookup == lookup) {
    if (n.lookup == lookup) n.lookup = 0;
    std::vector<std::uint64_t> ids = std::move(n.waiters);
    n.waiters.clear();
    for (std::uint64_t id : ids) {
      auto it = waiters_.find(id);
      if (it == waiters_.end()) continue;
      Done done = std::move(it->second.done);
      waiters_.erase(it);
      done(result);
    }
  }
  StartQueued();
  Arm();
}

void NameResolver::OnDeadline() {
  const Clock::time_point now = loop_.Now();
  std::vector<std::uint64_t> due;
  for (const auto& [id, w] : waiters_) {
    if (w.deadline <= now) due.push_back(id);
  }
  std::sort(due.begin(), due.end());
  for (std::uint64_t id : due) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) continue;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.since);
    Done done = std::move(it->second.done);
    Leave(id);
    const auto seconds = (waited.count() + 999) / 1000;
    done(Fail(Error("the resolver is not answering (no answer within " +
                        std::to_string(seconds) + " s)",
                    std::make_shared<const DeadlineDetail>())));
  }
  Arm();
}

// A waiter goes. A lookup nobody waits for any more is abandoned: it still
// counts until it returns, and the next request for its name starts afresh.
void NameResolver::Leave(std::uint64_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  Name& n = names_.at(it->second.key);
  waiters_.erase(it);
  std::erase(n.waiters, id);
  if (n.waiters.empty()) n.lookup = 0;
}

void NameResolver::Arm() {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, w] : waiters_) next = std::min(next, w.deadline);
  alarm_.Set(next);
}

}  // namespace korvane
