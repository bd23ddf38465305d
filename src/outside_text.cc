#include "outside_text.h"

#include "hex.h"
#include "utf8.h"

namespace corvanix {

std::string printableText(std::string_view text) {
  std::string_view rest = text.substr(0, text.find_first_of("\r\n"));
  std::string out;
  out.reserve(rest.size() < kPrintableTextMax ? rest.size() : kPrintableTextMax);
  while (!rest.empty()) {
    const Utf8Sequence c = utf8SequenceAt(rest);
    std::string piece;
    size_t taken;
    if (c.length > 0 && (c.codePoint == '\t' || !isControlCharacter(c.codePoint))) {
      if (c.codePoint == '\\') piece.push_back('\\');
      piece.append(rest.substr(0, c.length));
      taken = c.length;
    } else {
      // Byte by byte, so each byte of a C1 code or of a broken sequence shows what it was.
      taken = c.length == 0 ? 1 : c.length;
      for (char byte : rest.substr(0, taken)) {
        piece.append("\\x");
        appendHex(piece, static_cast<unsigned char>(byte));
      }
    }
    // The bound is on what is shown, so a run of escaped bytes is cut as soon as plain text.
    if (out.size() + piece.size() > kPrintableTextMax) {
      return out + " \u2026(" + std::to_string(rest.size()) +
             (rest.size() == 1 ? " byte more)" : " bytes more)");
    }
    out += piece;
    rest.remove_prefix(taken);
  }
  return out;
}

}  // namespace corvanix
