#include "posix/lock.h"

#include <errno.h>
#include <sys/file.h>

namespace corvanix {

namespace {
int flockRetried(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc;
}
}  // namespace

Result<UniqueFd> lockExclusive(const std::string& path, mode_t mode,
                               const std::function<void()>& beforeWaiting) {
  auto opened = openFile(path, O_RDWR | O_CREAT, mode);
  if (opened.error) return opened;
  const int fd = opened.value.get();
  if (flockRetried(fd, LOCK_EX | LOCK_NB) == 0) return opened;
  if (errno != EWOULDBLOCK) return {UniqueFd(), fileError("lock", path, errno)};
  // Told only when it has to wait, so the usual case adds nothing to the log.
  beforeWaiting();
  if (flockRetried(fd, LOCK_EX) < 0) return {UniqueFd(), fileError("lock", path, errno)};
  return opened;
}

}  // namespace corvanix
