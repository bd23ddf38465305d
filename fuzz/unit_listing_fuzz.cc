// Feeds arbitrary bytes, as systemctl's listing and as a control group file, to the parsers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "units/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : corvanix::parseUnitListing(input)) {
    if (name.find("corvanix") == std::string::npos) __builtin_trap();
    if (!name.ends_with(".service")) __builtin_trap();
    // systemctl would read it as an option.
    if (name.starts_with('-')) __builtin_trap();
    if (input.find(name) == std::string_view::npos) __builtin_trap();
  }
  const std::string own = corvanix::ownUnitFromCgroup(input);
  if (!own.empty() && (!own.ends_with(".service") || input.find(own) == std::string_view::npos)) {
    __builtin_trap();
  }
  return 0;
}
