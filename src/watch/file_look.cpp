/*
 * Gathers what a worker needs to know of one file: its ledger row and what reading the file gave.
 * PendingRowOf first copies a row still on its way to the ledger; LookForChange or LookForTurn
 * then prefers that copy to what the ledger holds. A ledger failure travels in the row field and
 * does not by itself stop the file from being read.
 */
#include "watch/file_look.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "upload/uploader.hpp"

namespace korvane {

namespace {

// What a file that is not a regular one is, for the record that skips it.
const char* FileTypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

Result<std::optional<FileRow>> RowOf(LedgerReaders& readers, const std::string& path,
                                     const PendingRow& pending) {
  // A pending value wins even when its inner optional is empty: a row being deleted counts as no
  // row, though the ledger may still hold it.
  if (pending) return *pending;
  auto reader = readers.Take();
  if (!reader) return Fail(std::move(reader.error()));
  return (*reader)->Get(path);
}

}  // namespace

PendingRow PendingRowOf(const LedgerStore& store, const std::string& path) {
  std::optional<const FileRow*> pending = store.Pending(path);
  if (!pending) return std::nullopt;
  if (*pending == nullptr) return std::optional<FileRow>();
  return std::optional<FileRow>(**pending);
}

FileLook LookForChange(LedgerReaders& readers, const std::string& path, Endpoint::Kind kind,
                       const PendingRow& pending, bool resend) {
  FileLook l;
  l.row = RowOf(readers, path, pending);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is reported as one even when it points to a
  // regular file. When lstat fails, ReadFirst still runs and its result tells the outcome.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    l.not_regular = FileTypeName(st.st_mode);
    return l;
  }
  std::optional<std::string> known;
  if (!resend && l.row && *l.row && !(*l.row)->digest.empty()) known = (*l.row)->digest;
  l.read = ReadFirst(kind, path, known);
  return l;
}

FileLook LookForTurn(LedgerReaders& readers, const std::string& path, Endpoint::Kind kind,
                     const PendingRow& pending) {
  FileLook l;
  l.row = RowOf(readers, path, pending);
  struct stat st {};
  // Gone only as far as its row can tell: a row that could not be read may
  // name a copy to send from.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT && l.row) {
    const FileRow* row = *l.row ? &**l.row : nullptr;
    if (row == nullptr || row->quarantine_copy.empty() ||
        ::access(row->quarantine_copy.c_str(), R_OK) != 0) {
      l.gone = true;
      return l;
    }
    l.read_from = row->quarantine_copy;
  }
  l.read = ReadFirst(kind, path, std::nullopt, l.read_from);
  return l;
}

}  // namespace korvane
