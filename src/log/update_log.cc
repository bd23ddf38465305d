#include "log/update_log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/file.h"

namespace corvanix {

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  return line;
}

namespace {
// One write for the whole line where the kernel allows it; resumes only after a partial write.
bool writeLine(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

UpdateLog::~UpdateLog() {
  if (owned_) (void)::close(fileFd_);
}

std::string UpdateLog::followPath() {
  if (path_.empty()) return {};
  struct stat named {};
  struct stat open {};
  if (::stat(path_.c_str(), &named) == 0 && ::fstat(fileFd_, &open) == 0 &&
      named.st_dev == open.st_dev && named.st_ino == open.st_ino) {
    warned_ = false;
    return {};
  }
  // A FIFO or a device now in its place is never waited on: the file already open is kept.
  auto reopened = openRegularFile(path_, O_WRONLY | O_APPEND | O_CREAT, mode_);
  if (reopened.error) {
    if (warned_) return {};
    warned_ = true;
    return "Warning: the log file is gone from " + path_ + " and can't be made again (" +
           reopened.error.text() + "); writing on to the file already open";
  }
  (void)::close(fileFd_);
  fileFd_ = reopened.value.release();
  warned_ = false;
  return {};
}

void UpdateLog::writeBoth(const std::string& line) {
  // SIGPIPE waits until the line is in the file too: a closed pipe on standard output then
  // ends the process at this line, by the signal's default action, with the line kept. It
  // waits longer when the caller holds it already (an installation), and never comes when
  // it is ignored (systemd's default); the write then just fails.
  sigset_t pipe;
  sigset_t before;
  (void)sigemptyset(&pipe);
  (void)sigaddset(&pipe, SIGPIPE);
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &pipe, &before) == 0;
  // Failures are dropped on purpose: there is nowhere left to report them, and neither
  // output's failure keeps the line from the other.
  (void)writeLine(outFd_, line);
  (void)writeLine(fileFd_, line);
  if (blocked && sigismember(&before, SIGPIPE) != 1) {
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}

void UpdateLog::log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  const std::string warning = followPath();
  if (!warning.empty()) writeBoth(formatLogLine(now, warning));
  writeBoth(formatLogLine(now, message));
}

}  // namespace corvanix
