#include "outside_text.h"

#include <gtest/gtest.h>

namespace corvanix {
namespace {

TEST(PrintableTextTest, CutsAtTheFirstLineBreakAndShowsControlBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "Service Unavailable", "Service Unavailable"},
      {"empty", "", ""},
      {"cut at LF", "Kaboom\n2026/01/01 00:00:00 Binary updated", "Kaboom"},
      {"cut at CR", "Kaboom\rInjected", "Kaboom"},
      {"line break first", "\r\nall hidden", ""},
      {"terminal escapes", "\033[2J\033[1;31mhello\a there", "\\x1b[2J\\x1b[1;31mhello\\x07 there"},
      {"tab and delete", "a\tb\x7f" "c", "a\\x09b\\x7fc"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"UTF-8 passes", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"high bytes pass", "\x80\xff", "\x80\xff"},
      {"backslash kept", "C:\\x41", "C:\\x41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printableText(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvanix
