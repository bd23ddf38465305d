#include "update/check.h"

#include <cstdint>
#include <optional>

#include "artifact/hash.h"
#include "artifact/signature.h"
#include "outside_text.h"
#include "posix/file.h"
#include "update/check_lock.h"
#include "update/install.h"
#include "update/installed_signature.h"
#include "update/recovery.h"

namespace corvanix {

namespace {
// The last segment of the URL's path: the name a build's default trusted comment must carry.
std::string fileNameOf(const std::string& url) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  return path.substr(path.rfind('/') + 1);
}

// When the installed build was signed, from the signature kept at its installation; nothing
// when that record no longer describes the file in place (logged, once).
std::optional<int64_t> installedSigningTime(UpdateLog& log, const CheckOptions& options) {
  auto time = [&]() -> Result<int64_t> {
    auto record = readInstalledSignature(options.installedSignaturePath);
    if (record.error) return {0, record.error};
    // Over the file in place: a build put there by hand, or a key since removed, voids it.
    auto verified = verifyFileSignature(options.installedPath, record.value, options.trustedKeys);
    if (verified.error) return {0, verified.error};
    auto fields = parseSignedFileFields(verified.value.trustedComment);
    return {fields.value.timestamp, fields.error};
  }();
  if (time.error) {
    log.log("The installed build has no signed record (" + time.error.text() +
            "): the new build is judged by its own signature");
    return std::nullopt;
  }
  return time.value;
}

// Fetches the build's detached signature and checks the download against it, logging the
// outcome; on success `signature` holds the file. Error (for the status line):
// "downloading|verifying signature: <cause>".
Error checkSignature(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                     const CheckOptions& options, std::string& signature) {
  auto fetched = downloader.fetchToMemory(artifactUrl + settings::kSignatureSuffix,
                                          settings::kSignatureSizeLimit);
  if (fetched.error) {
    log.log("Error downloading signature: " + fetched.error.text());
    return Error::withText("downloading signature: " + fetched.error.text());
  }
  auto refuse = [&](const std::string& cause) {
    log.log("Error verifying signature: " + cause);
    return Error::withText("verifying signature: " + cause);
  };
  auto verified = verifyFileSignature(options.temporaryPath, fetched.value, options.trustedKeys);
  if (verified.error) return refuse(verified.error.text());
  // A genuine signature of another file (another architecture, an older build) is no
  // signature of this one.
  auto fields = parseSignedFileFields(verified.value.trustedComment);
  if (fields.error) return refuse(fields.error.text());
  const std::string wanted = fileNameOf(artifactUrl);
  if (fields.value.file != wanted) {
    return refuse("trusted comment names file " + printableText(fields.value.file) + ", not " +
                  wanted);
  }
  if (auto installed = installedSigningTime(log, options)) {
    if (fields.value.timestamp < *installed) {
      return refuse("signed at " + utcTimeText(fields.value.timestamp) +
                    ", before the installed build (signed at " + utcTimeText(*installed) + ")");
    }
  }
  log.log("Signature verified: key " + verified.value.keyId + ", " +
          printableText(verified.value.trustedComment));
  signature = std::move(fetched.value);
  return Error();
}
}  // namespace

void checkAndUpdate(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                    const CheckOptions& options) {
  using Stage = CheckOutcome::Stage;
  CheckOutcome outcome;
  // Held to the end of the check: another updater sharing the temporary path and the units
  // would otherwise replace the download or stop units halfway through this installation.
  const UniqueFd lock = lockForCheck(log, options, outcome);
  // Only an installation in progress has a record, and it holds the lock: one found now was
  // left by an updater that died.
  recoverInterruptedInstallation(log, options, outcome);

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
  std::string signature;
  if (!options.trustedKeys.empty()) {
    if (Error e = checkSignature(artifactUrl, downloader, log, options, signature)) {
      return failed(e);
    }
  }
  installUpdate(log, options, outcome, signature);
}

}  // namespace corvanix
