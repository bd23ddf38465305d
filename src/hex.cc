/*
 * Turns bytes into hexadecimal text through a digit table, two characters a byte.
 */
#include "hex.h"

namespace corvanix {

void appendHex(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // For 0x1a the high half is 1 and the low half 10, giving "1a".
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xf]);
}

std::string hexText(std::span<const unsigned char> bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) appendHex(out, byte, letters);
  return out;
}

}  // namespace corvanix
