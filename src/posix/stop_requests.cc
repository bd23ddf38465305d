#include "posix/stop_requests.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace corvanix {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Main thread only, like the holder itself.
bool holding = false;
sigset_t ignoredAtStart = [] {
  sigset_t none;
  (void)sigemptyset(&none);
  return none;
}();

bool isIgnored(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// The stop signals that would end the process now. A blocked signal whose action is
// "ignore" still stays pending, so holding one would turn it into a request.
sigset_t signalsToHold() {
  sigset_t set;
  // Fail only for an invalid signal, which these are not.
  (void)sigemptyset(&set);
  for (int sig : kStopSignals) {
    if (!isIgnored(sig)) (void)sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

StopRequestsHeld::StopRequestsHeld() : held_(signalsToHold()) {
  // Fails only for a bad argument; without the block the signals act at once, as they did.
  restore_ = ::pthread_sigmask(SIG_BLOCK, &held_, nullptr) == 0;
  holding = true;
}

StopRequestsHeld::~StopRequestsHeld() {
  holding = false;
  if (!restore_) return;
  (void)::pthread_sigmask(SIG_UNBLOCK, &held_, nullptr);
}

bool StopRequestsHeld::firstSeen() {
  if (!restore_ || seen_) return false;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int sig : kStopSignals) {
    if (sigismember(&held_, sig) == 1 && sigismember(&pending, sig) == 1) {
      seen_ = true;
      return true;
    }
  }
  return false;
}

int StopRequestsHeld::takeHeld() {
  if (!restore_) return 0;
  const timespec now{};
  for (;;) {
    int sig = ::sigtimedwait(&held_, nullptr, &now);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

bool stopRequestsHeld() { return holding; }

void endAsRequested(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  // Raised while still blocked, then let through: it acts before the unblocking call returns.
  (void)::raise(sig);
  sigset_t one;
  (void)sigemptyset(&one);
  (void)sigaddset(&one, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Only a signal whose default action is not to end the process gets here.
  std::_Exit(128 + sig);
}

void noteSignalsIgnoredAtStart() {
  (void)sigemptyset(&ignoredAtStart);
  // sigaction refuses the C library's own real-time signals, which are then never noted.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && isIgnored(sig)) (void)sigaddset(&ignoredAtStart, sig);
  }
}

sigset_t signalsIgnoredAtStart() { return ignoredAtStart; }

}  // namespace corvanix
