/*
 * Runs one table of texts through both the parser and the yes-or-no check, which must agree, then
 * compares the family, length and outer bytes of each address that was read.
 */
#include "core/ip_address.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace korvane {
namespace {

TEST(IpAddressTest, ReadsBothFamiliesAndNothingElse) {
  struct Case {
    std::string_view text;
    bool parsed;
    bool v6;
    unsigned char first, last;  // bytes[0] and bytes[size() - 1]
  } cases[] = {
      {"127.0.0.1", true, false, 127, 1},
      {"10.1.2.3", true, false, 10, 3},
      {"::1", true, true, 0, 1},
      {"fe80::abcd", true, true, 0xfe, 0xcd},
      {"::ffff:192.0.2.9", true, true, 0, 9},
      {"[::1]", false, false, 0, 0},         // brackets belong to the URL
      {"fe80::1%eth0", false, false, 0, 0},  // and so does a zone
      {"10.1.2", false, false, 0, 0},        // only the dotted quad
      {"example.org", false, false, 0, 0},
      {"", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto addr = ParseIpAddress(c.text);
    EXPECT_EQ(IsIpLiteral(c.text), c.parsed);
    ASSERT_EQ(addr.has_value(), c.parsed);
    // A refused text has no address to look into.
    if (!addr) continue;
    EXPECT_EQ(addr->v6, c.v6);
    EXPECT_EQ(addr->size(), c.v6 ? 16u : 4u);
    EXPECT_EQ(addr->bytes[0], c.first);
    EXPECT_EQ(addr->bytes[addr->size() - 1], c.last);
  }
}

}  // namespace
}  // namespace korvane
