/*
 * Pins the text rules for incidents: which keyword codes are found in free text, how a long id is
 * shortened, and which start times yield a date. Tables pair an input with its exact expected
 * output, and a loop runs each row and prints the input when a row fails. BuildIncidentId joins
 * the two later rules, a short id followed by the date. The functions are called with no set-up
 * and no order between them, and one test calls two of them from several threads at once.
 */
#include "incident/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"

namespace korvane {
namespace {

// Codes come out upper-cased, joined by " / ", in the order they are first found. Repeats are
// dropped after normalising, not before: in "B 3 / b3" both spellings become "B 3", so one is
// left.
TEST(KeywordsTest, NormalisedCodesInOrderWithoutRepeats) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A gap decides what happens to a number that does not fit. "B 10" and "B 0" still give the bare
  // "B", because the letter stands alone as a word, while "B10" and "B0" give nothing, because no
  // word ends after the letter. For the same reason "Brand" gives nothing, yet "Bäckerei" gives
  // "B": ä does not count as a word character.
  const Case cases[] = {
      {"B 3 Wohnungsbrand THL 1", "B 3 / THL 1"},
      {"b3", "B 3"},
      {"THL1 B2", "THL 1 / B 2"},
      {"B 3 / b3", "B 3"},
      {"B3 B 3", "B 3"},
      {"THL 1 THL 1", "THL 1"},
      {"Son", "SONSTIGES"},
      {"sonstiges 2", "SONSTIGES 2"},
      {"RD 1", "RD 1"},
      {"THL Wassernot 2", "THL WASSERNOT 2"},
      {"THL wasser 3", "THL WASSER 3"},
      {"THL WASSER  1", "THL WASSER  1"},
      {"THL Wasser\t2", "THL WASSER\t2"},
      {"INF First Responder", "INF FIRST RESPONDER"},
      {"INF firstresponder", "INF FIRSTRESPONDER"},
      {"B BMA", "B BMA"},
      {"B Sicherheitswache", "B SICHERHEITSWACHE"},
      {"THL Hilfe", "THL HILFE"},
      {"THL Hilfeleistung", "THL"},
      {"B 10", "B"},
      {"B 0", "B"},
      {"B0", ""},
      {"B10", ""},
      {"B-3", "B"},
      {"B 3 4", "B 3"},
      {"B\t3", "B 3"},
      {"B\n\f\r 3", "B 3"},
      {"B\v3", "B"},  // a vertical tab is not white space for the pattern
      {"INF PSNV (A)", "INF PSNV"},
      {"INF PSNV(A)", "INF PSNV"},
      // The letter left behind is searched again, and b is a keyword itself.
      {"INF PSNV(b)", "INF PSNV / B"},
      {"INF PSNV(b)1", "INF PSNV(B)"},
      {"Brand", ""},
      {"Brand in Bäckerei", "B"},
      {"BTHL 1", ""},
      {"SONST", ""},
      {"", ""},
      {"   ", ""},
      // Case-insensitive matching folds the long s; it upper-cases to S.
      // As a non-ASCII character it is no word character for the boundary.
      {"son\u017Ftiges", "SONSTIGES"},
      {"\u017Fon", ""},
      {"THL wa\u017F\u017Fer 1", "THL WASSER 1"},
      // Matching resumes at the end of the previous match, where the
      // boundary still sees the preceding character.
      {"B3THL1", ""},
      {"B 3,THL 1;rd", "B 3 / THL 1 / RD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractNormalizedKeywords(c.text), c.want) << "text: " << c.text;
  }
}

// Guards against shared mutable state in the two extractors, such as a match buffer kept between
// calls.
TEST(KeywordsTest, SafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts and not resized afterwards. Each thread counts in its own
  // element, so the counters need no lock.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running; wrong is
    // captured by reference so that the counts arrive here.
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 500; ++i) {
        if (ExtractNormalizedKeywords("B 3 Wohnungsbrand THL 1") != "B 3 / THL 1") ++wrong[t];
        if (ExtractShortId("B 1.2 240115 17") != "B17") ++wrong[t];
      }
    });
  }
  // The joins must come before the comparison, which would otherwise read counters still being
  // written.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// std::nullopt stands for an absent start time.
