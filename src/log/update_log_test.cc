#include "log/update_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::readFile;
using testing::TempDir;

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

}  // namespace
}  // namespace corvanix
