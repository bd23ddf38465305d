#include "outside_text.h"

#include "hex.h"

namespace corvanix {

std::string printableText(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      appendHex(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace corvanix
