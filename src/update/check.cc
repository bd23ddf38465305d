#include "update/check.h"

#include "artifact/hash.h"
#include "artifact/signature.h"
#include "outside_text.h"
#include "posix/file.h"
#include "update/install.h"
#include "update/recovery.h"

namespace corvanix {

namespace {
// Fetches the build's detached signature and checks the download against it, logging the
// outcome. Error (for the status line): "downloading|verifying signature: <cause>".
Error checkSignature(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                     const CheckOptions& options) {
  auto signature = downloader.fetchToMemory(artifactUrl + settings::kSignatureSuffix,
                                            settings::kSignatureSizeLimit);
  if (signature.error) {
    log.log("Error downloading signature: " + signature.error.text());
    return Error::withText("downloading signature: " + signature.error.text());
  }
  auto verified = verifyFileSignature(options.temporaryPath, signature.value, options.trustedKeys);
  if (verified.error) {
    log.log("Error verifying signature: " + verified.error.text());
    return Error::withText("verifying signature: " + verified.error.text());
  }
  log.log("Signature verified: key " + verified.value.keyId + ", " +
          printableText(verified.value.trustedComment));
  return Error();
}
}  // namespace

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
  auto remote = downloader.downloadFile(artifactUrl, options.temporaryPath);
  if (remote.error) {
    // The temporary file stays: the next successful download truncates and rewrites it. One
    // refused for its size is gone already, or it would fill the disk again at the next check.
    log.log("Error downloading file: " + remote.error.text());
    return failed(remote.error);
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
  outcome.remoteHash = remote.value;
  if (localHash == remote.value) {
    log.log("Local binary is already up to date. No action needed.");
    return reportStep(options, outcome, Stage::UpToDate);
  }
  log.log("Update detected! Local hash: " + localHash + ", Remote hash: " + remote.value);
  if (!options.trustedKeys.empty()) {
    if (Error e = checkSignature(artifactUrl, downloader, log, options)) return failed(e);
  }
  installUpdate(log, options, outcome);
}

void reportStep(const CheckOptions& options, CheckOutcome& outcome, CheckOutcome::Stage stage,
                const std::string& unit) {
  outcome.stage = stage;
  outcome.unit = unit;
  if (options.onStep) options.onStep(outcome);
}

}  // namespace corvanix
