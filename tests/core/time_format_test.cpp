#include "core/time_format.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace korvane {
namespace {

// The log's form, with milliseconds and local zones, is the logger test's.
TEST(TimeFormatTest, SecondsInUtcAndOtherZonesAndTheFileNameStamp) {
  const std::time_t at = 1709622489;  // 2024-03-05 07:08:09 UTC
  std::tm tm{};
  ASSERT_NE(gmtime_r(&at, &tm), nullptr);
  EXPECT_EQ(FileNameStamp(tm), "20240305-070809");
  std::string text;
  AppendRfc3339(text, tm);
  EXPECT_EQ(text, "2024-03-05T07:08:09Z");
  tm.tm_gmtoff = -(3 * 3600 + 30 * 60);
  text = "at ";
  AppendRfc3339(text, tm);
  EXPECT_EQ(text, "at 2024-03-05T07:08:09-03:30");
}

}  // namespace
}  // namespace korvane
