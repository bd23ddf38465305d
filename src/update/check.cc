#include "update/check.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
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
// A signing clock that runs ahead would otherwise freeze updates until that time: every
// correctly dated build after it would look older than the one installed.
constexpr int64_t kMostAhead = int64_t{24} * 60 * 60;

// Whether nothing is at `path`: a failure to read it is then no fault, but a first installation
// or a finished one.
bool nothingAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) < 0 && errno == ENOENT;
}

// The last segment of the URL's path: the name a build's default trusted comment must carry.
std::string fileNameOf(const std::string& url) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  return path.substr(path.rfind('/') + 1);
}

// When the installed build, of fingerprint `installedHash`, was signed, from the record kept
// for it; the cause when there is no record that counts for it, with `unreadable` (when given)
// set if a record is there but could not be read. A legacy record is checked over the file in
// place, when `legacyPass` allows that pass, and otherwise does not count.
Result<int64_t> recordedSigningTime(const CheckOptions& options, const std::string& installedHash,
                                    bool legacyPass, bool* unreadable = nullptr) {
  auto text = readInstalledSignature(options.installedSignaturePath);
  if (text.error) {
    if (unreadable != nullptr) *unreadable = !nothingAt(options.installedSignaturePath);
    return {0, text.error};
  }
  auto record = parseInstalledRecord(text.value);
  if (record.error) return {0, record.error};
  Result<VerifiedSignature> verified;
  if (record.value.legacy) {
    if (!legacyPass) return {0, Error::withText("it is from an earlier version of the updater")};
    // Over the file in place: a build put there by hand, or a key since removed, voids it.
    verified =
        verifyFileSignature(options.installedPath, record.value.signature, options.trustedKeys);
  } else {
    // A build put there by hand has another fingerprint; a key since removed fails to verify.
    if (installedHash.empty() || record.value.sha256 != installedHash) {
      return {0,
              Error::withText("it was kept for another file, of SHA-256 " + record.value.sha256)};
    }
    verified = verifyPrehashedSignature(record.value.prehash, options.installedPath,
                                        record.value.signature, options.trustedKeys);
  }
  if (verified.error) return {0, verified.error};
  auto fields = parseSignedFileFields(verified.value.trustedComment);
  return {fields.value.timestamp, fields.error};
}

