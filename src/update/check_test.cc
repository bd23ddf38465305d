#include "update/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "artifact/hash.h"
#include "artifact/signature.h"
#include "minisign_support.h"
#include "outside_text.h"
#include "posix/file.h"
#include "test_support.h"

namespace corvanix {
namespace {

using testing::HttpsServer;
using testing::pathExists;
using testing::readFile;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;

const char* const kInterrupted =
    "An interrupted installation left units stopped; starting them again";

// Leaves this process, root, without the capabilities that open a file whatever its mode, as
// the shipped unit runs the updater: a file of mode 000 can then not be opened.
bool dropFileCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// One check against a loopback distribution server, with the built-in paths moved into a
// temporary folder and the log written to a file.
class CheckTest : public ::testing::Test {
 protected:
  // Started by the first test, not in SetUpTestSuite: a failure there would only skip tests.
  static void startServer() {
    certs_ = new TempDir();
    testing::makeCertificates(certs_->path(), {"localhost"});
    docroot_ = new TempDir();
    std::filesystem::create_directories(docroot_->path() + "/files/corvanix");
    server_ = new HttpsServer(certs_->path(), "", docroot_->path());
  }
  // Cleared, so a derived suite that runs next starts its own server.
  static void TearDownTestSuite() {
    delete server_;
    delete docroot_;
    delete certs_;
    server_ = nullptr;
    docroot_ = nullptr;
    certs_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr) {
      ASSERT_NO_THROW(startServer());
    }
    options_.installedPath = dir_ / "corvanix";
    options_.temporaryPath = dir_ / "corvanix.tmp";
    options_.recordPath = dir_ / "state/stopped-units";
    options_.lockPath = dir_ / "state/lock";
    options_.installedSignaturePath = dir_ / "lib/installed.minisig";
    options_.units.ownCgroupFile = dir_ / "no-cgroup";
    // Whatever keys this build was configured with; the signature tests name their own.
    options_.trustedKeys = "";
    publish(std::nullopt);
    fake_ = dir_ / "systemctl";
    testing::writeFakeSystemctl(fake_);
    // The stand-in writes its calls into the log, between the updater's own lines.
    writeFile(fake_ + "/echo-to", dir_ / "update.log");
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (fake_ + "/bin:" + savedPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  void publish(std::optional<std::string> content) {
    const std::string path = docroot_->path() + "/files/corvanix/corvanix_test";
    if (content) {
      writeFile(path, *content);
    } else {
      std::filesystem::remove(path);
    }
  }

  // Runs one check and returns its log messages, timestamps cut off.
  std::vector<std::string> check(const std::string& urlPath = "/files/corvanix/corvanix_test") {
    DownloadOptions o;
    o.caBundle = certs_->path() + "/ca.pem";
    o.onProgress = duringDownload_;
    Downloader downloader(o);
    const std::string logPath = dir_ / "update.log";
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    UpdateLog log(devNull, fd);
    checkAndUpdate(server_->url(urlPath), downloader, log, options_);
    ::close(fd);
    ::close(devNull);
    std::vector<std::string> messages;
    for (const auto& line : splitLines(readFile(logPath))) {
      // The stand-in's lines carry no timestamp.
      const bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/';
      messages.push_back(stamped ? line.substr(20) : line);
    }
    return messages;
  }

  static std::string hashOf(const std::string& content) {
    TempDir d;
    writeFile(d / "f", content);
    return getHash(d / "f").value;
  }

  static TempDir* certs_;
  static TempDir* docroot_;
  static HttpsServer* server_;
  TempDir dir_;
  CheckOptions options_;
  std::string fake_;  // the systemctl stand-in's folder
  std::string savedPath_;
  // Called from within the download whenever bytes have arrived.
  std::function<void()> duringDownload_;
};
TempDir* CheckTest::certs_ = nullptr;
TempDir* CheckTest::docroot_ = nullptr;
HttpsServer* CheckTest::server_ = nullptr;

TEST_F(CheckTest, SameBytesAreUpToDateAndTheDownloadIsRemoved) {
  publish("build 1\n");
  writeFile(options_.installedPath, "build 1\n", 0755);
  EXPECT_EQ(check(),
            std::vector<std::string>{"Local binary is already up to date. No action needed."});
  EXPECT_FALSE(pathExists(options_.temporaryPath));
  EXPECT_EQ(readFile(options_.installedPath), "build 1\n");
}

TEST_F(CheckTest, FailedDownloadEndsTheCheckAndLeavesTheTemporaryPathAlone) {
  // Nothing published: 404. A partial file from an earlier failure stays as it was.
  writeFile(options_.temporaryPath, "partial from before");
  writeFile(options_.installedPath, "build 1\n", 0755);
  EXPECT_EQ(check(), std::vector<std::string>{"Error downloading file: bad status: 404 Not Found"});
  EXPECT_EQ(readFile(options_.temporaryPath), "partial from before");

  std::filesystem::remove(options_.temporaryPath);
  EXPECT_EQ(check(), std::vector<std::string>{"Error downloading file: bad status: 404 Not Found"});
  EXPECT_FALSE(pathExists(options_.temporaryPath));
}

// A server that answers with a reason phrase of any size does not fill the log: its line stays
// short, saying how much of the server's text it left out. The status line's own bound on the
// same failure is tested beside the status line.
TEST_F(CheckTest, AHugeReasonPhraseGivesAShortLogLine) {
  std::string escapes;
  for (int i = 0; i < 50; ++i) escapes += "\\xff";
  struct Case {
    const char* name;
    size_t reasonBytes;
    // Empty: whatever the HTTP client makes of it, but short (libcurl 7.88 refuses a header
    // line over 100 KiB, so this one never reaches the reason phrase).
    std::string want;
  } cases[] = {
      {"100,000 bytes", 100000,
       "Error downloading file: bad status: 404 " + escapes + " \u2026(99950 bytes more)"},
      {"1 MB", 1000000, ""},
  };
  std::optional<CheckOutcome> ended;
  options_.onStep = [&](const CheckOutcome& o) { ended = o; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages = check("/long-reason/404/" + std::to_string(c.reasonBytes));
    ASSERT_EQ(messages.size(), 1u);
    if (!c.want.empty()) {
      EXPECT_EQ(messages[0], c.want);
    }
    EXPECT_EQ(messages[0].rfind("Error downloading file: ", 0), 0u) << messages[0];
    // The whole line as written, with its time and line feed.
    const std::string logged = readFile(dir_ / "update.log");
    EXPECT_LT(logged.size(), 1024u) << logged.substr(0, 2000);

    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->stage, CheckOutcome::Stage::Failed);
  }
}

// A unit's name comes from the service manager's listing, or from the record an earlier
// updater left: in a log line it is outside text like any other, escaped and bounded.
TEST_F(CheckTest, UnitNamesFromTheListingAndTheRecordAreShownEscapedAndBounded) {
  // 252 bytes, within what the record keeps; U+009B is CSI to a terminal that honours C1 codes.
  const std::string unit =
      "corvanix-\xc2\x9b"
      "31m" +
      std::string(230, 'u') + ".service";
  const std::string shown =
      "corvanix-\\xc2\\x9b31m" + std::string(180, 'u') + " \u2026(58 bytes more)";
  auto unitLines = [](const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
      if (m.rfind("Stopping service: ", 0) == 0 || m.rfind("Starting service: ", 0) == 0) {
        lines.push_back(m);
      }
    }
    return lines;
  };
  publish("build 2\n");
  writeFile(fake_ + "/listing", unit + " loaded x\n");
  EXPECT_EQ(unitLines(check()),
            (std::vector<std::string>{"Stopping service: " + shown, "Starting service: " + shown}));
  ASSERT_EQ(readFile(options_.installedPath), "build 2\n");

  writeFile(options_.recordPath, unit + "\n");
  const auto messages = check();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], kInterrupted);
  EXPECT_EQ(unitLines(messages), std::vector<std::string>{"Starting service: " + shown});
}

