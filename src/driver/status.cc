#include "driver/status.h"

#include <time.h>

#include <algorithm>

#include "utf8.h"

namespace corvanix {

namespace {

using Stage = CheckOutcome::Stage;

std::string clockTime(std::time_t when) {
  struct tm tm;
  char out[16] = "??:??:??";
  if (::localtime_r(&when, &tm) != nullptr) std::strftime(out, sizeof out, "%H:%M:%S", &tm);
  return out;
}

// Outside text made fit for the status line: cut at its first CR or LF like a log line, and
// every control character (C1 included), and every byte that is not part of valid UTF-8,
// shown as U+FFFD. Not
// as the log's "\xNN": the service manager of some releases drops the backslashes of a
// notification and of others keeps them; so a backslash, such as one of the log's escapes
// already in an error text, shows as U+29F5, which looks like one on every release. Piece by
// piece, so a cut never splits a character.
std::string outside(std::string_view text) {
  static constexpr std::string_view kReplacement = "\uFFFD";
  static constexpr std::string_view kBackslash = "\u29F5";
  std::string_view rest = text.substr(0, text.find_first_of("\r\n"));
  std::string out;
  while (!rest.empty()) {
    std::string_view piece = kReplacement;
    const Utf8Sequence c = utf8SequenceAt(rest);
    if (c.length > 0 && !isControlCharacter(c.codePoint)) piece = rest.substr(0, c.length);
    if (rest[0] == '\\') piece = kBackslash;
    rest.remove_prefix(c.length == 0 ? 1 : c.length);
    if (out.size() + piece.size() > kStatusOutsideMax) return out + "\u2026";
    out += piece;
  }
  return out;
}

// A download's error names the URL before the cause. When the whole would be cut, the URL
// gives way: the cause (such as the build size limit) is what a person needs at a glance,
// and the log keeps the whole text.
std::string failure(std::string_view error) {
  static constexpr std::string_view kGet = "Get \"";
  static constexpr std::string_view kAfterUrl = "\": ";
  const size_t end = error.find(kAfterUrl);
  if (error.size() <= kStatusOutsideMax || !error.starts_with(kGet) ||
      end == std::string_view::npos) {
    return outside(error);
  }
  return "Get \"\u2026\": " + outside(error.substr(end + kAfterUrl.size()));
}

std::string shortHash(const std::string& hash) {
  return "sha256 " + outside(hash.substr(0, 8)) + "\u2026";
}

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

bool ended(Stage stage) {
  return stage == Stage::UpToDate || stage == Stage::Installed || stage == Stage::Failed;
}

// What a check that is still running is doing, and since when.
std::string activity(const CheckStatus& s) {
  const CheckOutcome& o = s.outcome;
  const std::string since = " since " + clockTime(s.started);
  const std::string installing =
      "installing " + shortHash(o.remoteHash) + " (" + plural(o.units, "unit") + "): ";
  switch (o.stage) {
    case Stage::Waiting:
      return "waiting for another updater's check" + since;
    case Stage::Recovering:
      return "starting units an interrupted installation left stopped: " + outside(o.unit) + since;
    case Stage::Downloading:
      return "checking: downloading the published build" + since;
    case Stage::Comparing:
      return "checking: comparing fingerprints" + since;
    case Stage::Stopping:
      return installing + "stopping " + outside(o.unit) + since;
    case Stage::Replacing:
      return installing + "replacing the binary" + since;
    case Stage::Starting:
      return installing + "starting " + outside(o.unit) + since;
    default:
      return "checking" + since;
  }
}

}  // namespace

std::string statusText(const CheckStatus& s) {
  const CheckOutcome& o = s.outcome;
  if (s.running && !ended(o.stage)) return activity(s);
  const std::string times = "checked " + clockTime(s.ended) + ", next " + clockTime(s.next);
  switch (o.stage) {
    case Stage::UpToDate:
      return "up to date (" + shortHash(o.remoteHash) + "), " + times;
    case Stage::Installed: {
      std::string text = "updated to " + shortHash(o.remoteHash);
      if (!o.error.empty()) return text + ", units not found: " + outside(o.error) + "; " + times;
      if (!o.unitsNotStopped.empty()) {
        // Only a unit stopped and started again runs the new build for sure.
        const size_t stopped = o.units - std::min(o.units, o.unitsNotStopped.size());
        text +=
            ", " + plural(stopped - std::min(stopped, o.unitsNotStarted), "unit") + " restarted";
        if (o.unitsNotStarted > 0) {
          text += ", " + std::to_string(o.unitsNotStarted) + " failed to start";
        }
        text += ", not stopped: " + outside(o.unitsNotStopped.front());
        if (o.unitsNotStopped.size() > 1) {
          text += " and " + std::to_string(o.unitsNotStopped.size() - 1) + " more";
        }
        return text + "; " + times;
      }
      if (o.unitsNotStarted > 0) {
        text += ", " + std::to_string(o.unitsNotStarted) + " of " + plural(o.units, "unit") +
                " failed to start";
      } else if (o.units > 0) {
        text += ", " + plural(o.units, "unit") + " restarted";
      }
      return text + ", " + times;
    }
    case Stage::Failed:
      return "last check failed: " + failure(o.error) + "; " + times;
    default: {
      // A check that returned without saying how it ended.
      CheckStatus during = s;
      during.running = true;
      return "last check ended while " + activity(during) + "; " + times;
    }
  }
}

void StatusReporter::begin() {
  status_ = CheckStatus{};
  status_.started = std::time(nullptr);
}

void StatusReporter::step(const CheckOutcome& outcome) {
  notifier_.keepAlive();
  status_.outcome = outcome;
  // The ended line goes out from end(), which knows when the next check begins.
  if (ended(outcome.stage)) return;
  status_.started = std::time(nullptr);
  notifier_.status(statusText(status_));
}

void StatusReporter::end() {
  notifier_.keepAlive();
  status_.running = false;
  status_.ended = std::time(nullptr);
  status_.next = status_.ended + interval_.count();
  notifier_.status(statusText(status_));
}

}  // namespace corvanix
