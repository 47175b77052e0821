// The flag parser and the quoting of its messages, on a small flag set that
// also has a value-taking shorthand (the program's own tree has none).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace korvane::cli {
namespace {

struct ParseResult {
  bool ok;
  std::string error;
  std::vector<std::string> positionals;
  std::string out;
  bool verbose;
};

// Each call builds its own flag set and variables, so no row sees a value set by an earlier one.
// The flag set writes through the pointers it is given, so the results are copied into r after
// Parse().
ParseResult ParseWith(const std::vector<std::string>& args) {
  FlagSet flags;
  std::string out;
  bool verbose = false;
  flags.String("out", 'o', "", "where to write", &out);
  flags.Bool("verbose", 'v', false, "say more", &verbose);
  ParseResult r;
  r.ok = flags.Parse(args, &r.positionals, &r.error);
  r.out = out;
  r.verbose = verbose;
  return r;
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool verbose;
    std::vector<std::string> positionals;
  };
  // In "-vox" v takes no value, so parsing moves on to o, which takes the rest, "x". An "=" after
  // the letter is dropped: "-o=x" also gives "x". A lone "-" and an empty word are positionals.
  // The first "--" is removed, and what follows is kept as it stands.
  const Case cases[] = {
      {{"-o", "x"}, "x", false, {}},
      {{"-ox"}, "x", false, {}},
      {{"-o=x"}, "x", false, {}},
      {{"-vo", "x"}, "x", true, {}},
      {{"-vox"}, "x", true, {}},
      {{"--out", "--verbose"}, "--verbose", false, {}},  // a value may look like a flag
      {{"a", "--out=x", "b", "-v"}, "x", true, {"a", "b"}},
      {{"-v=false", "--verbose=0"}, "", false, {}},
      {{"-", "", "--", "-v", "--out"}, "", false, {"-", "", "-v", "--out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseResult r = ParseWith(c.args);
    // Ends the test at the first rejected row and prints the parser's message.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.verbose, c.verbose);
    EXPECT_EQ(r.positionals, c.positionals);
  }
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The message names the failing letter on its own: "-vo" is reported as -o, since v was already
  // handled. A boolean accepts "0" and "false" but not "yes". Control bytes in a value are shown
  // escaped, as \x01.
  const Case cases[] = {
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-vo"}, "flag needs an argument: 'o' in -o"},
      {{"--out"}, "flag needs an argument: --out"},
      {{"-vq"}, "unknown shorthand flag: 'q' in -q"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"--nope", "x"}, "unknown flag: --nope"},
      {{"---out"}, "bad flag syntax: ---out"},
      {{"--verbose=yes"},
       "invalid argument \"yes\" for \"-v, --verbose\" flag: not a boolean value (use true or "
       "false)"},
      {{"-v=\x01"},
       "invalid argument \"\\x01\" for \"-v, --verbose\" flag: not a boolean value (use true or "
       "false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseResult r = ParseWith(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

// The flags are registered without variables to write to, because the scan only needs to know
// which of them take a value.
TEST(FlagSetTest, ScanWordsFindsPlainWordsWithoutParsing) {
  FlagSet flags;
  flags.String("out", 'o', "", "where to write");
  flags.Bool("verbose", 'v', false, "say more");
  struct Case {
    std::vector<std::string> args;
    // Decides whether an unknown flag uses up the next word. For {"--nope", "a", "b"} the plain
    // words are 1 and 2 without it, and only 2 with it.
    bool unknown_takes_value;
    // Positions in args, not the words themselves.
    std::vector<std::size_t> plain;
    // The first tells that a "--" ended the flags, the second that the line stops at a flag still
    // waiting for its value.
    bool ended, wants_value;
  };
  // In the first row -o at 1 takes the word at 2, which leaves 0 and 3. Once a "--" has ended the
  // flags, a second one is a plain word.
  const Case cases[] = {
      {{"a", "-o", "b", "c"}, false, {0, 3}, false, false},
      {{"-v", "a", "--verbose", "b"}, false, {1, 3}, false, false},
      {{"--out=x", "-o=y", "-vox", "a"}, false, {3}, false, false},  // values carried along
      {{"", "-", "a"}, false, {0, 1, 2}, false, false},
      {{"--nope", "a", "b"}, false, {1, 2}, false, false},
      {{"--nope", "a", "b"}, true, {2}, false, false},
      {{"-q", "a"}, true, {}, false, false},
      {{"a", "--out"}, false, {0}, false, true},
      {{"a", "--nope"}, true, {0}, false, true},
      {{"--", "-v", "--", "--out"}, false, {1, 2, 3}, true, false},
      {{"-o", "--", "a"}, false, {2}, false, false},  // "--" as a value ends nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.unknown_takes_value ? " unknown take" : ""));
    WordScan scan = flags.ScanWords(c.args, c.unknown_takes_value);
    EXPECT_EQ(scan.plain, c.plain);
    EXPECT_EQ(scan.ended, c.ended);
    EXPECT_EQ(scan.wants_value, c.wants_value);
  }
}

TEST(QuoteTest, EscapesLikeTheMessagesNeed) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Printable UTF-8 stays as it is, while a byte that is not valid UTF-8, such as ff, is escaped
  // by itself.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\x7f\x1b", "\"\\t\\n\\x7f\\x1b\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},  // zero-width space: not printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;

  // Backquotes are used where the word can stand unescaped. A tab may, unlike in Quote(), but a
  // backquote or another control character forces double quotes.
  EXPECT_EQ(QuoteList({"a", "b c", "x`y", "t\tab", "\x01"}),
            "[`a` `b c` \"x`y\" `t\tab` \"\\x01\"]");
}

// From "stat" to "start" one letter is inserted; to "stop" two are replaced. Against an empty word
// the distance is the other word's length.
TEST(EditDistanceTest, IgnoresAsciiCase) {
  EXPECT_EQ(EditDistance("stat", "start"), 1);
  EXPECT_EQ(EditDistance("stat", "stop"), 2);
  EXPECT_EQ(EditDistance("STATUS", "status"), 0);
  EXPECT_EQ(EditDistance("", "abc"), 3);
}

}  // namespace
}  // namespace korvane::cli
