#include "update/recovery.h"

#include "outside_text.h"
#include "units/units.h"
#include "update/held_window.h"
#include "update/stopped_units.h"

namespace corvanix {

Error recoverInterruptedInstallation(UpdateLog& log, const CheckOptions& options,
                                     CheckOutcome& outcome) {
  auto record = readStoppedUnits(options.recordPath);
  std::string& told = *options.recordUnreadable;
  if (record.unreadable) {
    // Removed, it would leave the units it names down until the next installation; a cause
    // such as too many open files passes, and a later check starts them.
    const std::string cause = printableText(record.error.text());
    if (cause != told) {
      told = cause;
      log.log("Warning: the record of stopped units can't be read (" + cause +
              "); kept, and tried again at each check, told again when the cause changes");
    }
    return Error::withText("the record of stopped units can't be read (" + cause + ")");
  }
  told.clear();
  if (record.error) {
    log.log("Warning: ignoring the record of stopped units: " + printableText(record.error.text()));
    forgetStoppedUnits(log, options.recordPath);
    return Error();
  }
  if (!record.units) return Error();
  // Cut short here, it would leave the units after the one being started down, and the
  // record for some later run.
  HeldWindow window(log, options, "repair", !record.units->empty());
  log.log("An interrupted installation left units stopped; starting them again");
  for (const auto& unit : *record.units) {
    log.log("Starting service: " + printableText(unit));
    reportStep(options, outcome, CheckOutcome::Stage::Recovering, unit);
    if (Error e = startService(unit)) {
      log.log("Warning: failed to start " + printableText(unit) + ": " + e.text());
    }
    window.acknowledge();
  }
  forgetStoppedUnits(log, options.recordPath);
  window.end();
  return Error();
}

}  // namespace corvanix
