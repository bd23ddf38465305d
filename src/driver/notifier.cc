#include "driver/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace corvanix {

Notifier::Notifier() {
  uint64_t usec = 0;
  // Not unset: the children (systemctl) may inherit it harmlessly, since WATCHDOG_PID names
  // this process and the unit takes notifications from its main process only.
  if (sd_watchdog_enabled(0, &usec) > 0) interval_ = std::chrono::microseconds(usec);
}

void Notifier::ready(std::string_view status) {
  std::string message = "READY=1\nSTATUS=";
  message.append(status.substr(0, status.find('\n')));
  (void)sd_notify(0, message.c_str());
}

void Notifier::status(std::string_view line) {
  std::string message = "STATUS=";
  message.append(line.substr(0, line.find('\n')));
  (void)sd_notify(0, message.c_str());
}

void Notifier::keepAlive() {
  if (interval_.count() == 0) return;
  const auto now = Clock::now();
  if (sent_ && now - lastKeepAlive_ < interval_ / 10) return;
  sent_ = true;
  lastKeepAlive_ = now;
  (void)sd_notify(0, "WATCHDOG=1");
}

}  // namespace corvanix
