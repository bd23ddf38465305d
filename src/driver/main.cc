// The corvanix updater: keeps the installed corvanix binary identical to the published build,
// checking once a minute, for ever. It takes no arguments (but --help and --version, which
// only answer) and reads no configuration.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "artifact/download.h"
#include "driver/command_line.h"
#include "driver/loop.h"
#include "driver/notifier.h"
#include "driver/status.h"
#include "log/update_log.h"
#include "posix/file.h"
#include "settings.h"
#include "update/check.h"

int main(int argc, char** argv) {
  using namespace corvanix;

  // Before anything is opened: an argument is a mistake, or a question, never a run.
  if (auto status = answerArguments(argc, argv)) return *status;

  // Read before anything is opened: a closed standard output must not be mistaken for the
  // file that would take its number.
  const char* label = runModeLabel(STDOUT_FILENO);
  reserveStandardDescriptors();
  resetInheritedSignals();
  tzset();

  // Never waits: a FIFO or a device in the log's place is refused like a directory.
  auto logFile =
      openRegularFile(settings::kLogFile, O_WRONLY | O_APPEND | O_CREAT, settings::kLogFileMode);
  if (logFile.error) {
    const std::string line = "Failed to open log file: " + logFile.error.text() + "\n";
    (void)writeAll(STDOUT_FILENO, line.data(), line.size(), "standard output");
    return 1;
  }
  // Held for the life of the process; replaced only when the path names another file.
  UpdateLog log(STDOUT_FILENO, logFile.value.release(), settings::kLogFile, settings::kLogFileMode);

  log.log(std::string("--- Starting corvanix updater [") + label + " run] ---");
  log.log(std::string("Detected architecture: ") + settings::kArchitecture);

  // Under systemd: ready once started, before anything that may wait (for another updater's
  // lock, for the units an interrupted installation left stopped); then a status line kept
  // current and the watchdog told at each step, while waiting for the lock, from the
  // download while bytes arrive, and through the pause; never while a systemctl command
  // runs, so one that hangs gets the updater restarted. Outside systemd none of it acts.
  Notifier notifier;
  notifier.ready("started, first check now");
  StatusReporter status(notifier, settings::kCheckInterval);

  DownloadOptions downloadOptions;
  downloadOptions.onProgress = [&] { notifier.keepAlive(); };
  Downloader downloader(downloadOptions);
  CheckOptions checkOptions;
  checkOptions.onStep = [&](const CheckOutcome& outcome) { status.step(outcome); };
  checkOptions.whileWaiting = [&] { notifier.keepAlive(); };
  runCheckLoop(
      log,
      [&] {
        status.begin();
        checkAndUpdate(settings::kArtifactUrl, downloader, log, checkOptions);
        status.end();
      },
      settings::kCheckInterval, notifier);
  return 0;
}
