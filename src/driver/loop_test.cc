#include "driver/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.h"
#include "test_support.h"
#include "units/subprocess.h"

namespace corvanix {
namespace {

using Clock = std::chrono::steady_clock;

TEST(RunModeLabelTest, FollowsTheFileTypeOfTheDescriptor) {
  testing::TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The master side of a pseudo-terminal is a character device too, so the test needs no terminal
  // of its own. O_NOCTTY keeps this one from becoming the controlling terminal.
  int terminal = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // Opened last and closed at once: a later open takes the lowest free number, which could be this
  // one, and the case would then look at an open file.
  int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(closed);

  struct Case {
    const char* name;
    int fd;
    const char* want;
  } cases[] = {
      {"terminal", terminal, "Manual"},
      {"null device", devNull, "Manual"},
      {"pipe", pipeFds[1], "Scheduled/Background"},
      {"socket", sockets[0], "Scheduled/Background"},
      {"regular file", file, "Scheduled/Background"},
      {"closed descriptor", closed, "Scheduled/Background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed open gives -1, which is also labelled "Scheduled/Background", so without this check
    // the regular file's case could pass with no file behind it.
    ASSERT_TRUE(c.fd >= 0 || c.fd == closed);
    EXPECT_STREQ(runModeLabel(c.fd), c.want);
  }
  for (int fd : {pipeFds[0], pipeFds[1], sockets[0], sockets[1], devNull, terminal, file})
    close(fd);
}

// Leaves this process's signal state as the test found it.
class ResetInheritedSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &savedChild_), 0);
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &savedHangUp_), 0);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &savedMask_), 0);
  }
  void TearDown() override {
    sigaction(SIGCHLD, &savedChild_, nullptr);
    sigaction(SIGHUP, &savedHangUp_, nullptr);
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
  }
  // ASSERT_EQ needs a function returning void, and a failure here leaves only this helper, not the
  // test that called it.
  static void ignore(int sig) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(sig, &ign, nullptr), 0);
  }
  static void (*handlerOf(int sig))(int) {
    struct sigaction now {};
    EXPECT_EQ(sigaction(sig, nullptr, &now), 0);
    return now.sa_handler;
  }

 private:
  struct sigaction savedChild_ {};
  struct sigaction savedHangUp_ {};
  sigset_t savedMask_{};
};

TEST_F(ResetInheritedSignalsTest, CommandsCanBeWaitedForAndOtherDispositionsStay) {
  // What a careless parent, or nohup, leaves to the program it starts.
  ignore(SIGCHLD);
  ignore(SIGHUP);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
  // The fault: the kernel reaps the command itself, so waiting for it fails.
  ASSERT_EQ(runQuietly({"true"}).text(), "wait: no child processes");

  resetInheritedSignals();

  EXPECT_EQ(runQuietly({"true"}).text(), "");
  // A failing command shows that the real exit status is collected, not only that waiting works
  // again.
  EXPECT_EQ(runQuietly({"false"}).text(), "exit status 1");
  EXPECT_EQ(handlerOf(SIGCHLD), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  sigset_t now;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_TRUE(sigisemptyset(&now));
}

class RunCheckLoopTest : public ::testing::Test {
 protected:
  Notifier notifier_;  // outside systemd: does nothing
};

TEST_F(RunCheckLoopTest, WrapsEachCheckInItsLinesAndPausesAfterIt) {
  testing::TempDir dir;
  int file = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  UpdateLog log(devNull, file);

  std::vector<Clock::time_point> starts, ends;
  const auto pause = std::chrono::milliseconds(300);
  const auto checkLength = std::chrono::milliseconds(200);
  runCheckLoop(
      log,
      [&] {
        starts.push_back(Clock::now());
        log.log("the check's own line");
        std::this_thread::sleep_for(checkLength);
        ends.push_back(Clock::now());
      },
      pause, notifier_, 2);
  close(file);
  close(devNull);

  auto lines = testing::splitLines(testing::readFile(dir / "log"));
  const std::vector<std::string> pass = {
      "Initiating update check...",
      "the check's own line",
      "Check complete. Sleeping for 1 minute until the next check (press Ctrl+C to stop)...",
      std::string(50, '-'),
  };
  ASSERT_EQ(lines.size(), 2 * pass.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].substr(20), pass[i % pass.size()]);
  }
  // The pause counts from the end of a check, so a slow check delays the next one.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[1] - ends[0], pause);
  EXPECT_GE(starts[1] - starts[0], pause + checkLength);
  EXPECT_LT(starts[1] - ends[0], pause + std::chrono::milliseconds(250));
}

