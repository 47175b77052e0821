// PDF file names on arbitrary bytes: the incident id and the quoted file-name
// parameter. Whatever the name, the id must be its stem's leading part with
// "-" as blanks, and the quoted name must stay one closed quoted string on one
// header line, so a name can never add or end a header or a part. Names that
// can exist on disk also go through the real body builder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/path.hpp"
#include "upload/multipart.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The bytes between the quotes of a parameter: only \\ and \" escapes, no
// bare quote, no line break. Returns the value with the escapes undone.
std::string UnquoteParam(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    Check(c != '"' && c != '\r' && c != '\n');
    if (c == '\\') {
      Check(i + 1 < q.size() && (q[i + 1] == '\\' || q[i + 1] == '"'));
      c = q[++i];
    }
    out += c;
  }
  return out;
}

std::string WithBreaksSpelled(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

void CheckId(std::string_view base, const std::string& id) {
  // The id is a leading part of the base name, "-" turned into blanks; what
  // follows it is the end, the stem's last "_" or the extension's ".".
  Check(id.size() <= base.size());
  for (size_t i = 0; i < id.size(); ++i) {
    Check(id[i] == (base[i] == '-' ? ' ' : base[i]));
  }
  const size_t dot = base.rfind('.');
  const std::string_view stem = base.substr(0, dot);
  const size_t us = stem.rfind('_');
  Check(id.size() == (us == std::string_view::npos ? stem.size() : us));
  Check(id.find('-') == std::string::npos);
  Check(base == "/" || base.find('/') == std::string_view::npos);
}

bool UsableFileName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A private directory for names that can be real files, so nothing outside
// it is touched. libFuzzer ends without exit handlers, so it stays behind
// (empty); scripts/fuzz.sh points TMPDIR into its work directory.
const std::string& ScratchDir() {
  static const std::string kDir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/multipart-name-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return kDir;
}

void CheckBody(std::string_view name) {
  const std::string path = ScratchDir() + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // e.g. a name the file system refuses
  static constexpr std::string_view kContent = "%PDF-1.4\n%%EOF\n";
  const bool wrote =
      ::write(fd, kContent.data(), kContent.size()) == static_cast<ssize_t>(kContent.size());
  ::close(fd);
  const std::string boundary(60, 'b');
  auto body = korvane::BuildMultipartBodyWithBoundary(path, boundary);
  ::unlink(path.c_str());
  Check(wrote && body.has_value());

  const std::string& b = body->body;
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n" +
                           korvane::ParsePdfFilename(path) + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  Check(b.compare(0, head.size(), head) == 0);
  // The file name ends at the first line break after it: it must be the
  // closing quote there, and the rest of the part must follow unchanged.
  const size_t eol = b.find("\r\n", head.size());
  Check(eol != std::string::npos && eol > head.size() && b[eol - 1] == '"');
  const std::string_view quoted(b.data() + head.size(), eol - 1 - head.size());
  Check(UnquoteParam(quoted) == WithBreaksSpelled(name));
  const std::string tail = "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           std::string(kContent) + "\r\n--" + boundary + "--\r\n";
  Check(b.size() == eol + tail.size() && b.compare(eol, tail.size(), tail) == 0);
  Check(body->content_type == "multipart/form-data; boundary=" + boundary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string base = korvane::path::Base(path);
  CheckId(base, korvane::ParsePdfFilename(path));

  const std::string quoted = korvane::EscapeQuoted(path);
  Check(UnquoteParam(quoted) == WithBreaksSpelled(path));

  if (UsableFileName(path)) CheckBody(path);
  return 0;
}
