#pragma once

#include <string>
#include <string_view>

namespace corvanix {

// Text that came from outside (a server's reason phrase, a redirect target, the HTTP
// client's error text, a signed comment) made fit for one log line: cut at its first CR or
// LF, and every other byte below 0x20 and 0x7f shown as "\xNN", so it can neither forge a
// line nor drive a terminal. Other bytes, UTF-8 included, pass unchanged.
std::string printableText(std::string_view text);

}  // namespace corvanix
