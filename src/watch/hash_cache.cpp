#include "watch/hash_cache.hpp"

#include "core/logger.hpp"
#include "core/sha256.hpp"

namespace korvane {

std::shared_ptr<HashCache> NewHashCache() { return std::make_shared<HashCache>(); }

bool HashCache::Changed(const std::string& path) {
  // Read the file before taking the lock: hashing a large file must not hold
  // up other checks.
  return Record(path, FileSha256(path));
}

bool HashCache::Record(const std::string& path, Result<std::string> digest) {
  if (!digest) {
    logger().Warn("HashCache: failed to hash file, assuming changed",
                  {{"file", path}, {"error", digest.error().Message()}});
    return true;
  }
  std::lock_guard lock(mu_);
  auto [it, inserted] = hashes_.try_emplace(path, *digest);
  if (inserted) return true;
  bool same = it->second == *digest;
  it->second = std::move(*digest);
  if (same) {
    logger().Debug("HashCache: content unchanged, skipping",
                   {{"file", path}, {"hash", it->second}});
    return false;
  }
  return true;
}

void HashCache::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  hashes_.erase(path);
}

}  // namespace korvane
