#include "core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/hex.hpp"
#include "core/unique_fd.hpp"

namespace korvane {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::string> FileSha256(const std::string& path) {
  // O_NONBLOCK: a FIFO dropped into a watched directory must not block the
  // open until some writer appears; it is rejected below instead.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Devices, FIFOs and sockets could block or never end.
    return Fail(Error("read " + path + ": not a regular file"));
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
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
  return HexEncode({md, md_len});
}

}  // namespace korvane
