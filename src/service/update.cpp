/*
 * Replaces the installed program with a downloaded one and restarts the service. RunUpdate has
 * curl write to a temporary file beside the target, VerifyDownload compares its SHA-256 with the
 * published one, and only then is it copied over the target. A failure up to and including the
 * copy removes the temporary file and ends the update before the restart.
 */
#include "service/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

#include "core/build_info.hpp"
#include "core/copy_file.hpp"
#include "core/hex.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

constexpr std::size_t kDigestHexLen = 64;
// A checksum file is one short line; anything far larger is not one.
constexpr std::size_t kMaxChecksumFile = 64 * 1024;

// Checks the downloaded file against the checksum published beside it.
Status VerifyDownload(const std::string& file, const std::string& url) {
  const std::string sum_url = url + ".sha256";
  // --fail turns an HTTP error into a failed run, so an error page is not parsed as a checksum.
  std::vector<std::string> argv = {"curl", "--fail", "--show-error", "-L", sum_url};
  auto text = RunProgramCapture(argv, Stream::kPassThrough, kMaxChecksumFile);
  if (!text) return Fail(Error::Wrap("checksum could not be fetched", std::move(text.error())));
  auto want = ParseChecksum(*text);
  if (!want)
    return Fail(Error::Wrap("checksum " + sum_url + " is unusable", std::move(want.error())));
  auto got = FileSha256(file);
  if (!got) return Fail(std::move(got.error()));
  // Compared as text, so letter case counts; ParseChecksum has already lowered the published side.
  if (*got != *want) {
    return Fail("checksum mismatch: published " + *want + ", downloaded file has " + *got);
  }
  return {};
}

}  // namespace

// Base "b", version "latest" and arch "x" give "b/latest/korvane-x"; a base ending in a slash
// would give two in a row.
std::string UpdateUrl(std::string_view base, std::string_view version, std::string_view arch) {
  std::string url(base);
  url.append("/").append(version).append("/korvane-").append(arch);
  return url;
}

// Reads only the first 64 characters, so a file name after the digest is ignored, while a leading
// space fails.
Result<std::string> ParseChecksum(std::string_view text) {
  if (text.size() < kDigestHexLen) {
    return Fail("content does not start with 64 hexadecimal digits");
  }
  std::string digest(text.substr(0, kDigestHexLen));
  for (char& c : digest) {
    if (!IsHexDigit(c)) return Fail("content does not start with 64 hexadecimal digits");
    c = AsciiLower(c);
  }
  return digest;
}

void RunUpdate(std::string_view version) {
  const std::string ver = version.empty() ? std::string("latest") : std::string(version);
  std::cout << "Downloading version " << ver << " for architecture " << kArch << "...\n";
  const std::string url = UpdateUrl(paths::UpdateBaseUrl(), ver, kArch);
  const std::string target(paths::InstalledProgram());
  const std::string tmp = target + ".tmp";

  // The caller builds the Error, errno included, before this runs, so unlink cannot overwrite the
  // reason reported.
  auto fail = [&](std::string_view label, const Error& e) {
    ::unlink(tmp.c_str());
    std::cout << label << ' ' << e.Message() << '\n';
  };

  std::vector<std::string> curl = {"curl", "--fail", "--show-error", "-L", "-o", tmp, url};
  if (auto st = RunProgram(curl, {.out = Stream::kDiscard, .err = Stream::kPassThrough}); !st) {
    return fail("Download failed:", st.error());
  }
  if (auto st = VerifyDownload(tmp, url); !st) return fail("Download failed:", st.error());
  if (::chmod(tmp.c_str(), 0755) != 0) {
    return fail("Failed to set permissions:", Error::FromErrno("chmod", tmp, errno));
  }
  // Copied into place whole, so that a crash or a power cut during an update
  // leaves the old program or the new one, never a part of it.
  if (auto st = CopyFile(tmp, target, 0755); !st) {
    return fail("Failed to replace binary:", st.error());
  }
  ::unlink(tmp.c_str());

  std::cout << "Update successful. Restarting service...\n";
  std::vector<std::string> restart = {"systemctl", "restart", std::string(kServiceName)};
  // The new program is already in place here, so a failed restart only warns and undoes nothing.
  if (auto st = RunProgram(restart, {.out = Stream::kDiscard, .err = Stream::kDiscard}); !st) {
    std::cout << "Warning: service restart failed: " << st.error().Message() << '\n'
              << "Please restart manually with 'sudo korvane restart'.\n";
    return;
  }
  std::cout << "Service restarted successfully.\n";
}

}  // namespace korvane
