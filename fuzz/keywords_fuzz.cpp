// The text rules on arbitrary bytes: keyword codes, short id and date. Checks
// the shape of every result, not just the absence of crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "incident/rules.hpp"
#include "json/value.hpp"

namespace {

// The type must be followed by a blank or the end: "B" and "B 3" pass, "BX 3" does not.
bool StartsWithMainType(std::string_view code) {
  for (std::string_view main : {"B", "THL", "RD", "SONSTIGES", "INF"}) {
    if (code.substr(0, main.size()) == main &&
        (code.size() == main.size() || code[main.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the patterns are set up once, before the first extraction.
  static const bool kInitialised = (korvane::InitIncidentPatterns(), true);
  (void)kInitialised;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string keywords = korvane::ExtractNormalizedKeywords(text);
  if (!keywords.empty()) {
    std::vector<std::string_view> codes;
    std::string_view rest = keywords;
    // "B 3 / THL 1" splits into "B 3" and "THL 1". A separator at the end leaves an empty code,
    // which fails the main-type check below.
    for (;;) {
      const std::size_t sep = rest.find(" / ");
      codes.push_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 3);
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (!StartsWithMainType(codes[i])) std::abort();
      for (std::size_t j = 0; j < i; ++j) {
        if (codes[i] == codes[j]) std::abort();
      }
    }
  }

  const std::string short_id = korvane::ExtractShortId(text);
  // The short id is either the whole text unchanged or strictly shorter than it.
  if (short_id != text && short_id.size() >= text.size()) std::abort();

  const korvane::json::Value start{std::string(text)};
  const std::string date = korvane::ExtractDate(&start);
  // An empty date passes for any text; otherwise it must be the text's first ten bytes, so a
  // shorter text cannot yield one.
  if (!date.empty() && (date.size() != 10 || text.substr(0, 10) != date)) std::abort();
  return 0;
}
