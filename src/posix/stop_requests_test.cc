#include "posix/stop_requests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "units/subprocess.h"

namespace corvanix {
namespace {

// A held request is taken once, lowest-numbered first when several came, and ends the
// process by that signal; nothing held is nothing taken.
TEST(StopRequestsTest, HeldRequestIsTakenOnceAndEndsTheProcessByItsSignal) {
  {
    StopRequestsHeld held;
    EXPECT_TRUE(stopRequestsHeld());
    EXPECT_EQ(held.takeHeld(), 0);
  }
  EXPECT_FALSE(stopRequestsHeld());
  EXPECT_EXIT(
      {
        StopRequestsHeld held;
        (void)::raise(SIGTERM);
        (void)::raise(SIGINT);
        (void)::raise(SIGINT);
        const int first = held.takeHeld();
        const int second = held.takeHeld();
        if (first != SIGINT || second != SIGTERM || held.takeHeld() != 0) std::_Exit(3);
        endAsRequested(first);
      },
      testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(
      {
        StopRequestsHeld held;
        (void)::raise(SIGHUP);
        endAsRequested(held.takeHeld());
      },
      testing::KilledBySignal(SIGHUP), "");
}

// A stop signal ignored when holding begins (nohup, a script's background job) is no request:
// it is neither held nor seen nor taken, and stays ignored; one that would end the process
// is seen once and acted on.
TEST(StopRequestsTest, AnIgnoredSignalIsNeverHeld) {
  EXPECT_EXIT(
      {
        (void)::signal(SIGHUP, SIG_IGN);
        StopRequestsHeld held;
        (void)::raise(SIGHUP);
        sigset_t pending;
        if (::sigpending(&pending) != 0 || sigismember(&pending, SIGHUP) == 1) std::_Exit(3);
        if (held.firstSeen() || held.takeHeld() != 0) std::_Exit(4);
        (void)::raise(SIGTERM);
        if (!held.firstSeen() || held.firstSeen()) std::_Exit(5);
        endAsRequested(held.takeHeld());
      },
      testing::KilledBySignal(SIGTERM), "");
}

// "PID PGID SigBlk" of a command the updater runs.
std::string commandState() {
  auto got = runCapturingOutput(
      {"/bin/sh", "-c",
       "echo $$ $(cut -d' ' -f5 /proc/$$/stat) $(awk '$1 == \"SigBlk:\" { print $2 }' "
       "/proc/$$/status)"});
  EXPECT_EQ(got.error.text(), "");
  return got.value;
}

// While requests are held, a command runs in a process group of its own (a Ctrl+C reaches
// only the updater's) and with none of them blocked; otherwise in the updater's group.
TEST(StopRequestsTest, CommandsRunInTheirOwnGroupWhileRequestsAreHeld) {
  const std::string unblocked = "0000000000000000";
  std::string pid, pgid, blocked;
  std::istringstream(commandState()) >> pid >> pgid >> blocked;
  EXPECT_EQ(pgid, std::to_string(::getpgrp()));
  EXPECT_EQ(blocked, unblocked);
  {
    StopRequestsHeld held;
    std::istringstream(commandState()) >> pid >> pgid >> blocked;
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, std::to_string(::getpgrp()));
    EXPECT_EQ(blocked, unblocked);
  }
  std::istringstream(commandState()) >> pid >> pgid >> blocked;
  EXPECT_EQ(pgid, std::to_string(::getpgrp()));
}

}  // namespace
}  // namespace corvanix
