/*
 * Checks hex output and digit parsing against small tables, including the characters just outside
 * each digit range.
 */
#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvane {
namespace {

TEST(HexTest, AppendHexWritesExactlyTheLowDigits) {
  struct Case {
    unsigned long v;
    int digits;
    const char* want;
  } cases[] = {
      {0xA, 2, "0a"}, {0x7F, 2, "7f"}, {0x1F600, 8, "0001f600"}, {0x1234, 2, "34"}, {0, 4, "0000"},
  };
  // The leading x shows that output is appended.
  for (const Case& c : cases) {
    std::string out = "x";
    AppendHex(out, c.v, c.digits);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(HexTest, EncodeGivesTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0x10, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000f10abff");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(HexTest, DigitValueTakesBothCasesAndNothingElse) {
  // '\xB0' is '0' with the top bit set, and negative where char is signed, so it catches a lookup
  // that masks to seven bits or trusts the sign.
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xB0', -1},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(HexDigitValue(c), want) << c;
    EXPECT_EQ(IsHexDigit(c), want >= 0) << c;
  }
}

}  // namespace
}  // namespace korvane
