#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/value.hpp"

namespace korvane::json {

// Reads exactly one JSON value (RFC 8259) from text. Invalid UTF-8 and lone
// surrogate escapes become U+FFFD; duplicate members are all kept in order.
// Errors carry the reader's message (e.g. "unexpected end of JSON input").
Result<Value> Parse(std::string_view text);

// Compact writer: object keys sorted by bytes (last duplicate wins), HTML-safe
// escapes (\u003c \u003e \u0026, U+2028/U+2029), numbers in the shortest
// round-trip form.
std::string Write(const Value& v);

}  // namespace korvane::json
