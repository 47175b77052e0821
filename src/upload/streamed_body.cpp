#include "upload/streamed_body.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/fs.hpp"

namespace korvane {

namespace {

// The error of a streamed body whose file is no longer what was measured.
Error FileChanged(const std::string& path) {
  return Error("read " + path + ": the file changed while it was being sent");
}

}  // namespace

void StreamedBodyReader::Reset(const StreamedBody* body) {
  body_ = body;
  offset_ = 0;
  fd_.Reset();
  error_.reset();
}

void StreamedBodyReader::Attach(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_->Size()));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &StreamedBodyReader::OnRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, this);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &StreamedBodyReader::OnSeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
}

std::size_t StreamedBodyReader::OnRead(char* buf, std::size_t size, std::size_t n, void* reader) {
  return static_cast<StreamedBodyReader*>(reader)->Read(buf, size * n);
}

// libcurl rewinds a body it must send again; reads then start over.
int StreamedBodyReader::OnSeek(void* reader, curl_off_t offset, int origin) {
  auto* r = static_cast<StreamedBodyReader*>(reader);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->body_->Size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r->offset_ = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t StreamedBodyReader::Abort(Error e) {
  error_ = std::move(e);
  Close();
  return CURL_READFUNC_ABORT;
}

// The file still is what was measured when the attempt began; otherwise the
// exchange fails (and the attempt is tried again).
Status StreamedBodyReader::CheckFile() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Fail(Error::FromErrno("stat", body_->path, errno));
  if (static_cast<std::uint64_t>(st.st_size) != body_->file_size ||
      MtimeNs(st) != body_->file_mtime_ns) {
    return Fail(FileChanged(body_->path));
  }
  return {};
}

std::size_t StreamedBodyReader::Read(char* buf, std::size_t want) {
  const StreamedBody& sb = *body_;
  const std::uint64_t file_end = sb.head.size() + sb.file_size;
  std::size_t done = 0;
  while (done < want && offset_ < sb.Size()) {
    std::uint64_t at = offset_;
    std::size_t got;
    if (at < sb.head.size()) {
      got = std::min<std::uint64_t>(want - done, sb.head.size() - at);
      std::memcpy(buf + done, sb.head.data() + at, got);
    } else if (at < file_end) {
      if (!fd_.valid()) {
        // A file swapped for a FIFO or a link meanwhile is refused, not followed.
        auto file = OpenRegularFile(sb.path);
        if (!file) return Abort(std::move(file.error()));
        fd_ = std::move(file->fd);
        if (Status st = CheckFile(); !st) return Abort(std::move(st.error()));
      }
      std::size_t chunk = std::min<std::uint64_t>(want - done, file_end - at);
      ssize_t r = ::pread(fd_.get(), buf + done, chunk, static_cast<off_t>(at - sb.head.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Abort(Error::FromErrno("read", sb.path, errno));
      if (r == 0) return Abort(FileChanged(sb.path));  // shorter than measured
      got = static_cast<std::size_t>(r);
      if (at + got == file_end) {
        // The whole file is out: it must not have changed meanwhile.
        if (Status st = CheckFile(); !st) return Abort(std::move(st.error()));
        Close();
      }
    } else {
      std::uint64_t in_tail = at - file_end;
      got = std::min<std::uint64_t>(want - done, sb.tail.size() - in_tail);
      std::memcpy(buf + done, sb.tail.data() + in_tail, got);
    }
    done += got;
    offset_ += got;
  }
  return done;
}

}  // namespace korvane
