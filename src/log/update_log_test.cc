#include "log/update_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::readFile;
using testing::TempDir;

std::vector<std::string> messagesOf(const std::string& path);

class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(UtcZone, LineFormat) {
  // 2026-03-04 05:06:07 UTC: every field padded to its width, no fraction, no level.
  EXPECT_EQ(formatLogLine(1772600767, "Initiating update check..."),
            "2026/03/04 05:06:07 Initiating update check...\n");
  EXPECT_EQ(formatLogLine(1798761599, ""), "2026/12/31 23:59:59 \n");
}

TEST_F(UtcZone, LineFormatFollowsLocalZone) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(formatLogLine(1772600767, "x"), "2026/03/04 10:36:07 x\n");
}

TEST(UpdateLogTest, EachLineReachesBothOutputsWholeAndInOrder) {
  TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  int file = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  testing::writeFile(dir / "log", "earlier content\n");

  UpdateLog log(pipeFds[1], file);
  log.log("first");
  log.log("second");
  close(pipeFds[1]);
  close(file);

  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipeFds[0]);

  auto lines = testing::splitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" first"));
  EXPECT_TRUE(lines[1].ends_with(" second"));
  EXPECT_EQ(readFile(dir / "log"), "earlier content\n" + out);
}

TEST(UpdateLogTest, FileKeepsEveryLineWhenStandardOutputFails) {
  TempDir dir;
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int file = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  UpdateLog log(full, file);
  log.log("still recorded");
  log.log("and this");
  close(full);
  close(file);
  auto lines = testing::splitLines(readFile(dir / "log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" still recorded"));
  EXPECT_TRUE(lines[1].ends_with(" and this"));
}

// Standard output a pipe whose reader has gone, SIGPIPE as a shell leaves it (the default),
// held (an installation under way) or ignored (under systemd): the file gets every line, and
// only with the default action does the process end, by SIGPIPE, at the first such line.
TEST(UpdateLogTest, ABrokenPipeOnStandardOutputKeepsTheLineInTheFile) {
  enum class Pipe { Default, Held, Ignored };
  struct Case {
    const char* name;
    Pipe pipe;
    std::vector<std::string> want;
  } cases[] = {
      {"default", Pipe::Default, {"first"}},
      {"held", Pipe::Held, {"first", "second"}},
      {"ignored", Pipe::Ignored, {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "log";
    auto run = [&] {
      (void)::signal(SIGPIPE, c.pipe == Pipe::Ignored ? SIG_IGN : SIG_DFL);
      sigset_t pipe;
      (void)sigemptyset(&pipe);
      (void)sigaddset(&pipe, SIGPIPE);
      (void)::pthread_sigmask(c.pipe == Pipe::Held ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(2);
      (void)::close(ends[0]);
      const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (file < 0) std::_Exit(3);
      UpdateLog log(ends[1], file);
      log.log("first");
      log.log("second");
      sigset_t pending;
      if (::sigpending(&pending) != 0) std::_Exit(4);
      // Held, it is left for the holder, who decides when it acts.
      if (sigismember(&pending, SIGPIPE) != (c.pipe == Pipe::Held ? 1 : 0)) std::_Exit(5);
      std::_Exit(0);
    };
    if (c.pipe == Pipe::Default) {
      EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGPIPE), "");
    } else {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(messagesOf(path), c.want);
  }
}

// Every message a SOCK_SEQPACKET socket carries is what one write(2) sent, so a line written
// in pieces shows as more than one message. Standard output and the log file are shared with
// other writers (a run by hand and the service append to one log file): only a line written
// whole can't be cut in two by another's.
TEST(UpdateLogTest, EachLineIsOneWriteToEachOutput) {
  int out[2], file[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, file), 0);
  // A line split into many small writes fills the socket; it must fail the count below,
  // not block the test for ever.
  for (int fd : {out[1], file[1]}) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  // Empty, short, and longer than a pipe writes atomically (PIPE_BUF, 4096 bytes).
  const std::vector<std::string> messages = {"", "Initiating update check...",
                                             "Error downloading file: " + std::string(5000, 'e')};
  UpdateLog log(out[1], file[1]);
  for (const auto& m : messages) log.log(m);
  ::close(out[1]);
  ::close(file[1]);

  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (int fd : {out[0], file[0]}) {
    SCOPED_TRACE(fd == out[0] ? "standard output" : "log file");
    std::vector<std::string> got;
    std::string buffer(65536, '\0');
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
      got.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    ASSERT_EQ(got.size(), messages.size()) << "one write per line";
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_GE(got[i].size(), 20u);
      EXPECT_TRUE(std::regex_match(got[i].substr(0, 20), stamp)) << got[i].substr(0, 20);
      EXPECT_EQ(got[i].substr(20), messages[i] + "\n");
    }
  }
}

// The messages of a log file, timestamps cut off.
std::vector<std::string> messagesOf(const std::string& path) {
  std::vector<std::string> messages;
  for (const auto& line : testing::splitLines(readFile(path))) messages.push_back(line.substr(20));
  return messages;
}

// A log that follows its path: as main() opens it.
struct FollowingLog {
  explicit FollowingLog(const std::string& path)
      : devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        log(devNull, ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600), path,
            0600) {}
  ~FollowingLog() { ::close(devNull); }
  int devNull;
  UpdateLog log;
};

// Deleted or moved, the log is made again at its path by the next line, as at start; when
// the path can't be opened, lines go on into the file open, and that is said once.
TEST(UpdateLogTest, FollowsItsPathWhenTheFileIsDeletedOrMoved) {
  TempDir dir;
  const std::string path = dir / "log";
  FollowingLog following(path);
  UpdateLog& log = following.log;
  log.log("first");

  std::filesystem::remove(path);
  log.log("after the delete");
  EXPECT_EQ(messagesOf(path), std::vector<std::string>{"after the delete"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::filesystem::rename(path, dir / "moved");
  log.log("after the move");
  EXPECT_EQ(messagesOf(dir / "moved"), std::vector<std::string>{"after the delete"});
  EXPECT_EQ(messagesOf(path), std::vector<std::string>{"after the move"});

  // A folder in its place: nothing can be opened there.
  std::filesystem::rename(path, dir / "moved again");
  std::filesystem::create_directory(path);
  log.log("into the moved file");
  log.log("and again");
  const std::string warning = "Warning: the log file is gone from " + path +
                              " and can't be made again (open " + path +
                              ": is a directory); writing on to the file already open";
  EXPECT_EQ(
      messagesOf(dir / "moved again"),
      (std::vector<std::string>{"after the move", warning, "into the moved file", "and again"}));

  std::filesystem::remove(path);
  log.log("back at its path");
  EXPECT_EQ(messagesOf(path), std::vector<std::string>{"back at its path"});
  // A new failure is told again.
  std::filesystem::rename(path, dir / "last");
  std::filesystem::create_directory(path);
  log.log("once more");
  EXPECT_EQ(messagesOf(dir / "last"),
            (std::vector<std::string>{"back at its path", warning, "once more"}));
}

// Something that is not a regular file in the log's place is never waited on, nor written to:
// lines go on into the file open, and that is said once. Each case runs in a child that an
// alarm ends, so a log that waits fails the test instead of hanging it.
TEST(UpdateLogTest, WhatIsNotARegularFileInItsPlaceIsNeverWaitedOn) {
  TempDir dir;
  const std::string path = dir / "log";
  const std::string moved = dir / "moved";
  const std::string nowhere = dir / "nowhere";
  auto warning = [&](const std::string& cause) {
    return "Warning: the log file is gone from " + path + " and can't be made again (open " + path +
           ": " + cause + "); writing on to the file already open";
  };
  struct Case {
    const char* name;
    std::function<void()> put;  // puts it at the path, once the log has moved away (in the child)
    std::string cause;
  } cases[] = {
      {"a FIFO with no reader", [&] { (void)::mkfifo(path.c_str(), 0600); }, "not a regular file"},
      // Read by someone: writing into it would take the lines away from the file.
      {"a FIFO with a reader",
       [&] {
         (void)::mkfifo(path.c_str(), 0600);
         (void)::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       "not a regular file"},
      {"a link to a character device", [&] { (void)!::symlink("/dev/null", path.c_str()); },
       "not a regular file"},
      {"a directory", [&] { std::filesystem::create_directory(path); }, "is a directory"},
      // Followed, it would make the log where the link points.
      {"a link to nothing", [&] { (void)!::symlink(nowhere.c_str(), path.c_str()); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove(moved);
    const int status = testing::runWithin(10, [&] {
      FollowingLog following(path);
      following.log.log("first");
      std::filesystem::rename(path, moved);
      c.put();
      following.log.log("into the moved file");
      following.log.log("and again");
    });
    EXPECT_EQ(testing::waitStatusText(status), "exit status 0");
    EXPECT_EQ(messagesOf(moved), (std::vector<std::string>{"first", warning(c.cause),
                                                           "into the moved file", "and again"}));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
  }
}

// The shipped logrotate snippet, forced while lines are written as fast as they can be:
// the rotated file and the new one hold every line once, in order.
TEST(UpdateLogTest, RotationByTheShippedSnippetLosesNoLine) {
  TempDir dir;
  // logrotate refuses a log whose folder others may write.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  const std::string path = dir / "corvanix_update.log";
  std::string config = readFile(LOGROTATE_SNIPPET);
  const std::string shipped = "/root/corvanix_update.log {";
  const auto at = config.find(shipped);
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, shipped.size(), path + " {");
  // logrotate refuses a configuration others may write.
  testing::writeFile(dir / "logrotate.conf", config, 0644);

  FollowingLog following(path);
  std::atomic<bool> rotated{false};
  int written = 0;
  std::thread writer([&] {
    for (int after = 0; after < 2000; ++written) {
      following.log.log("line " + std::to_string(written));
      if (rotated) ++after;
    }
  });
  while (written < 2000) std::this_thread::yield();
  const int status =
      testing::runCommand({TEST_LOGROTATE, "-f", "-s", dir / "state", dir / "logrotate.conf"});
  rotated = true;
  writer.join();
  ASSERT_EQ(status, 0);

  ASSERT_TRUE(std::filesystem::exists(path + ".1")) << "not rotated";
  auto lines = messagesOf(path + ".1");
  ASSERT_FALSE(lines.empty());
  const auto after = messagesOf(path);
  ASSERT_FALSE(after.empty());
  lines.insert(lines.end(), after.begin(), after.end());
  ASSERT_EQ(lines.size(), static_cast<size_t>(written));
  for (int i = 0; i < written; ++i) {
    ASSERT_EQ(lines[i], "line " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            4)
      << "only the two logs, the configuration and logrotate's state";
}

}  // namespace
}  // namespace corvanix