TEST_F(CheckTest, MissingInstalledBinaryIsInstalledAndThenUpToDate) {
  publish("build 2\n");
  const std::vector<std::string> want = {
      "Update detected! Local hash: , Remote hash: " + hashOf("build 2\n"),
      "systemctl list-units --type=service --all --no-pager --no-legend",
      "Binary updated successfully at " + options_.installedPath,
  };
  EXPECT_EQ(check(), want);
  EXPECT_EQ(readFile(options_.installedPath), "build 2\n");
  struct stat st;
  ASSERT_EQ(::stat(options_.installedPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(pathExists(options_.temporaryPath));

  EXPECT_EQ(check(),
            std::vector<std::string>{"Local binary is already up to date. No action needed."});
}

TEST_F(CheckTest, UnitsAreStoppedAroundTheReplacementAndStartedInOrder) {
  publish("build 3\n");
  writeFile(options_.installedPath, "build 2\n", 0755);
  // Neither the updater's own unit, a masked one, nor a name systemctl would read as an
  // option is touched.
  writeFile(fake_ + "/listing",
            "corvanix-a.service loaded active running A\n"
            "other.service loaded active running O\n"
            "corvanix-updater.service loaded active running U\n"
            "\xE2\x97\x8F corvanix-masked.service masked inactive dead B\n"
            "-corvanix-x.service loaded active running X\n"
            "my-corvanix-worker.service loaded active running W\n");
  const std::vector<std::string> want = {
      "Update detected! Local hash: " + hashOf("build 2\n") +
          ", Remote hash: " + hashOf("build 3\n"),
      "systemctl list-units --type=service --all --no-pager --no-legend",
      "Stopping service: corvanix-a.service",
      "systemctl stop corvanix-a.service",
      "Stopping service: my-corvanix-worker.service",
      "systemctl stop my-corvanix-worker.service",
      "Binary updated successfully at " + options_.installedPath,
      "Starting service: corvanix-a.service",
      "systemctl start corvanix-a.service",
      "Starting service: my-corvanix-worker.service",
      "systemctl start my-corvanix-worker.service",
  };
  writeFile(fake_ + "/show", options_.recordPath);
  EXPECT_EQ(check(), want);
  EXPECT_EQ(readFile(options_.installedPath), "build 3\n");
  EXPECT_FALSE(pathExists(options_.temporaryPath));
  // The record of stopped units is there, whole, from before the first stop until after the
  // last start, and gone afterwards.
  const std::string both = "corvanix-a.service my-corvanix-worker.service ";
  EXPECT_EQ(splitLines(readFile(fake_ + "/shown")),
            (std::vector<std::string>{
                "list-units --type=service --all --no-pager --no-legend: missing",
                "stop corvanix-a.service: " + both, "stop my-corvanix-worker.service: " + both,
                "start corvanix-a.service: " + both, "start my-corvanix-worker.service: " + both}));
  EXPECT_FALSE(pathExists(options_.recordPath));
}

TEST_F(CheckTest, ARecordThatCannotBeWrittenIsAWarningAndTheInstallationGoesOn) {
  publish("build 3\n");
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  // The lock and the record share a folder; here only the record's place is taken.
  std::filesystem::create_directories(options_.recordPath + ".tmp/x");
  const std::vector<std::string> want = {
      "Update detected! Local hash: , Remote hash: " + hashOf("build 3\n"),
      "systemctl list-units --type=service --all --no-pager --no-legend",
      "Warning: failed to record the units to be stopped: open " + options_.recordPath +
          ".tmp: is a directory",
      "Stopping service: corvanix-a.service",
      "systemctl stop corvanix-a.service",
      "Binary updated successfully at " + options_.installedPath,
      "Starting service: corvanix-a.service",
      "systemctl start corvanix-a.service",
  };
  EXPECT_EQ(check(), want);
  EXPECT_EQ(readFile(options_.installedPath), "build 3\n");
  EXPECT_FALSE(pathExists(options_.recordPath));
}

TEST_F(CheckTest, ALockThatCannotBeTakenIsAWarningAndTheCheckStillRuns) {
  publish("build 1\n");
  writeFile(options_.installedPath, "build 1\n", 0755);
  options_.lockPath = dir_ / "not-a-folder/lock";
  writeFile(dir_ / "not-a-folder", "");
  // The repair runs too, as it would with no other updater about.
  std::filesystem::create_directories(dir_ / "state");
  writeFile(options_.recordPath, "corvanix-a.service\n");
  EXPECT_EQ(check(),
            (std::vector<std::string>{"Warning: running the check without the lock: mkdir " +
                                          dir_ / "not-a-folder" + ": file exists",
                                      kInterrupted, "Starting service: corvanix-a.service",
                                      "systemctl start corvanix-a.service",
                                      "Local binary is already up to date. No action needed."}));
  EXPECT_FALSE(pathExists(options_.recordPath));
}

// Whoever ran the installation that died, and whenever: the next check of any updater
// starts its units, also when the build it installed is current.
TEST_F(CheckTest, EachCheckFirstStartsTheUnitsAnInterruptedInstallationLeftStopped) {
  publish("build 1\n");
  writeFile(options_.installedPath, "build 1\n", 0755);
  writeFile(fake_ + "/listing",
            "corvanix-a.service loaded x\nmy-corvanix-worker.service loaded y\n");
  const std::string upToDate = "Local binary is already up to date. No action needed.";
  EXPECT_EQ(check(), std::vector<std::string>{upToDate});

  writeFile(options_.recordPath, "corvanix-a.service\nmy-corvanix-worker.service\n");
  EXPECT_EQ(check(),
            (std::vector<std::string>{kInterrupted, "Starting service: corvanix-a.service",
                                      "systemctl start corvanix-a.service",
                                      "Starting service: my-corvanix-worker.service",
                                      "systemctl start my-corvanix-worker.service", upToDate}));
  EXPECT_FALSE(pathExists(options_.recordPath));
  EXPECT_EQ(check(), std::vector<std::string>{upToDate});

  // Before an installation of its own, which then records its own units afresh.
  publish("build 2\n");
  writeFile(options_.recordPath, "corvanix-a.service\n");
  writeFile(fake_ + "/show", options_.recordPath);
  auto messages = check();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], kInterrupted);
  EXPECT_EQ(messages[2], "systemctl start corvanix-a.service");
  EXPECT_EQ(messages[3].rfind("Update detected!", 0), 0u) << messages[3];
  EXPECT_EQ(readFile(options_.installedPath), "build 2\n");
  EXPECT_EQ(splitLines(readFile(fake_ + "/shown"))[1],
            "list-units --type=service --all --no-pager --no-legend: missing");
  EXPECT_FALSE(pathExists(options_.recordPath));
}

// Another updater is in the middle of an installation: its record exists and it holds the
// lock. The check waits, showing all along that it is alive, and finds nothing to repair
// once the other has ended by starting its units and removing its record.
TEST_F(CheckTest, WaitsForAnotherUpdatersCheckAndShowsItIsAliveAllAlong) {
  using Clock = std::chrono::steady_clock;
  publish("build 1\n");
  writeFile(options_.installedPath, "build 1\n", 0755);
  std::filesystem::create_directories(dir_ / "state");
  writeFile(options_.recordPath, "corvanix-a.service\n");
  std::vector<Clock::time_point> alive;
  options_.whileWaiting = [&] { alive.push_back(Clock::now()); };
  std::vector<std::string> steps;
  Clock::time_point goingOn;  // the first step after the wait: the lock is taken
  options_.onStep = [&](const CheckOutcome& o) {
    if (steps.size() == 1) goingOn = Clock::now();
    steps.push_back(std::to_string(static_cast<int>(o.stage)) + "@" + std::to_string(alive.size()));
  };
  auto other = testing::holdLockInChild(options_.lockPath);
  Clock::time_point released;
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    std::filesystem::remove(options_.recordPath);
    released = Clock::now();
    other->kill(SIGTERM);
  });
  const auto began = Clock::now();
  const auto got = check();
  finisher.join();

  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "Another updater is running a check; waiting for it to end (lock " +
                        options_.lockPath + ")...");
  EXPECT_TRUE(std::regex_match(
      got[1], std::regex(R"(Got the lock after waiting ([3-9]\.[0-9]) s; going on)")))
      << got[1];
  EXPECT_EQ(got[2], "Local binary is already up to date. No action needed.");
  EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
  // Told it waits before any sign of life, then checks as usual.
  using Stage = CheckOutcome::Stage;
  auto stage = [](Stage s) { return std::to_string(static_cast<int>(s)); };
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], stage(Stage::Waiting) + "@0");
  EXPECT_EQ(steps[1].rfind(stage(Stage::Downloading) + "@", 0), 0u) << steps[1];
  // At least once a second, from the start of the wait to its end; and the lock is taken
  // soon after it is free, not only at a long interval. Measured to the step after the wait,
  // not to the check's end, which adds a download only a quiet machine does in any set time.
  ASSERT_GE(alive.size(), 3u);
  Clock::time_point last = began;
  for (const auto t : alive) {
    EXPECT_LT(t - last, std::chrono::milliseconds(1800));
    last = t;
  }
  EXPECT_LT(goingOn - released, std::chrono::milliseconds(1800));
}

TEST_F(CheckTest, FailedStopsStartsAndDiscoveryAreReportedAndTheUpdateGoesOn) {
  publish("build 3\n");
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\ncorvanix-b.service loaded y\n");
  const std::string update = "Update detected! Local hash: , Remote hash: " + hashOf("build 3\n");
  const std::string listed = "systemctl list-units --type=service --all --no-pager --no-legend";
  const std::string success = "Binary updated successfully at " + options_.installedPath;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;
    std::vector<std::string> notStopped;  // units whose stop failed
    size_t notStarted;                    // units stopped whose start failed
  } cases[] = {
      // It may have kept running: then its start did nothing, and it runs the earlier build.
      {"a stop fails, a is still started",
       {{"status.stop.corvanix-a.service", "5"}},
       {update, listed, "Stopping service: corvanix-a.service", "systemctl stop corvanix-a.service",
        "Warning: failed to stop corvanix-a.service: exit status 5",
        "Stopping service: corvanix-b.service", "systemctl stop corvanix-b.service", success,
        "Starting service: corvanix-a.service", "systemctl start corvanix-a.service",
        "Starting service: corvanix-b.service", "systemctl start corvanix-b.service",
        "Warning: corvanix-a.service was not stopped and may still run the earlier build"},
       {"corvanix-a.service"},
       0},
      {"a stop and its start fail",
       {{"status.stop.corvanix-a.service", "5"}, {"status.start.corvanix-a.service", "6"}},
       {update, listed, "Stopping service: corvanix-a.service", "systemctl stop corvanix-a.service",
        "Warning: failed to stop corvanix-a.service: exit status 5",
        "Stopping service: corvanix-b.service", "systemctl stop corvanix-b.service", success,
        "Starting service: corvanix-a.service", "systemctl start corvanix-a.service",
        "Warning: failed to start corvanix-a.service: exit status 6",
        "Starting service: corvanix-b.service", "systemctl start corvanix-b.service",
        "Warning: corvanix-a.service was not stopped and may still run the earlier build"},
       {"corvanix-a.service"},
       0},
      {"a start is killed, b is still started",
       {{"signal.start.corvanix-a.service", "KILL"}},
       {update, listed, "Stopping service: corvanix-a.service", "systemctl stop corvanix-a.service",
        "Stopping service: corvanix-b.service", "systemctl stop corvanix-b.service", success,
        "Starting service: corvanix-a.service", "systemctl start corvanix-a.service",
        "Warning: failed to start corvanix-a.service: signal: killed",
        "Starting service: corvanix-b.service", "systemctl start corvanix-b.service"},
       {},
       1},
      {"discovery fails, the binary is still replaced",
       {{"status.list-units", "1"}},
       {update, listed, "Error finding services: exit status 1", success},
       {},
       0},
  };
  std::optional<CheckOutcome> ended;
  options_.onStep = [&](const CheckOutcome& o) { ended = o; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(options_.installedPath);
    for (const auto& [file, content] : c.files) writeFile(fake_ + "/" + file, content);
    EXPECT_EQ(check(), c.want);
    // What the status line is made from.
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->stage, CheckOutcome::Stage::Installed);
    EXPECT_EQ(ended->unitsNotStopped, c.notStopped);
    EXPECT_EQ(ended->unitsNotStarted, c.notStarted);
    EXPECT_EQ(readFile(options_.installedPath), "build 3\n");
    for (const auto& [file, content] : c.files) std::filesystem::remove(fake_ + "/" + file);
  }
}

