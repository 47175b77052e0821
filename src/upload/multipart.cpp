/*
 * Builds the multipart/form-data upload of one file, either as a form to stream or as one string
 * in memory. FormFor lays out the text before and after the file; the public builders differ in
 * where the boundary and the file's measurements come from. The streamed form carries the path,
 * size and modification time but no file bytes, while the in-memory variant builds that same form
 * and puts the bytes between its head and tail.
 */
#include "upload/multipart.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/hex.hpp"
#include "core/path.hpp"

namespace korvane {

// The extension goes first, so an underscore behind the last dot does not count. A stem with
// several underscores loses the last piece alone: "B-12_3_2024.pdf" gives "B 12_3". Without an
// underscore the whole stem is the id.
std::string ParsePdfFilename(std::string_view file_path) {
  const std::string base = path::Base(file_path);
  std::string_view stem = base;
  if (size_t dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  if (size_t us = stem.rfind('_'); us != std::string_view::npos) stem = stem.substr(0, us);
  std::string id(stem);
  for (char& c : id) {
    if (c == '-') c = ' ';
  }
  return id;
}

// A bare quote would end the quoted value early and a raw line break would end the header line, so
// quotes and backslashes get a backslash and CR and LF become percent codes.
std::string EscapeQuoted(std::string_view value) {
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

Result<std::string> NewBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 30 are filled.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return HexEncode(raw);
}

Result<MultipartForm> BuildMultipartForm(const std::string& file_path) {
  auto boundary = NewBoundary();
  if (!boundary) return Fail(std::move(boundary.error()));
  return BuildMultipartFormWithBoundary(file_path, *boundary);
}

namespace {

MultipartForm FormFor(const std::string& file_path, const struct stat& st,
                      const std::string& boundary) {
  MultipartForm out;
  StreamedBody& b = out.body;
  // The boundary in the body has two leading dashes that the one in content_type lacks. An empty
  // line ends the headers of a part, so head must stop right after one for the file's bytes to
  // follow.
  b.head = "--" + boundary + "\r\n";
  b.head += "Content-Disposition: form-data; name=\"incidentId\"\r\n\r\n";
  b.head += ParsePdfFilename(file_path);
  b.head += "\r\n--" + boundary + "\r\n";
  b.head += "Content-Disposition: form-data; name=\"file\"; filename=\"";
  b.head += EscapeQuoted(path::Base(file_path));
  b.head += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  b.path = file_path;
  // Size and modification time come from the same stat, so both describe one version of the file.
  b.file_size = static_cast<std::uint64_t>(st.st_size);
  b.file_mtime_ns = MtimeNs(st);
  // The leading CRLF belongs to the delimiter, not to the file; the two dashes after the boundary
  // close the form.
  b.tail = "\r\n--" + boundary + "--\r\n";
  out.content_type = "multipart/form-data; boundary=" + boundary;
  return out;
}

}  // namespace

Result<MultipartForm> BuildMultipartFormWithBoundary(const std::string& file_path,
                                                     const std::string& boundary) {
  // Only measured here; the file is opened again when the form is sent.
  auto file = OpenRegularFile(file_path);
  if (!file) return Fail(std::move(file.error()));
  return FormFor(file_path, file->st, boundary);
}

// Does not open the file, so the boundary is the one step that can fail here.
Result<MultipartForm> BuildMultipartForm(const std::string& file_path, const struct stat& measure) {
  auto boundary = NewBoundary();
  if (!boundary) return Fail(std::move(boundary.error()));
  return FormFor(file_path, measure, *boundary);
}

Result<MultipartBody> BuildMultipartBody(const std::string& file_path) {
  auto boundary = NewBoundary();
  if (!boundary) return Fail(std::move(boundary.error()));
  return BuildMultipartBodyWithBoundary(file_path, *boundary);
}

Result<MultipartBody> BuildMultipartBodyWithBoundary(const std::string& file_path,
                                                     const std::string& boundary) {
  auto form = BuildMultipartFormWithBoundary(file_path, boundary);
  if (!form) return Fail(std::move(form.error()));
  // Opens the file a second time; the body holds what this read returns, whatever size the form
  // measured.
  auto bytes = ReadRegularFile(file_path);
  if (!bytes) return Fail(std::move(bytes.error()));
  return MultipartBody{form->body.head + *bytes + form->body.tail, form->content_type};
}

}  // namespace korvane
