#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvane {

// Remembers, per path, the SHA-256 of the content last seen, so that a file
// saved again with the same bytes is not uploaded twice. Memory only.
class HashCache {
 public:
  // True when the file is new or its content differs from the digest last
  // recorded for this exact path string; records the new digest. A file
  // that cannot be read counts as changed and records nothing.
  bool Changed(const std::string& path);
  // Forgets the path's digest (the file was deleted).
  void Remove(const std::string& path);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> hashes_;  // guarded by mu_
};

std::shared_ptr<HashCache> NewHashCache();

}  // namespace korvane
