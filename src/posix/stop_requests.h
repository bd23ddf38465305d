#pragma once

// Stop requests (SIGTERM, SIGINT, SIGHUP) and a broken standard output (SIGPIPE) held back
// while work runs that must not be cut short, then acted on as they ask; and the signal state
// the process and the commands it runs start with.

#include <signal.h>

#include <iterator>

namespace corvanix {

// While one lives, those of SIGTERM, SIGINT, SIGHUP and SIGPIPE that would end the process
// stay pending instead of acting. One whose action is "ignore" (a parent's nohup, a script's
// background job, systemd's default for SIGPIPE) is left alone: it was never a request, and a
// write to a closed pipe then only fails. Made and ended on the main thread; never nested.
// Ending it without takeHeld() lets a pending one act at once, by its disposition.
//
// It holds against every thread of the process, whoever started it and whatever it blocks:
// the main thread blocks the held signals, and while it does, one that the kernel hands to
// another thread (a library's, such as a resolver's, may leave them unblocked) is passed on
// to the main thread by a handler of ours, and is pending there like any other. Outside its
// life the process has no handler for them.
class StopRequestsHeld {
 public:
  StopRequestsHeld();
  StopRequestsHeld(const StopRequestsHeld&) = delete;
  StopRequestsHeld& operator=(const StopRequestsHeld&) = delete;
  ~StopRequestsHeld();

  // A held signal found pending that was not told before, so a person learns of it once:
  // the first stop request (whichever of SIGTERM, SIGINT and SIGHUP), and SIGPIPE, each once;
  // 0 when there is nothing new.
  [[nodiscard]] int newlySeen();

  // The signal held since this began, taken so it acts only through endAsRequested(); 0 when
  // none came. A stop request is taken before SIGPIPE, and the lowest-numbered of several
  // stop requests first; the rest stay pending.
  [[nodiscard]] int takeHeld();

 private:
  static constexpr int kHeld[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

  sigset_t held_{};
  struct sigaction previous_[std::size(kHeld)]{};
  bool passing_[std::size(kHeld)]{};
  bool restore_ = false;
  bool stopSeen_ = false;
  bool pipeSeen_ = false;
};

// True while a StopRequestsHeld lives: the commands started then run in a process group of
// their own, so a Ctrl+C meant for the updater does not end the command it waits for.
[[nodiscard]] bool stopRequestsHeld();

// Ends the process by `sig`'s default action, as if it had never been held. Never returns.
[[noreturn]] void endAsRequested(int sig);

// Notes the signals whose action is "ignore" now, at start, as those the process inherited
// ignored (SIGHUP under nohup, SIGPIPE under systemd). Called once on the main thread, after
// the start-up has undone what it must (SIGCHLD) and before any command runs; until then none
// counts.
void noteSignalsIgnoredAtStart();

// The signals noted by noteSignalsIgnoredAtStart(): the commands the updater runs keep
// ignoring these, and get every other signal at its default action.
[[nodiscard]] sigset_t signalsIgnoredAtStart();

// While one lives, the calling thread blocks every signal it can, so that a thread started
// meanwhile (std::thread, pthread_create) begins with all of them blocked: it never takes a
// signal meant for the process, and none of its calls is cut short by one. Restores the
// caller's mask when it ends. Every thread the updater starts is started under one.
class SignalsBlockedForNewThreads {
 public:
  SignalsBlockedForNewThreads();
  SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
  SignalsBlockedForNewThreads& operator=(const SignalsBlockedForNewThreads&) = delete;
  ~SignalsBlockedForNewThreads();

 private:
  sigset_t previous_{};
  bool restore_ = false;
};

}  // namespace corvanix
