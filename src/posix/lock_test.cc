#include "posix/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "test_support.h"

namespace corvanix {
namespace {

using testing::holdLockInChild;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

TEST(LockTest, AFreeLockIsTakenAtOnceWithoutWaiting) {
  TempDir dir;
  int waits = 0;
  auto held = lockExclusive(dir / "lock", 0600, [&] { ++waits; });
  ASSERT_TRUE(held.error.ok()) << held.error.text();
  EXPECT_EQ(waits, 0);
  // No child process the holder starts may keep the lock after the holder is gone.
  EXPECT_TRUE(::fcntl(held.value.get(), F_GETFD) & FD_CLOEXEC);

  // Released with its descriptor: the next one takes it at once.
  held.value.reset();
  auto again = lockExclusive(dir / "lock", 0600, [&] { ++waits; });
  ASSERT_TRUE(again.error.ok()) << again.error.text();
  EXPECT_EQ(waits, 0);
}

TEST(LockTest, ALockHeldByAnotherProcessIsWaitedForUntilItsHolderLetsGo) {
  TempDir dir;
  // Each way another process lets go: it dies of SIGKILL (no clean-up of its own runs) or
  // of SIGTERM.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto holder = holdLockInChild(dir / "lock");
    int waits = 0;
    Clock::time_point asked;
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      holder->kill(sig);
    });
    const auto began = Clock::now();
    auto held = lockExclusive(dir / "lock", 0600, [&] {
      ++waits;
      asked = Clock::now();
    });
    const auto took = Clock::now() - began;
    releaser.join();
    ASSERT_TRUE(held.error.ok()) << held.error.text();
    EXPECT_EQ(waits, 1);
    // Told before the wait, not after it.
    EXPECT_LT(asked - began, std::chrono::milliseconds(200));
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// What a waiting process tells the test: one fixed-size write each, under PIPE_BUF, so the
// reports of two processes sharing the pipe never mix.
struct WaiterReport {
  int waiter;
  char what;   // 'w': about to wait; 'a': holds the lock; 'r': about to let go
  int64_t at;  // steady clock, nanoseconds: the same clock in every process
};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

TEST(LockTest, OfTwoProcessesWaitingOnlyOneHoldsItAtATime) {
  TempDir dir;
  const std::string path = dir / "lock";
  auto holder = holdLockInChild(path);
  int reports[2];
  ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
  std::vector<pid_t> waiters;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(reports[0]);
      auto tell = [&](char what) {
        const WaiterReport r{i, what, steadyNanos()};
        if (::write(reports[1], &r, sizeof r) != sizeof r) ::_exit(2);
      };
      auto held = lockExclusive(path, 0600, [&] { tell('w'); });
      if (held.error) ::_exit(1);
      tell('a');
      // Longer than a wait that polls would sleep between its tries, so that a second
      // holder, were the lock shared, would get it in the meantime.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      tell('r');
      ::_exit(0);
    }
    waiters.push_back(pid);
  }
  ::close(reports[1]);

  std::vector<WaiterReport> got;
  auto readReports = [&](char what, int64_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto count = [&] {
      int n = 0;
      for (const auto& r : got) n += r.what == what;
      return n;
    };
    while (count() < 2 && Clock::now() < deadline) {
      pollfd p{reports[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      WaiterReport r;
      if (::read(reports[0], &r, sizeof r) != sizeof r) break;
      got.push_back(r);
    }
    return count() == 2;
  };
  const bool bothWaiting = readReports('w', 10000);
  const int64_t holderLetGo = steadyNanos();
  holder->kill(SIGKILL);
  const bool bothDone = bothWaiting && readReports('r', 20000);
  ::close(reports[0]);
  for (pid_t pid : waiters) {
    if (!bothDone) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "waiter status " << status;
  }
  ASSERT_TRUE(bothWaiting) << "both processes should have been told to wait";
  ASSERT_TRUE(bothDone) << "both waiters should have had the lock and let it go";

  int64_t took[2] = {0, 0}, letGo[2] = {0, 0};
  for (const auto& r : got) {
    if (r.what == 'a') took[r.waiter] = r.at;
    if (r.what == 'r') letGo[r.waiter] = r.at;
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(took[i], holderLetGo) << "held while the first holder still had it";
  }
  // One waiter's hold ends before the other's begins.
  EXPECT_TRUE(took[1] > letGo[0] || took[0] > letGo[1])
      << "holds overlap: [" << took[0] << ", " << letGo[0] << "] and [" << took[1] << ", "
      << letGo[1] << "] (ns)";
}

// A waiter must be able to show it is alive however long the other holds the lock, and take
// it soon after the other lets go.
TEST(LockTest, AWaiterIsCalledBackAtLeastOnceASecondAndTakesTheLockSoonAfterItIsFree) {
  TempDir dir;
  auto holder = holdLockInChild(dir / "lock");
  std::vector<Clock::time_point> alive;
  Clock::time_point released;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    released = Clock::now();
    holder->kill(SIGKILL);
  });
  int waits = 0;
  const auto began = Clock::now();
  auto held = lockExclusive(
      dir / "lock", 0600, [&] { ++waits; }, [&] { alive.push_back(Clock::now()); });
  const auto ended = Clock::now();
  releaser.join();
  ASSERT_TRUE(held.error.ok()) << held.error.text();
  EXPECT_EQ(waits, 1);
  ASSERT_GE(alive.size(), 4u);
  Clock::time_point last = began;
  for (const auto t : alive) {
    EXPECT_LT(t - last, std::chrono::milliseconds(1800));
    last = t;
  }
  EXPECT_GE(ended - began, std::chrono::milliseconds(3400));
  EXPECT_LT(ended - released, std::chrono::milliseconds(1800));

  // A free lock calls neither.
  held.value.reset();
  alive.clear();
  auto again = lockExclusive(
      dir / "lock", 0600, [&] { ++waits; }, [&] { alive.push_back(Clock::now()); });
  ASSERT_TRUE(again.error.ok()) << again.error.text();
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(alive.empty());
}

TEST(LockTest, AMissingFolderIsAnErrorNotAWait) {
  TempDir dir;
  int waits = 0;
  auto held = lockExclusive(dir / "missing/lock", 0600, [&] { ++waits; });
  EXPECT_EQ(held.error.text(), "open " + dir / "missing/lock" + ": no such file or directory");
  EXPECT_FALSE(held.value.valid());
  EXPECT_EQ(waits, 0);
}

}  // namespace
}  // namespace corvanix
