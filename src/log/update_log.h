#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace corvanix {

// "YYYY/MM/DD HH:MM:SS <message>\n" in local time.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes each line whole to standard output and then to the log file. A failed write is
// dropped; the file still gets the line when standard output fails, since it is the only
// durable record.
class UpdateLog {
 public:
  UpdateLog(int outFd, int fileFd) : outFd_(outFd), fileFd_(fileFd) {}
  void log(std::string_view message);

 private:
  int outFd_;
  int fileFd_;
};

}  // namespace corvanix
