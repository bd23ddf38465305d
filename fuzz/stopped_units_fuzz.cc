// Feeds arbitrary bytes to the parser of the record of stopped units: what it accepts must
// be exactly what the writer would write for those names, and a refusal must trust nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/stopped_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = corvanix::parseStoppedUnits(input);
  if (parsed.error) {
    if (!parsed.value.empty()) __builtin_trap();
    return 0;
  }
  if (parsed.value.empty()) __builtin_trap();
  for (const auto& name : parsed.value) {
    if (name.starts_with('-')) __builtin_trap();  // systemctl would read it as an option
  }
  auto written = corvanix::formatStoppedUnits(parsed.value);
  if (written.error || written.value != input) __builtin_trap();
  return 0;
}
