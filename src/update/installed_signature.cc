#include "update/installed_signature.h"

#include <fcntl.h>

#include "posix/file.h"
#include "settings.h"

namespace corvanix {

Error writeInstalledSignature(const std::string& path, std::string_view signature) {
  const std::string dir = directoryOf(path);
  if (Error e = makeDirectory(dir, settings::kStateDirectoryMode)) return e;
  const std::string temporary = path + ".tmp";
  Error failed = [&] {
    auto opened =
        openRegularFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, settings::kStateFileMode);
    if (opened.error) return opened.error;
    if (Error e = writeAll(opened.value.get(), signature.data(), signature.size(), temporary)) {
      return e;
    }
    if (Error e = syncFd(opened.value.get(), temporary)) return e;
    return renameFile(temporary, path);
  }();
  if (failed) {
    (void)removeFile(temporary);
    return failed;
  }
  return syncDirectory(dir);
}

Result<std::string> readInstalledSignature(const std::string& path) {
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return {{}, opened.error};
  std::string text;
  char buffer[4096];
  // One byte past the limit is enough to refuse it; the rest is never read.
  while (text.size() <= settings::kSignatureSizeLimit) {
    auto got = readSome(opened.value.get(), buffer, sizeof buffer, path);
    if (got.error) return {{}, got.error};
    if (got.value == 0) return {std::move(text), Error()};
    text.append(buffer, got.value);
  }
  return {{},
          Error::withText(path + " is larger than " +
                          std::to_string(settings::kSignatureSizeLimit) + " bytes")};
}

}  // namespace corvanix
