#include "update/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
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
    returned_ = recoverInterruptedInstallation(log, options_, outcome);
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
  Error returned_;  // by the last repair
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

// A record that could not be opened may name units a killed updater left down: it is kept,
// and a later check that can read it starts them. The warning is told again only when its
// cause changes, and once the record could be read, any new failure is told again.
TEST_F(RecoveryTest, ARecordThatCannotBeReadIsKeptUntilItCanBe) {
  const std::string record = options_.recordPath;
  const std::string both = "corvanix-a.service\nmy-corvanix-worker.service\n";
  writeFile(record, both, 0600);
  auto unreadable = [&](const std::string& cause) {
    return "Warning: the record of stopped units can't be read (open " + record + ": " + cause +
           "); kept, and tried again at each check, told again when the cause changes";
  };
  const std::string logPath = dir_ / "update.log";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(devNull, 0);
  UpdateLog log(devNull, fd);
  CheckOutcome outcome;
  // Each repair's lines, timestamps cut off.
  size_t seen = 0;
  auto newLines = [&] {
    Lines lines;
    const Lines all = splitLines(readFile(logPath));
    for (size_t i = seen; i < all.size(); ++i) lines.push_back(all[i].substr(20));
    seen = all.size();
    return lines;
  };
  auto withNoFreeDescriptor = [&] {
    testing::NoFreeDescriptors exhausted;
    return recoverInterruptedInstallation(log, options_, outcome);
  };
  auto withoutPermission = [&] {
    ::chmod(record.c_str(), 0);
    Error e;
    {
      testing::WithoutFilePermissionOverride dropped;
      e = recoverInterruptedInstallation(log, options_, outcome);
    }
    ::chmod(record.c_str(), 0600);
    return e;
  };
  struct Step {
    const char* name;
    std::function<Error()> repair;
    Lines want;
    std::string returned;  // empty: the record could be read
  } steps[] = {
      {"no descriptor free",
       withNoFreeDescriptor,
       {unreadable("too many open files")},
       "the record of stopped units can't be read (open " + record + ": too many open files)"},
      {"the same cause again: not told",
       withNoFreeDescriptor,
       {},
       "the record of stopped units can't be read (open " + record + ": too many open files)"},
      {"another cause: told",
       withoutPermission,
       {unreadable("permission denied")},
       "the record of stopped units can't be read (open " + record + ": permission denied)"},
      {"readable at last: its units are started",
       [&] { return recoverInterruptedInstallation(log, options_, outcome); },
       {kInterrupted, "Starting service: corvanix-a.service",
        "Starting service: my-corvanix-worker.service"},
       ""},
      {"a new record, the first cause again: told again",
       [&] {
         writeFile(record, both, 0600);
         return withNoFreeDescriptor();
       },
       {unreadable("too many open files")},
       "the record of stopped units can't be read (open " + record + ": too many open files)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t calls = pathExists(fake_ + "/calls") ? this->calls().size() : 0;
    const Error e = step.repair();
    EXPECT_EQ(newLines(), step.want);
    EXPECT_EQ(e.text(), step.returned);
    if (step.returned.empty()) {
      EXPECT_FALSE(pathExists(record));
      EXPECT_EQ(this->calls().size(), calls + 2);
    } else {
      EXPECT_EQ(readFile(record), both) << "the record must be kept as it was";
      EXPECT_EQ(pathExists(fake_ + "/calls") ? this->calls().size() : 0, calls)
          << "nothing may be started from a record not read";
    }
  }
  ::close(fd);
  ::close(devNull);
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

// Only root can make anything at the record's path, but a FIFO there must still not hang a
// check: opening one for reading waits for a writer, and reading one waits for bytes.
TEST_F(RecoveryTest, AFifoAtTheRecordsPathIsRefusedAtOnce) {
  const std::string refused = "Warning: ignoring the record of stopped units: open " +
                              options_.recordPath + ": not a regular file";
  for (bool writerHoldsIt : {false, true}) {
    SCOPED_TRACE(writerHoldsIt ? "a writer holds it open" : "no writer");
    ASSERT_EQ(::mkfifo(options_.recordPath.c_str(), 0600), 0);
    int writer = -1;
    if (writerHoldsIt) {
      // Read and write, so this open needs no reader and the FIFO has a writer throughout.
      writer = ::open(options_.recordPath.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer, 0);
    }
    const auto began = std::chrono::steady_clock::now();
    auto repair = std::async(std::launch::async, [this] { return recover(); });
    if (repair.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "the repair hangs on a FIFO at the record's path";
      // Frees it: a writer that comes and goes, so a blocked open and a blocked read end.
      int unblock = ::open(options_.recordPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      writer = -1;
      if (unblock >= 0) ::close(unblock);
    }
    const Lines got = repair.get();
    const auto took = std::chrono::steady_clock::now() - began;
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(got, Lines{refused});
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_FALSE(pathExists(options_.recordPath)) << "the FIFO should be removed";
    ::unlink(options_.recordPath.c_str());
  }
  EXPECT_FALSE(pathExists(fake_ + "/calls") && !readFile(fake_ + "/calls").empty());
}

}  // namespace
}  // namespace corvanix