// What a build's signature must hold beyond verifying: the URL's file, and a time that is not
// ahead of this machine's clock by more than a day. Error: the cause, for a log line.
Result<SignedFileFields> signedFields(const std::string& artifactUrl,
                                      const VerifiedSignature& verified) {
  auto fields = parseSignedFileFields(verified.trustedComment);
  if (fields.error) return fields;
  // A genuine signature of another file (another architecture, an older build) is no
  // signature of this one.
  const std::string wanted = fileNameOf(artifactUrl);
  if (fields.value.file != wanted) {
    return {{},
            Error::withText("trusted comment names file " + printableText(fields.value.file) +
                            ", not " + wanted)};
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (fields.value.timestamp > now && fields.value.timestamp - now > kMostAhead) {
    return {
        {},
        Error::withText("signed at " + utcTimeText(fields.value.timestamp) +
                        ", more than a day after this machine's clock (" + utcTimeText(now) + ")")};
  }
  return fields;
}

// Fetches the build's detached signature and checks it against `prehash`, the download's,
// logging the outcome; on success `record` holds the record to keep for it. Error (for the
// status line): "downloading|verifying signature: <cause>".
Error checkSignature(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                     const CheckOptions& options, const std::string& localHash,
                     const std::string& remoteHash, const Digest512& prehash, std::string& record) {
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
  auto verified =
      verifyPrehashedSignature(prehash, options.temporaryPath, fetched.value, options.trustedKeys);
  if (verified.error) return refuse(verified.error.text());
  auto fields = signedFields(artifactUrl, verified.value);
  if (fields.error) return refuse(fields.error.text());
  bool unreadable = false;
  auto installed = recordedSigningTime(options, localHash, true, &unreadable);
  if (installed.error) {
    // A record that is there but can't be read (a disk error, something else in its place)
    // is a fault to be told, not a first installation.
    log.log((unreadable ? "Warning: the installed build's signed record cannot be read ("
                        : "The installed build has no signed record (") +
            installed.error.text() + "): the new build is judged by its own signature");
  } else if (fields.value.timestamp < installed.value) {
    return refuse("signed at " + utcTimeText(fields.value.timestamp) +
                  ", before the installed build (signed at " + utcTimeText(installed.value) + ")");
  }
  log.log("Signature verified: key " + verified.value.keyId + ", " + signedFileText(fields.value));
  record = formatInstalledRecord(remoteHash, prehash, fetched.value);
  return Error();
}

// An up-to-date build with no record that counts gets one, from the published signature
// checked against the build's prehash: the one the download computed, if it did, or else
// one pass over the installed file, whose bytes the download's matched, made once for that
// file. Else the next check would judge an older build by its own signature alone. A failure
// is tried again at the next check, since its cause may pass (a signature not yet published,
// a full disk); signature bytes that already failed to verify over this file are not
// verified again, and the warning is logged again only when what it is about changes.
void keepRecordOfInstalled(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                           const CheckOptions& options, const std::string& installedHash,
                           const Comparison& downloaded) {
  bool unreadable = false;
  auto counted = recordedSigningTime(options, installedHash, false, &unreadable);
  if (!counted.error) return;
  RecordAttempts& memory = *options.recordAttempts;
  if (memory.installedHash != installedHash) {
    memory = RecordAttempts();
    memory.installedHash = installedHash;
  }
  // What the warning is about: the cause, or for a signature that verified but whose fields
  // are refused, its bytes, since the cause names this machine's clock.
  std::string about;
  // Told once for a cause: a record that stays unreadable fails every later attempt the same way.
  if (unreadable && !memory.warned.starts_with(counted.error.text() + "\n")) {
    log.log("Warning: the installed build's signed record cannot be read (" + counted.error.text() +
            "): making another from the published signature");
  }
  // Set when the record is in place but its folder could not be flushed.
  Error unflushed;
  // What the success line says of the signature: its key, when and for which file.
  auto kept = [&]() -> Result<std::string> {
    auto fetched = downloader.fetchToMemory(artifactUrl + settings::kSignatureSuffix,
                                            settings::kSignatureSizeLimit);
    if (fetched.error)
      return {{}, Error::withText("downloading signature: " + fetched.error.text())};
    if (!memory.refusedSignature.empty() && fetched.value == memory.refusedSignature) {
      return {{}, Error::withText(memory.refusedCause)};
    }
    if (downloaded.digest) memory.prehash = downloaded.digest;
    if (!memory.prehash) {
      auto computed = getPrehash(options.installedPath);
      if (computed.error) return {{}, computed.error};
      memory.prehash = computed.value;
    }
    const Digest512& prehash = *memory.prehash;
    auto verified = verifyPrehashedSignature(prehash, options.installedPath, fetched.value,
                                             options.trustedKeys);
    if (verified.error) {
      memory.refusedSignature = fetched.value;
      memory.refusedCause = "verifying signature: " + verified.error.text();
      return {{}, Error::withText(memory.refusedCause)};
    }
    auto fields = signedFields(artifactUrl, verified.value);
    if (fields.error) {
      about = "fields of " + fetched.value;
      return {{}, Error::withText("verifying signature: " + fields.error.text())};
    }
    auto written =
        writeInstalledSignature(options.installedSignaturePath,
                                formatInstalledRecord(installedHash, prehash, fetched.value));
    if (written.error) return {{}, written.error};
    unflushed = written.unflushed;
    return {"key " + verified.value.keyId + ", " + signedFileText(fields.value), Error()};
  }();
  if (kept.error) {
    if (about.empty()) about = kept.error.text();
    about = counted.error.text() + "\n" + about;
    if (about == memory.warned) return;
    memory.warned = about;
    log.log("Warning: the installed build has no signed record (" + counted.error.text() +
            ") and none could be made (" + kept.error.text() +
            "); tried again at each check, told again when the cause changes");
    return;
  }
  memory.warned.clear();
  log.log("Kept a signed record of the installed build: " + kept.value);
  if (unflushed) log.log(unflushedRecordWarning(unflushed));
}
}  // namespace

