#include "utf8.h"

namespace corvanix {

Utf8Sequence utf8SequenceAt(std::string_view text) {
  if (text.empty()) return {};
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return {lead, 1};
  // The second byte's range rules out overlong forms, surrogates and code points past
  // U+10FFFF; further bytes only have to be continuation bytes.
  unsigned char lo = 0x80, hi = 0xbf;
  size_t length;
  char32_t codePoint;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    codePoint = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    codePoint = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    const unsigned char b = at(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return {};
    codePoint = (codePoint << 6) | (b & 0x3f);
  }
  return {codePoint, length};
}

}  // namespace corvanix
