#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/error.hpp"

namespace korvane {

// Remembers, per path, the SHA-256 of the content last seen, so that a file
// saved again with the same bytes is not uploaded twice. Memory only.
class HashCache {
 public:
  // True when the file is new or its content differs from the digest last
  // recorded for this exact path string; records the new digest. A file
  // that cannot be read counts as changed and records nothing.
  bool Changed(const std::string& path);
  // The same with a digest taken already (on a worker): the file's digest,
  // or why it could not be taken.
  bool Record(const std::string& path, Result<std::string> digest);
  // Forgets the path's digest (the file was deleted).
  void Remove(const std::string& path);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> hashes_;  // guarded by mu_
};

std::shared_ptr<HashCache> NewHashCache();

}  // namespace korvane
