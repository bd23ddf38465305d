#include "update/stopped_units.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "outside_text.h"
#include "posix/file.h"
#include "settings.h"

namespace corvanix {

namespace {
constexpr std::string_view kServiceSuffix = ".service";
// systemd's own limit on a unit name's length.
constexpr size_t kMaxUnitName = 256;

// The rule `name` breaks, or nullptr when it may be recorded.
const char* brokenRule(std::string_view name) {
  if (name.empty()) return "is empty";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "holds a control byte";
  }
  if (name.size() > kMaxUnitName) return "is longer than 256 bytes";
  // systemctl would read it as an option, not a unit.
  if (name.starts_with('-')) return "begins with \"-\"";
  if (name.size() <= kServiceSuffix.size() || !name.ends_with(kServiceSuffix)) {
    return "is not a service unit's name";
  }
  return nullptr;
}
}  // namespace

Result<std::string> formatStoppedUnits(const std::vector<std::string>& units) {
  std::string text;
  for (const auto& unit : units) {
    if (const char* rule = brokenRule(unit)) {
      return {{}, Error::withText("unit name " + printableText(unit) + " " + rule)};
    }
    text += unit;
    text += '\n';
  }
  return {std::move(text), Error()};
}

Result<std::vector<std::string>> parseStoppedUnits(std::string_view text) {
  auto refuse = [](std::string cause) {
    return Result<std::vector<std::string>>{{}, Error::withText(std::move(cause))};
  };
  if (text.empty()) return refuse("it is empty");
  if (text.size() > settings::kRecoveryRecordLimit) {
    return refuse("it is larger than " + std::to_string(settings::kRecoveryRecordLimit) + " bytes");
  }
  std::vector<std::string> units;
  size_t lineNumber = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // Without its last line feed the record may have been cut short; then no line is trusted.
    if (end == std::string_view::npos) return refuse("no line feed at the end");
    const std::string_view line = text.substr(start, end - start);
    ++lineNumber;
    if (const char* rule = brokenRule(line)) {
      return refuse("line " + std::to_string(lineNumber) + " " + rule);
    }
    units.emplace_back(line);
    start = end + 1;
  }
  return {std::move(units), Error()};
}

Error writeStoppedUnits(const std::string& path, const std::vector<std::string>& units) {
  auto text = formatStoppedUnits(units);
  if (text.error) return text.error;
  if (Error e = makeDirectory(directoryOf(path), settings::kStateDirectoryMode)) return e;
  const std::string temporary = path + ".tmp";
  Error failed = [&] {
    auto opened = openOwnTemporary(temporary, O_WRONLY, settings::kStateFileMode);
    if (opened.error) return opened.error;
    if (Error e = writeAll(opened.value.get(), text.value.data(), text.value.size(), temporary)) {
      return e;
    }
    if (Error e = syncFd(opened.value.get(), temporary)) return e;
    return renameFile(temporary, path);
  }();
  if (failed) (void)removeFile(temporary);
  return failed;
}

StoppedUnitsRead readStoppedUnits(const std::string& path) {
  auto unreadable = [](Error e) { return StoppedUnitsRead{std::nullopt, std::move(e), true}; };
  auto refused = [](Error e) { return StoppedUnitsRead{std::nullopt, std::move(e), false}; };
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return unreadable(fileError("stat", path, errno));
  }
  // A FIFO or a device in its place would stall a check, or pass for an empty record.
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) {
    // Only what is there now tells a refusal from a failure that may pass.
    const int there = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    if (there == ENOENT) return {};
    if (there == 0 && !S_ISREG(st.st_mode)) return refused(opened.error);
    return unreadable(opened.error);
  }
  if (::fstat(opened.value.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return refused(fileError("read", path, EISDIR));
  }
  std::string text;
  char buffer[4096];
  // One byte past the limit is enough to refuse it; the rest is never read.
  while (text.size() <= settings::kRecoveryRecordLimit) {
    auto got = readSome(opened.value.get(), buffer, sizeof buffer, path);
    if (got.error) return unreadable(got.error);
    if (got.value == 0) break;
    text.append(buffer, got.value);
  }
  auto units = parseStoppedUnits(text);
  if (units.error) return refused(Error::withText("parse " + path + ": " + units.error.text()));
  return {std::move(units.value), Error(), false};
}

void forgetStoppedUnits(UpdateLog& log, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0 && errno == ENOENT) return;
  if (Error e = removeFile(path)) {
    log.log("Warning: failed to remove the record of stopped units: " + e.text());
  }
}

}  // namespace corvanix
