#include "log/update_log.h"

#include <errno.h>
#include <unistd.h>

namespace corvanix {

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  return line;
}

namespace {
// One write for the whole line where the kernel allows it; resumes only after a partial write.
bool writeLine(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

void UpdateLog::log(std::string_view message) {
  const std::string line = formatLogLine(std::time(nullptr), message);
  // Failures are dropped on purpose: there is nowhere left to report them. A closed pipe on
  // standard output raises SIGPIPE here, which ends the process by its default action.
  (void)writeLine(outFd_, line);
  (void)writeLine(fileFd_, line);
}

}  // namespace corvanix
