#pragma once

// The lock that lets only one check run at a time across processes.

#include <utility>

#include "log/update_log.h"
#include "posix/file.h"
#include "update/check_options.h"

namespace corvanix {

// The check's lock, held until this is destroyed, which drops it before its descriptor is
// closed: a close that failed and kept the descriptor open must not keep the lock, or the
// process's next check would wait on itself for ever. Empty when the check runs without it.
class CheckLock {
 public:
  CheckLock() = default;
  explicit CheckLock(UniqueFd fd) : fd_(std::move(fd)) {}
  CheckLock(CheckLock&& other) noexcept = default;
  CheckLock& operator=(CheckLock&&) = delete;
  CheckLock(const CheckLock&) = delete;
  CheckLock& operator=(const CheckLock&) = delete;
  ~CheckLock();

  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Takes the lock at `options.lockPath` (its folder made when missing) and returns what holds
// it. Logs nothing when the lock is free; when another process holds
// it, logs that it waits, tells the Waiting step, calls `options.whileWaiting` as it waits
// and, once it has the lock, logs how long it waited. When the lock can't be taken, logs
// "Warning: running the check without the lock: %v" and returns an empty lock: the caller
// goes on as an updater without the lock would.
CheckLock lockForCheck(UpdateLog& log, const CheckOptions& options, CheckOutcome& outcome);

}  // namespace corvanix
