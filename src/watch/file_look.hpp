#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "ledger/ledger.hpp"
#include "upload/delivery.hpp"
#include "watch/ledger_store.hpp"

namespace korvane {

// What a worker found of a file and its row. Both looks below run on a
// worker, with a ledger connection of the worker's own; neither writes.
struct FileLook {
  Result<std::optional<FileRow>> row = std::nullopt;
  std::string not_regular;  // what the file is when it is not a regular file
  bool gone = false;        // nothing left to read: no file, no quarantine copy
  std::string read_from;    // the quarantine copy read instead of the file
  FirstRead read;
};

// The row of a file as the loop last wrote it, when the ledger may not have
// it yet (the outer optional empty: the ledger is up to date; the inner
// one empty: the row is being deleted). Taken on the loop for a look.
using PendingRow = std::optional<std::optional<FileRow>>;
PendingRow PendingRowOf(const LedgerStore& store, const std::string& path);

// A quiet file: its row, and the file read once for its digest and, unless
// that digest is the row's (resend: always), whether it is empty and the
// first attempt's body.
FileLook LookForChange(LedgerReaders& readers, const std::string& path, Endpoint::Kind kind,
                       const PendingRow& pending, bool resend);

// A waiting file's turn: its row (attempts made, a parked file's copy) and
// its content, read now; from the quarantine copy when the file is gone.
FileLook LookForTurn(LedgerReaders& readers, const std::string& path, Endpoint::Kind kind,
                     const PendingRow& pending);

}  // namespace korvane
