// Config decoding and URL normalisation on arbitrary file content: an error
// or a record, never a crash; a decoded record written back reads back the
// same (after U+FFFD replacement the text is valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::Config cfg;
  if (!korvane::DecodeConfig(text, cfg)) return 0;
  korvane::Config again;
  if (!korvane::DecodeConfig(korvane::EncodeConfig(cfg), again) || !(again == cfg)) std::abort();
  (void)korvane::NormalizeConfig(cfg);
  (void)korvane::NormalizeBaseUrl(text);
  return 0;
}
