#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace korvane {

// The five settings of the configuration file, passed by value.
struct Config {
  std::string api_key{};         // api_key
  std::string api_url{};         // api_url: after a successful load, scheme://host[:port]
  std::string pdf_dir{};         // pdf_dir: empty means no PDF watching
  std::string json_dir{};        // json_dir
  std::string quarantine_dir{};  // quarantine_dir: empty means no quarantine

  bool operator==(const Config&) const = default;
};

// Reads and decodes the configuration file, then NormalizeConfig. status
// says whether that worked; on failure cfg holds what was read so far (empty
// when the file could not be read).
struct LoadResult {
  Config cfg;
  Status status;
  // The path api_url has in the file, which its canonical form drops
  // (DroppedUrlPath); empty when there is none.
  std::string dropped_url_path{};
};
LoadResult LoadConfig();
// LoadConfig over another file (tests).
LoadResult LoadConfigFrom(const std::string& path);

// Decodes the file's content into cfg (the decoding step of LoadConfig):
// a syntax error stores nothing; a member of the wrong type leaves its field
// and fails with a type error naming the first such member, after the rest
// has been decoded.
Status DecodeConfig(std::string_view content, Config& cfg);

// Replaces cfg.api_url by its canonical form; on error cfg is unchanged and
// the message is "api_url is invalid: <cause>".
Status NormalizeConfig(Config& cfg);

// "scheme://host[:port]" of raw (trimmed), with the scheme in lower case.
Result<std::string> NormalizeBaseUrl(std::string_view raw);

// The path of raw as written (no query, no fragment), which NormalizeBaseUrl
// drops; empty when raw has none beyond a lone "/" or does not parse.
std::string DroppedUrlPath(std::string_view raw);

// The file's exact bytes: two-space indented object, fixed key order, no
// final line feed.
std::string EncodeConfig(const Config& cfg);

// Replaces the file atomically (WriteFileAtomic, core/fs.hpp): a new file
// gets mode 0600, an existing one keeps its mode and owner, and a link is
// written through to its target.
Status PersistConfig(Config cfg);
// PersistConfig to another file (tests).
Status PersistConfigTo(const Config& cfg, const std::string& path);

}  // namespace korvane
