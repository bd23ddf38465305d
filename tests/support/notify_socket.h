#pragma once

// A stand-in for the service manager's notification socket: a datagram socket bound in a
// temporary folder and named in NOTIFY_SOCKET, whose messages a thread records with the time
// each arrived.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace corvanix::testing {

class NotifySocket {
 public:
  using Clock = std::chrono::steady_clock;
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  // Binds the socket and sets NOTIFY_SOCKET; the destructor unsets it, and the watchdog
  // variables too.
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sets WATCHDOG_USEC to `interval` and WATCHDOG_PID to this process.
  static void setWatchdog(std::chrono::microseconds interval);

  // Every message sent before the call: a marker sent behind them comes out of the socket
  // only after they have, so the reader has recorded them once it has seen the marker.
  std::vector<Message> messages();
  std::vector<std::string> texts();

 private:
  TempDir dir_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable markerSeen_;
  unsigned markersSent_ = 0;
  unsigned markersSeen_ = 0;
  std::vector<Message> messages_;
  std::thread reader_;
};

}  // namespace corvanix::testing
