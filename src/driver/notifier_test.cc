/*
 * Checks the exact messages a Notifier sends by receiving them on a test socket. Each test creates
 * the socket and sets the watchdog variables before it constructs the Notifier, because the
 * interval is read in the constructor and later changes to it are not seen.
 */
#include "driver/notifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "notify_socket.h"

namespace corvanix {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

TEST(NotifierTest, ReadyAndStatusReachTheSocketAsOneLineEach) {
  NotifySocket socket;
  Notifier notifier;
  notifier.ready("started");
  // A line feed would start a new assignment, so the rest of the text is dropped.
  notifier.status("checking\nREADY=1\nMAINPID=1");
  notifier.status("up to date");
  EXPECT_EQ(socket.texts(), (std::vector<std::string>{"READY=1\nSTATUS=started", "STATUS=checking",
                                                      "STATUS=up to date"}));
}

TEST(NotifierTest, KeepAlivesFollowTheWatchdogAndAreRateLimited) {
  NotifySocket socket;
  NotifySocket::setWatchdog(500ms);
  Notifier notifier;
  EXPECT_EQ(notifier.watchdogInterval(), 500ms);
  EXPECT_EQ(notifier.keepAliveEvery(), 250ms);
  // The first call is sent because none went before it; the others are dropped while less than 50
  // ms, a tenth of 500 ms, have passed since. The loop has to finish within that time for the
  // count to hold.
  for (int i = 0; i < 1000; ++i) notifier.keepAlive();  // a busy transfer: one goes out
  std::this_thread::sleep_for(60ms);                    // past a tenth of the interval
  notifier.keepAlive();
  EXPECT_EQ(socket.texts(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));
}

TEST(NotifierTest, NoKeepAlivesWithoutAWatchdogForThisProcess) {
  struct Case {
    const char* name;
    const char* usec;
    const char* pid;  // null: this process
  } cases[] = {
      {"no WATCHDOG_USEC", nullptr, nullptr},
      {"the watchdog of another process", "500000", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket socket;
    // The second case has a valid interval, so only the foreign process number can turn the
    // watchdog off.
    if (c.usec != nullptr) ::setenv("WATCHDOG_USEC", c.usec, 1);
    ::setenv("WATCHDOG_PID", c.pid ? c.pid : std::to_string(::getpid()).c_str(), 1);
    Notifier notifier;
    EXPECT_EQ(notifier.watchdogInterval().count(), 0);
    EXPECT_EQ(notifier.keepAliveEvery().count(), 0);
    notifier.keepAlive();
    notifier.status("still here");
    // Status lines do not depend on the watchdog, so this one still arrives, and alone.
    EXPECT_EQ(socket.texts(), std::vector<std::string>{"STATUS=still here"});
  }
}

}  // namespace
}  // namespace corvanix
