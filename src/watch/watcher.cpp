#include "watch/watcher.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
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

std::uint32_t KindsFromMask(std::uint32_t mask) {
  std::uint32_t kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreate;
  if (mask & IN_MODIFY) kinds |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kRename;
  if (mask & IN_ATTRIB) kinds |= kChmod;
  return kinds;
}

static_assert(kWatchMask == (IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB));

Result<std::unique_ptr<Watcher>> NewWatcher() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("inotify_init1", errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Fail(Error::FromErrno("eventfd", err));
  }
  std::unique_ptr<Watcher> w(new Watcher(fd, wake));
  w->buf_ = std::make_unique_for_overwrite<char[]>(kBufSize);
  return w;
}

Watcher::~Watcher() { Close(); }

Status Watcher::Add(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::FromErrno("inotify_add_watch", path, EBADF));
  }
  int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) return Fail(Error::FromErrno("inotify_add_watch", path, errno));
  watches_[wd] = path;
  return {};
}

void Watcher::Wake() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::uint64_t one = 1;
  // Only fails when the counter is about to overflow, and then a wake-up is
  // pending anyway.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void Watcher::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  // A Receive() on another thread still uses the descriptors: let it leave.
  idle_.wait(lock, [this] { return !receiving_; });
  close(fd_);
  close(wake_fd_);
  fd_ = wake_fd_ = -1;
  watches_.clear();
}

Watcher::Item Watcher::Receive() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Item{Item::kClosed, {}, Error("")};
    receiving_ = true;
  }
  Item out{Item::kClosed, {}, Error("")};
  for (;;) {
    if (pending_) {
      out = Item{Item::kError, {}, std::move(*pending_)};
      pending_.reset();
      break;
    }
    if (NextRecord(out)) break;
    if (broken_) {
      out.kind = Item::kClosed;
      break;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      out = Item{Item::kError, {}, Error::FromErrno("poll", errno)};
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
      std::lock_guard lock(mu_);
      out.kind = closed_ ? Item::kClosed : Item::kWoken;
      break;
    }
    if (fds[1].revents && Fill(out)) break;
  }
  {
    std::lock_guard lock(mu_);
    receiving_ = false;
  }
  idle_.notify_all();
  return out;
}

bool Watcher::Fill(Item& out) {
  for (;;) {
    ssize_t n = read(fd_, buf_.get(), kBufSize);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // Anything else would fail again on every try: report it and end the
    // streams rather than spin.
    broken_ = true;
    out = Item{Item::kError, {}, Error::FromErrno("read", "inotify", n < 0 ? errno : EIO)};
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
      out = Item{Item::kError, {}, Error("inotify event queue overflowed")};
      return true;
    }
    auto w = watches_.find(ev.wd);
    if (w == watches_.end()) continue;
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped the watch (directory deleted, file system gone).
      watches_.erase(w);
      continue;
    }
    std::uint32_t kinds = KindsFromMask(ev.mask);
    if (kinds == 0) continue;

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
      if (inotify_rm_watch(fd_, ev.wd) < 0) {
        pending_ = Error::FromErrno("inotify_rm_watch", w->second, errno);
      }
      watches_.erase(w);
    }
    out = Item{Item::kEvent, std::move(e), Error("")};
    return true;
  }
  pos_ = len_ = 0;
  return false;
}

}  // namespace korvane
