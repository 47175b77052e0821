#pragma once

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
  std::string contentType;  // "multipart/form-data; boundary=<60 hex digits>"
};

// A form with a new boundary; fails for a file that cannot be opened or is
// not a regular file.
Result<MultipartForm> buildMultipartForm(const std::string& filePath);
// Same, with a boundary of the caller's choice (tests need a fixed one).
Result<MultipartForm> buildMultipartFormWithBoundary(const std::string& filePath,
                                                     const std::string& boundary);

// The whole form in memory, the bytes the server receives.
struct MultipartBody {
  std::string body;
  std::string contentType;
};
Result<MultipartBody> buildMultipartBody(const std::string& filePath);
Result<MultipartBody> buildMultipartBodyWithBoundary(const std::string& filePath,
                                                     const std::string& boundary);

// 30 bytes of the operating system's random source as 60 lower-case hex digits.
Result<std::string> newBoundary();

// The incident id a PDF's file name carries: the stem up to its last "_",
// with every "-" turned into a blank ("B-1234_20240101.pdf" gives "B 1234").
std::string parsePdfFilename(std::string_view filePath);

// The final element of a path, trailing "/" dropped.
std::string_view baseName(std::string_view path);

// A value as written between double quotes in a part header.
std::string escapeQuoted(std::string_view value);

}  // namespace korvane