TEST_F(CheckTest, FailedRenameLeavesTheUnitsStoppedAndRemovesTheDownload) {
  publish("build 3\n");
  std::filesystem::create_directories(options_.installedPath + "/in-the-way");
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  const std::vector<std::string> want = {
      "Warning: the installed binary cannot be read (read " + options_.installedPath +
          ": is a directory): it counts as out of date",
      "Update detected! Local hash: , Remote hash: " + hashOf("build 3\n"),
      "systemctl list-units --type=service --all --no-pager --no-legend",
      "Stopping service: corvanix-a.service",
      "systemctl stop corvanix-a.service",
      "Error replacing binary: rename " + options_.temporaryPath + " " + options_.installedPath +
          ": is a directory",
  };
  EXPECT_EQ(check(), want);
  EXPECT_FALSE(pathExists(options_.temporaryPath));
  // The installation has ended: a restarted updater does not start these units on the old
  // build; the next installation does.
  EXPECT_FALSE(pathExists(options_.recordPath));

  // The next check runs the whole installation again.
  std::filesystem::remove_all(options_.installedPath);
  auto again = check();
  ASSERT_EQ(again.size(), 7u);
  EXPECT_EQ(again[4], "Binary updated successfully at " + options_.installedPath);
  EXPECT_EQ(again[6], "systemctl start corvanix-a.service");
}

// A record of stopped units that can't be read may name units a killed updater left down: no
// installation replaces it, so nothing is stopped until a check can read it and start them.
TEST_F(CheckTest, NoInstallationReplacesARecordThatCannotBeRead) {
  publish("build 2\n");
  writeFile(options_.installedPath, "build 1\n", 0755);
  writeFile(fake_ + "/listing",
            "corvanix-a.service loaded x\nmy-corvanix-worker.service loaded y\n");
  std::filesystem::create_directories(dir_ / "state");
  const std::string both = "corvanix-a.service\nmy-corvanix-worker.service\n";
  writeFile(options_.recordPath, both, 0);
  const std::string cause = "open " + options_.recordPath + ": permission denied";
  const std::string update = "Update detected! Local hash: " + hashOf("build 1\n") +
                             ", Remote hash: " + hashOf("build 2\n");
  const std::string refused = "Error installing: the record of stopped units can't be read (" +
                              cause +
                              "); an installation would replace it and lose the units it names, "
                              "so none is made until it can be read";
  std::optional<CheckOutcome> ended;
  options_.onStep = [&](const CheckOutcome& o) { ended = o; };
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"first check",
       {"Warning: the record of stopped units can't be read (" + cause +
            "); kept, and tried again at each check, told again when the cause changes",
        update, refused}},
      {"the next, for the same cause", {update, refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    {
      testing::WithoutFilePermissionOverride dropped;
      got = check();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
    EXPECT_EQ(readFile(options_.installedPath), "build 1\n");
    EXPECT_FALSE(pathExists(options_.temporaryPath));
    EXPECT_EQ(readFile(options_.recordPath), both);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->stage, CheckOutcome::Stage::Failed);
    EXPECT_EQ(ended->error, "the record of stopped units can't be read (" + cause + ")");
  }

  // Readable again: its units are started first, then the update is installed.
  ::chmod(options_.recordPath.c_str(), 0600);
  const auto got = check();
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
            (std::vector<std::string>{kInterrupted, "Starting service: corvanix-a.service",
                                      "systemctl start corvanix-a.service",
                                      "Starting service: my-corvanix-worker.service",
                                      "systemctl start my-corvanix-worker.service", update}));
  EXPECT_EQ(readFile(options_.installedPath), "build 2\n");
  EXPECT_FALSE(pathExists(options_.recordPath));
}

// The download's path swapped for a FIFO while the download is written: opening it to make it
// executable fails at once, with nothing stopped. Run in a child an alarm ends.
TEST_F(CheckTest, ADownloadSwappedForAFifoIsNeverWaitedOnBeforeTheInstallation) {
  // Many pieces, so bytes arrive again after the first ones are written.
  const std::string build(4 << 20, 'n');
  publish(build);
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  bool swapped = false;
  duringDownload_ = [&] {
    struct stat st;
    // Once the download has written into its file, which it goes on writing by descriptor.
    if (swapped || ::lstat(options_.temporaryPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0) {
      return;
    }
    swapped = true;
    (void)::unlink(options_.temporaryPath.c_str());
    (void)::mkfifo(options_.temporaryPath.c_str(), 0600);
  };
  const std::string messages = dir_ / "messages";
  const int status = testing::runWithin(20, [&] {
    std::string text;
    for (const auto& line : check()) text += line + "\n";
    writeFile(messages, text);
  });
  EXPECT_EQ(testing::waitStatusText(status), "exit status 0");
  EXPECT_EQ(
      splitLines(readFile(messages)),
      (std::vector<std::string>{
          "Update detected! Local hash: , Remote hash: " + hashOf(build),
          "Error replacing binary: open " + options_.temporaryPath + ": not a regular file"}));
  EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
  EXPECT_FALSE(pathExists(options_.installedPath));
  EXPECT_FALSE(pathExists(options_.temporaryPath));
}

TEST_F(CheckTest, FixedPathThatIsNotARegularFileNeverHangsTheCheck) {
  publish("build 4\n");
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Unreadable, so out of date, and told.
  const std::vector<std::string> installed = {
      "Warning: the installed binary cannot be read (open " + options_.installedPath +
          ": not a regular file): it counts as out of date",
      "Update detected! Local hash: , Remote hash: " + hashOf("build 4\n"),
      "systemctl list-units --type=service --all --no-pager --no-legend",
      "Binary updated successfully at " + options_.installedPath,
  };
  struct Case {
    const char* name;
    std::string path;  // made a link to `target`
    std::string target;
    std::vector<std::string> want;
  } cases[] = {
      // Unreadable, so out of date: the download replaces the link, not what it points to.
      {"installed binary a link to a FIFO", options_.installedPath, fifo, installed},
      {"installed binary a link to /dev/zero", options_.installedPath, "/dev/zero", installed},
      // The updater's own temporary file: the link is replaced, never followed.
      {"temporary path a link to a FIFO",
       options_.temporaryPath,
       fifo,
       {"Update detected! Local hash: , Remote hash: " + hashOf("build 4\n"),
        "systemctl list-units --type=service --all --no-pager --no-legend",
        "Binary updated successfully at " + options_.installedPath}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(options_.installedPath);
    std::filesystem::remove(options_.temporaryPath);
    ASSERT_EQ(::symlink(c.target.c_str(), c.path.c_str()), 0);
    EXPECT_EQ(check(), c.want);
    ASSERT_TRUE(std::filesystem::is_regular_file(options_.installedPath));
    EXPECT_EQ(readFile(options_.installedPath), "build 4\n");
    EXPECT_FALSE(pathExists(options_.temporaryPath));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  }
  // The FIFO itself, not only a link to it, counts as unreadable.
  std::filesystem::remove(options_.installedPath);
  std::filesystem::rename(fifo, options_.installedPath);
  EXPECT_EQ(check(), installed);
}

// With trusted keys: the published build's signature, made by minisign.
class SignedCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    published_ = docroot_->path() + "/files/corvanix/corvanix_test";
    key_ = testing::makeMinisignKey(dir_.path(), "release");
    options_.trustedKeys = key_.publicKey;
    writeFile(certs_->path() + "/requests.log", "");
  }
  void TearDown() override {
    std::filesystem::remove(published_ + ".minisig");
    CheckTest::TearDown();
  }

  // Publishes `content` with a signature by `key` over `signedContent` (default: the same),
  // with minisign's default trusted comment unless `comment` is given.
  void publishSigned(const std::string& content, const testing::MinisignKey& key,
                     const std::optional<std::string>& comment = std::nullopt,
                     std::optional<std::string> signedContent = std::nullopt) {
    publish(signedContent.value_or(content));
    testing::minisignSign(key, published_, published_ + ".minisig", comment);
    publish(content);
  }
  // minisign's default comment for the published file, at a time of the test's choosing.
  static std::string commentAt(long long timestamp, const std::string& file = "corvanix_test") {
    return "timestamp:" + std::to_string(timestamp) + "\tfile:" + file + "\thashed";
  }
  long long publishedTimestamp() const { return testing::signedTimestamp(published_ + ".minisig"); }
  std::string update(const std::string& installed, const std::string& published) {
    return "Update detected! Local hash: " + (installed.empty() ? "" : hashOf(installed)) +
           ", Remote hash: " + hashOf(published);
  }
  // For a build signed with minisign's default comment, at the time the signature names.
  std::string verifiedLine() const {
    return "Signature verified: key " + key_.id + ", signed " + utcTimeText(publishedTimestamp()) +
           " for corvanix_test";
  }
  std::string noRecordLine(const std::string& cause) const {
    return "The installed build has no signed record (" + cause +
           "): the new build is judged by its own signature";
  }
  std::string noRecordFileLine() const {
    return noRecordLine("open " + options_.installedSignaturePath + ": no such file or directory");
  }
  std::vector<std::string> requests() const { return server_->requests(); }
  // The record kept for a build of `content` signed by `signature`, its BLAKE2b-512 made by
  // openssl.
  static std::string recordOf(const std::string& content, const std::string& signature) {
    TempDir d;
    writeFile(d / "f", content);
    EXPECT_EQ(
        testing::runCommand({TEST_OPENSSL, "dgst", "-blake2b512", "-r", "-out", d / "b2", d / "f"}),
        0);
    return "corvanix-updater installed build record\nsha256 " + hashOf(content) + "\nblake2b512 " +
           readFile(d / "b2").substr(0, 128) + "\n" + signature;
  }

  std::string published_;
  testing::MinisignKey key_;
};

