/*
 * Receives datagrams on a Unix socket and keeps them in order of arrival for a test to inspect.
 * The constructor binds the socket and then starts the reader thread, the only place that
 * receives; messages() sends a marker through the same socket and waits until the reader has
 * counted it. The mutex guards the message list and both marker counts. The environment variables
 * belong to the whole process, so only one object at a time can have its path in NOTIFY_SOCKET.
 */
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
namespace {
// No notification starts with a NUL byte.
const std::string kMarker("\0flush", 6);
}  // namespace

NotifySocket::NotifySocket() {
  const std::string path = dir_ / "notify";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the terminating NUL, which the copy below includes.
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
      // The stop pipe is looked at first, so datagrams still queued at destruction are dropped.
      if (fds[1].revents != 0) return;
      char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) continue;
      std::string text(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      if (text == kMarker) {
        ++markersSeen_;
        markerSeen_.notify_all();
      } else {
        // The time is when the reader took the datagram, which can be a little after it was sent.
        messages_.push_back({Clock::now(), std::move(text)});
      }
    }
  });
}

NotifySocket::~NotifySocket() {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  (void)!::write(stop_[1], "x", 1);
  // The thread polls these descriptors, so it has to end before they are closed.
  reader_.join();
  for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
}

void NotifySocket::setWatchdog(std::chrono::microseconds interval) {
  ::setenv("WATCHDOG_USEC", std::to_string(interval.count()).c_str(), 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
}

std::vector<NotifySocket::Message> NotifySocket::messages() {
  const std::string path = dir_ / "notify";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
  unsigned marker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Markers look alike and are told apart by count: if two were sent before, this one is the
    // third, and the wait below ends once markersSeen_ reaches 3.
    marker = ++markersSent_;
  }
  // Not under the lock: a full socket blocks the send until the reader, which takes it, drains.
  const ssize_t sent = ::sendto(sender, kMarker.data(), kMarker.size(), 0,
                                reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept because the close that follows may change errno.
  const int sendError = errno;
  ::close(sender);
  if (sent != static_cast<ssize_t>(kMarker.size())) {
    throw std::runtime_error("notify socket: marker: " + std::string(std::strerror(sendError)));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!markerSeen_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return markersSeen_ >= marker; })) {
    throw std::runtime_error("notify socket: the reader did not get to the marker in 10 s");
  }
  // The copy is made while the lock is still held, so the reader can't append during it.
  return messages_;
}

std::vector<std::string> NotifySocket::texts() {
  std::vector<std::string> out;
  for (const auto& m : messages()) out.push_back(m.text);
  return out;
}

}  // namespace corvanix::testing
