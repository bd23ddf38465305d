#pragma once

#include "log/update_log.h"
#include "update/check_options.h"

namespace corvanix {

// Replaces the installed binary with the temporary download: stops the managed units, renames
// the download over the installed path, makes it executable and starts the units again, in
// that order, logging each step. The download reaches the disk before the rename, and the
// rename before the units start, so a power loss leaves the whole old or the whole new file.
// Tells each step, and how it ended, through `outcome` (see reportStep). A non-empty
// `signature` (the record of the download's verified signature, as formatInstalledRecord
// makes it) is kept at options.installedSignaturePath once the rename is done.
void installUpdate(UpdateLog& log, const CheckOptions& options, CheckOutcome& outcome,
                   std::string_view signature = {});

}  // namespace corvanix
