#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/logger.hpp"
#include "ledger/ledger.hpp"
#include "upload/delivery.hpp"

namespace korvane {

// What happened to a file, as far as its ledger row is concerned.
struct RowChange {
  enum class Kind {
    kNewContent,   // content not delivered yet, or asked for again: waiting, attempts from 0
    kSameContent,  // the content is the one delivered or decided: nothing left to send
    kStarted,      // an attempt goes out
    kFailed,       // an attempt failed (a parked file's retry stays parked)
    kEnded,        // the delivery ended: result
  };
  Kind kind = Kind::kNewContent;
  int attempt = 0;                         // kStarted, kFailed: attempts made, this one included
  std::string error = {};                  // kFailed
  bool parked_retry = false;               // kFailed, kEnded: the one attempt of a parked file
  const DeliveryResult* result = nullptr;  // kEnded
  // kEnded: today's credential fingerprint, kept with a 401 or 403; and for
  // a file given up, when it is tried again (parked).
  std::string credential = {};
  std::int64_t next_try_ns = 0;
  std::optional<FileIdentity> identity = {};  // the file as last read, when it was
};

// The row after change: the one place that decides a row's state. A change
// the rules do not allow (a decided file sending without new content first,
// say) is a programming error: a debug build stops, a release build logs it.
FileRow RowAfter(FileRow row, const RowChange& change, Logger& log);

// The row of a file that was there before its directory was first watched:
// never sent, and looked at again only once it changes.
FileRow BaselineRow(std::string path, std::string dir, const FileIdentity& identity);

}  // namespace korvane
