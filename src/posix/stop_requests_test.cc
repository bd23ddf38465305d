#include "posix/stop_requests.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "units/subprocess.h"

namespace corvanix {
namespace {

// The held signals at their default actions, whatever the test was started with (nohup).
void defaultActions() {
  for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) (void)::signal(sig, SIG_DFL);
}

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
        if (held.newlySeen() != 0 || held.takeHeld() != 0) std::_Exit(4);
        (void)::raise(SIGTERM);
        if (held.newlySeen() != SIGTERM || held.newlySeen() != 0) std::_Exit(5);
        endAsRequested(held.takeHeld());
      },
      testing::KilledBySignal(SIGTERM), "");
}

// A closed pipe's SIGPIPE is held like a stop request, and told apart from one: each kind is
// seen once, and a stop request is taken first, whatever the signals' numbers. One ignored
// (as systemd leaves it) is not held: a write to a closed pipe then only fails.
TEST(StopRequestsTest, SigpipeIsHeldAndTakenAfterAStopRequest) {
  EXPECT_EXIT(
      {
        defaultActions();
        StopRequestsHeld held;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(2);
        (void)::close(ends[0]);
        if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(3);
        if (held.newlySeen() != SIGPIPE || held.newlySeen() != 0) std::_Exit(4);
        (void)::raise(SIGTERM);
        (void)::raise(SIGHUP);
        const int stop = held.newlySeen();
        if ((stop != SIGHUP && stop != SIGTERM) || held.newlySeen() != 0) std::_Exit(5);
        if (held.takeHeld() != SIGHUP || held.takeHeld() != SIGTERM) std::_Exit(6);
        if (held.takeHeld() != SIGPIPE || held.takeHeld() != 0) std::_Exit(7);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        defaultActions();
        (void)::signal(SIGPIPE, SIG_IGN);
        StopRequestsHeld held;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(2);
        (void)::close(ends[0]);
        if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(3);
        if (held.newlySeen() != 0 || held.takeHeld() != 0) std::_Exit(4);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// In a child process: a thread that takes every signal it can (none blocked, as a library's
// thread may leave it) is alive while requests are held, started before holding began or
// while it lasts; a `sig` sent to the process is still held, and only the holder takes it.
// Exits 0 when so; a thread that took it would end the process by it.
[[noreturn]] void sendWithAnotherThreadAlive(int sig, bool startedWhileHeld) {
  defaultActions();
  int gate[2], ready[2];
  if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) std::_Exit(2);
  auto takesEverySignal = [&] {
    sigset_t none;
    (void)sigemptyset(&none);
    (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::write(ready[1], "r", 1) != 1) std::_Exit(7);
    char c;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
  };
  auto waitReady = [&] {
    char c;
    while (::read(ready[0], &c, 1) < 0) {
      if (errno != EINTR) std::_Exit(3);
    }
  };
  std::optional<std::thread> other;
  if (!startedWhileHeld) {
    other.emplace(takesEverySignal);
    waitReady();
  }
  {
    StopRequestsHeld held;
    if (startedWhileHeld) {
      other.emplace(takesEverySignal);
      waitReady();
    }
    if (::kill(::getpid(), sig) != 0) std::_Exit(4);
    // Bounded: a request that never shows as held fails the test instead of hanging it.
    int seen = 0;
    for (int i = 0; i < 5000 && seen == 0; ++i) {
      seen = held.newlySeen();
      if (seen == 0) ::usleep(1000);
    }
    if (seen != sig) std::_Exit(5);
    if (held.takeHeld() != sig || held.takeHeld() != 0) std::_Exit(6);
  }
  if (::write(gate[1], "g", 1) != 1) std::_Exit(7);
  other->join();
  std::_Exit(0);
}

TEST(StopRequestsTest, NoOtherThreadTakesAHeldSignal) {
  for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
    for (bool startedWhileHeld : {false, true}) {
      SCOPED_TRACE(std::string(sigabbrev_np(sig)) +
                   (startedWhileHeld ? ", thread started while held" : ", thread started before"));
      EXPECT_EXIT(sendWithAnotherThreadAlive(sig, startedWhileHeld), testing::ExitedWithCode(0),
                  "");
    }
  }
}

// The signal mask of a thread started while a SignalsBlockedForNewThreads lives, as that
// thread sees it.
sigset_t maskOfNewThread() {
  sigset_t mask;
  (void)sigemptyset(&mask);
  std::thread([&] { (void)::pthread_sigmask(SIG_BLOCK, nullptr, &mask); }).join();
  return mask;
}

// A thread the updater starts begins with every signal blocked, the held ones among them;
// its starter's own mask is as it was before.
TEST(StopRequestsTest, ThreadsStartWithEverySignalBlocked) {
  sigset_t before, after, usr1;
  (void)sigemptyset(&usr1);
  (void)sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &usr1, &before), 0);
  sigset_t mask;
  {
    SignalsBlockedForNewThreads blocked;
    mask = maskOfNewThread();
  }
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGUSR2, SIGCHLD, SIGRTMIN}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&mask, sig), 1);
  }
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  // Without one, a new thread takes its starter's mask: the check above can tell.
  const sigset_t unguarded = maskOfNewThread();
  EXPECT_EQ(sigismember(&unguarded, SIGTERM), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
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
