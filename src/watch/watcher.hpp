#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.hpp"

namespace korvane {

// What happened to a watched entry; an event may carry several kinds.
enum EventKind : std::uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
};

// One file-system event: the directory as registered, "/" and the entry's
// name (the registered path alone when the event is about the directory).
struct WatchEvent {
  std::string path;
  std::uint32_t kinds = 0;

  bool Has(std::uint32_t kind) const { return (kinds & kind) != 0; }
};

// The inotify mask every directory is watched with: IN_CREATE, IN_MODIFY,
// IN_DELETE, IN_DELETE_SELF, IN_MOVED_FROM, IN_MOVED_TO, IN_MOVE_SELF and
// IN_ATTRIB.
inline constexpr std::uint32_t kWatchMask = 0xfc6;

// Turns an inotify record's mask into event kinds (0 when none apply).
std::uint32_t KindsFromMask(std::uint32_t mask);

// A non-recursive directory watcher over one inotify instance.
//
// The caller pulls: Receive() hands over exactly one event or error and reads
// the kernel again only when the records already read are used up, so nothing
// queues up here beyond one read's worth of records; everything else stays in
// the kernel's queue (whose overflow is reported as an error). While nothing
// happens the caller sleeps in poll(2); there are no periodic wake-ups.
class Watcher {
 public:
  struct Item {
    enum Kind { kEvent, kError, kWoken, kClosed } kind;
    WatchEvent event;  // kEvent
    Error error{""};   // kError
  };

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching one directory (not recursively).
  Status Add(const std::string& path);

  // Blocks until an event or an error is at hand, Wake() was called or the
  // watcher was closed. Call from one thread at a time.
  Item Receive();

  // Makes a waiting (or the next) Receive() return kWoken. Any thread; safe
  // to call from a cancellation callback.
  void Wake();

  // Ends the watcher: a Receive() waiting on another thread returns kClosed
  // first, then the kernel resources are released. A second Close does
  // nothing.
  void Close();

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher();
  Watcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {}

  // Parses the next record of buf_; false when the buffer is used up.
  bool NextRecord(Item& out);
  // Reads more records; returns an error item to deliver, if any.
  bool Fill(Item& out);

  int fd_;
  int wake_fd_;
  bool broken_ = false;           // a read failed: the streams have ended
  std::optional<Error> pending_;  // an error found while delivering an event

  // Guards closed_/receiving_ and the handshake between Close and Receive.
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  bool receiving_ = false;

  // Touched only by the receiving thread (and by Add before receiving).
  std::unordered_map<int, std::string> watches_;  // wd -> path as registered
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Creates a watcher with no watched directories.
Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace korvane
