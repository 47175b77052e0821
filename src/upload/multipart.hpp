#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "upload/http_engine.hpp"

namespace korvane {

// The form for one PDF: the text field "incidentId" (from the file name) and
// the file field "file" with the file's bytes. The file is measured now and
// read only while the form is sent.
struct MultipartForm {
  StreamedBody body;
  std::string content_type;  // "multipart/form-data; boundary=<60 hex digits>"
};

// A form with a new boundary; fails for a file that cannot be opened or is
// not a regular file, and for a symbolic link (see OpenRegularFile).
Result<MultipartForm> BuildMultipartForm(const std::string& file_path);
// Same, with a boundary of the caller's choice (tests need a fixed one).
Result<MultipartForm> BuildMultipartFormWithBoundary(const std::string& file_path,
                                                     const std::string& boundary);
// The form for a file measured already: measure is what fstat(2) said of the
// descriptor its bytes were read from, so what is sent is that version.
Result<MultipartForm> BuildMultipartForm(const std::string& file_path, const struct stat& measure);

// The whole form in memory, the bytes the server receives.
struct MultipartBody {
  std::string body;
  std::string content_type;
};
Result<MultipartBody> BuildMultipartBody(const std::string& file_path);
Result<MultipartBody> BuildMultipartBodyWithBoundary(const std::string& file_path,
                                                     const std::string& boundary);

// 30 bytes of the operating system's random source as 60 lower-case hex digits.
Result<std::string> NewBoundary();

// The incident id a PDF's file name carries: the stem up to its last "_",
// with every "-" turned into a blank ("B-1234_20240101.pdf" gives "B 1234").
std::string ParsePdfFilename(std::string_view file_path);

// A value as written between double quotes in a part header.
std::string EscapeQuoted(std::string_view value);

}  // namespace korvane
