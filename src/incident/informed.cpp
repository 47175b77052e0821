/*
 * Walks the source's departments and their vehicles and builds one output object for each
 * department with a name. Elements of the wrong type or without a name are skipped rather than
 * reported, so one bad element does not cost the others. TextOf makes this simple by treating
 * absent, non-string and empty text alike.
 */
#include "incident/informed.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace korvane {

namespace {

// A member's text, or "" when it is absent or holds another type.
std::string_view TextOf(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Get(key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  // The view points into the source record's own string, so it holds only while that record lives
  // unchanged.
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

}  // namespace

json::Array BuildInformed(const json::Value& source) {
  json::Array informed;
  const json::Value* departments = source.Get("caseDepartments");
  const json::Array* list = departments != nullptr ? departments->AsArray() : nullptr;
  if (list == nullptr) return informed;

  for (const json::Value& dept : *list) {
    if (!dept.IsObject()) continue;
    const std::string_view dept_name = TextOf(dept, "viewName");
    if (dept_name.empty()) continue;

    // null, never an empty array, when no vehicle yields a name.
    json::Value vehicles;
    if (const json::Value* cv = dept.Get("caseVehicles"); cv != nullptr && cv->IsArray()) {
      json::Array names;
      for (const json::Value& vehicle : *cv->AsArray()) {
        if (!vehicle.IsObject()) continue;
        const std::string_view name = TextOf(vehicle, "viewName");
        if (name.empty()) continue;
        const std::string_view typ = TextOf(vehicle, "typ");
        // Name "A1" with typ "B" becomes "A1 (B)"; without a typ the name stands alone.
        std::string entry(name);
        if (!typ.empty()) {
          entry.append(" (").append(typ).append(")");
        }
        names.emplace_back(std::move(entry));
      }
      if (!names.empty()) vehicles = json::Value(std::move(names));
    }

    const json::Value* alarmed_at = dept.Get("alarmedAt");
    json::Object entry;
    entry.reserve(3);
    entry.emplace_back("department", json::Value(dept_name));
    // Copied as it is, whatever its type; an absent time becomes null, so the key is present in
    // every entry.
    entry.emplace_back("informedAt", alarmed_at != nullptr ? *alarmed_at : json::Value());
    entry.emplace_back("vehicles", std::move(vehicles));
    informed.emplace_back(std::move(entry));
  }
  return informed;
}

}  // namespace korvane
