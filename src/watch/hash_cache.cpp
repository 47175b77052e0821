/*
 * Keeps the last digest of each path and tells from it whether the content changed. Record
 * compares and stores in one step, so the same digest given twice to a new path returns true, then
 * false.
 */
#include "watch/hash_cache.hpp"

#include <utility>

#include "core/logger.hpp"

namespace korvane {

std::optional<std::string> HashCache::Find(const std::string& path) const {
  auto it = hashes_.find(path);
  if (it == hashes_.end()) return std::nullopt;
  return it->second;
}

bool HashCache::Record(const std::string& path, Result<std::string> digest) {
  if (!digest) {
    logger().Warn("HashCache: failed to hash file, assuming changed",
                  {{"file", path}, {"error", digest.error().Message()}});
    return true;
  }
  // An existing entry is left alone here, so the old digest is still there to compare with.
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

void HashCache::Remove(const std::string& path) { hashes_.erase(path); }

}  // namespace korvane
