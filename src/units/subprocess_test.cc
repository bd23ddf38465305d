#include "units/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "posix/stop_requests.h"
#include "test_support.h"

namespace corvanix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(UnitsSubprocessTest, WaitStatusTexts) {
  struct Case {
    const char* name;
    int status;
    std::string want;
  } cases[] = {
      {"success", W_EXITCODE(0, 0), ""},
      {"status 1", W_EXITCODE(1, 0), "exit status 1"},
      {"status 255", W_EXITCODE(255, 0), "exit status 255"},
      {"killed", W_EXITCODE(0, SIGKILL), "signal: killed"},
      {"terminated", W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {"hangup", W_EXITCODE(0, SIGHUP), "signal: hangup"},
      {"interrupt", W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {"aborted with core", W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted"},
      {"segmentation fault with core", W_EXITCODE(0, SIGSEGV) | WCOREFLAG,
       "signal: segmentation fault"},
      {"broken pipe", W_EXITCODE(0, SIGPIPE), "signal: broken pipe"},
      {"user signal", W_EXITCODE(0, SIGUSR1), "signal: user defined signal 1"},
      {"real-time signal", W_EXITCODE(0, SIGRTMIN + 2),
       "signal: signal " + std::to_string(SIGRTMIN + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waitStatusError(c.status).text(), c.want);
  }
}

// Restores the working directory on destruction.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : saved_(::open(".", O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() {
    EXPECT_EQ(::fchdir(saved_), 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(UnitsSubprocessTest, LookPath) {
  TempDir dir;
  // Unusable first, so a lookup that stops too early or accepts too much picks the wrong one.
  ASSERT_EQ(::mkdir((dir / "plain").c_str(), 0755), 0);
  writeFile(dir / "plain/systemctl", "not executable\n", 0644);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "dir/systemctl").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  writeFile(dir / "bin/systemctl", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
  writeFile(dir / "other/systemctl", "#!/bin/sh\n", 0755);
  const std::string notFound = "exec: \"systemctl\": executable file not found in $PATH";

  struct Case {
    const char* name;
    std::string searchPath;
    std::string want;
    std::string wantError;
  } cases[] = {
      {"skips a plain file and a directory",
       dir / "plain:" + dir / "dir:/nonexistent:" + dir / "bin", dir / "bin/systemctl", ""},
      {"first usable entry wins", dir / "other:" + dir / "bin", dir / "other/systemctl", ""},
      {"first usable entry wins, reversed", dir / "bin:" + dir / "other", dir / "bin/systemctl",
       ""},
      {"none usable", dir / "plain:" + dir / "dir:/nonexistent", "", notFound},
      {"empty PATH", "", "", notFound},
      // The working directory below is "bin", which holds a usable systemctl: entries that
      // name it are skipped, never tried.
      {"only an empty entry", ":", "", notFound},
      {"empty entry in the middle", dir / "plain::/nonexistent", "", notFound},
      {"empty entry at the end", dir / "plain:", "", notFound},
      {"empty entry at the start", ":" + dir / "plain", "", notFound},
      {"dot entry", ".", "", notFound},
      {"relative entries", "./:../bin", "", notFound},
      {"empty entry before an absolute one", ":" + dir / "other", dir / "other/systemctl", ""},
      {"dot entry before an absolute one", ".:" + dir / "other", dir / "other/systemctl", ""},
  };
  ScopedChdir inBin(dir / "bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = lookPath("systemctl", c.searchPath);
    EXPECT_EQ(found.value, c.want);
    EXPECT_EQ(found.error.text(), c.wantError);
  }
}

// Sets $PATH for the life of the object, then puts back what was there.
class ScopedPath {
 public:
  ScopedPath() {
    if (const char* path = std::getenv("PATH")) saved_ = path;
  }
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  void set(const std::string& path) { ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0); }

 private:
  std::optional<std::string> saved_;
};

// Started by hand from a folder anyone may write (/tmp), a $PATH with an empty or relative
// entry must not make root run the systemctl planted there.
TEST(UnitsSubprocessTest, NeverRunsAProgramFromTheWorkingDirectory) {
  TempDir dir;
  testing::writeFakeSystemctl(dir.path());
  const std::string notFound = "exec: \"systemctl\": executable file not found in $PATH";
  const char* const searchPaths[] = {
      ":", "/nonexistent:", ":/nonexistent", "/nonexistent::/nonexistent", ".", "./", "../bin"};
  ScopedPath path;
  ScopedChdir inBin(dir / "bin");
  for (const char* searchPath : searchPaths) {
    SCOPED_TRACE(searchPath);
    path.set(searchPath);
    EXPECT_EQ(runQuietly({"systemctl", "stop", "corvanix-a.service"}).text(), notFound);
    EXPECT_EQ(runCapturingOutput({"systemctl", "list-units"}).error.text(), notFound);
    EXPECT_FALSE(testing::pathExists(dir / "calls")) << "the planted program ran";
  }
  // The same program through an absolute entry does run: the lookup above was no accident.
  path.set(":" + dir / "bin");
  EXPECT_EQ(runQuietly({"systemctl", "stop", "corvanix-a.service"}).text(), "");
  EXPECT_EQ(testing::readFile(dir / "calls"), "[stop][corvanix-a.service]\n");
}

// The bit mask of a "Sig...:" line of /proc/PID/status, as printed.
unsigned long long statusMask(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
}

bool hasBit(unsigned long long mask, int sig) { return ((mask >> (sig - 1)) & 1) != 0; }

void ignoreOnPurpose(int) {}

// A command starts with what the updater was started with ignored (SIGHUP under nohup, SIGPIPE
// under systemd) still ignored, so a hang-up meant for the updater's terminal does not end the
// listing it waits for; everything else at its default action: what the updater ignores or
// handles itself since, and nothing blocked.
TEST(UnitsSubprocessTest, CommandsKeepIgnoringWhatTheUpdaterWasStartedIgnoring) {
  struct Case {
    int sig;
    const char* before;  // what the process was started with
    const char* after;   // what it does with the signal when the command runs
    bool ignoredInCommand;
  } cases[] = {
      {SIGHUP, "ignored", "ignored", true},   {SIGPIPE, "ignored", "ignored", true},
      {SIGUSR1, "default", "ignored", false}, {SIGTERM, "default", "handled", false},
      {SIGINT, "default", "default", false},  {SIGQUIT, "ignored", "handled", false},
  };
  auto setAction = [](int sig, const std::string& action) {
    struct sigaction sa {};
    sa.sa_handler = action == "ignored" ? SIG_IGN : action == "handled" ? ignoreOnPurpose : SIG_DFL;
    (void)sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(sig, &sa, nullptr), 0);
  };
  for (const auto& c : cases) setAction(c.sig, c.before);
  noteSignalsIgnoredAtStart();
  for (const auto& c : cases) setAction(c.sig, c.after);
  sigset_t usr2, before;
  (void)sigemptyset(&usr2);
  (void)sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);

  auto got = runCapturingOutput({"/bin/cat", "/proc/self/status"});

  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  for (const auto& c : cases) setAction(c.sig, "default");
  noteSignalsIgnoredAtStart();
  ASSERT_EQ(got.error.text(), "");
  const unsigned long long ignored = statusMask(got.value, "SigIgn");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + " " + c.before + " at start, " + c.after +
                 " now");
    EXPECT_EQ(hasBit(ignored, c.sig), c.ignoredInCommand);
  }
  EXPECT_EQ(statusMask(got.value, "SigBlk"), 0ULL);
}

}  // namespace
}  // namespace corvanix
