// The corvanix updater: keeps the installed corvanix binary identical to the published build,
// checking once a minute, for ever. It takes no arguments and reads no configuration.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "artifact/download.h"
#include "driver/loop.h"
#include "driver/update_log.h"
#include "settings.h"
#include "sys/file.h"
#include "update/check.h"
#include "update/recovery.h"

int main() {
  using namespace corvanix;

  // Read before anything is opened: a closed standard output must not be mistaken for the
  // file that would take its number.
  const char* label = runModeLabel(STDOUT_FILENO);
  reserveStandardDescriptors();
  tzset();

  auto logFile =
      openFile(settings::kLogFile, O_WRONLY | O_APPEND | O_CREAT, settings::kLogFileMode);
  if (logFile.error) {
    const std::string line = "Failed to open log file: " + logFile.error.text() + "\n";
    (void)writeAll(STDOUT_FILENO, line.data(), line.size(), "standard output");
    return 1;
  }
  // Held for the life of the process and never closed.
  UpdateLog log(STDOUT_FILENO, logFile.value.release());

  log.log(std::string("--- Starting corvanix updater [") + label + " run] ---");
  log.log(std::string("Detected architecture: ") + settings::kArchitecture);

  recoverInterruptedInstallation(log, CheckOptions());

  Downloader downloader;
  runCheckLoop(
      log, [&] { checkAndUpdate(settings::kArtifactUrl, downloader, log); },
      settings::kCheckInterval);
  return 0;
}
