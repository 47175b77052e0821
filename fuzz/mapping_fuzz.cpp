// Incident file bytes -> request body or error. Whatever the bytes, the
// mapping must not crash, must fail only with the "invalid JSON in" error,
// and a body must be JSON that reads back and writes out to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "incident/mapper.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kInitialised = (korvane::InitIncidentMapping(), true);
  (void)kInitialised;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto body = korvane::BuildJsonBodyFromBytes(bytes, "fuzz.json");
  if (!body) {
    const std::string& msg = body.error().Message();
    if (msg.rfind("invalid JSON in fuzz.json: ", 0) != 0 || body.error().Cause() == nullptr) {
      std::abort();
    }
    return 0;
  }
  auto again = korvane::json::Parse(*body);
  if (!again || !again->IsObject()) std::abort();
  if (korvane::json::Write(*again) != *body) std::abort();
  return 0;
}
