#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.hpp"

namespace korvane {

// Remembers, per path, the SHA-256 of the content last seen, so that a file
// saved again with the same bytes is not uploaded twice. Memory only; used
// on the daemon's loop thread only.
class HashCache {
 public:
  // The digest last recorded for this exact path string, if any.
  std::optional<std::string> Find(const std::string& path) const;
  // True when the file is new or digest differs from the digest last
  // recorded for this exact path string; records digest. A digest that could
  // not be taken (the error says why) counts as changed and records nothing.
  bool Record(const std::string& path, Result<std::string> digest);
  // Forgets the path's digest (the file was deleted).
  void Remove(const std::string& path);

 private:
  std::unordered_map<std::string, std::string> hashes_;
};

}  // namespace korvane
