/*
 * Turns the configuration into the directories to watch, each with its extension and the endpoint
 * its files go to, and derives a short fingerprint of the API address and key.
 */
#include "watch/dir_watch.hpp"

#include "core/path.hpp"
#include "core/sha256.hpp"

namespace korvane {

std::vector<DirWatch> BuildDirWatches(const Config& cfg) {
  std::vector<DirWatch> watches;
  watches.push_back(
      DirWatch{path::Clean(cfg.json_dir), ".json",
               std::make_shared<const Endpoint>(Endpoint{
                   Endpoint::Kind::kJson, cfg.api_url + "/api/incident/generic", cfg.api_key})});
  if (!cfg.pdf_dir.empty()) {
    watches.push_back(
        DirWatch{path::Clean(cfg.pdf_dir), ".pdf",
                 std::make_shared<const Endpoint>(Endpoint{
                     Endpoint::Kind::kPdf, cfg.api_url + "/api/incident/pdf", cfg.api_key})});
  }
  return watches;
}

std::string CredentialFingerprint(const Config& cfg) {
  // The newline marks where the URL ends: "ab" with "c" and "a" with "bc" hash differently.
  return Sha256Hex(cfg.api_url + "\n" + cfg.api_key).substr(0, 16);
}

}  // namespace korvane
