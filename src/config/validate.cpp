/*
 * Decides whether a configuration can be used and prepares the directories it names. The
 * command-level check loads the record, stops at once on a load failure, and otherwise passes the
 * record to the whole-record check. That one gathers problems in a list, and probes the
 * directories even when earlier checks failed, so a rejected configuration may still have had
 * directories created. A directory counts as writable only after a file has really been created,
 * closed and removed in it.
 */
#include "config/validate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/quote.hpp"
#include "core/unicode.hpp"

namespace korvane {

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

void PrintLine(std::FILE* out, const std::string& line) {
  // Written by length, so a NUL byte inside the line does not cut it short.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  // Flushed at once, since output to a pipe or file would otherwise sit in the buffer.
  std::fflush(out);
}

// Standard output carries only the result line, for scripts to read.
void PrintLine(const std::string& line) { PrintLine(stdout, line); }
void PrintWarning(const std::string& line) { PrintLine(stderr, line); }

}  // namespace

bool HasControlCharacter(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so both bytes must match: C2 85 is refused,
    // while C2 A0 (no-break space) and C3 A9 (é) pass.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Status EnsureWritableDir(std::string_view dir) {
  if (Status st = EnsureDir(dir); !st) {
    return Fail(Error::Wrap("directory could not be created/found", std::move(st.error())));
  }
  // Random names with exclusive creation keep two validating processes
  // from ever sharing (or clobbering) a test file.
  std::random_device seed;
  std::mt19937 rng(seed());
  std::string base(dir);
  if (base.empty() || base.back() != '/') base += '/';
  base += ".korvane-write-test-";
  std::string name;
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = base + std::to_string(rng());
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    err = errno;
    // Only a name that is already taken is worth another try; a missing permission, say, would
    // fail the same way each time.
    if (err != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::FromErrno("open", name, err));
  if (::close(fd) != 0) {
    // Saved before unlink, which may overwrite errno.
    int close_err = errno;
    ::unlink(name.c_str());
    return Fail(Error::FromErrno("close", name, close_err));
  }
  if (::unlink(name.c_str()) != 0) return Fail(Error::FromErrno("remove", name, errno));
  return {};
}

Status ValidateConfigAndCreateDirs(Config cfg) {
  std::vector<std::string> problems;
  if (Blank(cfg.api_key)) {
    problems.emplace_back("api_key must not be empty");
  } else if (HasControlCharacter(cfg.api_key)) {
    problems.emplace_back(kApiKeyControlProblem);
  }
  if (Blank(cfg.api_url)) {
    problems.emplace_back("api_url must not be empty");
  } else if (auto url = NormalizeBaseUrl(cfg.api_url); !url) {
    problems.push_back("api_url is invalid: " + url.error().Message());
  }
  if (Blank(cfg.json_dir)) problems.emplace_back("json_dir must not be empty");
  const std::string json_clean = path::Clean(cfg.json_dir);
  // A blank pdf_dir is allowed: it is neither compared here nor probed below.
  if (!Blank(cfg.pdf_dir) && !Blank(cfg.json_dir) && path::Clean(cfg.pdf_dir) == json_clean) {
    problems.emplace_back("pdf_dir and json_dir must be different directories");
  }
  if (!Blank(cfg.quarantine_dir)) {
    const std::string q = path::Clean(cfg.quarantine_dir);
    if ((!Blank(cfg.pdf_dir) && q == path::Clean(cfg.pdf_dir)) || q == json_clean) {
      problems.emplace_back("quarantine_dir must not be the same as pdf_dir or json_dir");
    }
  }
  struct Dir {
    const char* name;
    // A reference is enough, as cfg is this function's own copy and outlives the loop.
    const std::string& value;
  };
  for (const Dir& d : {Dir{"pdf_dir", cfg.pdf_dir}, Dir{"json_dir", cfg.json_dir},
                       Dir{"quarantine_dir", cfg.quarantine_dir}}) {
    if (Blank(d.value)) continue;
    if (Status st = EnsureWritableDir(d.value); !st) {
      problems.push_back(std::string(d.name) + " is not writable: " + st.error().Message());
    }
  }
  if (problems.empty()) return {};
  std::string msg = "invalid configuration: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) msg += "; ";
    msg += problems[i];
  }
  return Fail(std::move(msg));
}

std::optional<Config> ValidateConfigFile() {
  LoadResult loaded = LoadConfig();
  if (!loaded.status) {
    PrintLine("Failed to load configuration: " + loaded.status.error().Message());
    return std::nullopt;
  }
  // Printed before validation, so the warning appears even when the configuration then proves
  // invalid.
  if (!loaded.dropped_url_path.empty()) {
    // Easy to miss: the file names a path, the requests never carry it.
    const std::string& base = loaded.cfg.api_url;
    PrintWarning("Warning: api_url's path " + Quote(loaded.dropped_url_path) +
                 " is dropped: uploads go to " + base + "/api/incident/generic and " + base +
                 "/api/incident/pdf");
  }
  // Validation gets its own copy, so loaded.cfg is still whole for the return below.
  if (Status st = ValidateConfigAndCreateDirs(loaded.cfg); !st) {
    PrintLine("Configuration is invalid: " + st.error().Message());
    return std::nullopt;
  }
  PrintLine("Configuration is valid.");
  // A member of a local is not moved implicitly on return; without std::move the record would be
  // copied.
  return std::move(loaded.cfg);
}

}  // namespace korvane
