#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace korvane {
namespace {

// Bytes outside ASCII (here UTF-8 of "Ä" and a NBSP) are never touched.
TEST(TextTest, AsciiLowerAndTrimLeaveOtherBytesAlone) {
  EXPECT_EQ(AsciiLower("AZaz@[`{09.JSON"), "azaz@[`{09.json");
  EXPECT_EQ(AsciiLower("\xC3\x84X\xFF"), "\xC3\x84x\xFF");
  EXPECT_EQ(AsciiLower(""), "");

  const std::pair<std::string_view, std::string_view> trims[] = {
      {" \t\n\v\f\rB 1\t2\r\n", "B 1\t2"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {" \v ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(TrimAsciiSpace(in), want) << in;
}

}  // namespace
}  // namespace korvane
