#include "watch/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/path.hpp"
#include "watch/row_rules.hpp"

namespace korvane {

namespace {

// Rows at most per transaction of a first listing, so a directory of many
// thousands of files never builds one huge batch.
constexpr std::size_t kBaselineChunk = 1000;

struct Listed {
  std::string path;
  FileIdentity identity;
};

Result<std::vector<Listed>> ListFiles(const std::string& dir, const std::string& ext) {
  std::vector<Listed> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || path::LowerExt(name) != ext) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({dir + "/" + std::string(name), FileIdentity::Of(st)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.path < b.path; });
  return out;
}

// Records the files of a directory the ledger does not know yet that are
// older than `before` as there before it was watched, and the directory as
// known, in the last transaction: cut short, the next look starts over.
// A new directory's files are old by their content (mtime): a chmod, or a
// utime that keeps the modification time, after the watch began makes
// nothing new, whether the listing comes before it or after. Resumed from an earlier
// record, any change (ctime) since then counts.
Status Baseline(Ledger& writer, const std::string& dir, const std::vector<Listed>& files,
                const DirStart& start, ScanFound& found) {
  LedgerBatch batch;
  auto flush = [&](bool last) -> Status {
    if (last) batch.dirs.push_back(dir);
    Status st = writer.Apply(batch);
    batch.inserts.clear();
    return st;
  };
  for (const Listed& f : files) {
    if ((start.resumed ? f.identity.ctime_ns : f.identity.mtime_ns) >= start.before) {
      found.check.push_back(f.path);
      continue;
    }
    batch.inserts.push_back(BaselineRow(f.path, dir, f.identity));
    ++found.baselined;
    if (batch.inserts.size() == kBaselineChunk) {
      if (Status st = flush(false); !st) return st;
    }
  }
  return flush(true);
}

}  // namespace

ScanFound ScanDir(Ledger& writer, Ledger& reader, const std::string& dir, const std::string& ext,
                  DirStart start, const std::string& credential) {
  ScanFound found;
  auto files = ListFiles(dir, ext);
  if (!files) {
    found.status = Fail(std::move(files.error()));
    return found;
  }
  auto known = reader.KnowsDir(dir);
  if (!known) {
    found.status = Fail(std::move(known.error()));
    return found;
  }
  if (!*known) {
    found.new_dir = !start.resumed;
    found.status = Baseline(writer, dir, *files, start, found);
    return found;
  }
  auto file = files->begin();
  found.status = reader.ForEachInDir(dir, [&](const FileRow& row) {
    for (; file != files->end() && file->path < row.path; ++file) found.check.push_back(file->path);
    const bool present = file != files->end() && file->path == row.path;
    const bool unauthorised = row.http_status == 401 || row.http_status == 403;
    if (row.state == FileState::kParked && (present || !row.quarantine_copy.empty())) {
      found.queued.push_back({row.path, row.state, row.next_try_ns, row.updated_ns,
                              !row.quarantine_copy.empty()});
    } else if (!present) {
      found.gone.push_back(row.path);
    } else if (row.state == FileState::kWaiting || row.state == FileState::kSending) {
      found.queued.push_back({row.path, row.state, row.next_try_ns, row.updated_ns, false});
    } else if (row.state == FileState::kRejected && unauthorised && !row.credential.empty() &&
               row.credential != credential) {
      found.requeue.push_back(row);
    } else if (!IsFinal(row.state) || row.identity != file->identity) {
      found.check.push_back(file->path);
    }
    if (present) ++file;
  });
  for (; file != files->end(); ++file) found.check.push_back(file->path);
  return found;
}

}  // namespace korvane
