#include "update/held_window.h"

#include "posix/file.h"

namespace corvanix {

HeldWindow::HeldWindow(UpdateLog& log, const CheckOptions& options, const char* what, bool hold)
    : log_(log), options_(options), what_(what) {
  if (hold) held_.emplace();
}

HeldWindow::~HeldWindow() { end(); }

void HeldWindow::acknowledge() {
  if (held_ && held_->firstSeen()) {
    log_.log("Stop requested; the " + what_ +
             " finishes first (units are started again), then the updater ends");
  }
}

void HeldWindow::end() {
  if (ended_) return;
  ended_ = true;
  // Before the process may end: nothing after this point would remove it.
  (void)removeFile(options_.temporaryPath);
  if (!held_) return;
  if (int sig = held_->takeHeld()) {
    log_.log("Stop requested during the " + what_ + "; ending after its last start");
    endAsRequested(sig);
  }
  held_.reset();
}

}  // namespace corvanix
