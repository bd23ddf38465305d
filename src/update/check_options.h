#pragma once

// What a check is told to do and how it tells where it stands: shared by the check, the
// installation and the repair of an interrupted one.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artifact/hash.h"
#include "settings.h"
#include "units/units.h"

namespace corvanix {

// Where a check stands and how it ended, told to the driver beside the log, which stays the
// full account: this feeds the one-line status a person reads at a glance.
struct CheckOutcome {
  enum class Stage {
    Waiting,      // for another updater's check to end (its lock)
    Recovering,   // `unit`, left stopped by an interrupted installation, is being started
    Downloading,  // fetching the published build
    Comparing,    // the installed binary fingerprinted, unless the download was found to be it
    Stopping,     // `unit` is being stopped
    Replacing,    // the download is being put in place
    Starting,     // `unit` is being started
    UpToDate,     // ended: nothing to install
    Installed,    // ended: the published build is in place
    Failed,       // ended: `error` stopped the check
  };
  Stage stage = Stage::Downloading;
  std::string remoteHash;      // the published build's fingerprint, once known
  size_t units = 0;            // the units an installation stops and starts again
  std::string unit;            // Recovering, Stopping, Starting: the unit at hand
  size_t unitsNotStarted = 0;  // Installed: units stopped whose start failed
  // Installed: units whose stop failed, in order. Started like the others, they are not
  // counted as restarted: one that kept running may still run the earlier build.
  std::vector<std::string> unitsNotStopped;
  // Failed: the error text of the line that ended the check. Installed: why the units could
  // not be found, when the installation went on without them.
  std::string error;
};

// Memory of the attempts to make the record of one installed file, so that a later check
// tries again without repeating what cannot change: the whole-file digest, a signature that
// already failed to verify over it, the same warning.
struct RecordAttempts {
  std::string installedHash;         // the installed file's SHA-256; the rest is of it
  std::optional<Digest512> prehash;  // its BLAKE2b-512, once computed
  std::string refusedSignature;      // signature bytes that failed to verify over it
  std::string refusedCause;          // why they failed
  std::string warned;                // what the last warning was about
};

struct CheckOptions {
  std::string installedPath = settings::kInstalledBinary;
  std::string temporaryPath = settings::kTemporaryDownload;
  std::string recordPath = settings::kRecoveryRecord;
  std::string lockPath = settings::kLockFile;
  UnitOptions units;
  // Space-separated minisign public keys; when any is given, a changed build is installed
  // only if one of them signed it.
  std::string trustedKeys = settings::kTrustedKeys;
  // With trusted keys: the installed build's signature, kept at each signed installation,
  // and made for a build found up to date without one.
  std::string installedSignaturePath = settings::kInstalledSignature;
  // With trusted keys: what this process learnt trying to make the record of an up-to-date
  // build (shared by copies of these options).
  std::shared_ptr<RecordAttempts> recordAttempts = std::make_shared<RecordAttempts>();
  // Why the record of stopped units could not be read when last told; empty once it could
  // (shared by copies of these options).
  std::shared_ptr<std::string> recordUnreadable = std::make_shared<std::string>();
  // Called with the outcome so far as each step begins, and once with the ended outcome;
  // never while a command runs. Optional.
  std::function<void(const CheckOutcome&)> onStep;
  // Called at least once a second while the check waits for another updater's lock, however
  // long that takes. Optional.
  std::function<void()> whileWaiting;
};

// Sets the outcome's stage and unit, and tells it to `options.onStep`.
void reportStep(const CheckOptions& options, CheckOutcome& outcome, CheckOutcome::Stage stage,
                const std::string& unit = {});

}  // namespace corvanix
