#include "artifact/http_status.h"

#include <array>
#include <utility>

#include "outside_text.h"

namespace corvanix {

std::string_view standardReason(long code) {
  static constexpr std::array<std::pair<long, std::string_view>, 62> kReasons{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return reason;
  }
  return {};
}

std::string statusText(std::string_view statusLine, long code) {
  // The line ends at its first CR or LF; nothing after it may reach the log line.
  std::string_view line = statusLine.substr(0, statusLine.find_first_of("\r\n"));

  // "HTTP/x.y SP code [SP reason]": take the reason only when the code in the line is the
  // one the client parsed, so a line we misread can't put a wrong text in the log.
  std::string reason;
  auto sp = line.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view rest = line.substr(sp + 1);
    std::string codeText = std::to_string(code);
    if (rest.substr(0, codeText.size()) == codeText &&
        (rest.size() == codeText.size() || rest[codeText.size()] == ' ')) {
      std::string_view received =
          rest.size() > codeText.size() ? rest.substr(codeText.size() + 1) : "";
      while (!received.empty() && (received.back() == ' ' || received.back() == '\t')) {
        received.remove_suffix(1);
      }
      // The server's own words, so no byte of them may drive the terminal that shows the log.
      reason = printableText(received);
    }
  }
  if (reason.empty()) reason = standardReason(code);
  std::string text = std::to_string(code);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

}  // namespace corvanix