void checkAndUpdate(const std::string& artifactUrl, Downloader& downloader, UpdateLog& log,
                    const CheckOptions& options) {
  using Stage = CheckOutcome::Stage;
  CheckOutcome outcome;
  // Held to the end of the check: another updater sharing the temporary path and the units
  // would otherwise replace the download or stop units halfway through this installation.
  const CheckLock lock = lockForCheck(log, options, outcome);
  // Only an installation in progress has a record, and it holds the lock: one found now was
  // left by an updater that died.
  Error recordUnreadable = recoverInterruptedInstallation(log, options, outcome);

  auto failed = [&](const Error& e) {
    outcome.error = e.text();
    reportStep(options, outcome, Stage::Failed);
  };

  // The download is compared with the installed file as it arrives and written only from the
  // first difference, so an up-to-date build is read once, never hashed and never written.
  // With trusted keys, the digest a signature signs is computed from the same bytes, so no
  // file is read again to check one; but not while they are the installed build's, which
  // needs no signature checked.
  const bool keyed = !options.trustedKeys.empty();
  Comparison comparison{options.installedPath, keyed};
  reportStep(options, outcome, Stage::Downloading);
  auto remote = downloader.downloadFile(artifactUrl, options.temporaryPath, &comparison);
  if (remote.error && comparison.copyFailed) {
    // The installed file was written while the download was compared with it, or can no longer
    // be read: the bytes that agreed can't be taken from it. Once more, every byte written.
    log.log("Warning: the download could not be completed from the installed binary (" +
            remote.error.text() + "): downloading it again in full");
    comparison = Comparison{"", keyed};
    remote = downloader.downloadFile(artifactUrl, options.temporaryPath, &comparison);
  }
  if (remote.error) {
    // The temporary file stays: the next successful download truncates and rewrites it. One
    // refused for its size is gone already, or it would fill the disk again at the next check.
    log.log("Error downloading file: " + remote.error.text());
    return failed(remote.error);
  }

  // From here every way out removes the temporary path; after an installation it is gone
  // already. One left behind holds a build's worth of the disk until the next download.
  struct RemoveOnExit {
    const std::string& path;
    UpdateLog& log;
    ~RemoveOnExit() {
      if (Error e = removeFile(path); e && !nothingAt(path)) {
        log.log("Warning: failed to remove the temporary download: " + e.text());
      }
    }
  } removeTemporary{options.temporaryPath, log};

  // A missing or unreadable installed binary gives the empty fingerprint, which never equals
  // a real one, so it counts as out of date; one that is there but can't be read is told. One
  // the download matched byte for byte, and that its path still names unchanged, has the
  // download's; any other is hashed as it is now.
  reportStep(options, outcome, Stage::Comparing);
  std::string localHash = remote.value;
  if (!comparison.same) {
    auto local = getHash(options.installedPath);
    if (local.error && !nothingAt(options.installedPath)) {
      log.log("Warning: the installed binary cannot be read (" + local.error.text() +
              "): it counts as out of date");
    }
    localHash = local.value;
  }
  outcome.remoteHash = remote.value;
  if (localHash == remote.value) {
    log.log("Local binary is already up to date. No action needed.");
    if (keyed) keepRecordOfInstalled(artifactUrl, downloader, log, options, localHash, comparison);
    return reportStep(options, outcome, Stage::UpToDate);
  }
  log.log("Update detected! Local hash: " + localHash + ", Remote hash: " + remote.value);
  // Its record would take the place of the one that could not be read, and the units that
  // one names would then stay down.
  if (recordUnreadable) {
    log.log("Error installing: " + recordUnreadable.text() +
            "; an installation would replace it and lose the units it names, so none is made "
            "until it can be read");
    return failed(recordUnreadable);
  }
  std::string record;
  if (keyed) {
    if (Error e = checkSignature(artifactUrl, downloader, log, options, localHash, remote.value,
                                 comparison.digest.value_or(Digest512{}), record)) {
      return failed(e);
    }
  }
  installUpdate(log, options, outcome, record);
}

}  // namespace corvanix
