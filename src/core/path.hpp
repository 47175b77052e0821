#pragma once

#include <string>
#include <string_view>

// Lexical operations on Linux path texts; nothing here touches the disk.
namespace korvane::path {

// Shortest equivalent path by lexical rules: repeated "/" become one, "."
// elements go, ".." removes the element before it (and is dropped at the
// root), a trailing "/" goes; the empty path becomes ".".
std::string Clean(std::string_view p);

// Last element after trailing slashes are removed; "." for the empty path,
// "/" for a path of slashes only.
std::string Base(std::string_view p);

// Everything but the last element, cleaned; "." when there is no "/".
std::string Dir(std::string_view p);

// From the last "." of the final element to its end, dot included; empty
// when the final element has no dot. Letter case is kept.
std::string_view Ext(std::string_view p);
// Ext with ASCII letters lower-cased (".JSON" gives ".json").
std::string LowerExt(std::string_view p);

}  // namespace korvane::path
