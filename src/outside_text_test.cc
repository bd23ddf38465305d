/*
 * Checks printableText in three ways: a table of short inputs with the exact text wanted, a table
 * of inputs around the 200-byte bound, and a run over every pair of byte values. The tables pin
 * down the form of the output. The run over pairs needs no expected strings, since it turns the
 * output back into bytes with unescape and compares them with what was sent. The tests share no
 * state, so each can run alone or in any order.
 */
#include "outside_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace corvanix {
namespace {

TEST(PrintableTextTest, CutsAtTheFirstLineBreakAndEscapesWhatATerminalWouldNotShow) {
  // Some literals are split after a hex escape, because \x takes in every hex digit that follows:
  // written in one piece, the delete case would read 7fc as a single escape rather than as DEL and
  // the letter c.
  struct Case {
    const char* name;
    // A std::string, so that the NUL case keeps its length of three bytes instead of ending at the
    // zero.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "Service Unavailable", "Service Unavailable"},
      {"empty", "", ""},
      {"cut at LF", "Kaboom\n2026/01/01 00:00:00 Binary updated", "Kaboom"},
      {"cut at CR", "Kaboom\rInjected", "Kaboom"},
      {"line break first", "\r\nall hidden", ""},
      {"terminal escapes", "\033[2J\033[1;31mhello\a there", "\\x1b[2J\\x1b[1;31mhello\\x07 there"},
      {"tab kept, delete escaped",
       "a\tb\x7f"
       "c",
       "a\tb\\x7fc"},
      {"minisign's default comment", "timestamp:1797339423\tfile:corvanix_amd64\thashed",
       "timestamp:1797339423\tfile:corvanix_amd64\thashed"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"UTF-8 passes", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6 \xc2\xa0"},
      {"umlaut",
       "\xc3\xbc"
       "ber-build",
       "\xc3\xbc"
       "ber-build"},
      {"highest code point passes", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      // U+009B is CSI to a terminal that honours C1 codes: ESC [ in one character.
      {"C1 CSI",
       "500 \xc2\x9b"
       "2J\xc2\x9b"
       "31mOWNED",
       "500 \\xc2\\x9b2J\\xc2\\x9b31mOWNED"},
      {"C1 bounds", "\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"stray continuation bytes", "\x80\xbf", "\\x80\\xbf"},
      {"bytes that never start a sequence", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"truncated at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"truncated before ASCII", "\xe2\x82x\xc3", "\\xe2\\x82x\\xc3"},
      {"backslash doubled", "C:\\x41", "C:\\\\x41"},
      {"escape lookalike and a real one", "\\x1b\x1b", "\\\\x1b\\x1b"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printableText(c.in), c.want);
  }
}

// The bound is on what is shown: an escape counts as its four characters, and neither it nor
// a character is ever split; the note counts the bytes of the text left out.
TEST(PrintableTextTest, ShowsAtMost200BytesAndSaysHowMuchIsLeftOut) {
  // Fillers two, one and zero bytes short of the bound. After 198 an ESC would end at 198 + 4 =
  // 202 and is left out whole; after 196 it ends exactly at 200 and is kept.
  const std::string a198(198, 'a'), a199(199, 'a'), a200(200, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"199 bytes", a199, a199},
      {"200 bytes", a200, a200},
      {"201 bytes", a200 + "b", a200 + " \u2026(1 byte more)"},
      {"100,000 bytes", std::string(100000, 'a'), a200 + " \u2026(99800 bytes more)"},
      {"two-byte character across the cut", a199 + "\xc3\xa9z", a199 + " \u2026(3 bytes more)"},
      {"four-byte character across the cut", a198 + "\xf0\x9f\x93\xa6",
       a198 + " \u2026(4 bytes more)"},
      {"four-byte character that fits", std::string(196, 'a') + "\xf0\x9f\x93\xa6",
       std::string(196, 'a') + "\xf0\x9f\x93\xa6"},
      {"escape across the cut", a198 + "\x1b" + "b", a198 + " \u2026(2 bytes more)"},
      {"escape that ends at the bound", std::string(196, 'a') + "\x1b",
       std::string(196, 'a') + "\\x1b"},
      {"escaped bytes only", std::string(100000, '\xff'),
       [] {
         // Each 0xff is shown as four characters, so 200 / 4 = 50 of them fit and 100000 - 50 =
         // 99950 bytes are left out.
         std::string shown;
         for (int i = 0; i < 50; ++i) shown += "\\xff";
         return shown + " \u2026(99950 bytes more)";
       }()},
      {"C1 control across the cut", std::string(195, 'a') + "\xc2\x9b" + "2J",
       std::string(195, 'a') + " \u2026(4 bytes more)"},
      {"doubled backslash across the cut", a199 + "\\", a199 + " \u2026(1 byte more)"},
      {"only up to the line break counts", std::string(300, 'a') + "\nhidden tail",
       a200 + " \u2026(100 bytes more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = printableText(c.in);
    EXPECT_EQ(got, c.want);
    // The note comes on top of the bound, so only the text before it is measured; without a note,
    // find gives npos and the whole result is.
    EXPECT_LE(got.substr(0, got.find(" \u2026(")).size(), kPrintableTextMax);
  }
}

// Undoes printableText's escapes; nullopt when a backslash starts none of them.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
    } else if (text.substr(i + 1, 1) == "\\") {
      // The second backslash is used up here, so it can't start an escape itself: \\x1b reads back
      // as one backslash and the plain text x1b.
      out.push_back('\\');
      ++i;
    } else if (text.substr(i + 1, 1) == "x" && i + 3 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      // With the loop's own step this passes all four characters of the escape.
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Every pair of bytes: the result holds no control character, C0 or C1, but TAB, and reads
// back as exactly the input up to its first line break, so no escape in it is the sender's.
TEST(PrintableTextTest, EveryPairOfBytesReadsBackAsSent) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      // Built from a list of chars, so a zero byte is kept. The '>' also breaks off a longer
      // sequence: e2 82 before it must come out as two escapes.
      const std::string in = {'<', static_cast<char>(a), static_cast<char>(b), '>'};
      const std::string out = printableText(in);
      SCOPED_TRACE(testing::Message() << "bytes " << a << " " << b << ": " << out);
      for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        // ASSERT ends the test at the first bad byte, rather than reporting it again for thousands
        // of pairs.
        ASSERT_TRUE(c >= 0x20 || c == '\t');
        ASSERT_NE(c, 0x7f);
        // U+0080 to U+009F are encoded as 0xc2 and then 0x80 to 0x9f; from 0xa0 on, the second
        // byte makes a character that may pass.
        const bool c1 =
            c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0;
        ASSERT_FALSE(c1);
      }
      // A nullopt from unescape fails here too. When the first byte is LF, only '<' is expected
      // back.
      EXPECT_EQ(unescape(out), in.substr(0, in.find_first_of("\r\n")));
    }
  }
}

}  // namespace
}  // namespace corvanix
