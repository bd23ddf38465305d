#pragma once

#include <string>
#include <string_view>

namespace corvanix {

// Text that came from outside (a server's reason phrase, a redirect target, the HTTP
// client's error text, a signed comment) made fit for one log line: cut at its first CR or
// LF; TAB, printable ASCII and well-formed UTF-8 pass; every other byte (other C0 controls,
// DEL, the two bytes of a C1 control, a byte of no well-formed UTF-8 sequence) is shown as
// "\xNN" and a backslash as "\\". So it can neither forge a line nor drive a terminal, and
// every escape in it is ours.
std::string printableText(std::string_view text);

}  // namespace corvanix
