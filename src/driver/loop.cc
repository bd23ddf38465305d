#include "driver/loop.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "posix/stop_requests.h"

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
  noteSignalsIgnoredAtStart();
}

namespace {
timespec monotonicNow() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec plus(timespec t, std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  t.tv_sec += static_cast<time_t>(secs.count());
  t.tv_nsec += static_cast<long>((d - secs).count());
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps until `until`; an absolute time, so a stop and continue (EINTR: no handlers are
// installed) neither shortens nor stretches it.
void sleepUntil(const timespec& until) {
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void pauseFor(std::chrono::milliseconds pause, Notifier& notifier) {
  const timespec end = plus(monotonicNow(), pause);
  const auto every = notifier.keepAliveEvery();
  if (every.count() > 0) {
    for (timespec wake = plus(monotonicNow(), every); before(wake, end);
         wake = plus(monotonicNow(), every)) {
      sleepUntil(wake);
      notifier.keepAlive();
    }
  }
  sleepUntil(end);
}
}  // namespace

void runCheckLoop(UpdateLog& log, const std::function<void()>& check,
                  std::chrono::milliseconds pause, Notifier& notifier, long checks) {
  for (long done = 0; checks < 0 || done < checks; ++done) {
    log.log("Initiating update check...");
    check();
    // What the check freed (the download's pieces, the hashing threads' arenas) goes back to
    // the system: the pause, where the daemon spends nearly all its life, holds none of it.
    // It reports only whether anything was released, which changes nothing here.
    (void)::malloc_trim(0);
    log.log("Check complete. Sleeping for 1 minute until the next check (press Ctrl+C to stop)...");
    log.log(std::string(50, '-'));
    pauseFor(pause, notifier);
  }
}

}  // namespace corvanix
