#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanix {

// The most of one piece of outside text that a log line shows, counted as shown.
inline constexpr size_t kPrintableTextMax = 200;

// Text that came from outside (a server's reason phrase, a redirect target, the HTTP
// client's error text, a signed comment, a unit name) made fit for one log line: cut at its
// first CR or LF; TAB, printable ASCII and well-formed UTF-8 pass; every other byte (other C0
// controls, DEL, the two bytes of a C1 control, a byte of no well-formed UTF-8 sequence) is
// shown as "\xNN" and a backslash as "\\". So it can neither forge a line nor drive a
// terminal, and every escape in it is ours. At most kPrintableTextMax bytes are shown, never
// splitting a character or an escape; a longer text ends in " …(N bytes more)", N counting
// the bytes of the text (up to its line break) left out, so no sender can fill the disk
// through the log.
std::string printableText(std::string_view text);

}  // namespace corvanix
