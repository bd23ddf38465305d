#pragma once

#include <string>

#include "artifact/download.h"
#include "log/update_log.h"
#include "update/check_options.h"

namespace corvanix {

// One check: start the units an interrupted installation left stopped, download into the
// temporary path, comparing the bytes with the installed file as they are written, and install
// the download when they differ (and, with trusted keys, when its signature holds, names the
// URL's file and was not made before the installed build's). Tells its outcome in the log, and
// its steps to `options.onStep`; every way out ends in an ended stage. The whole check runs
// under the lock at `lockPath`, so no two updaters' checks overlap.
void checkAndUpdate(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                    const CheckOptions& options = {});

}  // namespace corvanix
