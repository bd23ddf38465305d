#pragma once

// The lock that lets only one check run at a time across processes.

#include "log/update_log.h"
#include "posix/file.h"
#include "update/check_options.h"

namespace corvanix {

// Takes the lock at `options.lockPath` (its folder made when missing) and returns the
// descriptor that holds it. Logs nothing when the lock is free; when another process holds
// it, logs that it waits, tells the Waiting step, calls `options.whileWaiting` as it waits
// and, once it has the lock, logs how long it waited. When the lock can't be taken, logs
// "Warning: running the check without the lock: %v" and returns an empty descriptor: the
// caller goes on as an updater without the lock would.
UniqueFd lockForCheck(UpdateLog& log, const CheckOptions& options, CheckOutcome& outcome);

}  // namespace corvanix
