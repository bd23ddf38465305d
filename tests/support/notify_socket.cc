#include "notify_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace corvanix::testing {

NotifySocket::NotifySocket() {
  const std::string path = dir_ / "notify";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd_ < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
  }
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  reader_ = std::thread([this] {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
    }
  });
}

NotifySocket::~NotifySocket() {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  (void)!::write(stop_[1], "x", 1);
  reader_.join();
  for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
}

void NotifySocket::setWatchdog(std::chrono::microseconds interval) {
  ::setenv("WATCHDOG_USEC", std::to_string(interval.count()).c_str(), 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
}

std::vector<NotifySocket::Message> NotifySocket::messages(std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> NotifySocket::texts(std::chrono::milliseconds settle) {
  std::vector<std::string> out;
  for (const auto& m : messages(settle)) out.push_back(m.text);
  return out;
}

}  // namespace corvanix::testing
