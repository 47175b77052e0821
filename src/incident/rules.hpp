#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace korvane {

// Compiles casenumber_re and keyword_re once; later calls do nothing. Called by
// InitIncidentMapping at start-up, and on first use by the rules below.
void InitIncidentPatterns();

// A case number in the alarm system's long form ("B 1.2 240115 17") becomes
// its first character and its final number ("B17"); anything else is returned
// as it is.
std::string ExtractShortId(std::string_view id);

// The short id, followed by a blank and the incident's date when the start
// time yields one. incident_start may be nullptr (no start time).
std::string BuildIncidentId(std::string_view id, const json::Value* incident_start);

// The calendar date written in a start time, as YYYY-MM-DD, or "" when v is
// absent, not a text, or in none of the accepted forms. The date is taken as
// written: a zone offset never moves it to another day.
std::string ExtractDate(const json::Value* v);

// Every alarm keyword code found in text, upper-cased and in one form
// ("b3" -> "B 3"), without repeats, joined by " / "; "" when there is none.
std::string ExtractNormalizedKeywords(std::string_view text);

}  // namespace korvane
