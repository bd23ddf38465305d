/*
 * Runs statusText over a table of raw status lines, each with the code a client would have parsed,
 * and compares the whole text returned. standardReason is reached only through it, when a line
 * yields no usable reason.
 */
#include "artifact/http_status.h"

#include <gtest/gtest.h>

namespace corvanix {
namespace {

TEST(StatusTextTest, ReasonAsReceivedElseTheStandardOne) {
  struct Case {
    // Ends at its first NUL, so no row can hold one. A hex escape swallows any hex digits after
    // it, hence the literal split between \x9b and 2J.
    const char* line;
    long code;
    const char* want;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 500 Kaboom\r\n", 500, "500 Kaboom"},
      {"HTTP/1.1 200 Fine By Me\r\n", 200, "200 Fine By Me"},
      {"HTTP/1.0 503 Service Unavailable\n", 503, "503 Service Unavailable"},
      {"HTTP/2 404 \r\n", 404, "404 Not Found"},
      {"HTTP/2 304\r\n", 304, "304 Not Modified"},
      {"HTTP/1.1 404\r\n", 404, "404 Not Found"},
      {"", 410, "410 Gone"},
      {"HTTP/1.1 599 \r\n", 599, "599"},
      // A line that disagrees with the parsed code is not trusted for its reason.
      {"HTTP/1.1 4040 Odd\r\n", 404, "404 Not Found"},
      {"garbage", 502, "502 Bad Gateway"},
      {"HTTP/1.1 500 Kaboom\rInjected line\r\n", 500, "500 Kaboom"},
      {"HTTP/1.1 500 Kaboom\n2026/01/01 00:00:00 Binary updated", 500, "500 Kaboom"},
      {"HTTP/1.1 503 \033[2J\033[1;31mhello\a there\x7f\r\n", 503,
       "503 \\x1b[2J\\x1b[1;31mhello\\x07 there\\x7f"},
      // Blank: the standard reason, not an invisible one.
      {"HTTP/1.1 502 \t \r\n", 502, "502 Bad Gateway"},
      {"HTTP/1.1 500 Not\tYet \t\r\n", 500, "500 Not\tYet"},
      {"HTTP/1.1 500 \xc2\x9b"
       "2J\xc2\x9b"
       "31mOWNED \xff\\x1b\r\n",
       500, "500 \\xc2\\x9b2J\\xc2\\x9b31mOWNED \\xff\\\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // For "4040 Odd" with 404, the first three digits match but a '0' follows instead of a space,
    // so "Odd" is dropped and "Not Found" stands in.
    EXPECT_EQ(statusText(c.line, c.code), c.want);
  }
}

}  // namespace
}  // namespace corvanix
