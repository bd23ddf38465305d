#include "update/install.h"

#include <fcntl.h>

#include <algorithm>

#include "outside_text.h"
#include "posix/file.h"
#include "units/units.h"
#include "update/held_window.h"
#include "update/installed_signature.h"
#include "update/stopped_units.h"

namespace corvanix {

namespace {
// Makes the download executable and flushes it, so that a crash or power loss right after
// the rename leaves a whole, runnable binary. Either failing ends the installation: a build
// that a crash could leave in place unrunnable is not put there.
Error prepareDownload(const std::string& path) {
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return opened.error;
  if (Error e = chmodFd(opened.value.get(), path, settings::kInstalledBinaryMode)) return e;
  return syncFd(opened.value.get(), path);
}
}  // namespace

void installUpdate(UpdateLog& log, const CheckOptions& options, CheckOutcome& outcome,
                   std::string_view signature) {
  using Stage = CheckOutcome::Stage;
  auto failed = [&](const Error& e) {
    outcome.error = e.text();
    reportStep(options, outcome, Stage::Failed);
  };
  // Before anything is stopped: if the bytes can't be made durable, nothing is replaced and
  // no unit is left down.
  if (Error e = prepareDownload(options.temporaryPath)) {
    log.log("Error replacing binary: " + e.text());
    return failed(e);
  }

  auto units = getCorvanixServices(options.units);
  if (units.error) {
    log.log("Error finding services: " + units.error.text());
    units.value.clear();
    outcome.error = units.error.text();
  }
  outcome.units = units.value.size();

  // From before the record to after the last start a stop request waits: once a unit is
  // stopped, ending here would leave it down until some later run.
  HeldWindow window(log, options, "installation", !units.value.empty());

  // Kept until the last start, so that an updater started after this one is cut short
  // starts the units again. Without it the installation goes on as it always could.
  bool recorded = false;
  if (!units.value.empty()) {
    if (Error e = writeStoppedUnits(options.recordPath, units.value)) {
      log.log("Warning: failed to record the units to be stopped: " + e.text());
    } else {
      recorded = true;
    }
  }

  for (const auto& unit : units.value) {
    log.log("Stopping service: " + printableText(unit));
    reportStep(options, outcome, Stage::Stopping, unit);
    if (Error e = stopService(unit)) {
      log.log("Warning: failed to stop " + printableText(unit) + ": " + e.text());
      outcome.unitsNotStopped.push_back(unit);
    }
    window.acknowledge();
  }

  // The units stay stopped when this fails: the next check finds the fingerprints still
  // different and runs the whole installation again.
  reportStep(options, outcome, Stage::Replacing);
  if (Error e = renameFile(options.temporaryPath, options.installedPath)) {
    log.log("Error replacing binary: " + e.text());
    // The installation ends here with those units stopped, so its record ends too.
    if (recorded) forgetStoppedUnits(log, options.recordPath);
    failed(e);
    return window.end();
  }
  const std::string dir = directoryOf(options.installedPath);
  if (Error e = syncDirectory(dir)) {
    log.log("Warning: failed to flush " + dir + ": " + e.text());
  }

  if (Error e = chmodFile(options.installedPath, settings::kInstalledBinaryMode)) {
    log.log("Error setting executable permissions: " + e.text());
  }
  log.log("Binary updated successfully at " + options.installedPath);
  // Without it the next check judges a new build by its own signature alone: an old record
  // no longer verifies over the file now installed.
  if (!signature.empty()) {
    auto written = writeInstalledSignature(options.installedSignaturePath, signature);
    if (written.error) {
      log.log("Warning: failed to keep the installed build's signature: " + written.error.text());
    } else if (written.unflushed) {
      log.log(unflushedRecordWarning(written.unflushed));
    }
  }

  auto notStopped = [&](const std::string& unit) {
    return std::find(outcome.unitsNotStopped.begin(), outcome.unitsNotStopped.end(), unit) !=
           outcome.unitsNotStopped.end();
  };
  for (const auto& unit : units.value) {
    log.log("Starting service: " + printableText(unit));
    reportStep(options, outcome, Stage::Starting, unit);
    if (Error e = startService(unit)) {
      log.log("Warning: failed to start " + printableText(unit) + ": " + e.text());
      if (!notStopped(unit)) ++outcome.unitsNotStarted;
    }
    window.acknowledge();
  }
  // A start of a unit that is still running does nothing, so nothing else says it.
  for (const auto& unit : outcome.unitsNotStopped) {
    log.log("Warning: " + printableText(unit) +
            " was not stopped and may still run the earlier build");
  }
  if (recorded) forgetStoppedUnits(log, options.recordPath);
  reportStep(options, outcome, Stage::Installed);
  window.end();
}

}  // namespace corvanix