TEST_F(SignedCheckTest, SignedBuildIsInstalledWithItsCommentMadePrintable) {
  writeFile(options_.installedPath, "build 8\n", 0755);
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  // Control bytes in a signed comment are shown, not sent to a terminal; a tab is kept.
  // (minisign refuses to sign a CR or LF.)
  publishSigned("build 9\n", key_, commentAt(1797340691) + "\tci \x1b[31mred");
  const std::vector<std::string> want = {
      "Update detected! Local hash: " + hashOf("build 8\n") +
          ", Remote hash: " + hashOf("build 9\n"),
      noRecordFileLine(),
      "Signature verified: key " + key_.id +
          ", signed 2026-12-15 13:18:11 UTC for corvanix_test, comment: ci \\x1b[31mred",
      "systemctl list-units --type=service --all --no-pager --no-legend",
      "Stopping service: corvanix-a.service",
      "systemctl stop corvanix-a.service",
      "Binary updated successfully at " + options_.installedPath,
      "Starting service: corvanix-a.service",
      "systemctl start corvanix-a.service",
  };
  EXPECT_EQ(check(), want);
  EXPECT_EQ(readFile(options_.installedPath), "build 9\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /files/corvanix/corvanix_test",
                                                  "GET /files/corvanix/corvanix_test.minisig"}));

  // The signature is kept as the installed build's record, root's alone.
  EXPECT_EQ(readFile(options_.installedSignaturePath),
            recordOf("build 9\n", readFile(published_ + ".minisig")));
  struct stat st;
  ASSERT_EQ(::stat(options_.installedSignaturePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(directoryOf(options_.installedSignaturePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An unchanged build whose record counts costs no request for its signature.
  writeFile(certs_->path() + "/requests.log", "");
  EXPECT_EQ(check(),
            std::vector<std::string>{"Local binary is already up to date. No action needed."});
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /files/corvanix/corvanix_test"});
}

TEST_F(SignedCheckTest, RefusedBuildStopsNothingAndLeavesTheBinary) {
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  const testing::MinisignKey other = testing::makeMinisignKey(dir_.path(), "other");
  const std::string sigUrl = server_->url("/files/corvanix/corvanix_test.minisig");
  struct Case {
    const char* name;
    std::function<void()> publishIt;
    std::string error;
  } cases[] = {
      {"no signature published", [&] { publish("build 9\n"); },
       "Error downloading signature: bad status: 404 Not Found"},
      {"signature larger than the cap",
       [&] {
         publishSigned("build 9\n", key_);
         writeFile(published_ + ".minisig", std::string(16385, 'x'));
       },
       "Error downloading signature: Get \"" + sigUrl +
           "\": response body larger than 16384 bytes"},
      {"signed by a key that is not trusted", [&] { publishSigned("build 9\n", other); },
       "Error verifying signature: key " + other.id + " is not trusted"},
      {"build changed after signing",
       [&] { publishSigned("build 9, tampered\n", key_, std::nullopt, "build 9\n"); },
       "Error verifying signature: " + options_.temporaryPath +
           " does not match the signature of key " + key_.id},
      {"signature file empty",
       [&] {
         publish("build 9\n");
         writeFile(published_ + ".minisig", "");
       },
       "Error verifying signature: malformed signature file: empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(options_.installedPath, "build 8\n", 0755);
    std::filesystem::remove(published_ + ".minisig");
    c.publishIt();
    const auto published = readFile(published_);
    EXPECT_EQ(check(),
              (std::vector<std::string>{"Update detected! Local hash: " + hashOf("build 8\n") +
                                            ", Remote hash: " + hashOf(published),
                                        c.error}));
    EXPECT_EQ(readFile(options_.installedPath), "build 8\n");
    EXPECT_FALSE(pathExists(options_.temporaryPath));
    EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
  }
}

TEST_F(SignedCheckTest, ASignatureCountsOnlyForTheFileItNames) {
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  const std::string none =
      "Error verifying signature: trusted comment has no timestamp and file fields: sign with "
      "minisign's default trusted comment (no -t)";
  struct Case {
    const char* name;
    std::function<void()> publishIt;
    std::string error;
  } cases[] = {
      {"another architecture's build and signature",
       [&] {
         // What minisign writes for the arm64 build, served under this build's name.
         const std::string arm = dir_ / "corvanix_arm64";
         writeFile(arm, "build 9 arm64\n");
         testing::minisignSign(key_, arm, published_ + ".minisig", std::nullopt);
         publish("build 9 arm64\n");
       },
       "Error verifying signature: trusted comment names file corvanix_arm64, not corvanix_test"},
      {"a name with a control byte",
       [&] { publishSigned("build 9\n", key_, commentAt(1000, "corvanix_test\x1b")); },
       "Error verifying signature: trusted comment names file corvanix_test\\x1b, not "
       "corvanix_test"},
      {"a comment of the publisher's own", [&] { publishSigned("build 9\n", key_, "release 9"); },
       none},
      {"a file but no timestamp",
       [&] { publishSigned("build 9\n", key_, "file:corvanix_test\thashed"); }, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(options_.installedPath, "build 8\n", 0755);
    c.publishIt();
    EXPECT_EQ(check(),
              (std::vector<std::string>{update("build 8\n", readFile(published_)), c.error}));
    EXPECT_EQ(readFile(options_.installedPath), "build 8\n");
    EXPECT_FALSE(pathExists(options_.temporaryPath));
    EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
    EXPECT_FALSE(pathExists(options_.installedSignaturePath));
  }
}

TEST_F(SignedCheckTest, AnOlderBuildIsRefusedUntilItIsSignedAgain) {
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  const std::string list = "systemctl list-units --type=service --all --no-pager --no-legend";
  const std::string success = "Binary updated successfully at " + options_.installedPath;
  auto installed = [&](const std::string& from, const std::string& to,
                       std::vector<std::string> before) {
    std::vector<std::string> want = {update(from, to)};
    want.insert(want.end(), before.begin(), before.end());
    for (const auto& line :
         {verifiedLine(), list, std::string("Stopping service: corvanix-a.service"),
          std::string("systemctl stop corvanix-a.service"), success,
          std::string("Starting service: corvanix-a.service"),
          std::string("systemctl start corvanix-a.service")}) {
      want.push_back(line);
    }
    return want;
  };

  // Build A signed, then build B signed a second later, both with minisign's default comment.
  publishSigned("build A\n", key_);
  const std::string signatureA = readFile(published_ + ".minisig");
  const long long timeA = publishedTimestamp();
  testing::waitPastSecond(timeA);
  publishSigned("build B\n", key_);
  const long long timeB = publishedTimestamp();
  ASSERT_GT(timeB, timeA);
  EXPECT_EQ(check(), installed("", "build B\n", {noRecordFileLine()}));
  EXPECT_EQ(readFile(options_.installedPath), "build B\n");
  const std::string signatureB = readFile(published_ + ".minisig");

  // A replayed with its own genuine signature: refused, nothing stopped, the record kept.
  std::filesystem::remove(fake_ + "/calls");
  publish("build A\n");
  writeFile(published_ + ".minisig", signatureA);
  EXPECT_EQ(check(),
            (std::vector<std::string>{update("build B\n", "build A\n"),
                                      "Error verifying signature: signed at " + utcTimeText(timeA) +
                                          ", before the installed build (signed at " +
                                          utcTimeText(timeB) + ")"}));
  EXPECT_EQ(readFile(options_.installedPath), "build B\n");
  EXPECT_FALSE(pathExists(options_.temporaryPath));
  EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
  EXPECT_EQ(readFile(options_.installedSignaturePath), recordOf("build B\n", signatureB));

  // The publisher goes back by signing A again: a new time, installed as usual.
  testing::waitPastSecond(timeB);
  publishSigned("build A\n", key_);
  const long long timeA2 = publishedTimestamp();
  EXPECT_EQ(check(), installed("build B\n", "build A\n", {}));
  EXPECT_EQ(readFile(options_.installedPath), "build A\n");
  EXPECT_EQ(readFile(options_.installedSignaturePath),
            recordOf("build A\n", readFile(published_ + ".minisig")));

  // A build signed in the same second as the installed one is not older.
  publishSigned("build C\n", key_, commentAt(timeA2));
  EXPECT_EQ(check(), installed("build A\n", "build C\n", {}));
  EXPECT_EQ(readFile(options_.installedPath), "build C\n");
}

TEST_F(SignedCheckTest, ARecordThatNoLongerDescribesTheInstalledBuildIsSetAside) {
  const testing::MinisignKey removed = testing::makeMinisignKey(dir_.path(), "removed");
  // A signature, made by minisign, of `content` under the published file's name.
  auto signatureOf = [&](const std::string& content, const testing::MinisignKey& key,
                         const std::string& comment) {
    TempDir d;
    writeFile(d / "corvanix_test", content);
    testing::minisignSign(key, d / "corvanix_test", d / "sig", comment);
    return readFile(d / "sig");
  };
  const std::string record = options_.installedSignaturePath;
  std::filesystem::create_directories(directoryOf(record));
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The new build was signed at 1000 s, the installed one, by its record, at 2000 s.
  const std::string installedRecord = signatureOf("build 8\n", key_, commentAt(2000));
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after "build 8" is installed and its record kept
    std::string cause;              // empty: the record holds, and the new build is older
  } cases[] = {
      {"the record holds", [] {}, ""},
      {"no record", [&] { std::filesystem::remove(record); },
       "open " + record + ": no such file or directory"},
      {"a corrupt record", [&] { writeFile(record, "garbage\n"); },
       "malformed signature file: first line is not an untrusted comment"},
      {"an empty record", [&] { writeFile(record, ""); }, "malformed signature file: empty"},
      {"another build installed by hand",
       [&] { writeFile(options_.installedPath, "build 8, by hand\n", 0755); },
       options_.installedPath + " does not match the signature of key " + key_.id},
      {"a key since removed from the build",
       [&] { writeFile(record, signatureOf("build 8\n", removed, commentAt(2000))); },
       "key " + removed.id + " is not trusted"},
      {"a record without the default fields",
       [&] { writeFile(record, signatureOf("build 8\n", key_, "release 8")); },
       "trusted comment has no timestamp and file fields: sign with minisign's default trusted "
       "comment (no -t)"},
      {"unreadable: a record larger than any signature",
       [&] { writeFile(record, std::string(16897, 'x')); }, record + " is larger than 16896 bytes"},
      {"unreadable: a FIFO in the record's place",
       [&] {
         std::filesystem::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       "open " + record + ": not a regular file"},
      // Records as the updater keeps them now: bound to the file by its fingerprint.
      {"a record that holds", [&] { writeFile(record, recordOf("build 8\n", installedRecord)); },
       ""},
      {"a record kept for another file",
       [&] { writeFile(record, recordOf("build 7\n", installedRecord)); },
       "it was kept for another file, of SHA-256 " + hashOf("build 7\n")},
      // Whole and genuine, signed after the new build, but of another build than the one
      // installed: only its fingerprint tells.
      {"a genuine record of another build, signed later",
       [&] {
         writeFile(record, recordOf("build 7\n", signatureOf("build 7\n", key_, commentAt(3000))));
       },
       "it was kept for another file, of SHA-256 " + hashOf("build 7\n")},
      {"a record whose key was since removed",
       [&] {
         writeFile(record,
                   recordOf("build 8\n", signatureOf("build 8\n", removed, commentAt(2000))));
       },
       "key " + removed.id + " is not trusted"},
      {"a record whose prehash is not of the signed file",
       [&] {
         // The fingerprint of build 8, the BLAKE2b-512 of another build.
         const std::string good = recordOf("build 8\n", installedRecord);
         const std::string other = recordOf("build 7\n", installedRecord);
         writeFile(record, good.substr(0, good.find("blake2b512")) +
                               other.substr(other.find("blake2b512")));
       },
       options_.installedPath + " does not match the signature of key " + key_.id},
      {"a record cut after its first line",
       [&] { writeFile(record, "corvanix-updater installed build record\nsha256 12\n"); },
       "malformed record: no sha256 line after the first"},
      {"a FIFO in the installed build's place",
       [&] {
         std::filesystem::remove(options_.installedPath);
         ASSERT_EQ(::symlink(fifo.c_str(), options_.installedPath.c_str()), 0);
       },
       "open " + options_.installedPath + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(options_.installedPath);
    std::filesystem::remove_all(record);
    writeFile(options_.installedPath, "build 8\n", 0755);
    writeFile(record, installedRecord);
    c.arrange();
    const std::string before = getHash(options_.installedPath).value;
    publishSigned("build 9\n", key_, commentAt(1000));
    std::vector<std::string> want;
    if (before.empty()) {
      want.push_back("Warning: the installed binary cannot be read (open " +
                     options_.installedPath + ": not a regular file): it counts as out of date");
    }
    want.push_back("Update detected! Local hash: " + before +
                   ", Remote hash: " + hashOf("build 9\n"));
    if (c.cause.empty()) {
      want.push_back(
          "Error verifying signature: signed at 1970-01-01 00:16:40 UTC, before the installed "
          "build (signed at 1970-01-01 00:33:20 UTC)");
    } else if (std::string_view(c.name).starts_with("unreadable:")) {
      // Something is there that a first installation would not have: told as a fault.
      want.push_back("Warning: the installed build's signed record cannot be read (" + c.cause +
                     "): the new build is judged by its own signature");
      want.push_back(verifiedLine());
      want.push_back("systemctl list-units --type=service --all --no-pager --no-legend");
      want.push_back("Binary updated successfully at " + options_.installedPath);
    } else {
      want.push_back(noRecordLine(c.cause));
      want.push_back(verifiedLine());
      want.push_back("systemctl list-units --type=service --all --no-pager --no-legend");
      want.push_back("Binary updated successfully at " + options_.installedPath);
    }
    EXPECT_EQ(check(), want);
    // Read only as a regular file: a FIFO left in place would block the read for ever.
    ASSERT_TRUE(std::filesystem::is_regular_file(options_.installedPath));
    if (c.cause.empty()) {
      EXPECT_EQ(readFile(options_.installedPath), "build 8\n");
    } else {
      EXPECT_EQ(readFile(options_.installedPath), "build 9\n");
      // Read only as a regular file, for the same reason: the record may be the FIFO yet.
      ASSERT_TRUE(std::filesystem::is_regular_file(record));
      EXPECT_EQ(readFile(record), recordOf("build 9\n", readFile(published_ + ".minisig")));
    }
  }
}

// Whatever is at one of the updater's own paths, a check never waits on it, and never writes
// through it: a temporary file in the way is replaced, anything else is refused. Each case
// runs the check in a child that an alarm ends, so one that waits fails instead of hanging.
TEST_F(SignedCheckTest, NothingAtItsOwnPathsMakesACheckWait) {
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  publishSigned("build 9\n", key_);
  const std::string signedRecord = options_.installedSignaturePath;
  const std::string stoppedUnits = options_.recordPath;
  const std::string elsewhere = dir_ / "elsewhere";
  const std::string messages = dir_ / "messages";
  const std::string nowhere = dir_ / "nowhere";
  // kUnreadable: a file of mode 000, the check run without the capabilities that open it.
  enum Kind { kFifo, kEmptyDirectory, kLinkElsewhere, kLinkToNothing, kUnreadable };
  struct Case {
    const char* name;
    std::string path;
    Kind kind;
    std::vector<std::string> before;  // told before "Update detected!"
    bool installedRead = true;        // else the installed build counts as missing
    std::string recordLine;           // about the signed record; default: there is none
  } cases[] = {
      {"installed binary: a FIFO",
       options_.installedPath,
       kFifo,
       {"Warning: the installed binary cannot be read (open " + options_.installedPath +
        ": not a regular file): it counts as out of date"},
       false,
       ""},
      {"download: a FIFO", options_.temporaryPath, kFifo, {}, true, ""},
      {"download: an empty directory", options_.temporaryPath, kEmptyDirectory, {}, true, ""},
      {"download: a link to another file", options_.temporaryPath, kLinkElsewhere, {}, true, ""},
      {"download: a file it may not open", options_.temporaryPath, kUnreadable, {}, true, ""},
      {"record of stopped units: a FIFO",
       stoppedUnits,
       kFifo,
       {"Warning: ignoring the record of stopped units: open " + stoppedUnits +
        ": not a regular file"},
       true,
       ""},
      {"its temporary file: a FIFO", stoppedUnits + ".tmp", kFifo, {}, true, ""},
      {"its temporary file: an empty directory",
       stoppedUnits + ".tmp",
       kEmptyDirectory,
       {},
       true,
       ""},
      {"its temporary file: a link to another file",
       stoppedUnits + ".tmp",
       kLinkElsewhere,
       {},
       true,
       ""},
      {"its temporary file: a file it may not open",
       stoppedUnits + ".tmp",
       kUnreadable,
       {},
       true,
       ""},
      {"lock: a FIFO",
       options_.lockPath,
       kFifo,
       {"Warning: running the check without the lock: open " + options_.lockPath +
        ": not a regular file"},
       true,
       ""},
      // Followed, it would make the lock where the link points.
      {"lock: a link to nothing",
       options_.lockPath,
       kLinkToNothing,
       {"Warning: running the check without the lock: open " + options_.lockPath +
        ": not a regular file"},
       true,
       ""},
      {"signed record: a FIFO",
       signedRecord,
       kFifo,
       {},
       true,
       "Warning: the installed build's signed record cannot be read (open " + signedRecord +
           ": not a regular file): the new build is judged by its own signature"},
      {"its temporary file: a FIFO", signedRecord + ".tmp", kFifo, {}, true, ""},
      {"its temporary file: an empty directory",
       signedRecord + ".tmp",
       kEmptyDirectory,
       {},
       true,
       ""},
      {"its temporary file: a link to another file",
       signedRecord + ".tmp",
       kLinkElsewhere,
       {},
       true,
       ""},
      {"its temporary file: a file it may not open",
       signedRecord + ".tmp",
       kUnreadable,
       {},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + c.path);
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::remove_all(dir_ / "lib");
    std::filesystem::remove_all(options_.installedPath);
    std::filesystem::remove_all(options_.temporaryPath);
    std::filesystem::remove(fake_ + "/calls");
    std::filesystem::remove(nowhere);
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "lib");
    writeFile(options_.installedPath, "build 8\n", 0755);
    writeFile(elsewhere, "not the updater's\n", 0644);
    switch (c.kind) {
      case kFifo:
        std::filesystem::remove(c.path);
        ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
        break;
      case kEmptyDirectory:
        ASSERT_TRUE(std::filesystem::create_directory(c.path));
        break;
      case kLinkElsewhere:
        ASSERT_EQ(::symlink(elsewhere.c_str(), c.path.c_str()), 0);
        break;
      case kLinkToNothing:
        ASSERT_EQ(::symlink(nowhere.c_str(), c.path.c_str()), 0);
        break;
      case kUnreadable:
        writeFile(c.path, "left by an earlier check\n", 0000);
        break;
    }
    std::vector<std::string> want = c.before;
    want.push_back("Update detected! Local hash: " + (c.installedRead ? hashOf("build 8\n") : "") +
                   ", Remote hash: " + hashOf("build 9\n"));
    want.push_back(c.recordLine.empty() ? noRecordFileLine() : c.recordLine);
    for (const std::string& line :
         {verifiedLine(),
          std::string("systemctl list-units --type=service --all --no-pager --no-legend"),
          std::string("Stopping service: corvanix-a.service"),
          std::string("systemctl stop corvanix-a.service"),
          "Binary updated successfully at " + options_.installedPath,
          std::string("Starting service: corvanix-a.service"),
          std::string("systemctl start corvanix-a.service")}) {
      want.push_back(line);
    }

    const int status = testing::runWithin(30, [&] {
      if (c.kind == kUnreadable) {
        // Else the case would pass without ever meeting a file it can't open.
        if (!dropFileCapabilities()) ::_exit(3);
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EACCES) ::_exit(4);
      }
      std::string text;
      for (const auto& line : check()) text += line + "\n";
      writeFile(messages, text);
    });
    EXPECT_EQ(testing::waitStatusText(status), "exit status 0");
    EXPECT_EQ(splitLines(readFile(messages)), want);
    std::filesystem::remove(messages);
    // Every case is tried: readFile fails a test, never waits, on what is not a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(options_.installedPath));
    EXPECT_EQ(readFile(options_.installedPath), "build 9\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(signedRecord));
    EXPECT_EQ(readFile(signedRecord), recordOf("build 9\n", readFile(published_ + ".minisig")));
    EXPECT_FALSE(pathExists(stoppedUnits));
    EXPECT_FALSE(pathExists(options_.temporaryPath));
    EXPECT_FALSE(pathExists(stoppedUnits + ".tmp"));
    EXPECT_FALSE(pathExists(signedRecord + ".tmp"));
    // Never written through a link.
    EXPECT_EQ(readFile(elsewhere), "not the updater's\n");
    EXPECT_FALSE(pathExists(nowhere));
  }
}

TEST_F(SignedCheckTest, ARecordThatCannotBeKeptIsAWarningAndTheInstallationGoesOn) {
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  std::filesystem::create_directories(options_.installedSignaturePath + ".tmp/x");
  publishSigned("build 9\n", key_);
  EXPECT_EQ(check(),
            (std::vector<std::string>{
                update("", "build 9\n"), noRecordFileLine(), verifiedLine(),
                "systemctl list-units --type=service --all --no-pager --no-legend",
                "Stopping service: corvanix-a.service", "systemctl stop corvanix-a.service",
                "Binary updated successfully at " + options_.installedPath,
                "Warning: failed to keep the installed build's signature: open " +
                    options_.installedSignaturePath + ".tmp: is a directory",
                "Starting service: corvanix-a.service", "systemctl start corvanix-a.service"}));
  EXPECT_EQ(readFile(options_.installedPath), "build 9\n");
  EXPECT_FALSE(pathExists(options_.installedSignaturePath));
}

TEST_F(SignedCheckTest, AnUpToDateBuildWithoutARecordGetsOneThatThenRefusesAnOlderBuild) {
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  const std::string upToDate = "Local binary is already up to date. No action needed.";
  const std::string file = "GET /files/corvanix/corvanix_test";
  publishSigned("build A\n", key_, commentAt(1000));
  const std::string signatureA = readFile(published_ + ".minisig");
  // Build B, installed before keys were enabled: no record.
  publishSigned("build B\n", key_, commentAt(2000));
  writeFile(options_.installedPath, "build B\n", 0755);
  const std::string& record = options_.installedSignaturePath;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> told;  // before the record is kept
  } cases[] = {
      {"no record", [] {}, {}},
      {"a record of an earlier version of the updater",
       [&] { writeFile(record, readFile(published_ + ".minisig")); },
       {}},
      {"a record kept for another file",
       [&] { writeFile(record, recordOf("build A\n", readFile(published_ + ".minisig"))); },
       {}},
      // Something the updater never writes: a fault, told before it is replaced.
      {"a FIFO in the record's place",
       [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
       {"Warning: the installed build's signed record cannot be read (open " + record +
        ": not a regular file): making another from the published signature"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "lib");
    std::filesystem::create_directories(dir_ / "lib");
    c.arrange();
    writeFile(certs_->path() + "/requests.log", "");
    std::vector<std::string> want = {upToDate};
    want.insert(want.end(), c.told.begin(), c.told.end());
    want.push_back("Kept a signed record of the installed build: key " + key_.id + ", signed " +
                   utcTimeText(2000) + " for corvanix_test");
    EXPECT_EQ(check(), want);
    EXPECT_EQ(requests(), (std::vector<std::string>{file, file + ".minisig"}));
    // Read only as a regular file: a FIFO left in place would block the read for ever.
    ASSERT_TRUE(std::filesystem::is_regular_file(options_.installedSignaturePath));
    EXPECT_EQ(readFile(options_.installedSignaturePath),
              recordOf("build B\n", readFile(published_ + ".minisig")));
    // The record counts from now on: nothing more is fetched for it.
    writeFile(certs_->path() + "/requests.log", "");
    EXPECT_EQ(check(), std::vector<std::string>{upToDate});
    EXPECT_EQ(requests(), std::vector<std::string>{file});
  }

  // Yesterday's build replayed with its own genuine signature is refused, nothing stopped.
  publish("build A\n");
  writeFile(published_ + ".minisig", signatureA);
  EXPECT_EQ(check(), (std::vector<std::string>{
                         update("build B\n", "build A\n"),
                         "Error verifying signature: signed at 1970-01-01 00:16:40 UTC, before "
                         "the installed build (signed at 1970-01-01 00:33:20 UTC)"}));
  EXPECT_EQ(readFile(options_.installedPath), "build B\n");
  EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
}

// Bytes this process has read, through any descriptor.
unsigned long long bytesRead() {
  for (const auto& line : splitLines(readFile("/proc/self/io"))) {
    if (line.starts_with("rchar: ")) return std::stoull(line.substr(7));
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A record that could not be made is tried again at each check, a signature published late
// then makes it, and it refuses an older build. The warning is logged when its cause changes;
// the installed file is read for its digest once, not at each check.
TEST_F(SignedCheckTest, ARecordThatCannotBeMadeIsTriedAgainAtEachCheck) {
  const std::string upToDate = "Local binary is already up to date. No action needed.";
  const std::string file = "GET /files/corvanix/corvanix_test";
  const std::string record = options_.installedSignaturePath;
  const std::string noRecord = "Warning: the installed build has no signed record (open " + record +
                               ": no such file or directory) and none could be made (";
  const std::string retried = "); tried again at each check, told again when the cause changes";
  // Large enough that a pass over it for its digest stands out.
  const std::string big(8 << 20, 'b');
  writeFile(options_.installedPath, big, 0755);
  publish(big);
  // A genuine signature of other bytes under this file's name, other bytes at each use.
  std::string other = big;
  auto publishMismatched = [&] {
    other += "x";
    publish(other);
    testing::minisignSign(key_, published_, published_ + ".minisig", commentAt(2000));
    publish(big);
  };
  struct Step {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> want;
    bool digestPass;  // the installed file read a second time, for its digest
  } steps[] = {
      {"no signature published",
       [&] { std::filesystem::remove(published_ + ".minisig"); },
       {upToDate, noRecord + "downloading signature: bad status: 404 Not Found" + retried},
       false},
      {"still none: asked again, not told again", [] {}, {upToDate}, false},
      {"a signature that does not verify",
       publishMismatched,
       {upToDate, noRecord + "verifying signature: " + options_.installedPath +
                      " does not match the signature of key " + key_.id + retried},
       true},
      {"the same bytes again: not verified again, not told again", [] {}, {upToDate}, false},
      {"other bytes failing for the same cause: no second pass, not told again",
       publishMismatched,
       {upToDate},
       false},
      {"the signature published",
       [&] { publishSigned(big, key_, commentAt(2000)); },
       {upToDate, "Kept a signed record of the installed build: key " + key_.id + ", signed " +
                      utcTimeText(2000) + " for corvanix_test"},
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.arrange();
    writeFile(certs_->path() + "/requests.log", "");
    const auto before = bytesRead();
    EXPECT_EQ(check(), step.want);
    const auto read = bytesRead() - before;
    // The comparison's pass over the installed file, and little else, or one more.
    const size_t passes = step.digestPass ? 2 : 1;
    EXPECT_GE(read, passes * big.size());
    EXPECT_LT(read, passes * big.size() + big.size() / 2);
    EXPECT_EQ(requests(), (std::vector<std::string>{file, file + ".minisig"}));
  }
  EXPECT_EQ(readFile(record), recordOf(big, readFile(published_ + ".minisig")));

  // The record counts: an older build is refused.
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  publishSigned("build A\n", key_, commentAt(1000));
  EXPECT_EQ(check(), (std::vector<std::string>{
                         update(big, "build A\n"),
                         "Error verifying signature: signed at 1970-01-01 00:16:40 UTC, before "
                         "the installed build (signed at 1970-01-01 00:33:20 UTC)"}));
  EXPECT_EQ(readFile(options_.installedPath), big);
  EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
}

// The record made for an up-to-date build holds to the rules an installation's does: a
// signature for another file, or dated more than a day ahead, makes none (and says why, once),
// so a build signed now still installs.
TEST_F(SignedCheckTest, AnUpToDateBuildGetsNoRecordFromASignatureTheRulesRefuse) {
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  const std::string upToDate = "Local binary is already up to date. No action needed.";
  const long long now = std::time(nullptr);
  const long long ahead = now + 25 * 3600;
  struct Case {
    const char* name;
    std::function<void()> publishIt;
    std::string cause;  // the start of the warning's second cause
  } cases[] = {
      {"dated more than a day ahead", [&] { publishSigned("build B\n", key_, commentAt(ahead)); },
       "verifying signature: signed at " + utcTimeText(ahead) +
           ", more than a day after this machine's clock ("},
      // Within the day, so only the file rule refuses it.
      {"for another file",
       [&] { publishSigned("build B\n", key_, commentAt(now + 3600, "corvanix_arm64")); },
       "verifying signature: trusted comment names file corvanix_arm64, not corvanix_test)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "lib");
    writeFile(options_.installedPath, "build B\n", 0755);
    c.publishIt();
    auto lines = check();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], upToDate);
    EXPECT_TRUE(lines[1].starts_with("Warning: the installed build has no signed record (open " +
                                     options_.installedSignaturePath +
                                     ": no such file or directory) and none could be made (" +
                                     c.cause))
        << lines[1];
    EXPECT_FALSE(pathExists(options_.installedSignaturePath));
    // Though the clock it names has moved on, the same signature is not warned of again.
    testing::waitPastSecond(std::time(nullptr));
    EXPECT_EQ(check(), std::vector<std::string>{upToDate});

    publishSigned("build C\n", key_);
    lines = check();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], verifiedLine());
    EXPECT_EQ(readFile(options_.installedPath), "build C\n");
  }
}

TEST_F(SignedCheckTest, ARecordThatCountsRefusesAnOlderBuildWithoutReadingTheInstalledFileAgain) {
  // Large enough that a second pass over it stands out from everything else the check reads.
  const std::string big(8 << 20, 'b');
  writeFile(options_.installedPath, big, 0755);
  publishSigned(big, key_, commentAt(2000));
  std::filesystem::create_directories(directoryOf(options_.installedSignaturePath));
  writeFile(options_.installedSignaturePath, recordOf(big, readFile(published_ + ".minisig")));
  publishSigned("build A\n", key_, commentAt(1000));
  const std::string detected = update(big, "build A\n");
  const auto before = bytesRead();
  EXPECT_EQ(check(), (std::vector<std::string>{
                         detected,
                         "Error verifying signature: signed at 1970-01-01 00:16:40 UTC, before "
                         "the installed build (signed at 1970-01-01 00:33:20 UTC)"}));
  const auto read = bytesRead() - before;
  // The fingerprint's one pass, and little else.
  EXPECT_GE(read, big.size());
  EXPECT_LT(read, big.size() + big.size() / 2);
}

// Keys cost an up-to-date machine nothing to read: the installed file once, as without keys,
// and neither the download read back nor the installed file hashed for a signature.
TEST_F(SignedCheckTest, AnUpToDateCheckWithARecordReadsTheInstalledFileOnce) {
  const std::string big(8 << 20, 'b');
  writeFile(options_.installedPath, big, 0755);
  publishSigned(big, key_, commentAt(2000));
  std::filesystem::create_directories(directoryOf(options_.installedSignaturePath));
  const std::string record = recordOf(big, readFile(published_ + ".minisig"));
  writeFile(options_.installedSignaturePath, record);
  const auto before = bytesRead();
  EXPECT_EQ(check(),
            std::vector<std::string>{"Local binary is already up to date. No action needed."});
  const auto read = bytesRead() - before;
  EXPECT_GE(read, big.size());
  EXPECT_LT(read, big.size() + big.size() / 2);
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /files/corvanix/corvanix_test"});
  EXPECT_EQ(readFile(options_.installedSignaturePath), record);
}

// An up-to-date check, with keys or without, reads the installed file once, while the download
// arrives (to compare it), and nothing after: no pass over it to hash it, which is what
// computing its SHA-256, instead of taking the download's, would be.
TEST_F(SignedCheckTest, AnUpToDateCheckReadsTheInstalledFileOnceWhileTheDownloadArrives) {
  // Large enough that a pass over it stands out from everything else the check reads.
  const std::string big(8 << 20, 'b');
  writeFile(options_.installedPath, big, 0755);
  publishSigned(big, key_, commentAt(2000));
  std::filesystem::create_directories(directoryOf(options_.installedSignaturePath));
  writeFile(options_.installedSignaturePath, recordOf(big, readFile(published_ + ".minisig")));
  const std::string keys = options_.trustedKeys;
  unsigned long long atComparing = 0;
  options_.onStep = [&](const CheckOutcome& o) {
    if (o.stage == CheckOutcome::Stage::Comparing) atComparing = bytesRead();
  };
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "with keys" : "without keys");
    options_.trustedKeys = keyed ? keys : "";
    atComparing = 0;
    const auto before = bytesRead();
    EXPECT_EQ(check(),
              std::vector<std::string>{"Local binary is already up to date. No action needed."});
    const auto after = bytesRead();
    ASSERT_GT(atComparing, before);
    EXPECT_GE(atComparing - before, big.size());
    EXPECT_LT(atComparing - before, big.size() + big.size() / 2);
    EXPECT_LT(after - atComparing, big.size() / 2);
  }
}

// The installed file changes while the download is compared with it, once 2 MiB of it have
// been read to compare: another build renamed over it, or written over it in place, in bytes
// already compared. What was compared is then not what is installed: the check hashes the file
// as it is now, tells its real fingerprint and installs the published build byte-exact; with
// keys, its signature is checked over a digest of every byte. The bytes that agreed are copied
// from the installed file only once the download differs from it, or at the end: a file
// renamed over is still the one held open, but one written in place no longer holds the bytes
// that arrived, so the check says so and downloads the build again in full, never installing
// a mix of the two. Written in place at the start, the copy fails at once; past its first
// piece, halfway through.
TEST_F(SignedCheckTest, AnInstalledFileChangedDuringTheDownloadIsHashedAsItIsNow) {
  std::string published(8 << 20, '\0');
  for (size_t i = 0; i < published.size(); ++i) {
    published[i] = static_cast<char>((i * 131 + i / 7) % 256);
  }
  // The build installed before the check: the published one, or one that differs from it only
  // at its last byte, so that the copy comes at the first difference instead of at the end.
  std::string lastByteOff = published;
  lastByteOff.back() = static_cast<char>(lastByteOff.back() ^ 1);
  publishSigned(published, key_, commentAt(2000));
  const std::string keys = options_.trustedKeys;
  const std::string again =
      "Warning: the download could not be completed from the installed binary (copy " +
      options_.installedPath +
      ": its bytes changed after they were compared with the download): downloading it again "
      "in full";
  struct Case {
    const char* name;
    const std::string* before;
    bool inPlace;
    size_t at;  // where it is written in place
  } cases[] = {
      {"renamed over", &published, false, 0},
      {"written over in place, the copy at the end", &published, true, 0},
      {"written over in place, the copy at the first difference", &lastByteOff, true, 0},
      {"written over in place past the copy's first piece", &lastByteOff, true, 1 << 20},
  };
  for (const bool keyed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keyed ? ", with keys" : ", without keys"));
      options_.trustedKeys = keyed ? keys : "";
      std::filesystem::remove_all(dir_ / "lib");
      writeFile(options_.installedPath, *c.before, 0755);
      std::string now = *c.before;
      for (size_t i = c.at; i < c.at + 64 * 1024; ++i) now[i] = static_cast<char>(now[i] ^ 0x5a);
      bool changed = false;
      const auto readBefore = bytesRead();
      duringDownload_ = [&] {
        if (changed || bytesRead() - readBefore < (2 << 20)) return;
        changed = true;
        if (c.inPlace) {
          const int fd = ::open(options_.installedPath.c_str(), O_WRONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          EXPECT_EQ(::pwrite(fd, now.data() + c.at, 64 * 1024, static_cast<off_t>(c.at)),
                    64 * 1024);
          ::close(fd);
        } else {
          writeFile(dir_ / "other", now, 0755);
          std::filesystem::rename(dir_ / "other", options_.installedPath);
        }
      };
      const auto lines = check();
      duringDownload_ = nullptr;
      ASSERT_TRUE(changed) << "the download ended before the installed file was changed";
      ASSERT_GE(lines.size(), 2u);
      size_t at = 0;
      if (c.inPlace) {
        EXPECT_EQ(lines[at++], again);
      }
      EXPECT_EQ(lines[at], update(now, published));
      if (keyed) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), verifiedLine()), lines.end());
      }
      EXPECT_EQ(lines.back(), "Binary updated successfully at " + options_.installedPath);
      EXPECT_TRUE(readFile(options_.installedPath) == published) << "not the published build";
      EXPECT_FALSE(pathExists(options_.temporaryPath));
    }
  }
}

