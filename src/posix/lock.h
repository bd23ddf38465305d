#pragma once

// An exclusive lock on a file, shared by every process that locks the same path.

#include <functional>
#include <string>

#include "errors.h"
#include "posix/file.h"

namespace corvanix {

// Takes an exclusive flock(2) on `path`, creating the file (mode `mode`) when missing. When
// another open file of it holds the lock, calls `beforeWaiting` once and then waits, however
// long it takes, until the lock is free: it tries again at least once a second and calls
// `whileWaiting` (when given) between tries, so a waiter can show it is alive. The lock lasts
// as long as the returned descriptor; the descriptor is close-on-exec, so no child process
// keeps it, and the kernel drops the lock when its holder dies. Anything but a regular file at
// `path` is refused, never waited on. Errors: "open <path>: <cause>" ("not a regular file"),
// "lock <path>: <cause>".
Result<UniqueFd> lockExclusive(const std::string& path, mode_t mode,
                               const std::function<void()>& beforeWaiting,
                               const std::function<void()>& whileWaiting = {});

}  // namespace corvanix
