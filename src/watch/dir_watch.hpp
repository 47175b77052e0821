#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "upload/delivery.hpp"

namespace korvane {

// One watched directory: its lexically cleaned path (registered with the
// watcher and compared with every event's directory), the extension its
// files must have (lower case, dot included) and where they go.
struct DirWatch {
  std::string clean_path;
  std::string ext;
  std::shared_ptr<const Endpoint> endpoint;
};

// The daemon's watch list: the JSON watch, then the PDF watch when a PDF
// directory is configured. The endpoints' URLs are parsed here, once.
std::vector<DirWatch> BuildDirWatches(const Config& cfg);

// What a 401 or 403 rejection is kept with, so that new credentials send
// the file again: the first 16 hex digits of SHA-256 over api_url, "\n" and
// api_key.
std::string CredentialFingerprint(const Config& cfg);

}  // namespace korvane
