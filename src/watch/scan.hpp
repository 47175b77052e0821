#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ledger/ledger.hpp"

namespace korvane {

// What a look at a watched directory against its rows in the ledger found:
// which files need the daemon's attention. Whether a file was delivered is
// read from its row (identity and digest), never from a time.
struct ScanFound {
  Status status;  // the directory or the ledger could not be read
  // The ledger did not know the directory, and it is new: its files from
  // before the watch were recorded as there before it was watched.
  bool new_dir = false;
  std::size_t baselined = 0;
  // Files to look at as if just written: no row, or not the file the row
  // describes.
  std::vector<std::string> check;
  // Files whose row says they still have to go (waiting, sending, parked).
  struct Queued {
    std::string path;
    FileState state = FileState::kWaiting;
    std::int64_t next_try_ns = 0;
    std::int64_t updated_ns = 0;
    bool has_copy = false;
  };
  std::vector<Queued> queued;
  // Rejected as unauthorised with other credentials than today's: to be
  // sent again.
  std::vector<FileRow> requeue;
  // Rows of files that are gone (a parked file with a quarantine copy stays).
  std::vector<std::string> gone;
};

// Where a directory's record starts when the ledger does not know it: files
// older than the time are recorded as there before it was watched and never
// sent, later ones are checked. Older: for a new directory, last written
// (mtime) before it, so that a change of attributes alone sends nothing;
// resumed, last changed in any way (ctime).
struct DirStart {
  // When the watch began (files changed since have events of their own, and
  // must not be taken for old ones), or where an earlier record of the
  // directory ended (the old state file's checkpoint, a corrupt ledger's
  // last write).
  std::int64_t before = 0;
  bool resumed = false;  // the latter: not a new directory
};

// Lists dir's regular files with extension ext (lower case; symbolic links
// are not followed) and reads the directory's rows from reader. A directory
// the ledger does not know gets the files that start says are old recorded
// as baseline through writer, only where no row exists yet, and is marked
// known. credential is today's fingerprint of the API's address and key. On
// a worker.
ScanFound ScanDir(Ledger& writer, Ledger& reader, const std::string& dir, const std::string& ext,
                  DirStart start, const std::string& credential);

}  // namespace korvane
