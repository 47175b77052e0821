/*
 * Computes SHA-256 digests as hex text with OpenSSL. The FileSha256 that takes only a path opens
 * the file and hands it to the other, which feeds the digest chunk by chunk, so memory use does
 * not grow with the file. Sha256Hex hashes bytes already in memory in one call.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/fs.hpp"
#include "core/hex.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The provider's SHA-256, looked up once: EVP_sha256() alone makes every
// digest look it up again, which takes longer than hashing a small file.
const EVP_MD* Sha256Md() {
  // Set on the first call and kept for the life of the process, so the fetched digest is
  // deliberately not freed; callers must not free it either.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Result<std::string> FileSha256(const std::string& path) {
  auto file = OpenRegularFile(path);
  if (!file) return Fail(std::move(file.error()));
  return FileSha256(*file, path);
}

// Reads from the descriptor's current offset and leaves it at the end, so hashing the same open
// file again needs a rewind first. The path serves only for error texts.
Result<std::string> FileSha256(const RegularFile& file, const std::string& path) {
  const UniqueFd& fd = file.fd;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256Md(), nullptr) != 1) {
    return Fail(Error("sha256: cannot initialise digest"));
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) {
    return Fail(Error("sha256: cannot finish digest"));
  }
  // md has room for the largest digest; md_len limits the text to the 32 bytes written, which
  // gives 64 hex digits.
  return HexEncode({md, md_len});
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // Fails only without memory, where nothing else would work either.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &md_len, Sha256Md(), nullptr) != 1) std::abort();
  return HexEncode({md, md_len});
}

}  // namespace korvane
