// Any byte string must either parse or fail with a message; a parsed value
// must survive copy, comparison and destruction (all without recursion).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = korvane::json::Parse(text);
  if (!r) {
    if (r.error().Message().empty()) std::abort();
    return 0;
  }
  korvane::json::Value copy = *r;
  if (!(copy == *r)) std::abort();
  return 0;
}
