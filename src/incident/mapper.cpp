/*
 * Turns an incident file into the JSON request body: read, parse, check the top level, map, write.
 * ApplyMapping changes one result object in steps whose order matters: the table's copies come
 * first, the category is then rebuilt from the copied title and category, the short number
 * replaces the id, and the final id is built from that and the start. Read and parse failures come
 * back as errors, while absent source members are simply left out. The callers share one mapping
 * table.
 */
#include "incident/mapper.hpp"

#include <mutex>
#include <utility>

#include "core/fs.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "json/json.hpp"

namespace korvane {

namespace {

// Built once, never freed: upload tasks may still read it while the process
// exits.
const FieldMapping* mapping_table = nullptr;
std::once_flag mapping_once;

void EnsureMapping() {
  // Threads that arrive during the first call wait here until the table is complete, so
  // mapping_table can be read afterwards without a lock.
  std::call_once(mapping_once, [] {
    mapping_table = new FieldMapping{
        {"incidentId", "casenumber"},         {"incidentTitle", "caseheadword"},
        {"incidentStart", "casetime"},        {"incidentCategory", "casecategory"},
        {"incidentLocation", "caselocation"}, {"incidentLatitude", "caselat"},
        {"incidentLongitude", "caselon"},     {"incidentDescription", "caseinfo"},
    };
  });
}

// The pointer leads into o. Adding a member may move the others, so do not keep it across a
// SetMember call.
json::Value* FindMember(json::Object& o, std::string_view key) {
  for (auto& m : o) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// An existing member keeps its place in the output order; a new one goes to the end.
void SetMember(json::Object& o, std::string_view key, json::Value v) {
  if (json::Value* existing = FindMember(o, key)) {
    *existing = std::move(v);
  } else {
    o.emplace_back(std::string(key), std::move(v));
  }
}

std::string_view TextOrEmpty(const json::Value* v) {
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

// Called only once objects and null are ruled out, which leaves a boolean for the last line.
const char* TypeName(const json::Value& v) {
  if (v.IsArray()) return "an array";
  if (v.IsString()) return "a string";
  if (v.IsNumber()) return "a number";
  return "a boolean";
}

}  // namespace

void InitIncidentMapping() {
  EnsureMapping();
  InitIncidentPatterns();
}

const FieldMapping& DefaultFieldMapping() {
  EnsureMapping();
  return *mapping_table;
}

const json::Value* ResolvePath(const json::Value& data, std::string_view path) {
  const json::Value* current = &data;
  for (;;) {
    const std::size_t dot = path.find('.');
    const json::Value* member = current->Get(path.substr(0, dot));
    // For "a.b" the first round finds "a" and goes on, the second finds no dot and returns "b"
    // whatever its type. Only the steps in between must be objects.
    if (member == nullptr || dot == std::string_view::npos) return member;
    if (!member->IsObject()) return nullptr;
    current = member;
    path.remove_prefix(dot + 1);
  }
}

json::Value ApplyMapping(const json::Value& source) {
  json::Object result;
  result.reserve(9);  // the eight mapped keys and incidentInformed
  for (const FieldMappingRow& row : DefaultFieldMapping()) {
    if (const json::Value* v = ResolvePath(source, row.source_path)) {
      result.emplace_back(row.target_key, *v);
    }
  }

  // Keywords from title and category replace the category when there are any.
  std::string combined;
  {
    // These views point into result, so they end with this block, before SetMember replaces the
    // category they may refer to.
    const std::string_view title = TextOrEmpty(FindMember(result, "incidentTitle"));
    const std::string_view category = TextOrEmpty(FindMember(result, "incidentCategory"));
    combined.reserve(title.size() + 1 + category.size());
    combined.append(title).append(" ").append(category);
  }
  // The joining blank is left over when a side is missing; with both missing the trimmed text is
  // empty.
  std::string keywords = ExtractNormalizedKeywords(TrimAsciiSpace(combined));
  if (!keywords.empty()) SetMember(result, "incidentCategory", json::Value(std::move(keywords)));

  const std::string_view short_number = TextOrEmpty(ResolvePath(source, "casenumbershort"));
  // Must precede the id step below, which reads incidentId. It also supplies an id when
  // "casenumber" was absent.
  if (!short_number.empty()) SetMember(result, "incidentId", json::Value(short_number));

  // An id that is not a string stays as copied. The new id is built in full before the assignment,
  // since its input is the string being replaced.
  if (json::Value* id = FindMember(result, "incidentId"); id != nullptr && id->IsString()) {
    std::string built = BuildIncidentId(*id->AsString(), FindMember(result, "incidentStart"));
    *id = json::Value(std::move(built));
  }

  json::Array informed = BuildInformed(source);
  if (!informed.empty()) result.emplace_back("incidentInformed", json::Value(std::move(informed)));
  return json::Value(std::move(result));
}

// Counts presence, not usable content: a member holding null counts too. The result runs from 0 to
// 10, eight table rows and two further keys.
std::size_t CountExpectedFields(const json::Value& source) {
  std::size_t found = 0;
  for (const FieldMappingRow& row : DefaultFieldMapping()) {
    if (ResolvePath(source, row.source_path) != nullptr) ++found;
  }
  for (std::string_view key : {"casenumbershort", "caseDepartments"}) {
    if (ResolvePath(source, key) != nullptr) ++found;
  }
  return found;
}

Result<std::string> BuildJsonBodyFromBytes(std::string_view bytes, std::string_view file_name,
                                           std::size_t* expected_fields) {
  // Parser errors and the top-level check share this context, so both name the file the same way.
  auto invalid = [&](Error cause) {
    std::string context = "invalid JSON in ";
    context.append(file_name);
    return Fail(Error::Wrap(context, std::move(cause)));
  };
  Result<json::Value> source = json::Parse(bytes);
  if (!source) return invalid(std::move(source.error()));
  // A lone null reads as an empty record; any other non-object is not an incident.
  if (!source->IsObject() && !source->IsNull()) {
    return invalid(
        Error(std::string("top-level value is ") + TypeName(*source) + ", not an object"));
  }
  // Reached only after both checks, so a failed call leaves the caller's count untouched.
  if (expected_fields != nullptr) *expected_fields = CountExpectedFields(*source);
  return json::Write(ApplyMapping(*source));
}

Result<std::string> BuildJsonBody(const std::string& file_path) {
  Result<std::string> bytes = ReadRegularFile(file_path);
  if (!bytes) return Fail(std::move(bytes.error()));
  return BuildJsonBodyFromBytes(*bytes, path::Base(file_path));
}

}  // namespace korvane
