#pragma once

// The repair, at the start of each check, of an installation that was cut short: what keeps
// one updater from leaving the managed program down for another.

#include <string>

#include "log/update_log.h"
#include "update/check_options.h"

namespace corvanix {

// Under the lock: when the record of stopped units exists, logs that an interrupted
// installation left units stopped, starts each of them as the installation would ("Starting
// service: %s", "Warning: failed to start %s: %v"), telling the Recovering step for each,
// then removes the record: a unit whose start failed is not tried again. A stop request
// meanwhile is held until then, as in an installation (see HeldWindow), and the temporary
// download is removed at its end. A record that is refused (not a regular file, or not
// a record's text) is logged as a warning, removed, and nothing in it is started.
// A record that could not be opened or read is kept for the next check, and a warning logged,
// again only when its cause changes (remembered in options.recordUnreadable); then the error
// returned is "the record of stopped units can't be read (<cause>)": no installation may
// replace it in this check.
Error recoverInterruptedInstallation(UpdateLog& log, const CheckOptions& options,
                                     CheckOutcome& outcome);

}  // namespace corvanix
