#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

// What happened to a watched entry; an event may carry several kinds.
// A set of them is combined with |; EventKind{} is the empty set.
enum class EventKind : std::uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
};
constexpr EventKind operator|(EventKind a, EventKind b) {
  return static_cast<EventKind>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr EventKind operator&(EventKind a, EventKind b) {
  return static_cast<EventKind>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr EventKind& operator|=(EventKind& a, EventKind b) { return a = a | b; }

// One file-system event: the directory as registered, "/" and the entry's
// name (the registered path alone when the event is about the directory).
struct WatchEvent {
  std::string path;
  EventKind kinds{};

  // True when the event carries any of kind's kinds.
  bool Has(EventKind kind) const { return (kinds & kind) != EventKind{}; }
};

// The inotify mask every directory is watched with: IN_CREATE, IN_MODIFY,
// IN_DELETE, IN_DELETE_SELF, IN_MOVED_FROM, IN_MOVED_TO, IN_MOVE_SELF and
// IN_ATTRIB.
inline constexpr std::uint32_t kWatchMask = 0xfc6;

// Turns an inotify record's mask into event kinds (none when none apply).
EventKind KindsFromMask(std::uint32_t mask);

// A non-recursive directory watcher over one inotify instance, for an
// event loop: the loop waits for fd() to become readable and then takes
// what is queued with Next(), which never blocks. Nothing queues up here
// beyond one read's worth of records; everything else stays in the kernel's
// queue (whose overflow is reported as an error).
class Watcher {
 public:
  struct Item {
    // kNone: nothing is queued now (wait for fd() again); kEnded: reading
    // failed for good, after the error that says why; kOverflow: the
    // kernel's queue overflowed and events were lost (error says so).
    enum class Kind { kEvent, kError, kOverflow, kNone, kEnded } kind;
    WatchEvent event;  // kEvent
    Error error{""};   // kError, kOverflow
  };

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching one directory (not recursively).
  Status Add(const std::string& path);

  // The inotify descriptor (non-blocking), to wait on for readability.
  int fd() const { return fd_.get(); }

  // The next event or error the kernel has queued, without waiting.
  Item Next();

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher();
  explicit Watcher(int inotify_fd) : fd_(inotify_fd) {}

  // Parses the next record of buf_; false when the buffer is used up.
  bool NextRecord(Item& out);
  // Reads more records; true when out holds an item to deliver (an error,
  // or kNone when nothing is queued).
  bool Fill(Item& out);

  UniqueFd fd_;
  bool broken_ = false;                           // a read failed: the streams have ended
  std::optional<Error> pending_;                  // an error found while delivering an event
  std::unordered_map<int, std::string> watches_;  // wd -> path as registered
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Creates a watcher with no watched directories.
Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace korvane
