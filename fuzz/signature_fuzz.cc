// Feeds arbitrary bytes to the .minisig parser and the public key parser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "artifact/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = corvanix::parseSignatureFile(text);
  if (sig.error) {
    if (sig.error.text().rfind("malformed signature file: ", 0) != 0) __builtin_trap();
  } else {
    // Read as minisign reads it: as far as its first CR or LF, and never past a NUL.
    if (sig.value.trustedComment.find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string::npos) {
      __builtin_trap();
    }
    // One line of four: the two prefixes, both base64 lines and three LFs came with it.
    if (sig.value.trustedComment.size() + 227 > size) __builtin_trap();
    // As minisign prints it: 1 to 16 hex digits, no leading zero.
    const std::string id = corvanix::keyIdText(sig.value.keyId);
    if (id.empty() || id.size() > 16 || (id.size() > 1 && id[0] == '0')) __builtin_trap();
  }
  auto keys = corvanix::parseTrustedKeys(text);
  if (!keys.error && keys.value.size() * 56 > size) __builtin_trap();
  return 0;
}
