/*
 * Pins the exact text the JSON writer produces, since a difference of one byte fails a row.
 * Numbers are tested through AppendNumber alone, first with chosen values and then with random
 * ones that are read back. Texts and containers go through Write, including escapes, member order
 * and deep nesting.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "json/json.hpp"

namespace korvane::json {
namespace {

// AppendNumber adds to the string it is given, so each call starts from an empty one.
std::string Num(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

TEST(WriterNumberTest, ShortestFormWithPlainOrExponentLayout) {
  struct Case {
    double value;
    const char* want;
  };
  // The digits are the fewest that still identify the double, and zeros fill the remaining places:
  // 123456789012345678901 keeps 17 digits and ends in four zeros. The rows around 1e-6 and 1e21
  // fix where the exponent form takes over: 0.000001 stays plain, 1e21 does not.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1e2, "100"},
      {48.10, "48.1"},
      {1.15e1, "11.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {9.99e-7, "9.99e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789012345678901.0, "123456789012345680000"},
      {2024011500000012345.0, "2024011500000012300"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {4711, "4711"},
      {20240115, "20240115"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Num(c.value), c.want) << "value " << c.value;
  }
}

// Any finite double must read back exactly, and the layout must follow the
// magnitude: exponent notation outside [1e-6, 1e21), never inside it.
TEST(WriterNumberTest, RandomDoublesRoundTripInTheRightLayout) {
  // A fixed seed, so that a failing value turns up again on the next run.
  std::mt19937_64 rng(20240115);
  // For odd i, the shift by 11 leaves 53 bits, which a double holds exactly, and the exponent runs
  // from -100 to 39. The largest results are near 2^92, well above 1e21, so both borders of the
  // plain layout are crossed.
  for (int i = 0; i < 200000; ++i) {
    // Half of them raw bit patterns, half spread over the plain-layout range
    // and its borders.
    const double d = i % 2 == 0 ? std::bit_cast<double>(rng())
                                : std::ldexp(static_cast<double>(rng() >> 11),
                                             static_cast<int>(rng() % 140) - 100);
    // Raw bit patterns can also be infinities or NaN, which have no number text to read back.
    if (!std::isfinite(d)) continue;
    const std::string s = Num(d);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    const double mag = std::fabs(d);
    // Zero lies below 1e-6 but is written plainly, so it has to be excepted.
    const bool want_exp = mag != 0 && (mag < 1e-6 || mag >= 1e21);
    ASSERT_EQ(s.find('e') != std::string::npos, want_exp) << s;
    if (want_exp) {
      // The exponent has an explicit sign and no leading zero: 1e-7, not 1e-07.
      const std::size_t e = s.find('e');
      ASSERT_TRUE(s[e + 1] == '+' || s[e + 1] == '-') << s;
      ASSERT_NE(s[e + 2], '0') << s;
    } else {
      // In the plain layout a point appears exactly when there is a fraction, so 1.0 is written as
      // 1.
      ASSERT_EQ(s.find('.') != std::string::npos, d != std::trunc(d)) << s;
    }
  }
}

TEST(WriterNumberTest, NonFiniteHasNoJsonFormAndBecomesNull) {
  EXPECT_EQ(Num(NAN), "null");
  EXPECT_EQ(Num(-INFINITY), "null");
}

TEST(WriterStringTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // <, > and & are escaped along with the control characters, as are U+2028 and U+2029; other
  // valid UTF-8 passes unchanged. Where a literal is split after \xff, the split keeps the
  // following b from being read as another hex digit.
  const Case cases[] = {
      {"plain text/with solidus", R"("plain text/with solidus")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"Rauch <2. OG> & Hitze", R"("Rauch \u003c2. OG\u003e \u0026 Hitze")"},
      {"\x7f", "\"\x7f\""},
      {"Hauptstraße äöü €", "\"Hauptstraße äöü €\""},
      {"\xF0\x9F\x94\xA5", "\"\xF0\x9F\x94\xA5\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Bytes that are not UTF-8 become U+FFFD, one per bad byte.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"end\xC3", "\"end\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.in;
  }
}

TEST(WriterTest, ScalarsArraysAndEmptyContainers) {
  EXPECT_EQ(Write(Value()), "null");
  EXPECT_EQ(Write(Value(true)), "true");
  EXPECT_EQ(Write(Value(false)), "false");
  EXPECT_EQ(Write(Value(Array{})), "[]");
  EXPECT_EQ(Write(Value(Object{})), "{}");
  EXPECT_EQ(Write(Value(Array{Value(3), Value("x"), Value(), Value(Array{Value(1.5)})})),
            R"([3,"x",null,[1.5]])");
}

// The order follows the bytes of the key before escaping. "<&>" starts with 3c and comes before
// "B" with 42, although its escaped form starts with a backslash, 5c. "ä" starts with c3 and goes
// last.
TEST(WriterTest, MembersSortedByBytesAtEveryDepthLastDuplicateWins) {
  Object inner{{"street", "Hauptstraße 1"}, {"city", "Nord"}, {"city", "Süd"}};
  Object doc{
      {"zeta", Value(Array{Value(Object{{"b", 2}, {"a", 1}}), Value(Object{})})},
      {"ä", 1},
      {"a", "first"},
      {"B", true},
      {"location", Value(inner)},
      {"a", "last"},
      {"<&>", 0},
  };
  EXPECT_EQ(Write(Value(doc)), R"({"\u003c\u0026\u003e":0,"B":true,"a":"last",)"
                               R"("location":{"city":"Süd","street":"Hauptstraße 1"},)"
                               R"("zeta":[{"a":1,"b":2},{}],"ä":1})");
}

TEST(WriterTest, DeepNestingDoesNotExhaustTheStack) {
  Value v(Array{});
  for (int i = 0; i < 10000; ++i) {
    Array outer;
    outer.push_back(std::move(v));
    v = Value(std::move(outer));
  }
  const std::string out = Write(v);
  // The first array plus 10000 wrappers make 10001 arrays of two brackets each, 20002 characters.
  EXPECT_EQ(out.size(), 2u * 10001);
  EXPECT_EQ(out.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace korvane::json
