#include "units/listing.h"

#include <cstddef>

#include "settings.h"
#include "utf8.h"

namespace corvanix {
namespace {

constexpr char32_t kInvalid = 0xFFFD;

// The character starting at `pos`. A byte that does not begin a well-formed UTF-8 sequence
// is one character of its own (kInvalid), so no input is rejected and none is read past.
Utf8Sequence decodeAt(std::string_view s, size_t pos) {
  Utf8Sequence c = utf8SequenceAt(s.substr(pos));
  if (c.length == 0) return {kInvalid, 1};
  return c;
}

bool isWhiteSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The field starting at or after `pos`, with `pos` moved past it; empty at the line's end.
std::string_view nextField(std::string_view line, size_t& pos) {
  size_t start = pos;
  while (pos < line.size()) {
    Utf8Sequence c = decodeAt(line, pos);
    bool space = isWhiteSpace(c.codePoint);
    if (space && pos > start) break;
    pos += c.length;
    if (space) start = pos;
  }
  return line.substr(start, pos - start);
}

// What systemctl puts before a unit that is failed, not found, masked or badly configured:
// a black circle, or "*" where the locale cannot show one.
bool isMarker(std::string_view field) { return field == "\xE2\x97\x8F" || field == "*"; }

bool endsWithService(std::string_view name) { return name.ends_with(settings::kUnitSuffix); }

}  // namespace

std::vector<std::string> parseUnitListing(std::string_view output) {
  std::vector<std::string> units;
  while (!output.empty()) {
    size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    size_t pos = 0;
    std::string_view name = nextField(line, pos);
    if (isMarker(name)) name = nextField(line, pos);
    // systemd refuses to start a unit it has not loaded, and a masked one was meant to stay
    // down.
    const bool loaded = nextField(line, pos) == "loaded";
    // systemctl would read a name beginning with "-" as an option.
    if (loaded && name.find(settings::kUnitFilterWord) != std::string_view::npos &&
        endsWithService(name) && !name.starts_with('-')) {
      units.emplace_back(name);
    }
  }
  return units;
}

namespace {

// The last component of a control group path that names a service unit; deeper components
// are the service's own sub-groups.
std::string_view serviceInPath(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (component.size() > std::string_view(settings::kUnitSuffix).size() &&
        endsWithService(component)) {
      return component;
    }
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

bool listsController(std::string_view controllers, std::string_view wanted) {
  while (true) {
    size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) return false;
    controllers = controllers.substr(comma + 1);
  }
}

}  // namespace

std::string ownUnitFromCgroup(std::string_view content) {
  std::string_view systemdPath, unifiedPath;
  bool haveSystemd = false;
  while (!content.empty()) {
    size_t newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    content = newline == std::string_view::npos ? std::string_view() : content.substr(newline + 1);
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (listsController(controllers, "name=systemd")) {
      systemdPath = path;
      haveSystemd = true;
    } else if (id == "0" && controllers.empty()) {
      unifiedPath = path;
    }
  }
  // A "name=systemd" hierarchy left at its root is one systemd does not manage: it runs on
  // the unified hierarchy alone and only the host (or someone else) mounted the other.
  const bool systemdManaged = haveSystemd && systemdPath != "/";
  return std::string(serviceInPath(systemdManaged ? systemdPath : unifiedPath));
}

}  // namespace corvanix
