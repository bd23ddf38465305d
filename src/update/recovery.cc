#include "update/recovery.h"

#include "outside_text.h"
#include "units/units.h"
#include "update/held_window.h"
#include "update/stopped_units.h"

namespace corvanix {

void recoverInterruptedInstallation(UpdateLog& log, const CheckOptions& options,
                                    CheckOutcome& outcome) {
  auto record = readStoppedUnits(options.recordPath);
  if (record.error) {
    log.log("Warning: ignoring the record of stopped units: " + printableText(record.error.text()));
    forgetStoppedUnits(log, options.recordPath);
    return;
  }
  if (!record.value) return;
  // Cut short here, it would leave the units after the one being started down, and the
  // record for some later run.
  HeldWindow window(log, options, "repair", !record.value->empty());
  log.log("An interrupted installation left units stopped; starting them again");
  for (const auto& unit : *record.value) {
    log.log("Starting service: " + printableText(unit));
    reportStep(options, outcome, CheckOutcome::Stage::Recovering, unit);
    if (Error e = startService(unit)) {
      log.log("Warning: failed to start " + printableText(unit) + ": " + e.text());
    }
    window.acknowledge();
  }
  forgetStoppedUnits(log, options.recordPath);
  window.end();
}

}  // namespace corvanix
