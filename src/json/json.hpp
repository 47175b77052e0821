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

struct ParseOptions {
  // Keep a number beyond the range of a double (as +/-infinity) instead of
  // failing. The configuration decoder wants this: such a number is valid
  // JSON and only its type matters there.
  bool allow_out_of_range = false;
};
Result<Value> Parse(std::string_view text, const ParseOptions& opts);

// Compact writer: object keys sorted by bytes (last duplicate wins), HTML-safe
// escapes (\u003c \u003e \u0026, U+2028/U+2029), numbers in the shortest
// round-trip form.
std::string Write(const Value& v);

// The writer's pieces, for callers that assemble a body themselves.
// Appends v in the form Write gives.
void WriteTo(std::string& out, const Value& v);
// Appends d in the shortest form that reads back as the same double: plain
// decimal for zero and magnitudes in [1e-6, 1e21), else d.ddde±x. NaN and
// infinities have no JSON form and are written as null.
void AppendNumber(std::string& out, double d);
// How a byte that is not valid UTF-8 is written: as the character U+FFFD,
// or as its six-character escape \ufffd.
enum class InvalidUtf8 { kRaw, kEscaped };

// Appends s as a JSON string literal with the writer's escapes; bytes that
// are not valid UTF-8 are written as U+FFFD, one per byte.
void AppendStringLiteral(std::string& out, std::string_view s,
                         InvalidUtf8 invalid = InvalidUtf8::kRaw);

}  // namespace korvane::json
