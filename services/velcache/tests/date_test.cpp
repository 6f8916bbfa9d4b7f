// HTTP dates in their three forms, and the year limits.
#include <gtest/gtest.h>

#include "services/velcache/http_date.h"

namespace {

// Parses dates in each accepted form and checks the seconds they give, then formats a time and
// parses it back. Weekday and month names match in any case, but the weekday, the seconds and the
// zone word must all be there. Years 1800 and 2041 are refused.
TEST(HttpDate, FormsAndLimits) {
  struct Case {
    const char* text;
    bool ok;
    time_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"sun, 06 NOV 1994 08:49:37 gmt", true, 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Mon, 01 Jan 1800 00:00:00 GMT", false, 0},
      {"Fri, 01 Jan 2021 00:00:00 GMT", true, 1609459200},
      {"Mon, 01 Jan 36 00:00:00 GMT", true, 2082758400},  // two-digit year below 37: 20xx
      {"Wed, 01 Jan 2040 00:00:00 GMT", true, -2},  // accepted, no time
      {"Thu, 01 Jan 2041 00:00:00 GMT", false, 0},
      {"06 Nov 1994 08:49:37 GMT", false, 0},       // no weekday
      {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49", false, 0},
      {"Sun, 06 Nov 1994 08:49:37", false, 0},      // no zone word
      {"", false, 0},
      {"soon", false, 0},
  };
  for (const Case& c : cases) {
    // Starting from -2 shows whether the parser wrote a time: the 2040 row is accepted yet must
    // leave t as it was.
    time_t t = -2;
    EXPECT_EQ(parseHttpDate(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.text;
    }
  }
}

TEST(HttpDate, FormatRoundTrip) {
  EXPECT_EQ(std::string(formatHttpDate(784111777).c_str()), "Sun, 06 Nov 1994 08:49:37 GMT");
  time_t t;
  ASSERT_TRUE(parseHttpDate(formatHttpDate(1700000000).c_str(), &t));
  EXPECT_EQ(t, 1700000000);
}

}  // namespace
