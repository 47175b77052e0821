#include "config/config.hpp"

#include <optional>
#include <string>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"

namespace korvane {

namespace {

struct FieldSpec {
  std::string_view key;
  std::string Config::*field;
};

// File order, which is also the order the encoder writes.
constexpr FieldSpec kFields[] = {
    {"api_key", &Config::api_key},
    {"api_url", &Config::api_url},
    {"pdf_dir", &Config::pdf_dir},
    {"json_dir", &Config::json_dir},
    {"quarantine_dir", &Config::quarantine_dir},
};

// Whether name equals key (all lower-case ASCII) with letter case ignored.
// The Kelvin sign and the long s fold to 'k' and 's' under Unicode simple
// case folding, so they match too.
bool FoldEquals(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (char want : key) {
    if (i >= name.size()) return false;
    auto [cp, len] = DecodeUtf8(name.substr(i));
    i += len;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x017F) cp = 's';
    if (cp != want) return false;
  }
  return i == name.size();
}

const FieldSpec* FindField(std::string_view name) {
  for (const FieldSpec& f : kFields) {
    if (f.key == name) return &f;
  }
  for (const FieldSpec& f : kFields) {
    if (FoldEquals(name, f.key)) return &f;
  }
  return nullptr;
}

const char* TypeName(const json::Value& v) {
  if (v.IsBool()) return "bool";
  if (v.IsNumber()) return "number";
  if (v.IsString()) return "string";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  return "null";
}

// s as a JSON string the way the file is written: the writer's escapes, and
// \ufffd for each byte that is not valid UTF-8 (the file must always read
// back as valid JSON text).
void AppendFileString(std::string& out, std::string_view s) {
  json::AppendStringLiteral(out, s, json::InvalidUtf8::kEscaped);
}

}  // namespace

Status DecodeConfig(std::string_view content, Config& cfg) {
  auto parsed = json::Parse(content, json::ParseOptions{.allow_out_of_range = true});
  if (!parsed) return Fail(std::move(parsed.error()));
  const json::Value& v = *parsed;
  if (v.IsNull()) return {};
  const json::Object* obj = v.AsObject();
  if (obj == nullptr) {
    return Fail(std::string("json: cannot unmarshal ") + TypeName(v) +
                " into value of type Config");
  }
  std::optional<Error> first;
  for (const auto& [name, member] : *obj) {
    const FieldSpec* f = FindField(name);
    if (f == nullptr || member.IsNull()) continue;
    if (const std::string* s = member.AsString()) {
      cfg.*(f->field) = *s;
    } else if (!first) {
      first = Error(std::string("json: cannot unmarshal ") + TypeName(member) +
                    " into struct field Config." + std::string(f->key) + " of type string");
    }
  }
  if (first) return Fail(std::move(*first));
  return {};
}

LoadResult LoadConfig() { return LoadConfigFrom(std::string(paths::ConfigFile())); }

LoadResult LoadConfigFrom(const std::string& path) {
  LoadResult r;
  auto data = ReadFile(path);
  if (!data) {
    r.status = Fail(std::move(data.error()));
    return r;
  }
  if (Status st = DecodeConfig(*data, r.cfg); !st) {
    r.status = std::move(st);
    return r;
  }
  r.dropped_url_path = DroppedUrlPath(r.cfg.api_url);
  r.status = NormalizeConfig(r.cfg);
  return r;
}

Status NormalizeConfig(Config& cfg) {
  auto url = NormalizeBaseUrl(cfg.api_url);
  if (!url) return Fail(Error::Wrap("api_url is invalid", std::move(url.error())));
  cfg.api_url = std::move(*url);
  return {};
}

std::string EncodeConfig(const Config& cfg) {
  std::string out = "{\n";
  bool first = true;
  for (const FieldSpec& f : kFields) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    AppendFileString(out, f.key);
    out += ": ";
    AppendFileString(out, cfg.*(f.field));
  }
  out += "\n}";
  return out;
}

Status PersistConfig(Config cfg) { return PersistConfigTo(cfg, std::string(paths::ConfigFile())); }

Status PersistConfigTo(const Config& cfg, const std::string& path) {
  return WriteFileAtomic(path, EncodeConfig(cfg), {.mode = 0600, .keep_existing = true});
}

}  // namespace korvane
