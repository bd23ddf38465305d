#pragma once

// Stop requests (SIGTERM, SIGINT, SIGHUP) held back while work runs that must not be cut
// short, then acted on as they ask.

namespace corvanix {

// While one lives, SIGTERM, SIGINT and SIGHUP stay pending instead of acting. Made and ended
// on the main thread; never nested. Ending it without takeHeld() lets a pending one act at
// once, by its disposition.
class StopRequestsHeld {
 public:
  StopRequestsHeld();
  StopRequestsHeld(const StopRequestsHeld&) = delete;
  StopRequestsHeld& operator=(const StopRequestsHeld&) = delete;
  ~StopRequestsHeld();

  // The signal held since this began, taken so it acts only through endAsRequested(); 0 when
  // none came. When several came, the lowest-numbered is taken and the rest stay pending.
  [[nodiscard]] int takeHeld();

 private:
  bool restore_ = false;
};

// True while a StopRequestsHeld lives: the commands started then run in a process group of
// their own, so a Ctrl+C meant for the updater does not end the command it waits for.
[[nodiscard]] bool stopRequestsHeld();

// Ends the process by `sig`'s default action, as if it had never been held. Never returns.
[[noreturn]] void endAsRequested(int sig);

}  // namespace corvanix
