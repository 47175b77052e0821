#include "upload/multipart.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parsePdfFilename(std::string_view filePath) {
  std::string_view base = baseName(filePath);
  std::string_view stem = base;
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) stem = base.substr(0, dot);
  if (size_t us = stem.rfind('_'); us != std::string_view::npos) stem = stem.substr(0, us);
  std::string id(stem);
  for (char& c : id) {
    if (c == '-') c = ' ';
  }
  return id;
}

std::string escapeQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> newBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  b.reserve(60);
  for (unsigned char c : raw) {
    b += kHex[c >> 4];
    b += kHex[c & 0xF];
  }
  return b;
}

Result<MultipartBody> buildMultipartBody(const std::string& filePath) {
  auto boundary = newBoundary();
  if (!boundary) return Fail(std::move(boundary.error()));
  return buildMultipartBodyWithBoundary(filePath, *boundary);
}

Result<MultipartBody> buildMultipartBodyWithBoundary(const std::string& filePath,
                                                     const std::string& boundary) {
  // O_NONBLOCK: a FIFO named like a PDF must not hang the upload task.
  int fd;
  do {
    fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::FromErrno("open", filePath, errno));

  std::string id = parsePdfFilename(filePath);
  MultipartBody out;
  std::string& b = out.body;
  struct stat st {};
  size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  b.reserve(hint + id.size() + 400);
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"incidentId\"\r\n\r\n";
  b += id;
  b += "\r\n--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"";
  b += escapeQuoted(baseName(filePath));
  b += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read", filePath, err));
    }
    if (n == 0) break;
    b.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  b += "\r\n--" + boundary + "--\r\n";
  out.contentType = "multipart/form-data; boundary=" + boundary;
  return out;
}

}  // namespace korvane
