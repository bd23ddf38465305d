#include "units/listing.h"

#include <cstddef>

#include "settings.h"

namespace corvanix {
namespace {

struct Character {
  char32_t codePoint;
  size_t length;
};

constexpr char32_t kInvalid = 0xFFFD;

// The character starting at `pos`. A byte that does not begin a well-formed UTF-8 sequence
// is one character of its own (kInvalid), so no input is rejected and none is read past.
Character decodeAt(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) -> unsigned {
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0x100;
  };
  unsigned b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // The second byte's range rules out overlong forms, surrogates and code points past
  // U+10FFFF; further bytes only have to be continuation bytes.
  unsigned lo = 0x80, hi = 0xBF;
  size_t length;
  char32_t codePoint;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    codePoint = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    codePoint = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    codePoint = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  for (size_t i = 1; i < length; ++i) {
    unsigned b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {kInvalid, 1};
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  return {codePoint, length};
}

bool isWhiteSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view firstField(std::string_view line) {
  size_t pos = 0, start = 0;
  while (pos < line.size()) {
    Character c = decodeAt(line, pos);
    bool space = isWhiteSpace(c.codePoint);
    if (space && pos > start) break;
    pos += c.length;
    if (space) start = pos;
  }
  return line.substr(start, pos - start);
}

bool endsWithService(std::string_view name) { return name.ends_with(settings::kUnitSuffix); }

}  // namespace

std::vector<std::string> parseUnitListing(std::string_view output) {
  std::vector<std::string> units;
  while (!output.empty()) {
    size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    std::string_view name = firstField(line);
    // systemctl would read a name beginning with "-" as an option.
    if (name.find(settings::kUnitFilterWord) != std::string_view::npos && endsWithService(name) &&
        !name.starts_with('-')) {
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
