#pragma once

// The stretch of a check during which a stop request, or a standard output whose reader has
// gone (SIGPIPE), waits: from before the first unit is stopped, or the first recorded one
// started again, until the last start and the record's removal. Ending the process inside it
// would leave units down until some later run.

#include <optional>
#include <string>

#include "log/update_log.h"
#include "posix/stop_requests.h"
#include "update/check_options.h"

namespace corvanix {

class HeldWindow {
 public:
  // `what` names the work for the log: "installation" or "repair". Holds stop requests
  // only when `hold`, so a window with no unit in it changes nothing.
  HeldWindow(UpdateLog& log, const CheckOptions& options, const char* what, bool hold);
  HeldWindow(const HeldWindow&) = delete;
  HeldWindow& operator=(const HeldWindow&) = delete;
  // Ends the window as end() does, for a way out that did not.
  ~HeldWindow();

  // Logs once, the first time a held stop request is found, that the work finishes first:
  // "Stop requested; the <what> finishes first (units are started again), then the updater
  // ends"; and once for a broken standard output: "Standard output is closed (broken pipe);
  // the <what> finishes first (...), then the updater ends". Called around each command the
  // window waits for.
  void acknowledge();

  // The one way out of a window: removes the temporary download (gone already after a
  // rename), then, when a stop request was held, logs "Stop requested during the <what>;
  // ending after its last start" and ends the process by it; else, when SIGPIPE was held,
  // "Standard output closed (broken pipe) during the <what>; ending after its last start",
  // and ends the process by SIGPIPE, as a pipe's writer ends. Later calls do nothing.
  void end();

 private:
  UpdateLog& log_;
  const CheckOptions& options_;
  std::string what_;
  std::optional<StopRequestsHeld> held_;
  bool ended_ = false;
};

}  // namespace corvanix
