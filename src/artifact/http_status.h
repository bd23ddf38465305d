#pragma once

#include <string>
#include <string_view>

namespace corvanix {

// The status text of a response, "<code> <reason>", from its status line as received
// ("HTTP/1.1 500 Kaboom\r\n" gives "500 Kaboom"), the reason made printable (printableText). Where
// the line carries no reason phrase (HTTP/2 has none), the standard phrase for the code stands in.
// `code` is the status code the client parsed; it wins over a status line that is missing or
// unreadable.
std::string statusText(std::string_view statusLine, long code);

// The standard reason phrase of an HTTP status code; empty for an unknown code.
std::string_view standardReason(long code);

}  // namespace corvanix
