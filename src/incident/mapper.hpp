#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "incident/informed.hpp"
#include "incident/rules.hpp"
#include "json/value.hpp"

namespace korvane {

// One row of the mapping table: the incident record's key and the member of
// the source record it is copied from ("." steps into nested objects).
struct FieldMappingRow {
  std::string target_key;
  std::string source_path;
};
using FieldMapping = std::vector<FieldMappingRow>;

// Builds DefaultFieldMapping, then compiles the incident patterns. Runs once
// (later calls do nothing); start-up calls it before any command runs, and
// the operations below call it themselves in case nobody did.
void InitIncidentMapping();

// The fixed table from output key to source path; read-only after start-up.
const FieldMapping& DefaultFieldMapping();

// The member that path leads to inside data (an object; anything else counts
// as an empty record), or nullptr when there is none. A member holding null
// is found.
const json::Value* ResolvePath(const json::Value& data, std::string_view path);

// Reshapes a source record into the incident record for the web API.
json::Value ApplyMapping(const json::Value& source);

// How many of the members that the mapping reads (the source paths of
// DefaultFieldMapping, "casenumbershort" and "caseDepartments") source
// holds. None: the file is sent all the same, but its format is not the one
// this program knows (the export format changed?).
std::size_t CountExpectedFields(const json::Value& source);

// Parses an incident file's bytes, maps them and writes the body. file_name
// (without directory) names the file in the "invalid JSON in <name>: ..." error.
// On success, expected_fields (when given) gets CountExpectedFields.
Result<std::string> BuildJsonBodyFromBytes(std::string_view bytes, std::string_view file_name,
                                           std::size_t* expected_fields = nullptr);

// Reads the incident file at file_path (a regular file, never through a
// symbolic link: see OpenRegularFile) and returns the exact request body.
// A read failure is returned unchanged ("open <path>: no such file or
// directory"); a file that is not a valid incident JSON gives
// "invalid JSON in <base name>: <reason>" with the reader's error as cause.
// Safe to call from many threads at once.
Result<std::string> BuildJsonBody(const std::string& file_path);

}  // namespace korvane
