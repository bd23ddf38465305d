/*
 * Turns the record of an installed build into text and back, and moves such text to and from disk.
 * Formatting and parsing work in memory only, while writing and reading take the bytes as they are
 * and check no format, so a caller who needs the digests formats before writing and parses after
 * reading. Nothing is kept between calls, and failures come back as values.
 */
#include "update/installed_signature.h"

#include <fcntl.h>

#include "hex.h"
#include "posix/file.h"
#include "settings.h"

namespace corvanix {

namespace {
constexpr std::string_view kRecordTitle = "corvanix-updater installed build record\n";
constexpr std::string_view kSha256Field = "sha256 ";
constexpr std::string_view kPrehashField = "blake2b512 ";
// Room for the record's own lines beside the largest signature fetched.
constexpr size_t kRecordLimit = settings::kSignatureSizeLimit + 512;

// Uppercase letters give -1 like other bytes, so a digest has one accepted spelling; 'c' gives 12.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The line `field` then exactly `digits` lowercase hex digits and a line feed, at the start
// of `rest`, which moves past it.
bool takeHexLine(std::string_view& rest, std::string_view field, size_t digits,
                 std::string_view& hex) {
  if (!rest.starts_with(field)) return false;
  const std::string_view value = rest.substr(field.size(), digits);
  // substr stops at the end of the text, so both sizes are checked before the byte after the
  // digits is read. For the sha256 line that byte is at 7 + 64 = 71, so `rest` needs at least 72
  // bytes.
  if (value.size() != digits || rest.size() <= field.size() + digits ||
      rest[field.size() + digits] != '\n') {
    return false;
  }
  for (char c : value) {
    if (hexDigit(c) < 0) return false;
  }
  hex = value;
  rest.remove_prefix(field.size() + digits + 1);
  return true;
}
}  // namespace

std::string formatInstalledRecord(const std::string& sha256, const Digest512& prehash,
                                  std::string_view signature) {
  std::string text(kRecordTitle);
  text += kSha256Field;
  text += sha256;
  text += '\n';
  text += kPrehashField;
  text += hexText(prehash);
  text += '\n';
  text += signature;
  return text;
}

Result<InstalledRecord> parseInstalledRecord(std::string_view text) {
  InstalledRecord record;
  // A text without the exact title, an empty one included, is no error: all of it becomes the
  // signature, with sha256 left empty and prehash zero.
  if (!text.starts_with(kRecordTitle)) {
    record.legacy = true;
    record.signature = text;
    return {std::move(record), Error()};
  }
  std::string_view rest = text.substr(kRecordTitle.size());
  std::string_view sha, prehash;
  if (!takeHexLine(rest, kSha256Field, 64, sha)) {
    return {{}, Error::withText("malformed record: no sha256 line after the first")};
  }
  if (!takeHexLine(rest, kPrehashField, 128, prehash)) {
    return {{}, Error::withText("malformed record: no blake2b512 line after the sha256 line")};
  }
  record.sha256 = sha;
  // takeHexLine let only hex digits through, so hexDigit can't give -1 here. The first digit of a
  // pair is the high half: "a7" gives 10 * 16 + 7 = 167.
  for (size_t i = 0; i < record.prehash.size(); ++i) {
    record.prehash[i] =
        static_cast<unsigned char>(hexDigit(prehash[2 * i]) * 16 + hexDigit(prehash[2 * i + 1]));
  }
  record.signature = rest;
  return {std::move(record), Error()};
}

RecordWrite writeInstalledSignature(const std::string& path, std::string_view signature) {
  const std::string dir = directoryOf(path);
  if (Error e = makeDirectory(dir, settings::kStateDirectoryMode)) return {e, Error()};
  const std::string temporary = path + ".tmp";
  Error failed = [&] {
    auto opened = openOwnTemporary(temporary, O_WRONLY, settings::kStateFileMode);
    if (opened.error) return opened.error;
    if (Error e = writeAll(opened.value.get(), signature.data(), signature.size(), temporary)) {
      return e;
    }
    // Flushed before the rename, so that after a power loss `path` does not name a file whose
    // bytes never reached the disk.
    if (Error e = syncFd(opened.value.get(), temporary)) return e;
    return renameFile(temporary, path);
  }();
  if (failed) {
    (void)removeFile(temporary);
    return {failed, Error()};
  }
  // The rename is done by now, so a failed flush is told in `unflushed`, apart from the errors
  // that mean no new record.
  return {Error(), syncDirectory(dir)};
}

std::string unflushedRecordWarning(const Error& unflushed) {
  return "Warning: the installed build's signed record is in place, but a power loss may undo "
         "it (" +
         unflushed.text() + ")";
}

Result<std::string> readInstalledSignature(const std::string& path) {
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return {{}, opened.error};
  std::string text;
  char buffer[4096];
  // One byte past the limit is enough to refuse it; the rest is never read.
  while (text.size() <= kRecordLimit) {
    auto got = readSome(opened.value.get(), buffer, sizeof buffer, path);
    if (got.error) return {{}, got.error};
    // A text of exactly kRecordLimit bytes passes the loop's test once more and ends here; one
    // byte more leaves the loop and is refused.
    if (got.value == 0) return {std::move(text), Error()};
    text.append(buffer, got.value);
  }
  return {{}, Error::withText(path + " is larger than " + std::to_string(kRecordLimit) + " bytes")};
}

}  // namespace corvanix
