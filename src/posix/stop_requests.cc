#include "posix/stop_requests.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>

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

// The main thread's id while holding, for the handler below.
volatile sig_atomic_t mainThreadId = 0;

// Installed only while the main thread blocks these signals, so it runs on another thread:
// the signal becomes pending on the main thread, where it is held. Async-signal-safe.
void passToMainThread(int sig) {
  const int saved = errno;
  (void)::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(mainThreadId), sig);
  errno = saved;
}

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
  if (!restore_) return;
  // Only after the block: on the main thread the handler would pass a signal to itself.
  mainThreadId = static_cast<sig_atomic_t>(::gettid());
  struct sigaction pass {};
  pass.sa_handler = passToMainThread;
  pass.sa_mask = held_;
  pass.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (sigismember(&held_, kStopSignals[i]) != 1) continue;
    passing_[i] = ::sigaction(kStopSignals[i], &pass, &previous_[i]) == 0;
  }
}

StopRequestsHeld::~StopRequestsHeld() {
  holding = false;
  if (!restore_) return;
  // Dispositions first: what is pending then acts by its own, on the main thread.
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (passing_[i]) (void)::sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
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

SignalsBlockedForNewThreads::SignalsBlockedForNewThreads() {
  sigset_t all;
  // Fails only for a bad argument; SIGKILL and SIGSTOP are left out by the kernel.
  (void)sigfillset(&all);
  restore_ = ::pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
}

SignalsBlockedForNewThreads::~SignalsBlockedForNewThreads() {
  if (restore_) (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace corvanix
