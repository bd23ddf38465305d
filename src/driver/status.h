#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "driver/notifier.h"
#include "update/check.h"

namespace corvanix {

// What the status line is made from: a check's outcome and its times.
struct CheckStatus {
  CheckOutcome outcome;
  bool running = true;
  std::time_t started = 0;  // running: when its current step began
  std::time_t ended = 0;    // not running: when it ended
  std::time_t next = 0;     // not running: when the next check begins
};

// The one short line `systemctl status` shows, times in local HH:MM:SS, fingerprints cut to
// their first 8 digits; for example
//   "up to date (sha256 1a2b3c4d…), checked 12:04:05, next 12:05:05".
// After an installation it counts the units stopped and started again; a unit whose stop
// failed is not among them, and the first such is named:
//   "updated to sha256 1a2b3c4d…, 1 unit restarted, not stopped: a.service; checked …".
// Text from outside (error texts, unit names) is cut at its first CR or LF, each control
// byte or byte that is not valid UTF-8 (the service manager drops a status that is not) is
// shown as U+FFFD, and it is cut to kStatusOutsideMax bytes: always one valid UTF-8 line. A
// download's error that would be cut drops its URL first, shown as `Get "…": <cause>`.
std::string statusText(const CheckStatus& status);
inline constexpr size_t kStatusOutsideMax = 160;

// Keeps the service manager's status line current through the checks, and tells its
// watchdog at each step that the process is alive.
class StatusReporter {
 public:
  StatusReporter(Notifier& notifier, std::chrono::seconds interval)
      : notifier_(notifier), interval_(interval) {}
  // A check begins.
  void begin();
  // For CheckOptions::onStep.
  void step(const CheckOutcome& outcome);
  // The check has returned; the next one begins one interval from now.
  void end();

 private:
  Notifier& notifier_;
  std::chrono::seconds interval_;
  CheckStatus status_;
};

}  // namespace corvanix