TEST_F(SignedCheckTest, ASignatureDatedMoreThanADayAheadIsRefusedBeforeAnythingStops) {
  writeFile(fake_ + "/listing", "corvanix-a.service x\n");
  const long long now = std::time(nullptr);
  struct Case {
    const char* name;
    long long ahead;
    bool refused;
  } cases[] = {
      {"25 hours ahead", 25 * 3600, true},
      {"23 hours ahead", 23 * 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fake_ + "/calls");
    std::filesystem::remove_all(dir_ / "lib");
    writeFile(options_.installedPath, "build 8\n", 0755);
    const long long signedAt = now + c.ahead;
    publishSigned("build 9\n", key_, commentAt(signedAt));
    const std::string clockBefore = utcTimeText(std::time(nullptr));
    const auto lines = check();
    const std::string clockAfter = utcTimeText(std::time(nullptr));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], update("build 8\n", "build 9\n"));
    if (c.refused) {
      ASSERT_EQ(lines.size(), 2u);
      const std::string head = "Error verifying signature: signed at " + utcTimeText(signedAt) +
                               ", more than a day after this machine's clock (";
      ASSERT_TRUE(lines[1].starts_with(head)) << lines[1];
      ASSERT_TRUE(lines[1].ends_with(")")) << lines[1];
      // The clock as the check read it, somewhere in the seconds the check took.
      const std::string clock = lines[1].substr(head.size(), lines[1].size() - head.size() - 1);
      EXPECT_GE(clock, clockBefore);
      EXPECT_LE(clock, clockAfter);
      EXPECT_EQ(readFile(options_.installedPath), "build 8\n");
      EXPECT_FALSE(pathExists(fake_ + "/calls")) << "systemctl was called";
      EXPECT_FALSE(pathExists(options_.installedSignaturePath));
    } else {
      EXPECT_EQ(readFile(options_.installedPath), "build 9\n");
      EXPECT_EQ(readFile(options_.installedSignaturePath),
                recordOf("build 9\n", readFile(published_ + ".minisig")));
    }
  }
}

