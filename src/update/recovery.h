#pragma once

// What keeps one updater from leaving the managed program down for another: the lock that
// lets only one check run at a time across processes, and the repair, at the start of each
// check, of an installation that was cut short.

#include <string>

#include "log/update_log.h"
#include "posix/file.h"
#include "update/check.h"

namespace corvanix {

// Takes the lock at `options.lockPath` (its folder made when missing) and returns the
// descriptor that holds it. Logs nothing when the lock is free; when another process holds
// it, logs that it waits, tells the Waiting step, calls `options.whileWaiting` as it waits
// and, once it has the lock, logs how long it waited. When the lock can't be taken, logs
// "Warning: running the check without the lock: %v" and returns an empty descriptor: the
// caller goes on as an updater without the lock would.
UniqueFd lockForCheck(UpdateLog& log, const CheckOptions& options, CheckOutcome& outcome);

// Under the lock: when the record of stopped units exists, logs that an interrupted
// installation left units stopped, starts each of them as the installation would ("Starting
// service: %s", "Warning: failed to start %s: %v"), telling the Recovering step for each,
// then removes the record. A record that can't be read or is refused is logged as a
// warning, removed, and nothing in it is started.
void recoverInterruptedInstallation(UpdateLog& log, const CheckOptions& options,
                                    CheckOutcome& outcome);

// Removes the record at the end of an installation; a failure other than its absence is
// logged as a warning.
void forgetStoppedUnits(UpdateLog& log, const std::string& path);

}  // namespace corvanix
