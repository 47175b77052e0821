#pragma once

#include "json/value.hpp"

namespace korvane {

// The alerted departments of a source record, one entry each
// ({"department", "informedAt", "vehicles"}), in the order of
// "caseDepartments". Departments without a usable name are left out; the list
// is empty when none qualifies or source holds no department array.
json::Array BuildInformed(const json::Value& source);

}  // namespace korvane
