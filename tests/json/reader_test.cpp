/*
 * Checks the JSON reader from both sides: the values it builds from good text and the exact
 * message it gives for bad text. Parse returns either a Value or an error, so the tests assert
 * success before they look inside the result. Further tests cover text decoding, rounding of
 * numbers and the nesting limit. The last one builds values far deeper than the reader accepts, to
 * exercise copying, comparing and destroying them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.hpp"

namespace korvane::json {
namespace {

// Input that is wrongly accepted gives a marker text, so the comparison fails with a readable
// difference instead of asking a successful result for its error.
std::string ParseError(std::string_view text) {
  auto r = Parse(text);
  return r ? std::string("<no error>") : r.error().Message();
}

TEST(ReaderTest, ReadsValidDocuments) {
  struct Case {
    std::string text;
    Value want;
  };
  // The expected values are built by hand from Array and Object, so a row checks kinds, order and
  // nesting together, not just that the text was accepted.
  const Case cases[] = {
      {"null", Value()},
      {" \t\r\ntrue \n", Value(true)},
      {"false", Value(false)},
      {"-12.5e1", Value(-125.0)},
      {R"("text")", Value("text")},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {R"([1, "a", null, true, {"b": []}, {}])",
       Value(Array{1, "a", Value(), true, Object{{"b", Array{}}}, Object{}})},
      {R"({"a": {"b": {"c": [[], [null]]}}})",
       Value(Object{{"a", Object{{"b", Object{{"c", Array{Array{}, Array{Value()}}}}}}}})},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    // Must stop the test here, since the next line dereferences r. The error message is built only
    // when the assertion fails, so it is not asked of a good result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The reader drops nothing: all three members stay, in the order of the text. Choosing among
// duplicates is left to the lookup, where Get("a") finds 3 and not 1.
TEST(ReaderTest, KeepsDuplicateMembersInOrderAndLastWins) {
  auto r = Parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(r);
  const Object& o = *r->AsObject();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "a");
  EXPECT_EQ(o[1].first, "b");
  EXPECT_EQ(o[2].first, "a");
  EXPECT_EQ(*r->Get("a"), Value(3));
}

TEST(ReaderTest, ErrorMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Text that merely stops too early gets the same message wherever it stops. Otherwise the first
  // offending byte is named, read as a code point of its own: byte EF is shown as U+00EF, which is
  // C3 AF in UTF-8. In "01" the zero is already a complete number, so the 1 counts as text after
  // the value. The row with a NUL gives its length, 8, because the literal would otherwise end at
  // the NUL.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("ab\)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {std::string("{\"a\":1}\x00", 8), "invalid character '\\x00' after top-level value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"[tRue]", "invalid character 'R' in literal true (expecting 'r')"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"1e400", "number 1e400 is out of range"},
      {"[-1e400]", "number -1e400 is out of range"},
      // A syntax error anywhere comes before a number out of range.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseError(c.text), c.want) << "input: " << c.text;
  }
}

// Covers escapes, surrogate pairs and raw bytes that are not UTF-8. Bad text is repaired with
// U+FFFD and does not make the parse fail.
TEST(ReaderTest, DecodesTexts) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string want;
  };
  // A pair is joined into one code point: d83d and de00 give 10000 + 3d * 400 + 200 = 1f600, all
  // in hex, written as four bytes. A high half without its partner is replaced alone, and what
  // follows is read afresh: in d83d d83d de00 the second half still pairs with the third.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e4\u00C4")", "\xC3\xA4\xC3\x84"},
      {"\"\xE6\x97\xA5\xE6\x9C\xAC\"", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // Lone or mismatched surrogate halves.
      {R"("\ud83d")", kFFFD},
      {R"("\ude00")", kFFFD},
      {R"("\ud83dx")", kFFFD + "x"},
      {R"("\ud83d\u0041")", kFFFD + "A"},
      {R"("\ud83d\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},
      // Invalid UTF-8: one replacement character per bad byte.
      {"\"a\xFF"
       "b\"",
       "a" + kFFFD + "b"},
      {"\"\xC3\"", kFFFD},
      {"\"\xE2\x82\"", kFFFD + kFFFD},
      {"\"\xED\xA0\x80\"", kFFFD + kFFFD + kFFFD},
      {"\"\xC0\xAF\"", kFFFD + kFFFD},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    // AsString is dereferenced next, so a value of another kind has to end the test first.
    ASSERT_TRUE(r->IsString()) << c.text;
    EXPECT_EQ(*r->AsString(), c.want) << c.text;
  }
  // Object keys are decoded by the same rules.
  auto r = Parse("{\"k\\u00e4\xFF\": 1}");
  ASSERT_TRUE(r);
  // The key mixes a JSON escape with a raw FF byte: the first becomes ä, the second U+FFFD.
  EXPECT_EQ(r->AsObject()->at(0).first, "k\xC3\xA4" + kFFFD);
}

TEST(ReaderTest, ReadsNumbersAsNearestDouble) {
  struct Case {
    std::string text;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  // The rows with e308 and e-324 sit at the largest finite and the smallest positive double.
  const Case cases[] = {
      {"0", 0.0},
      {"0.1", 0.1},
      {"1E2", 100.0},
      {"1e-2", 0.01},
      {"9007199254740993", 9007199254740992.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},  // underflow is no error
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    // An exact comparison is meant: a result one step away from the nearest double is a failure.
    EXPECT_EQ(*r->AsNumber(), c.want) << c.text;
  }
  auto neg = Parse("-0");
  ASSERT_TRUE(neg);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*neg->AsNumber()));

  // With this option the number that is an error by default is read as infinity.
  auto lenient = Parse("[1e400]", ParseOptions{.allow_out_of_range = true});
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(std::isinf(*lenient->AsArray()->at(0).AsNumber()));
}

// Repeats the opening text, puts inner in the middle and closes as often: depth 2 with brackets
// and "1" gives [[1]]. Objects need an inner value, because {"a":} is no valid JSON.
std::string Nested(int depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Arrays and objects count alike, and the innermost number adds no level: 10000 containers pass
// and 10001 fail.
TEST(ReaderTest, NestingLimitIsTenThousand) {
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    auto ok = Parse(Nested(10000, open, close, "1"));
    ASSERT_TRUE(ok) << open << ok.error().Message();
    EXPECT_EQ(ParseError(Nested(10001, open, close, "1")), "exceeded max depth") << open;
  }
  // The limit is found before the missing end.
  EXPECT_EQ(ParseError(std::string(200000, '[')), "exceeded max depth");
}

TEST(ReaderTest, DeepValuesCopyCompareAndDestroyWithoutRecursion) {
  // Well past the reader's limit, so a recursive destructor, copy or
  // comparison would exhaust the stack (under ASan in particular).
  constexpr int kDepth = 100000;
  Value deep = Array{};
  for (int i = 0; i < kDepth; ++i) {
    Array level;
    // Moved, not copied, so each turn costs the same however deep the value already is. The nested
    // array goes in first, which leaves the number at index 1.
    level.push_back(std::move(deep));
    level.emplace_back(i);
    deep = Value(std::move(level));
  }
  Value copy = deep;
  EXPECT_TRUE(copy == deep);
  Value other = deep;
  // Changes only the outermost number of the copy. The comparison after it would still find the
  // two equal if the copy shared its content with deep.
  other.AsArray()->at(1) = Value(-1);
  EXPECT_FALSE(other == deep);
  copy = other;  // assignment destroys the old deep value
  EXPECT_TRUE(copy == other);

  // Alternates objects and arrays, unlike the value above, which holds arrays only, and stays
  // within the reader's limit.
  auto parsed = Parse(Nested(4999, R"({"a":[)", "]}", R"({"x":"y"})"));  // 10000 deep
  ASSERT_TRUE(parsed);
  Value again = *parsed;
  EXPECT_EQ(again, *parsed);
}

}  // namespace
}  // namespace korvane::json