TEST_F(CheckTest, WithoutKeysNoSignatureIsFetched) {
  writeFile(certs_->path() + "/requests.log", "");
  publish("build 9\n");
  // Even a broken signature beside the build changes nothing.
  const std::string sig = docroot_->path() + "/files/corvanix/corvanix_test.minisig";
  writeFile(sig, "not a signature");
  auto messages = check();
  std::filesystem::remove(sig);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2], "Binary updated successfully at " + options_.installedPath);
  EXPECT_EQ(server_->requests(), std::vector<std::string>{"GET /files/corvanix/corvanix_test"});
  // Nor is any signature kept.
  EXPECT_FALSE(pathExists(directoryOf(options_.installedSignaturePath)));
}

// The steps a check tells, written into the log beside its own lines and the stand-in's
// calls, so their order against both shows.
TEST_F(CheckTest, EachStepIsToldBeforeItRunsAndTheCheckEndsWithItsOutcome) {
  const std::string logPath = dir_ / "update.log";
  options_.onStep = [&](const CheckOutcome& o) {
    static const char* const names[] = {"Waiting",   "Recovering", "Downloading", "Comparing",
                                        "Stopping",  "Replacing",  "Starting",    "UpToDate",
                                        "Installed", "Failed"};
    std::string line = std::string("step ") + names[static_cast<int>(o.stage)];
    if (!o.unit.empty()) line += " " + o.unit;
    if (o.stage == CheckOutcome::Stage::Installed || o.units != 0) {
      line += " units=" + std::to_string(o.units) + "/" + std::to_string(o.unitsNotStarted);
    }
    if (!o.remoteHash.empty()) line += " " + o.remoteHash.substr(0, 8);
    if (!o.error.empty()) line += " error=" + o.error;
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    line += "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  };
  const std::string h2 = hashOf("build 2\n").substr(0, 8);
  const std::string h3 = hashOf("build 3\n").substr(0, 8);
  const std::string listed = "systemctl list-units --type=service --all --no-pager --no-legend";
  const std::string update = "Update detected! Local hash: , Remote hash: " + hashOf("build 3\n");
  const std::string success = "Binary updated successfully at " + options_.installedPath;
  const std::string rename =
      "rename " + options_.temporaryPath + " " + options_.installedPath + ": is a directory";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> want;
  } cases[] = {
      {"up to date",
       [&] {
         publish("build 2\n");
         writeFile(options_.installedPath, "build 2\n", 0755);
       },
       {"step Downloading", "step Comparing",
        "Local binary is already up to date. No action needed.", "step UpToDate " + h2}},
      {"an interrupted installation is repaired first",
       [&] {
         publish("build 2\n");
         writeFile(options_.installedPath, "build 2\n", 0755);
         writeFile(options_.recordPath, "corvanix-a.service\n");
       },
       {kInterrupted, "Starting service: corvanix-a.service", "step Recovering corvanix-a.service",
        "systemctl start corvanix-a.service", "step Downloading", "step Comparing",
        "Local binary is already up to date. No action needed.", "step UpToDate " + h2}},
      {"download fails",
       [&] { publish(std::nullopt); },
       {"step Downloading", "Error downloading file: bad status: 404 Not Found",
        "step Failed error=bad status: 404 Not Found"}},
      {"installed, one start fails",
       [&] {
         publish("build 3\n");
         writeFile(fake_ + "/listing",
                   "corvanix-a.service loaded x\ncorvanix-b.service loaded y\n");
         writeFile(fake_ + "/status.start.corvanix-a.service", "3");
       },
       {"step Downloading",
        "step Comparing",
        update,
        listed,
        "Stopping service: corvanix-a.service",
        "step Stopping corvanix-a.service units=2/0 " + h3,
        "systemctl stop corvanix-a.service",
        "Stopping service: corvanix-b.service",
        "step Stopping corvanix-b.service units=2/0 " + h3,
        "systemctl stop corvanix-b.service",
        "step Replacing units=2/0 " + h3,
        success,
        "Starting service: corvanix-a.service",
        "step Starting corvanix-a.service units=2/0 " + h3,
        "systemctl start corvanix-a.service",
        "Warning: failed to start corvanix-a.service: exit status 3",
        "Starting service: corvanix-b.service",
        "step Starting corvanix-b.service units=2/1 " + h3,
        "systemctl start corvanix-b.service",
        "step Installed units=2/1 " + h3}},
      {"units not found",
       [&] {
         publish("build 3\n");
         writeFile(fake_ + "/status.list-units", "1");
       },
       {"step Downloading", "step Comparing", update, listed,
        "Error finding services: exit status 1", "step Replacing " + h3 + " error=exit status 1",
        success, "step Installed units=0/0 " + h3 + " error=exit status 1"}},
      {"rename fails",
       [&] {
         publish("build 3\n");
         std::filesystem::create_directories(options_.installedPath + "/in-the-way");
         writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
       },
       {"step Downloading", "step Comparing",
        "Warning: the installed binary cannot be read (read " + options_.installedPath +
            ": is a directory): it counts as out of date",
        update, listed, "Stopping service: corvanix-a.service",
        "step Stopping corvanix-a.service units=1/0 " + h3, "systemctl stop corvanix-a.service",
        "step Replacing units=1/0 " + h3, "Error replacing binary: " + rename,
        "step Failed units=1/0 " + h3 + " error=" + rename}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(options_.installedPath);
    for (const char* f : {"listing", "status.start.corvanix-a.service", "status.list-units"}) {
      std::filesystem::remove(fake_ + "/" + f);
    }
    c.arrange();
    EXPECT_EQ(check(), c.want);
  }
}

}  // namespace
}  // namespace corvanix