// The sanitizer's allocator stands in for the C library's there, and holds its own.
#ifndef __SANITIZE_ADDRESS__
// Private memory of this process (RssAnon), in KiB.
long rssAnonKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// Memory a check freed is given back before the pause, even where the allocator would keep
// it: blocks freed below one still in use, in the arena of a thread that has ended.
TEST_F(RunCheckLoopTest, ThePauseHoldsNoneOfWhatTheCheckFreed) {
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  UpdateLog log(devNull, devNull);
  constexpr size_t kBlock = 64 * 1024;  // under the size the allocator maps on its own
  constexpr int kBlocks = 512;          // 32 MiB
  void* pinned = nullptr;
  long before = rssAnonKib(), freedInTheCheck = 0;
  runCheckLoop(
      log,
      [&] {
        std::thread([&] {
          std::vector<void*> blocks(kBlocks);
          for (auto& b : blocks) {
            b = std::malloc(kBlock);
            ASSERT_NE(b, nullptr);
            std::memset(b, 1, kBlock);
          }
          pinned = std::malloc(64);  // above them: freeing them frees no top to give back
          for (void* b : blocks) std::free(b);
          freedInTheCheck = rssAnonKib();
        }).join();
      },
      std::chrono::milliseconds(0), notifier_, 1);
  const long inThePause = rssAnonKib();
  std::free(pinned);
  close(devNull);
  // The fixture holds what it freed until it is given back, or it shows nothing.
  EXPECT_GE(freedInTheCheck - before, 16 * 1024);
  EXPECT_LT(inThePause - before, 4 * 1024);
}
#endif

TEST(RunCheckLoopWatchdogTest, ThePauseKeepsTheWatchdogFedAndStillLastsItsLength) {
  using namespace std::chrono_literals;
  testing::NotifySocket socket;
  testing::NotifySocket::setWatchdog(400ms);
  Notifier notifier;
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  UpdateLog log(devNull, devNull);

  const auto pause = 1500ms;
  Clock::time_point checkStart, checkEnd, loopEnd;
  runCheckLoop(
      log,
      [&] {
        // Longer than the interval: the loop itself must not tell the watchdog anything
        // while a check runs (the check's own steps do).
        checkStart = Clock::now();
        std::this_thread::sleep_for(600ms);
        checkEnd = Clock::now();
      },
      pause, notifier, 1);
  loopEnd = Clock::now();
  close(devNull);

  EXPECT_GE(loopEnd - checkEnd, pause);
  EXPECT_LT(loopEnd - checkEnd, pause + 250ms);
  auto messages = socket.messages();
  std::vector<Clock::time_point> pings;
  for (const auto& m : messages) {
    EXPECT_EQ(m.text, "WATCHDOG=1");
    EXPECT_FALSE(m.at > checkStart && m.at < checkEnd) << "a keep-alive while the check ran";
    pings.push_back(m.at);
  }
  // Every half interval through the pause (7 of them), so that no whole interval passes
  // without one, even late on a busy machine, at either end.
  ASSERT_GE(pings.size(), 5u);
  // The pause wakes every 200 ms, half of 400, so the first keep-alive is due about 200 ms after
  // the check and the seventh at about 1400 ms, leaving 100 ms to the end. An eighth would fall at
  // 1600 ms, past the pause.
  EXPECT_LT(pings.front() - checkEnd, 400ms);
  EXPECT_LT(loopEnd - pings.back(), 400ms);
  for (size_t i = 1; i < pings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(pings[i] - pings[i - 1], 400ms);
  }
}

}  // namespace
}  // namespace corvanix
