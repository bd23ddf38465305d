#pragma once

// Every fixed value of the updater, in one place. The program reads no configuration: what
// differs between builds (the distribution host, the architecture) is fixed when it is built.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#ifndef CORVANIX_DIST_HOST
#error "CORVANIX_DIST_HOST must be defined by the build (CMake cache variable UPDATER_DIST_HOST)"
#endif

#ifndef CORVANIX_TRUSTED_KEYS
#error "CORVANIX_TRUSTED_KEYS must be defined by the build (CMake variable UPDATER_TRUSTED_KEYS)"
#endif

#ifndef CORVANIX_MAX_ARTIFACT_SIZE
#error \
    "CORVANIX_MAX_ARTIFACT_SIZE must be defined by the build (CMake variable UPDATER_MAX_ARTIFACT_SIZE)"
#endif

#ifndef CORVANIX_VERSION
#error "CORVANIX_VERSION must be defined by the build (CMake's project version)"
#endif

#if defined(__x86_64__)
#define CORVANIX_ARCH "amd64"
#elif defined(__aarch64__)
#define CORVANIX_ARCH "arm64"
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
#define CORVANIX_ARCH "armhf"
#elif defined(__i386__)
#define CORVANIX_ARCH "i386"
#elif defined(__riscv) && __riscv_xlen == 64
#define CORVANIX_ARCH "riscv64"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define CORVANIX_ARCH "ppc64el"
#elif defined(__s390x__)
#define CORVANIX_ARCH "s390x"
#else
#error "unknown target architecture: no published corvanix build to follow for it"
#endif

namespace corvanix::settings {

inline constexpr const char* kVersion = CORVANIX_VERSION;
inline constexpr const char* kLogFile = "/root/corvanix_update.log";
inline constexpr const char* kInstalledBinary = "/usr/bin/corvanix";
// Beside the installed binary, so the replacement is a rename within one file system.
inline constexpr const char* kTemporaryDownload = "/usr/bin/corvanix.tmp";
inline constexpr const char* kDistributionHost = CORVANIX_DIST_HOST;
inline constexpr const char* kArchitecture = CORVANIX_ARCH;
inline constexpr const char* kArtifactUrl =
    "https://" CORVANIX_DIST_HOST "/files/corvanix/corvanix_" CORVANIX_ARCH;
inline constexpr std::chrono::seconds kCheckInterval{60};
inline constexpr const char* kUnitFilterWord = "corvanix";
inline constexpr const char* kUnitSuffix = ".service";
inline constexpr const char* kServiceManager = "systemctl";
inline constexpr mode_t kLogFileMode = 0666;
// Only the owner may write what root is about to run, whatever the umask.
inline constexpr mode_t kTemporaryDownloadMode = 0600;
inline constexpr mode_t kInstalledBinaryMode = 0755;
// A download that receives nothing for this long fails; nothing may hang a check.
inline constexpr std::chrono::seconds kDownloadStall{60};
// The largest build downloaded (CMake cache variable UPDATER_MAX_ARTIFACT_SIZE); a larger one
// is refused, and what was written of it removed.
inline constexpr std::uint64_t kMaxArtifactSize = CORVANIX_MAX_ARTIFACT_SIZE;
static_assert(kMaxArtifactSize > 0, "UPDATER_MAX_ARTIFACT_SIZE must be at least 1 byte");
// The free space a download leaves on the file system of the temporary download, for the
// other services on it: this share of the file system's size, in percent, at most the cap.
inline constexpr std::uint64_t kFreeSpaceReservePercent = 5;
inline constexpr std::uint64_t kFreeSpaceReserveCap = std::uint64_t{256} << 20;
// How much a download writes at most before it asks for the free space again.
inline constexpr std::uint64_t kFreeSpaceRecheck = std::uint64_t{1} << 20;
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
inline constexpr std::chrono::seconds kIdleConnectionAge{90};
inline constexpr long kMaxRedirects = 9;  // the tenth redirect response fails the request
// minisign public keys (base64, separated by spaces) one of which must have signed a build
// before it is installed; empty: builds are installed unsigned, and no signature is fetched.
inline constexpr const char* kTrustedKeys = CORVANIX_TRUSTED_KEYS;
// The detached signature beside each build, and the most of it that is read.
inline constexpr const char* kSignatureSuffix = ".minisig";
inline constexpr size_t kSignatureSizeLimit = size_t{16} * 1024;
// With trusted keys: the signature of the build installed last, so that a build signed before
// it is refused. It must outlive a reboot, so it is not under /run; the folder (mode
// kStateDirectoryMode) is made when missing.
inline constexpr const char* kInstalledSignature = "/var/lib/corvanix-updater/installed.minisig";
inline constexpr const char* kOwnCgroupFile = "/proc/self/cgroup";
// The unit the package runs the updater as. Never managed, whichever process runs the check:
// replacing the binary never needs the updater restarted, and a run by hand must not stop
// the service that repairs what it leaves behind.
inline constexpr const char* kOwnUnitName = "corvanix-updater.service";
// The units an installation has stopped, so that a restarted updater starts them again, and
// the lock that keeps two updaters' checks apart. Under /run, which is cleared at boot, when
// enabled units start on their own anyway. The folder is made when missing.
inline constexpr const char* kRecoveryRecord = "/run/corvanix-updater/stopped-units";
inline constexpr const char* kLockFile = "/run/corvanix-updater/lock";
inline constexpr mode_t kStateDirectoryMode = 0700;
inline constexpr mode_t kStateFileMode = 0600;
// A record is a few unit names; anything larger was not written by this program.
inline constexpr size_t kRecoveryRecordLimit = 65536;

}  // namespace corvanix::settings
