// Feeds arbitrary status lines (and codes) to the reason-phrase parser.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "artifact/http_status.h"
#include "outside_text.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the code, so both agreeing and disagreeing lines are reached.
  const long code = 100 + (data[0] | (data[1] << 8)) % 900;
  const std::string_view line(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string text = corvanix::statusText(line, code);
  const std::string prefix = std::to_string(code);
  if (text.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
  // However long the line, a bounded part of it reaches the log: the shown text, and the note
  // of what was left out (" …(N bytes more)", under 64 bytes).
  if (text.size() > prefix.size() + 1 + corvanix::kPrintableTextMax + 64) __builtin_trap();
  // Nothing from the line may end a log line early or reach a terminal as a control code:
  // what is left is well-formed UTF-8 whose only control character is TAB.
  std::string_view rest = text;
  while (!rest.empty()) {
    const corvanix::Utf8Sequence seq = corvanix::utf8SequenceAt(rest);
    if (seq.length == 0) __builtin_trap();
    if (corvanix::isControlCharacter(seq.codePoint) && seq.codePoint != U'\t') __builtin_trap();
    rest.remove_prefix(seq.length);
  }
  return 0;
}
