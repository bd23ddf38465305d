#include "update/check_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "posix/lock.h"
#include "settings.h"

namespace corvanix {

CheckLock::~CheckLock() {
  if (!fd_.valid()) return;
  // Nothing is left to tell a failure to; the close that follows drops the lock as well
  // whenever it really closes the descriptor.
  while (::flock(fd_.get(), LOCK_UN) != 0 && errno == EINTR) {
  }
}

CheckLock lockForCheck(UpdateLog& log, const CheckOptions& options, CheckOutcome& outcome) {
  const std::string& path = options.lockPath;
  const auto began = std::chrono::steady_clock::now();
  bool waited = false;
  auto held = [&]() -> Result<UniqueFd> {
    if (Error e = makeDirectory(directoryOf(path), settings::kStateDirectoryMode)) {
      return {UniqueFd(), e};
    }
    return lockExclusive(
        path, settings::kStateFileMode,
        [&] {
          waited = true;
          log.log("Another updater is running a check; waiting for it to end (lock " + path +
                  ")...");
          reportStep(options, outcome, CheckOutcome::Stage::Waiting);
        },
        options.whileWaiting);
  }();
  if (held.error) {
    // Refusing to check would leave the program without updates for as long as the lock's
    // folder is unusable; without the lock this run is only as safe as a lone updater.
    log.log("Warning: running the check without the lock: " + held.error.text());
    return CheckLock();
  }
  if (waited) {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds.count());
    log.log(std::string("Got the lock after waiting ") + text + " s; going on");
  }
  return CheckLock(std::move(held.value));
}

}  // namespace corvanix
