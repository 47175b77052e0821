#include "watch/watcher.hpp"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace korvane {

namespace {

// Room for a few hundred typical records per read; one record with the
// longest possible name always fits.
constexpr std::size_t kBufSize = 32 * 1024;
static_assert(kBufSize >= sizeof(inotify_event) + NAME_MAX + 1);

}  // namespace

EventKind KindsFromMask(std::uint32_t mask) {
  EventKind kinds{};
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= EventKind::kCreate;
  if (mask & IN_MODIFY) kinds |= EventKind::kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= EventKind::kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= EventKind::kRename;
  if (mask & IN_ATTRIB) kinds |= EventKind::kChmod;
  return kinds;
}

static_assert(kWatchMask == (IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB));

Result<std::unique_ptr<Watcher>> NewWatcher() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("inotify_init1", errno));
  std::unique_ptr<Watcher> w(new Watcher(fd));
  w->buf_ = std::make_unique_for_overwrite<char[]>(kBufSize);
  return w;
}

Status Watcher::Add(const std::string& path) {
  int wd = inotify_add_watch(fd_.get(), path.c_str(), kWatchMask);
  if (wd < 0) return Fail(Error::FromErrno("inotify_add_watch", path, errno));
  watches_[wd] = path;
  return {};
}

Watcher::Item Watcher::Next() {
  Item out{Item::Kind::kNone, {}, Error("")};
  for (;;) {
    if (pending_) {
      out = Item{Item::Kind::kError, {}, std::move(*pending_)};
      pending_.reset();
      return out;
    }
    if (NextRecord(out)) return out;
    if (broken_) return Item{Item::Kind::kEnded, {}, Error("")};
    if (Fill(out)) return out;
  }
}

bool Watcher::Fill(Item& out) {
  for (;;) {
    ssize_t n = read(fd_.get(), buf_.get(), kBufSize);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      out.kind = Item::Kind::kNone;
      return true;
    }
    // Anything else would fail again on every try: report it and end the
    // streams rather than spin.
    broken_ = true;
    out = Item{Item::Kind::kError, {}, Error::FromErrno("read", "inotify", n < 0 ? errno : EIO)};
    return true;
  }
}

bool Watcher::NextRecord(Item& out) {
  while (pos_ + sizeof(inotify_event) <= len_) {
    inotify_event ev;
    std::memcpy(&ev, buf_.get() + pos_, sizeof ev);
    const char* name = buf_.get() + pos_ + sizeof ev;
    std::size_t name_len = ev.len;
    pos_ += sizeof ev + ev.len;
    if (pos_ > len_) break;  // the kernel never splits a record; be safe anyway

    if (ev.mask & IN_Q_OVERFLOW) {
      out = Item{Item::Kind::kOverflow, {}, Error("inotify event queue overflowed")};
      return true;
    }
    auto w = watches_.find(ev.wd);
    if (w == watches_.end()) continue;
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped the watch (directory deleted, file system gone).
      watches_.erase(w);
      continue;
    }
    EventKind kinds = KindsFromMask(ev.mask);
    if (kinds == EventKind{}) continue;

    WatchEvent e;
    e.kinds = kinds;
    e.path = w->second;
    std::size_t n = strnlen(name, name_len);  // the name is padded with NULs
    if (n > 0) {
      e.path += '/';
      e.path.append(name, n);
    }
    if (ev.mask & IN_MOVE_SELF) {
      // A moved directory is no longer where we registered it: stop
      // reporting its entries under a path that no longer names them.
      if (inotify_rm_watch(fd_.get(), ev.wd) < 0) {
        pending_ = Error::FromErrno("inotify_rm_watch", w->second, errno);
      }
      watches_.erase(w);
    }
    out = Item{Item::Kind::kEvent, std::move(e), Error("")};
    return true;
  }
  pos_ = len_ = 0;
  return false;
}

}  // namespace korvane
