#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace corvanix {

// "YYYY/MM/DD HH:MM:SS <message>\n" in local time.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes each line whole to standard output and then to the log file. A failed write is
// dropped; the file still gets the line when standard output fails, since it is the only
// durable record, and standard output when the file fails. A closed pipe on standard output
// ends the process by SIGPIPE only once the line is in the file, unless SIGPIPE is ignored,
// or blocked by the caller (then it stays pending for the caller to act on).
class UpdateLog {
 public:
  // Writes to `fileFd`, which stays the caller's.
  UpdateLog(int outFd, int fileFd) : outFd_(outFd), fileFd_(fileFd) {}
  // Writes to `fileFd`, opened from `path`, and from then on follows the path: before each
  // line, when `path` no longer names the open file (deleted, moved, rotated by renaming),
  // it is opened again as at start (appending, made with `mode` when missing). When that
  // fails the open file is kept, and the log says so once, until the path is usable again.
  // The descriptors are the log's own.
  UpdateLog(int outFd, int fileFd, std::string path, mode_t mode)
      : outFd_(outFd), fileFd_(fileFd), path_(std::move(path)), mode_(mode), owned_(true) {}
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;
  ~UpdateLog();

  void log(std::string_view message);

 private:
  // The warning to log before the line, when the path could not be followed; empty if none.
  std::string followPath();
  void writeBoth(const std::string& line);

  int outFd_;
  int fileFd_;
  std::string path_;
  mode_t mode_ = 0;
  bool owned_ = false;
  bool warned_ = false;
};

}  // namespace corvanix