namespace corvanix {
namespace {

long residentKiB() {
  for (const auto& line : splitLines(readFile("/proc/self/status"))) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(CheckTest, ManyChecksKeepMemoryAndDescriptorsFlat) {
  DownloadOptions o;
  o.caBundle = certs_->path() + "/ca.pem";
  Downloader downloader(o);
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  UpdateLog log(devNull, devNull);
  publish(std::string(200000, 'p'));
  writeFile(options_.installedPath, std::string(200000, 'p'), 0755);
  writeFile(fake_ + "/listing", "corvanix-a.service loaded x\n");
  std::filesystem::remove(fake_ + "/echo-to");
  auto run = [&](int checks) {
    for (int i = 0; i < checks; ++i) {
      // Alternate the up-to-date path with a failing download.
      const char* path = i % 2 ? "/files/corvanix/corvanix_test" : "/status/404";
      checkAndUpdate(server_->url(path), downloader, log, options_);
      // And every fifth check installs, through the stand-in's units.
      if (i % 5 == 0) std::filesystem::remove(options_.installedPath);
    }
  };
  run(30);
  const long rssBefore = residentKiB();
  const size_t fdsBefore = openDescriptors();
  run(300);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(residentKiB() - rssBefore, 1024) << "KiB grown over 300 checks";
#else
  // AddressSanitizer holds freed memory in quarantine, so resident size says nothing here.
  (void)rssBefore;
#endif
  EXPECT_EQ(openDescriptors(), fdsBefore);
  ::close(devNull);
}

// Bytes this process has passed to write(), through any descriptor.
unsigned long long bytesWritten() {
  for (const auto& line : splitLines(readFile("/proc/self/io"))) {
    if (line.starts_with("wchar: ")) return std::stoull(line.substr(7));
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// An up-to-date check, with keys or without, writes (almost) nothing: no byte of the download
// reaches its temporary file, which is gone afterwards; what it writes is its log lines.
TEST_F(SignedCheckTest, AnUpToDateCheckWritesAlmostNothing) {
  // Large enough that writing it would stand out from the log lines.
  const std::string big(8 << 20, 'b');
  writeFile(options_.installedPath, big, 0755);
  publishSigned(big, key_, commentAt(2000));
  std::filesystem::create_directories(directoryOf(options_.installedSignaturePath));
  writeFile(options_.installedSignaturePath, recordOf(big, readFile(published_ + ".minisig")));
  const std::string keys = options_.trustedKeys;
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "with keys" : "without keys");
    options_.trustedKeys = keyed ? keys : "";
    const auto before = bytesWritten();
    EXPECT_EQ(check(),
              std::vector<std::string>{"Local binary is already up to date. No action needed."});
    EXPECT_LT(bytesWritten() - before, 64u * 1024) << "bytes written by an up-to-date check";
    EXPECT_FALSE(pathExists(options_.temporaryPath));
    EXPECT_TRUE(readFile(options_.installedPath) == big);
  }
}

// Builds that differ from the installed one at the first byte, inside the first piece libcurl
// hands over, in the middle, at the last byte, by one more byte or one fewer: each is installed
// byte-exact, with keys (its signature verified over what arrived) and without. Where they
// agree for a while, the bytes that agreed come from the installed file.
TEST_F(SignedCheckTest, EachDifferentBuildIsInstalledByteExact) {
  const size_t size = (size_t{1} << 20) + 3;
  std::string installed(size, '\0');
  for (size_t i = 0; i < size; ++i) installed[i] = static_cast<char>((i * 131 + i / 7) % 256);
  auto flipped = [&](size_t at) {
    std::string other = installed;
    other[at] = static_cast<char>(other[at] ^ 1);
    return other;
  };
  struct Case {
    const char* name;
    std::string published;
  } cases[] = {
      {"at byte 0", flipped(0)},
      {"inside the first piece", flipped(1000)},
      {"in the middle", flipped(size / 2)},
      {"at the last byte", flipped(size - 1)},
      {"one byte longer", installed + "L"},
      {"one byte shorter", installed.substr(0, size - 1)},
  };
  const std::string keys = options_.trustedKeys;
  for (const bool keyed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keyed ? ", with keys" : ", without keys"));
      options_.trustedKeys = keyed ? keys : "";
      std::filesystem::remove_all(dir_ / "lib");
      writeFile(options_.installedPath, installed, 0755);
      publishSigned(c.published, key_, commentAt(2000));
      const auto lines = check();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], update(installed, c.published));
      if (keyed) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), verifiedLine()), lines.end());
      }
      EXPECT_EQ(lines.back(), "Binary updated successfully at " + options_.installedPath);
      const std::string now = readFile(options_.installedPath);
      EXPECT_TRUE(now == c.published) << now.size() << " bytes installed of " << c.published.size();
      EXPECT_FALSE(pathExists(options_.temporaryPath));
    }
  }
}

}  // namespace
}  // namespace corvanix
