#include "posix/lock.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <chrono>

namespace corvanix {

namespace {
int flockRetried(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Sleeps `d` in all: an absolute deadline, so a stop and continue (EINTR: no handlers are
// installed) neither shortens nor stretches it.
void sleepFor(std::chrono::nanoseconds d) {
  timespec until{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &until);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  until.tv_sec += static_cast<time_t>(secs.count());
  until.tv_nsec += static_cast<long>((d - secs).count());
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
}  // namespace

Result<UniqueFd> lockExclusive(const std::string& path, mode_t mode,
                               const std::function<void()>& beforeWaiting,
                               const std::function<void()>& whileWaiting) {
  auto opened = openRegularFile(path, O_RDWR | O_CREAT, mode);
  if (opened.error) return opened;
  const int fd = opened.value.get();
  if (flockRetried(fd, LOCK_EX | LOCK_NB) == 0) return opened;
  if (errno != EWOULDBLOCK) return {UniqueFd(), fileError("lock", path, errno)};
  // Told only when it has to wait, so the usual case adds nothing to the log.
  beforeWaiting();
  // Tries without blocking, never blocks in flock: a blocked waiter could not show it is
  // alive, and a service manager's watchdog would kill it. Quick at first, since most
  // waits are short, then once a second.
  constexpr std::chrono::milliseconds kLongestSleep{1000};
  std::chrono::milliseconds sleep{20};
  for (;;) {
    sleepFor(sleep);
    if (whileWaiting) whileWaiting();
    if (flockRetried(fd, LOCK_EX | LOCK_NB) == 0) return opened;
    if (errno != EWOULDBLOCK) return {UniqueFd(), fileError("lock", path, errno)};
    sleep = std::min(sleep * 2, kLongestSleep);
  }
}

}  // namespace corvanix
