#pragma once

#include <chrono>
#include <string_view>

namespace corvanix {

// The service manager's notification channel (sd_notify): readiness, a one-line status and
// the watchdog's keep-alive. Outside systemd (no NOTIFY_SOCKET) every call does nothing, and
// a message that can't be sent is dropped: this is a channel beside the log, never instead
// of it. The environment is left as it is, so every later call still finds the socket.
class Notifier {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the watchdog interval the service manager set for this process (WATCHDOG_USEC,
  // when WATCHDOG_PID is unset or names this process); none otherwise.
  Notifier();

  // "READY=1" together with the first status line.
  void ready(std::string_view status);
  // "STATUS=<line>", cut at its first line feed: the message is one assignment per line.
  void status(std::string_view line);
  // "WATCHDOG=1", at most once per tenth of the interval, so it may be called as often as
  // a busy transfer likes; nothing when there is no watchdog.
  void keepAlive();

  // The watchdog interval; zero when there is none.
  std::chrono::microseconds watchdogInterval() const { return interval_; }
  // How long a pause may sleep between keep-alives: half the interval; zero when there is
  // no watchdog.
  std::chrono::microseconds keepAliveEvery() const { return interval_ / 2; }

 private:
  std::chrono::microseconds interval_{0};
  bool sent_ = false;
  Clock::time_point lastKeepAlive_;
};

}  // namespace corvanix
