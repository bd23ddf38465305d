#include "update/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::pathExists;
using testing::readFile;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;
using Lines = std::vector<std::string>;

const char* const kInterrupted =
    "An interrupted installation left units stopped; starting them again";

// The repair against the systemctl stand-in, with the record in a temporary folder and the
// log written to a file. (Its place under the lock, at the start of a check: check_test.)
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.recordPath = dir_ / "state/stopped-units";
    options_.lockPath = dir_ / "state/lock";
    std::filesystem::create_directory(dir_ / "state");
    fake_ = dir_ / "systemctl";
    testing::writeFakeSystemctl(fake_);
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (fake_ + "/bin:" + savedPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // Runs the repair and returns its log messages, timestamps cut off, with each step it
  // told as "step UNIT" among them.
  Lines recover() {
    const std::string logPath = dir_ / "update.log";
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    UpdateLog log(devNull, fd);
    options_.onStep = [&](const CheckOutcome& o) {
      const std::string line = std::string(20, ' ') +
                               (o.stage == CheckOutcome::Stage::Recovering ? "step " : "other ") +
                               o.unit + "\n";
      (void)!::write(fd, line.data(), line.size());
    };
    CheckOutcome outcome;
    recoverInterruptedInstallation(log, options_, outcome);
    ::close(fd);
    ::close(devNull);
    Lines messages;
    for (const auto& line : splitLines(readFile(logPath))) messages.push_back(line.substr(20));
    return messages;
  }
  Lines calls() const { return splitLines(readFile(fake_ + "/calls")); }

  TempDir dir_;
  CheckOptions options_;
  std::string fake_;
  std::string savedPath_;
};

TEST_F(RecoveryTest, RecordedUnitsAreStartedInOrderAndTheRecordIsRemoved) {
  writeFile(options_.recordPath, "corvanix-a.service\nmy-corvanix-worker.service\nc.service\n");
  writeFile(fake_ + "/status.start.my-corvanix-worker.service", "3");
  EXPECT_EQ(
      recover(),
      (Lines{kInterrupted, "Starting service: corvanix-a.service", "step corvanix-a.service",
             "Starting service: my-corvanix-worker.service", "step my-corvanix-worker.service",
             "Warning: failed to start my-corvanix-worker.service: exit status 3",
             "Starting service: c.service", "step c.service"}));
  EXPECT_EQ(calls(), (Lines{"[start][corvanix-a.service]", "[start][my-corvanix-worker.service]",
                            "[start][c.service]"}));
  EXPECT_FALSE(pathExists(options_.recordPath));

  // Removed, so the next start-up has nothing to repair.
  EXPECT_EQ(recover(), Lines{});
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(RecoveryTest, WithoutARecordNothingIsLoggedOrStarted) {
  EXPECT_EQ(recover(), Lines{});
  EXPECT_FALSE(pathExists(fake_ + "/calls") && !readFile(fake_ + "/calls").empty());
  // Nor when even the record's folder is missing.
  std::filesystem::remove_all(dir_ / "state");
  EXPECT_EQ(recover(), Lines{});
}

TEST_F(RecoveryTest, ARecordThatCannotBeTrustedIsRefusedWholeAndRemoved) {
  const std::string parse =
      "Warning: ignoring the record of stopped units: parse " + options_.recordPath + ": ";
  struct Case {
    const char* name;
    std::string content;
    Lines want;
  } cases[] = {
      {"cut short", "a.service\nb.serv", {parse + "no line feed at the end"}},
      {"empty line", "a.service\n\nb.service\n", {parse + "line 2 is empty"}},
      {"NUL byte",
       std::string("a.service\nb\0.service\n", 21),
       {parse + "line 2 holds a control byte"}},
      {"empty", "", {parse + "it is empty"}},
      {"a name systemctl would read as an option",
       "corvanix-a.service\n--force.service\n",
       {parse + "line 2 begins with \"-\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(options_.recordPath, c.content);
    EXPECT_EQ(recover(), c.want);
    EXPECT_FALSE(pathExists(options_.recordPath));
  }
  EXPECT_FALSE(pathExists(fake_ + "/calls") && !readFile(fake_ + "/calls").empty());

  // Unreadable, and it can't be removed either: both are told.
  std::filesystem::create_directories(options_.recordPath + "/x");
  EXPECT_EQ(recover(), (Lines{"Warning: ignoring the record of stopped units: read " +
                                  options_.recordPath + ": is a directory",
                              "Warning: failed to remove the record of stopped units: remove " +
                                  options_.recordPath + ": is a directory"}));
}

}  // namespace
}  // namespace corvanix
