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

// The held signals that would end the process now. A blocked signal whose action is
// "ignore" still stays pending, so holding one would turn it into a request.
sigset_t signalsToHold(const int (&signals)[4]) {
  sigset_t set;
  // Fail only for an invalid signal, which these are not.
  (void)sigemptyset(&set);
  for (int sig : signals) {
    if (!isIgnored(sig)) (void)sigaddset(&set, sig);
  }
  return set;
}

// One of `among` that is pending, taken; 0 when none is.
int takeOne(const sigset_t& among) {
  const timespec now{};
  for (;;) {
    int sig = ::sigtimedwait(&among, nullptr, &now);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

}  // namespace

StopRequestsHeld::StopRequestsHeld() : held_(signalsToHold(kHeld)) {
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
  for (size_t i = 0; i < std::size(kHeld); ++i) {
    if (sigismember(&held_, kHeld[i]) != 1) continue;
    passing_[i] = ::sigaction(kHeld[i], &pass, &previous_[i]) == 0;
  }
}

StopRequestsHeld::~StopRequestsHeld() {
  holding = false;
  if (!restore_) return;
  // Dispositions first: what is pending then acts by its own, on the main thread.
  for (size_t i = 0; i < std::size(kHeld); ++i) {
    if (passing_[i]) (void)::sigaction(kHeld[i], &previous_[i], nullptr);
  }
  (void)::pthread_sigmask(SIG_UNBLOCK, &held_, nullptr);
}

int StopRequestsHeld::newlySeen() {
  if (!restore_) return 0;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  auto heldAndPending = [&](int sig) {
    return sigismember(&held_, sig) == 1 && sigismember(&pending, sig) == 1;
  };
  if (!stopSeen_) {
    for (int sig : kStopSignals) {
      if (heldAndPending(sig)) {
        stopSeen_ = true;
        return sig;
      }
    }
  }
  if (!pipeSeen_ && heldAndPending(SIGPIPE)) {
    pipeSeen_ = true;
    return SIGPIPE;
  }
  return 0;
}

int StopRequestsHeld::takeHeld() {
  if (!restore_) return 0;
  sigset_t stops = held_;
  (void)sigdelset(&stops, SIGPIPE);
  if (int sig = takeOne(stops)) return sig;
  sigset_t pipe;
  (void)sigemptyset(&pipe);
  if (sigismember(&held_, SIGPIPE) == 1) (void)sigaddset(&pipe, SIGPIPE);
  return takeOne(pipe);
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