TEST(IncidentIdTest, ShortIdAndDate) {
  // start is optional so that a row can tell no value at all from a JSON null, which is a Value
  // like the others.
  struct Case {
    std::string id;
    std::optional<json::Value> start;
    std::string want;
  };
  // The long form is cut to its first character and its last number, with leading zeros and letter
  // case kept: "F 12.345 240115 0042" gives "F0042". An id of another shape passes through
  // unchanged. The date is added after one space, even to an empty id, and without a date no space
  // is added.
  const Case cases[] = {
      {"B 1.2 240115 17", json::Value("2024-01-15T08:30:00+01:00"), "B17 2024-01-15"},
      {"B 1.2 240115 17", std::nullopt, "B17"},
      {"F 12.345 240115 0042", json::Value("2024-01-15"), "F0042 2024-01-15"},
      {"b 1.2 240115 17", json::Value(20240115), "b17"},
      {"B  1.2  240115  17", json::Value("2024-01-15T08:30:00"), "B17 2024-01-15"},
      {"Einsatz 4711", json::Value("2024-01-15T23:30:00-05:00"), "Einsatz 4711 2024-01-15"},
      {"BR 1.2 240115 17", json::Value("15.01.2024"), "BR 1.2 240115 17"},
      {"", json::Value("2024-01-15"), " 2024-01-15"},
      {"b 1.2 240115 0042", std::nullopt, "b0042"},
      {"_\t1.2\t240115\t9", std::nullopt, "_9"},
      // Near misses of the long form are kept as written.
      {"B 1.2 240115 17 ", std::nullopt, "B 1.2 240115 17 "},
      {"B 1.2 24011 17", std::nullopt, "B 1.2 24011 17"},
      {"B 1.2 2401150 17", std::nullopt, "B 1.2 2401150 17"},
      {"B 1,2 240115 17", std::nullopt, "B 1,2 240115 17"},
      {"B 1.2 240115 17\n", std::nullopt, "B 1.2 240115 17\n"},
      {"ä 1.2 240115 17", std::nullopt, "ä 1.2 240115 17"},
      {"B 12 240115 17", std::nullopt, "B 12 240115 17"},
      // Start times that are not texts give no date.
      {"B 1.2 240115 17", json::Value(), "B17"},
      {"B 1.2 240115 17", json::Value(true), "B17"},
      {"B 1.2 240115 17", json::Value(json::Object{{"d", "2024-01-15"}}), "B17"},
      {"B 1.2 240115 17", json::Value(json::Array{json::Value("2024-01-15")}), "B17"},
      {"B 1.2 240115 17", json::Value(""), "B17"},
  };
  for (const Case& c : cases) {
    // A null pointer is how an absent start time is passed. Otherwise the pointer refers to the
    // table's own value, which outlives the call.
    const json::Value* start = c.start ? &*c.start : nullptr;
    EXPECT_EQ(BuildIncidentId(c.id, start), c.want) << "id: " << c.id;
  }
}

// The whole text must match, so a stray space at either end means no date. The day is taken as
// written and not converted to UTC: 00:30 at +14:00 is still 14 January in UTC, yet the 15th is
// expected.
TEST(DateTest, AcceptedFormsAndCalendarChecks) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Leap years follow the Gregorian rule: 29 February is accepted in 2000, which divides by 400,
  // and refused in 1900, which divides only by 100. A bad time of day also costs the date, as with
  // hour 24 or second 60.
  const Case cases[] = {
      {"2024-01-15T08:30:00+01:00", "2024-01-15"},
      {"2024-01-15T08:30:00.123456789Z", "2024-01-15"},
      {"2024-01-15T08:30:00,5-03:30", "2024-01-15"},
      {"2024-01-15T23:30:00-05:00", "2024-01-15"},
      {"2024-01-15T00:30:00+14:00", "2024-01-15"},
      {"2024-01-15T08:30:00Z", "2024-01-15"},
      {"2024-01-15T08:30:00", "2024-01-15"},
      {"2024-01-15T08:30:00.25", "2024-01-15"},
      {"2024-01-15T8:30:00", "2024-01-15"},
      {"2024-01-15", "2024-01-15"},
      {"2024-02-29", "2024-02-29"},
      {"2000-02-29T00:00:00Z", "2000-02-29"},
      {"0000-01-01", "0000-01-01"},
      {"2024-12-31T23:59:59Z", "2024-12-31"},
      // No date.
      {"2023-02-29", ""},
      {"1900-02-29", ""},
      {"2024-02-30", ""},
      {"2024-04-31", ""},
      {"2024-00-10", ""},
      {"2024-13-01", ""},
      {"2024-01-00", ""},
      {"2024-1-15", ""},
      {"24-01-15", ""},
      {"12024-01-15", ""},
      {"2024-01-15 08:30:00", ""},
      {"2024-01-15t08:30:00Z", ""},
      {"2024-01-15T08:30Z", ""},
      {"2024-01-15T24:00:00Z", ""},
      {"2024-01-15T08:60:00Z", ""},
      {"2024-01-15T08:30:60Z", ""},
      {"2024-01-15T008:30:00Z", ""},
      {"2024-01-15T08:30:00.Z", ""},
      {"2024-01-15T08:30:00z", ""},
      {"2024-01-15T08:30:00+0100", ""},
      {"2024-01-15T08:30:00+01", ""},
      {"2024-01-15T08:30:00+01:00 ", ""},
      {" 2024-01-15", ""},
      {"2024-01-15T", ""},
      {"2024-01-15Z", ""},
      {"15.01.2024", ""},
      {"２０２４-01-15", ""},
  };
  for (const Case& c : cases) {
    const json::Value v(c.text);
    EXPECT_EQ(ExtractDate(&v), c.want) << "text: " << c.text;
  }
  EXPECT_EQ(ExtractDate(nullptr), "");
}

}  // namespace
}  // namespace korvane
