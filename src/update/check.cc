#include "update/check.h"

#include "artifact/hash.h"
#include "sys/file.h"
#include "update/install.h"
#include "update/recovery.h"

namespace corvanix {

void checkAndUpdate(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                    const CheckOptions& options) {
  // Held to the end of the check: another updater sharing the temporary path and the units
  // would otherwise replace the download or stop units halfway through this installation.
  const UniqueFd lock = lockForCheck(log, options.lockPath);

  using Stage = CheckOutcome::Stage;
  CheckOutcome outcome;
  auto failed = [&](const Error& e) {
    outcome.error = e.text();
    reportStep(options, outcome, Stage::Failed);
  };

  reportStep(options, outcome, Stage::Downloading);
  if (Error e = downloader.downloadFile(artifactUrl, options.temporaryPath)) {
    // The temporary file stays: the next successful download truncates and rewrites it.
    log.log("Error downloading file: " + e.text());
    return failed(e);
  }

  // From here every way out removes the temporary path; after an installation it is gone
  // already, so the failure is expected and ignored.
  struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() { (void)removeFile(path); }
  } removeTemporary{options.temporaryPath};

  // A missing or unreadable installed binary gives the empty fingerprint, which never equals
  // a real one, so it counts as out of date.
  reportStep(options, outcome, Stage::Comparing);
  const std::string localHash = getHash(options.installedPath).value;
  auto remote = getHash(options.temporaryPath);
  if (remote.error) {
    log.log("Error hashing downloaded file: " + remote.error.text());
    return failed(remote.error);
  }
  outcome.remoteHash = remote.value;
  if (localHash == remote.value) {
    log.log("Local binary is already up to date. No action needed.");
    return reportStep(options, outcome, Stage::UpToDate);
  }
  log.log("Update detected! Local hash: " + localHash + ", Remote hash: " + remote.value);
  installUpdate(log, options, outcome);
}

void reportStep(const CheckOptions& options, CheckOutcome& outcome, CheckOutcome::Stage stage,
                const std::string& unit) {
  outcome.stage = stage;
  outcome.unit = unit;
  if (options.onStep) options.onStep(outcome);
}

}  // namespace corvanix
