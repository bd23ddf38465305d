#include "outside_text.h"

#include "hex.h"
#include "utf8.h"

namespace corvanix {

std::string printableText(std::string_view text) {
  std::string_view rest = text.substr(0, text.find_first_of("\r\n"));
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const Utf8Sequence c = utf8SequenceAt(rest);
    if (c.length > 0 && (c.codePoint == '\t' || !isControlCharacter(c.codePoint))) {
      if (c.codePoint == '\\') out.push_back('\\');
      out.append(rest.substr(0, c.length));
      rest.remove_prefix(c.length);
      continue;
    }
    // Byte by byte, so each byte of a C1 code or of a broken sequence shows what it was.
    const size_t n = c.length == 0 ? 1 : c.length;
    for (char byte : rest.substr(0, n)) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(byte));
    }
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace corvanix
