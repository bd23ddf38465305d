#include "driver/loop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace corvanix {

const char* runModeLabel(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return "Manual";
  return "Scheduled/Background";
}

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is this one. Not close-on-exec: these are
    // the standard descriptors every child is meant to have.
    int got;
    do {
      got = ::open("/dev/null", O_RDWR);
    } while (got < 0 && errno == EINTR);
    if (got >= 0 && got != fd) (void)::close(got);
  }
}

void resetInheritedSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)sigemptyset(&dfl.sa_mask);
  sigset_t none;
  (void)sigemptyset(&none);
  // Both fail only for an invalid signal or argument, which these are not.
  (void)::sigaction(SIGCHLD, &dfl, nullptr);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {
void pauseFor(std::chrono::milliseconds pause) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(pause);
  timespec left{static_cast<time_t>(secs.count()),
                static_cast<long>(std::chrono::nanoseconds(pause - secs).count())};
  // No handlers are installed, so EINTR comes only from a stop and continue: sleep the rest.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}
}  // namespace

void runCheckLoop(UpdateLog& log, const std::function<void()>& check,
                  std::chrono::milliseconds pause, long checks) {
  for (long done = 0; checks < 0 || done < checks; ++done) {
    log.log("Initiating update check...");
    check();
    log.log("Check complete. Sleeping for 1 minute until the next check (press Ctrl+C to stop)...");
    log.log(std::string(50, '-'));
    pauseFor(pause);
  }
}

}  // namespace corvanix
