// What the engine reads from a reply's header lines.

#include "upload/http_headers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(ReplyHeadersTest, KeepsTheFinalBlocksLocationAndRetryAfter) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;
    const char* location;
    const char* retry_after;
  };
  const Case cases[] = {
      {"plain reply",
       {"HTTP/1.1 307 Temporary Redirect\r\n", "Location:  /next \r\n", "Retry-After: 7\r\n",
        "\r\n"},
       "/next",
       "7"},
      {"any letter case, no space",
       {"HTTP/2 503\r\n", "retry-AFTER:120\r\n", "LOCATION:http://h/x\r\n"},
       "http://h/x",
       "120"},
      {"an empty Location is none", {"HTTP/1.1 302 Found\r\n", "Location: \r\n"}, "", ""},
      {"names that only start alike",
       {"HTTP/1.1 200 OK\r\n", "Content-Location: /c\r\n", "X-Retry-After: 3\r\n"},
       "",
       ""},
      // A proxy's CONNECT reply or a 1xx comes first: its lines are not the reply's.
      {"earlier blocks are dropped",
       {"HTTP/1.1 200 Connection established\r\n", "Location: /proxy\r\n", "\r\n",
        "HTTP/1.1 100 Continue\r\n", "Retry-After: 9\r\n", "\r\n", "HTTP/1.1 500 Oops\r\n", "\r\n"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    ReplyHeaders h;
    for (const char* line : c.lines) h.Take(line);
    EXPECT_EQ(h.location, c.location) << c.name;
    EXPECT_EQ(h.retry_after, c.retry_after) << c.name;
  }
}

TEST(ParseRetryAfterTest, SecondsAndDates) {
  const std::time_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  EXPECT_EQ(ParseRetryAfter("120", now), std::chrono::seconds(120));
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), std::chrono::seconds(0));
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:30 GMT", now), std::chrono::seconds(30));
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:00:00 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(ParseRetryAfter("99999999999999999999", now), std::chrono::seconds(999999999));
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-5", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("later", now), std::nullopt);
}

}  // namespace
}  // namespace korvane
