#pragma once

#include <string>

#include "artifact/download.h"
#include "driver/update_log.h"
#include "settings.h"
#include "units/units.h"

namespace corvanix {

struct CheckOptions {
  std::string installedPath = settings::kInstalledBinary;
  std::string temporaryPath = settings::kTemporaryDownload;
  std::string recordPath = settings::kRecoveryRecord;
  std::string lockPath = settings::kLockFile;
  UnitOptions units;
};

// One check: download into the temporary path, fingerprint both files, and install the
// download when they differ. Tells its outcome only in the log. The whole check runs under
// the lock at `lockPath`, so no two updaters' checks overlap.
void checkAndUpdate(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                    const CheckOptions& options = {});

}  // namespace corvanix
