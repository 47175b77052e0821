#include "upload/origin_admission.hpp"

#include <algorithm>

namespace korvane {

OriginAdmission::Origin* OriginAdmission::Find(const std::string& origin) {
  auto it = origins_.find(origin);
  return it == origins_.end() ? nullptr : &it->second;
}

void OriginAdmission::Queue(const std::string& origin, bool tls, std::uint64_t id, bool first) {
  auto [it, fresh] = origins_.try_emplace(origin);
  Origin& o = it->second;
  if (fresh) {
    o.tls = tls;
    // Plain http is HTTP/1.1 only: one request per connection at a time.
    if (!tls) o.protocol = Origin::Protocol::kSerial;
  }
  if (first) {
    o.pending.push_front(id);
  } else {
    o.pending.push_back(id);
  }
}

// How many of the origin's requests may be with libcurl now, and whether
// they should wait to share a connection (pipewait). libcurl opens a new
// connection for any request it cannot put on an existing one; pipewait
// only makes sense once a ready connection is known to multiplex or is about
// to tell: otherwise libcurl would hold requests back until a first reply.
std::size_t OriginAdmission::Capacity(const Origin& o, Clock::time_point now,
                                      bool* pipewait) const {
  *pipewait = false;
  const std::size_t serial = std::max<std::size_t>(1, limits_.connections);
  if (o.protocol == Origin::Protocol::kSerial) return serial;
  if (o.ready > 0) {
    *pipewait = true;
    if (o.protocol == Origin::Protocol::kMultiplexed) {
      return std::max(serial, o.ready * limits_.streams);
    }
    return serial;
  }
  // No connection ready: one request opens it, the others wait for its
  // handshake; every further grace lets one more open a connection of its own.
  auto graces = static_cast<std::size_t>((now - o.unready_since) / limits_.grace);
  return std::min(serial, 1 + graces);
}

void OriginAdmission::Admit(const std::string& origin, Clock::time_point now, const Start& start) {
  Origin* o = Find(origin);
  if (o == nullptr) return;
  if (o->ready == 0 && o->active == 0) o->unready_since = now;  // this request opens it
  bool pipewait = false;
  while (!o->pending.empty() && o->active < Capacity(*o, now, &pipewait)) {
    std::uint64_t id = o->pending.front();
    o->pending.pop_front();
    start(id, pipewait);
  }
}

void OriginAdmission::AdmitAll(Clock::time_point now, const Start& start) {
  for (auto& [name, o] : origins_) {
    if (!o.pending.empty()) Admit(name, now, start);
  }
}

OriginAdmission::Clock::time_point OriginAdmission::NextGate(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [name, o] : origins_) {
    if (o.pending.empty() || o.protocol == Origin::Protocol::kSerial || o.ready > 0) continue;
    // The end of the current grace, unless no further one adds a request.
    auto graces = static_cast<std::size_t>((now - o.unready_since) / limits_.grace);
    if (graces + 1 >= limits_.connections) continue;
    next = std::min(next, o.unready_since + static_cast<long>(graces + 1) * limits_.grace);
  }
  return next;
}

void OriginAdmission::Started(const std::string& origin) {
  if (Origin* o = Find(origin)) o->active++;
}

void OriginAdmission::Stopped(const std::string& origin) {
  if (Origin* o = Find(origin); o != nullptr && o->active > 0) o->active--;
}

void OriginAdmission::ConnectionReady(const std::string& origin) {
  if (Origin* o = Find(origin)) o->ready++;
}

void OriginAdmission::ReadyConnectionClosed(const std::string& origin, Clock::time_point now) {
  if (Origin* o = Find(origin); o != nullptr && o->ready > 0 && --o->ready == 0) {
    o->unready_since = now;
  }
}

void OriginAdmission::LearnedProtocol(const std::string& origin, bool multiplexed) {
  Origin* o = Find(origin);
  if (o == nullptr || !o->tls) return;
  o->protocol = multiplexed ? Origin::Protocol::kMultiplexed : Origin::Protocol::kSerial;
}

void OriginAdmission::Replied(const std::string& origin) {
  if (Origin* o = Find(origin)) o->replies++;
}

std::uint64_t OriginAdmission::Replies(const std::string& origin) const {
  auto it = origins_.find(origin);
  return it == origins_.end() ? 0 : it->second.replies;
}

}  // namespace korvane
