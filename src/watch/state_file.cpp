#include "watch/state_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "core/fs.hpp"
#include "core/path.hpp"
#include "json/json.hpp"

namespace korvane {

namespace {

constexpr int kVersion = 1;

// The time a checkpoint's text stands for: digits only, no sign, no leading
// zero, within int64. Anything else is not a time this program wrote.
std::optional<std::int64_t> ParseNs(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t ns = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ns;
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendStringLiteral(out, s);
  return out;
}

// The checkpoints of an existing file; nullopt when there is none.
Result<std::optional<Checkpoints>> Read(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(Error::FromErrno("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  auto text = ReadFile(path);
  if (!text) return Fail(std::move(text.error()));
  auto doc = json::Parse(*text);
  if (!doc) return Fail(std::move(doc.error()));
  if (!doc->IsObject()) return Fail("not a JSON object");

  const json::Value* version = doc->Get("version");
  if (version == nullptr) return Fail("no version");
  if (const double* v = version->AsNumber(); v == nullptr || *v != kVersion) {
    return Fail("unsupported version " + json::Write(*version));
  }
  const json::Value* list = doc->Get("checkpoints");
  if (list == nullptr || !list->IsObject()) return Fail("checkpoints is not an object");

  Checkpoints out;
  for (const auto& [dir, value] : *list->AsObject()) {
    const std::string* text_ns = value.AsString();
    std::optional<std::int64_t> ns = text_ns ? ParseNs(*text_ns) : std::nullopt;
    if (!ns) {
      return Fail("checkpoint of " + Quoted(dir) +
                  " is not a time in nanoseconds: " + json::Write(value));
    }
    out[dir] = *ns;  // a repeated name: the last one wins, as in all lookups
  }
  return out;
}

}  // namespace

Checkpoints LoadCheckpoints(const std::string& path, Logger& log) {
  auto got = Read(path);
  if (!got) {
    log.Warn("State file unreadable, starting without it",
             {{"file", path}, {"error", got.error().Message()}});
    return {};
  }
  return got->value_or(Checkpoints{});
}

}  // namespace korvane
