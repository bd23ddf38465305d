#include "posix/stop_requests.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace corvanix {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  // Fail only for an invalid signal, which these are not.
  (void)sigemptyset(&set);
  (void)sigaddset(&set, SIGTERM);
  (void)sigaddset(&set, SIGINT);
  (void)sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopRequestsHeld::StopRequestsHeld() {
  sigset_t set = stopSignals();
  // Fails only for a bad argument; without the block the signals act at once, as they did.
  restore_ = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

StopRequestsHeld::~StopRequestsHeld() {
  if (!restore_) return;
  sigset_t set = stopSignals();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopRequestsHeld::takeHeld() {
  if (!restore_) return 0;
  sigset_t set = stopSignals();
  const timespec now{};
  for (;;) {
    int sig = ::sigtimedwait(&set, nullptr, &now);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

bool stopRequestsHeld() {
  sigset_t current;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
  return sigismember(&current, SIGINT) == 1;
}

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

}  // namespace corvanix
