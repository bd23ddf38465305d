#pragma once

#include <cstddef>
#include <string_view>

namespace corvanix {

// One well-formed UTF-8 sequence at the start of some text.
struct Utf8Sequence {
  char32_t codePoint = 0;
  size_t length = 0;  // 0: the text is empty or does not start with one
};

// The sequence at the start of `text`. Overlong forms, surrogates, code points past U+10FFFF
// and sequences cut short are not well-formed; the caller decides what a stray byte means.
Utf8Sequence utf8SequenceAt(std::string_view text);

// C0, DEL and C1: the code points a terminal may act on rather than show.
constexpr bool isControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace corvanix
