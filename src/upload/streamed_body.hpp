#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

// A body read from a file while it is sent: fixed texts around the file's
// bytes, as the file was measured when the attempt began. The file is open
// only while an exchange reads it, a chunk at a time, so a large PDF never
// sits in memory; a file whose size or modification time no longer matches
// the measure fails the exchange.
struct StreamedBody {
  std::string head;
  std::string path;
  std::uint64_t file_size = 0;
  std::int64_t file_mtime_ns = 0;
  std::string tail;

  std::uint64_t Size() const { return head.size() + file_size + tail.size(); }
};

// Hands one exchange's StreamedBody to libcurl as it asks for it, and back
// to the start when libcurl must send the body again.
class StreamedBodyReader {
 public:
  // Starts over on body (null: none), which must outlive the reading.
  void Reset(const StreamedBody* body);
  // Makes the body the upload of easy, its length known up front, so it is
  // never sent chunked.
  void Attach(CURL* easy);
  // Closes the file; a later read opens it again.
  void Close() { fd_.Reset(); }
  // Why reading stopped, if it did: libcurl then ends the exchange as
  // aborted by a callback.
  const std::optional<Error>& error() const { return error_; }

 private:
  static std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* reader);
  static int OnSeek(void* reader, curl_off_t offset, int origin);
  std::size_t Read(char* buf, std::size_t want);
  std::size_t Abort(Error e);
  Status CheckFile() const;

  const StreamedBody* body_ = nullptr;
  std::uint64_t offset_ = 0;  // where the next byte comes from
  UniqueFd fd_;               // the file, while it is being read
  std::optional<Error> error_;
};

}  // namespace korvane
