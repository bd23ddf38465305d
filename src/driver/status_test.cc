/*
 * Pins the exact wording of the status line and the messages that carry it to the service manager.
 * Most cases build a CheckStatus through running() or ended(), pass it to statusText() and compare
 * the whole result, so a changed word or separator fails here. One test takes its outcome from a
 * real check against a local HTTPS server, and the last drives StatusReporter and reads back what
 * arrived on a notify socket. Literal times such as 05:06:07 come from kStarted and hold only in
 * the UTC zone that the fixture sets.
 */
#include "driver/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "artifact/download.h"
#include "log/update_log.h"
#include "notify_socket.h"
#include "test_support.h"

namespace corvanix {
namespace {

using Stage = CheckOutcome::Stage;

// 64 digits, the length of a SHA-256 in hex. The filler differs from the first eight, so a line
// that showed more than 1a2b3c4d would not match.
const std::string kHash = "1a2b3c4d" + std::string(56, 'e');
constexpr std::time_t kStarted = 1772600767;  // 2026-03-04 05:06:07 UTC

class StatusTextTest : public ::testing::Test {
 protected:
  // statusText() prints local time, so without this the expected times would depend on the
  // machine's zone. tzset() makes the C library read TZ again. Nothing restores the old value
  // afterwards.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

CheckStatus running(Stage stage, size_t units = 0, const std::string& unit = "") {
  CheckStatus s;
  s.outcome.stage = stage;
  s.outcome.units = units;
  s.outcome.unit = unit;
  // Relies on the order in which Stage declares its values: stages from Stopping on get the
  // fingerprint that their lines show, while Waiting, Recovering, Downloading and Comparing stay
  // without one.
  if (stage >= Stage::Stopping) s.outcome.remoteHash = kHash;
  s.started = kStarted;
  return s;
}

// Starts from running(), so `started` and the fingerprint rule carry over. The case of a check
// that ended at Comparing needs that start time: its line still says "since 05:06:07".
CheckStatus ended(Stage stage, size_t units = 0, size_t notStarted = 0,
                  const std::string& error = "", std::vector<std::string> notStopped = {}) {
  CheckStatus s = running(stage, units);
  s.outcome.unitsNotStarted = notStarted;
  s.outcome.unitsNotStopped = std::move(notStopped);
  s.outcome.error = error;
  s.running = false;
  // Two seconds after the start gives 05:06:09, and the next check follows 60 seconds after the
  // end, at 05:07:09.
  s.ended = kStarted + 2;
  s.next = kStarted + 62;
  return s;
}

TEST_F(StatusTextTest, EachOutcomeHasItsLine) {
  // The times follow a comma when the line's own words come before them, and a semicolon after an
  // error text, a unit name or an unfinished step. Restarted units are the total less those not
  // started and not stopped: 3 units with one of each leave 3 - 1 - 1 = 1.
  const std::string times = "checked 05:06:09, next 05:07:09";
  const std::string installing = "installing sha256 1a2b3c4d\u2026 (2 units): ";
  const std::string since = " since 05:06:07";
  struct Case {
    const char* name;
    CheckStatus status;
    std::string want;
  } cases[] = {
      {"waiting for the lock", running(Stage::Waiting),
       "waiting for another updater's check" + since},
      {"starting what an interrupted installation left stopped",
       running(Stage::Recovering, 0, "corvanix-a.service"),
       "starting units an interrupted installation left stopped: corvanix-a.service" + since},
      {"downloading", running(Stage::Downloading),
       "checking: downloading the published build" + since},
      {"comparing", running(Stage::Comparing), "checking: comparing fingerprints" + since},
      {"stopping a unit", running(Stage::Stopping, 2, "corvanix-a.service"),
       installing + "stopping corvanix-a.service" + since},
      {"replacing", running(Stage::Replacing, 2), installing + "replacing the binary" + since},
      {"starting a unit", running(Stage::Starting, 2, "corvanix-b.service"),
       installing + "starting corvanix-b.service" + since},
      {"one unit", running(Stage::Replacing, 1),
       "installing sha256 1a2b3c4d\u2026 (1 unit): replacing the binary" + since},
      {"up to date", ended(Stage::UpToDate), "up to date (sha256 1a2b3c4d\u2026), " + times},
      {"installed, units restarted", ended(Stage::Installed, 2),
       "updated to sha256 1a2b3c4d\u2026, 2 units restarted, " + times},
      {"installed, one unit", ended(Stage::Installed, 1),
       "updated to sha256 1a2b3c4d\u2026, 1 unit restarted, " + times},
      {"installed, no unit", ended(Stage::Installed), "updated to sha256 1a2b3c4d\u2026, " + times},
      {"installed, a start failed", ended(Stage::Installed, 3, 1),
       "updated to sha256 1a2b3c4d\u2026, 1 of 3 units failed to start, " + times},
      // Started while it still ran, a unit whose stop failed may run the earlier build: it is
      // not counted as restarted, and it is named.
      {"installed, a stop failed", ended(Stage::Installed, 2, 0, "", {"corvanix-a.service"}),
       "updated to sha256 1a2b3c4d\u2026, 1 unit restarted, not stopped: corvanix-a.service; " +
           times},
      {"installed, the one unit's stop failed",
       ended(Stage::Installed, 1, 0, "", {"corvanix-a.service"}),
       "updated to sha256 1a2b3c4d\u2026, 0 units restarted, not stopped: corvanix-a.service; " +
           times},
      {"installed, two stops failed",
       ended(Stage::Installed, 3, 0, "", {"corvanix-a.service", "corvanix-b.service"}),
       "updated to sha256 1a2b3c4d\u2026, 1 unit restarted, not stopped: corvanix-a.service and 1 "
       "more; " +
           times},
      {"installed, a stop and another unit's start failed",
       ended(Stage::Installed, 3, 1, "", {"corvanix-a.service"}),
       "updated to sha256 1a2b3c4d\u2026, 1 unit restarted, 1 failed to start, not stopped: "
       "corvanix-a.service; " +
           times},
      {"installed, units not found", ended(Stage::Installed, 0, 0, "exit status 1"),
       "updated to sha256 1a2b3c4d\u2026, units not found: exit status 1; " + times},
      {"download failed", ended(Stage::Failed, 0, 0, "bad status: 503 Service Unavailable"),
       "last check failed: bad status: 503 Service Unavailable; " + times},
      {"ended without saying how", ended(Stage::Comparing),
       "last check ended while checking: comparing fingerprints since 05:06:07; " + times},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message. EXPECT_EQ does not stop the loop, so one run shows
    // every row that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusText(c.status), c.want);
  }
}

TEST_F(StatusTextTest, OutsideTextIsOneShortValidUtf8Line) {
  const std::string tail = "; checked 05:06:09, next 05:07:09";
  // Three bytes short of the limit, 157 of 160. One two-byte é still fits (159) and a second would
  // make 161, so it is dropped whole. Likewise "r" makes 158, and the three-byte U+FFFD for \x01
  // would make 161.
  const std::string cut = std::string(kStatusOutsideMax - 3, 'r');
  // A well-formed C1 control is two bytes but becomes one U+FFFD, whereas malformed input gets one
  // for each byte: the surrogate \xed\xa0\x80 gives three, \xf4\x90\x80\x80 (beyond U+10FFFF) four
  // and the truncated \xe2\x82 two. The C1 literal is split before "2J" because a hex escape would
  // otherwise take in the 2 as a further digit.
  struct Case {
    const char* name;
    std::string error;
    std::string want;
  } cases[] = {
      {"line feed and what follows", "bad status: 503 x\nREADY=1", "bad status: 503 x"},
      {"control bytes", "bad status: 503 \x1b[31mred\x7f\t.",
       "bad status: 503 \uFFFD[31mred\uFFFD\uFFFD."},
      {"C1 controls",
       "bad status: 503 \xc2\x9b"
       "2J\xc2\x85\xc2\xa0.",
       "bad status: 503 \uFFFD2J\uFFFD\u00A0."},
      {"UTF-8 kept", "bad status: 503 Indisponibilit\xc3\xa9",
       "bad status: 503 Indisponibilit\xc3\xa9"},
      {"invalid UTF-8 escaped", "503 \xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
       "503 \uFFFD\uFFFD(\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"backslashes shown alike on every release", "C:\\x y", "C:\u29F5x y"},
      {"long text cut", std::string(1000, 'r'), std::string(kStatusOutsideMax, 'r') + "\u2026"},
      {"never inside a character", cut + "\xc3\xa9\xc3\xa9", cut + "\xc3\xa9\u2026"},
      {"never inside a replacement", cut + "r\x01", cut + "r\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusText(ended(Stage::Failed, 0, 0, c.error)),
              "last check failed: " + c.want + tail);
  }
  // Unit names come from outside too, also those of a record.
  EXPECT_EQ(statusText(running(Stage::Stopping, 1, "corvanix-\x1b.service")),
            "installing sha256 1a2b3c4d\u2026 (1 unit): stopping corvanix-\uFFFD.service since "
            "05:06:07");
  // The cut at the line feed applies to the unit name alone, so " since 05:06:07" still follows.
  // Newlines separate assignments in a notify message, so READY=1 on a line of its own would be
  // read as one.
  EXPECT_EQ(statusText(running(Stage::Recovering, 0, "corvanix-\x1b.service\nREADY=1")),
            "starting units an interrupted installation left stopped: corvanix-\uFFFD.service "
            "since 05:06:07");
}

// A download's failure keeps its cause: the URL gives way when both would not fit, and a
// cause too long by itself is cut like any text from outside.
TEST_F(StatusTextTest, DownloadFailureKeepsItsCauseWhateverTheUrl) {
  const std::string tail = "; checked 05:06:09, next 05:07:09";
  // 82 bytes. With the 8 bytes of Get "": and its space, the 59-byte short URL makes 149 and fits
  // in 160, while the 79-byte long one makes 169 and has to give way.
  const std::string limit =
      "the build is larger than the limit of 1073741824 bytes (UPDATER_MAX_ARTIFACT_SIZE)";
  // Only 56 bytes, so even the long URL would fit (8 + 79 + 56 = 143). The case therefore adds 60
  // characters to the URL, which makes 203.
  const std::string reserve = "the build would leave less than 256 MiB free on /usr/bin";
  const std::string shortUrl = "https://corvanix-dist.invalid/files/corvanix/corvanix_amd64";
  const std::string longUrl =
      "https://updates.corvanix.example-company.com:8443/files/corvanix/corvanix_amd64";
  // Once the URL is dropped, the limit counts the cause alone, so 160 c's follow the shortened
  // prefix. In an error without a URL, the leading "open ..." counts towards the 160 bytes.
  struct Case {
    const char* name;
    std::string error;
    std::string want;
  } cases[] = {
      {"fits: shown as it is", "Get \"" + shortUrl + "\": " + limit,
       "Get \"" + shortUrl + "\": " + limit},
      {"too long: the URL gives way", "Get \"" + longUrl + "\": " + limit,
       "Get \"\u2026\": " + limit},
      {"too long, the reserve", "Get \"" + longUrl + std::string(60, 'x') + "\": " + reserve,
       "Get \"\u2026\": " + reserve},
      {"a cause too long by itself is still cut",
       "Get \"" + shortUrl + "\": " + std::string(200, 'c'),
       "Get \"\u2026\": " + std::string(kStatusOutsideMax, 'c') + "\u2026"},
      {"other errors are cut as before", "open /usr/bin/corvanix.tmp: " + std::string(200, 'c'),
       "open /usr/bin/corvanix.tmp: " +
           std::string(kStatusOutsideMax - std::string("open /usr/bin/corvanix.tmp: ").size(),
                       'c') +
           "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusText(ended(Stage::Failed, 0, 0, c.error)),
              "last check failed: " + c.want + tail);
  }
}

// A server's reason phrase of any size, through a real check against a loopback server, gives
// a status line no longer than its bound on text from outside allows.
TEST_F(StatusTextTest, AHugeReasonPhraseFromTheServerGivesAShortLine) {
  testing::TempDir certs, docroot, dir;
  testing::makeCertificates(certs.path(), {"localhost"});
  testing::HttpsServer server(certs.path(), "", docroot.path());
  CheckOptions options;
  options.installedPath = dir / "corvanix";
  options.temporaryPath = dir / "corvanix.tmp";
  options.recordPath = dir / "state/stopped-units";
  options.lockPath = dir / "state/lock";
  options.installedSignaturePath = dir / "lib/installed.minisig";
  options.units.ownCgroupFile = dir / "no-cgroup";
  options.trustedKeys = "";
  std::optional<CheckOutcome> outcome;
  // Each step overwrites the copy, so after the check it holds the last outcome reported, which is
  // the final one.
  options.onStep = [&](const CheckOutcome& o) { outcome = o; };
  DownloadOptions downloadOptions;
  downloadOptions.caBundle = certs.path() + "/ca.pem";
  Downloader downloader(downloadOptions);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  // This constructor leaves the descriptor with the caller, so the test closes it itself, once,
  // although it serves as both outputs.
  UpdateLog log(devNull, devNull);
  // The second is refused by the HTTP client before its reason phrase is read.
  for (const char* bytes : {"100000", "1000000"}) {
    SCOPED_TRACE(bytes);
    // Without this, a second check that reported no step would pass on the outcome of the first.
    outcome.reset();
    checkAndUpdate(server.url(std::string("/long-reason/404/") + bytes), downloader, log, options);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->stage, Stage::Failed);
    // The end and next times stay 0, shown as 00:00:00 in UTC. The bound below is thus 19 + 160 +
    // 36 = 215 bytes, with the ellipsis counted as three.
    CheckStatus status;
    status.outcome = *outcome;
    status.running = false;
    const std::string line = statusText(status);
    // Its own cut of the error, at kStatusOutsideMax bytes, stays.
    EXPECT_LE(line.size(), std::string("last check failed: ").size() + kStatusOutsideMax +
                               std::string("\u2026; checked 00:00:00, next 00:00:00").size())
        << line.substr(0, 2000);
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(line.rfind("last check failed: ", 0), 0u) << line;
  }
  ::close(devNull);
}

TEST_F(StatusTextTest, ReporterSendsEachStepAndTheEndedLineWithTheNextCheck) {
  testing::NotifySocket socket;
  Notifier notifier;
  StatusReporter reporter(notifier, std::chrono::seconds(60));
  reporter.begin();
  // Taken before end() runs, as `finished` is taken after it, so the end time that the reporter
  // reads from the clock lies between the two.
  const std::time_t began = std::time(nullptr);
  CheckOutcome o;
  reporter.step(o);
  o.stage = Stage::Comparing;
  reporter.step(o);
  o.stage = Stage::UpToDate;
  o.remoteHash = kHash;
  reporter.step(o);  // told by end(), which knows when the next check is
  reporter.end();
  const std::time_t finished = std::time(nullptr);

  auto texts = socket.texts();
  // Five calls give three status lines: downloading, comparing and the ended line. The step with
  // UpToDate adds none of its own.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind("STATUS=checking: downloading the published build since ", 0), 0u)
      << texts[0];
  EXPECT_EQ(texts[1].rfind("STATUS=checking: comparing fingerprints since ", 0), 0u) << texts[1];
  // The times come from the clock; the test may straddle a second.
  bool matched = false;
  // Tries each second the check may have ended in and accepts any match. The 60 added to `next`
  // must equal the interval given to the reporter.
  for (std::time_t t = began; t <= finished; ++t) {
    CheckStatus want = ended(Stage::UpToDate);
    want.outcome.remoteHash = kHash;
    want.ended = t;
    want.next = t + 60;
    matched |= texts[2] == "STATUS=" + statusText(want);
  }
  EXPECT_TRUE(matched) << texts[2];
}

}  // namespace
}  // namespace corvanix
