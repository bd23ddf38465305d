/*
 * Defers a stop request or SIGPIPE while units may be down: the constructor starts the hold,
 * acknowledge() logs new arrivals, and end() cleans up, then acts on one.
 */
#include "update/held_window.h"

#include <signal.h>

#include "posix/file.h"

namespace corvanix {

HeldWindow::HeldWindow(UpdateLog& log, const CheckOptions& options, const char* what, bool hold)
    : log_(log), options_(options), what_(what) {
  if (hold) held_.emplace();
}

HeldWindow::~HeldWindow() { end(); }

void HeldWindow::acknowledge() {
  if (!held_) return;
  // Loops until zero, so several signals seen since the last call each get their line.
  while (int sig = held_->newlySeen()) {
    log_.log((sig == SIGPIPE ? "Standard output is closed (broken pipe); the "
                             : "Stop requested; the ") +
             what_ + " finishes first (units are started again), then the updater ends");
  }
}

void HeldWindow::end() {
  if (ended_) return;
  ended_ = true;
  // Before the process may end: nothing after this point would remove it.
  (void)removeFile(options_.temporaryPath);
  // Without a hold, only the download's removal above applies.
  if (!held_) return;
  if (int sig = held_->takeHeld()) {
    log_.log((sig == SIGPIPE ? "Standard output closed (broken pipe) during the "
                             : "Stop requested during the ") +
             what_ + "; ending after its last start");
    endAsRequested(sig);
  }
  // With no signal taken, the hold is dropped here, before destruction.
  held_.reset();
}

}  // namespace corvanix
