// A quick systemctl stand-in for the fault campaign (fault_campaign.sh), which runs the
// updater hundreds of times: the same records as sandbox.sh's shell stand-in, in a few
// milliseconds instead of a dozen processes.
//
// The folder named by CAMPAIGN_SYSTEMCTL_DIR holds:
//   units        what "list-units" prints
//   calls        one line per call: its arguments
//   trace        per call: "ARGS | last log message | sha256 of /usr/bin/corvanix | mode of
//                /usr/bin/corvanix.tmp" ("-" when missing, or not a regular file), what the
//                call saw when it began
//   violations   one line per unit stopped (by the calls before it, or by "stopped" at the
//                start) that the record of stopped units on disk does not name when a call
//                begins: a kill at that moment would leave the unit down for good. Each says
//                when the unit was stopped: "in the window open now (listing N)", since the
//                Nth "list-units" call, the last one, with which each installation begins;
//                "in an earlier window (listing N)", left stopped by an earlier check; or
//                "before this run"
//   stopped      (optional) units already stopped when the run began, one a line
//   signalled    the arguments of the call that sent a signal (below)
//
// With CAMPAIGN_FAULT_AT=N and CAMPAIGN_FAULT, the Nth call fails as a real one can: "exit1"
// (exits 1 having done nothing: a stop so failed is recorded as "stop-failed UNIT"), "killed"
// (killed by SIGKILL once recorded), "slow" (takes 3 s), "garbage" or "long" (a listing of
// bytes that are no unit lines, or a 1 MiB line before the units).
//
// With CAMPAIGN_SIGNAL_AT=N and CAMPAIGN_SIGNAL=NUMBER, the Nth call (the Nth line of calls)
// does its work, then sends that signal to its parent, the updater, and to itself, as a
// terminal's hang-up or Ctrl+C reaches a whole process group.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr const char* kLog = "/root/corvanix_update.log";
constexpr const char* kInstalled = "/usr/bin/corvanix";
constexpr const char* kTemporary = "/usr/bin/corvanix.tmp";
constexpr const char* kRecord = "/run/corvanix-updater/stopped-units";

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// readFile of the updater's own file, which may be anything: a FIFO would hold the read.
bool readRegularFile(const char* path, std::string& text) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && readFile(path, text);
}

// The message of the log's last line: what follows its date and time.
std::string lastMessage() {
  std::string text;
  if (!readRegularFile(kLog, text)) return "";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line = text.substr(text.rfind('\n') + 1);
  const size_t date = line.find(' ');
  if (date == std::string::npos) return "";
  const size_t time = line.find(' ', date + 1);
  return time == std::string::npos ? "" : line.substr(time + 1);
}

std::string sha256Of(const char* path) {
  std::string text;
  if (!readRegularFile(path, text)) return "-";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return "digest failed";
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string modeOf(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return "-";
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

bool append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
  return static_cast<bool>(out.flush());
}

std::set<std::string> linesOf(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// The violations of this call, one line each: the units down when it begins (stopped at the
// start or by an earlier call, and not started since) that the record on disk does not name,
// each with the window it was stopped in. The window open now is that of the last listing,
// this call's own when it is one. A non-regular record is not read: this stand-in must never
// wait either.
std::string unnamedStoppedUnits(const std::string& state, const std::string& args) {
  std::string text;
  // Each unit down, with the number of listings made before its stop (0: before this run).
  std::map<std::string, long> down;
  if (readFile(state + "/stopped", text)) {
    for (const std::string& unit : linesOf(text)) down[unit] = 0;
  }
  text.clear();
  long listings = 0;
  if (readFile(state + "/calls", text)) {
    std::istringstream in(text);
    for (std::string call; std::getline(in, call);) {
      if (call.rfind("list-units", 0) == 0) ++listings;
      if (call.rfind("stop ", 0) == 0) down[call.substr(5)] = listings;
      if (call.rfind("start ", 0) == 0) down.erase(call.substr(6));
    }
  }
  if (down.empty()) return "";
  const long now = listings + (args.rfind("list-units", 0) == 0 ? 1 : 0);
  std::string record;
  struct stat st;
  if (::lstat(kRecord, &st) == 0 && S_ISREG(st.st_mode)) readFile(kRecord, record);
  const std::set<std::string> named = linesOf(record);
  std::string lines;
  for (const auto& [unit, window] : down) {
    if (named.count(unit) != 0) continue;
    const std::string when = window == 0 ? "before this run"
                             : window == now
                                 ? "in the window open now (listing " + std::to_string(window) + ")"
                                 : "in an earlier window (listing " + std::to_string(window) + ")";
    lines += "at \"" + args + "\": " + unit + " stopped " + when +
             ", and the record on disk does not name it\n";
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("CAMPAIGN_SYSTEMCTL_DIR");
  if (dir == nullptr) {
    std::fputs("campaign systemctl: CAMPAIGN_SYSTEMCTL_DIR is not set\n", stderr);
    return 100;
  }
  const std::string state = dir;
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const char* faultAt = std::getenv("CAMPAIGN_FAULT_AT");
  const char* faultKind = std::getenv("CAMPAIGN_FAULT");
  std::string earlier;
  (void)readFile(state + "/calls", earlier);
  const bool faulted =
      faultAt != nullptr && faultKind != nullptr &&
      std::to_string(std::count(earlier.begin(), earlier.end(), '\n') + 1) == faultAt;
  const std::string fault = faulted ? faultKind : "";
  std::string unnamed = unnamedStoppedUnits(state, args);
  if (!unnamed.empty()) unnamed.pop_back();
  if (!unnamed.empty() && !append(state + "/violations", unnamed)) {
    std::fputs("campaign systemctl: cannot record a violation\n", stderr);
    return 100;
  }
  const std::string seen =
      args + " | " + lastMessage() + " | " + sha256Of(kInstalled) + " | " + modeOf(kTemporary);
  const bool stop = argc > 2 && std::string(argv[1]) == "stop";
  const std::string call = fault == "exit1" && stop ? "stop-failed" + args.substr(4) : args;
  if (!append(state + "/calls", call) || !append(state + "/trace", seen)) {
    std::fputs("campaign systemctl: cannot record the call\n", stderr);
    return 100;
  }
  if (faulted && !append(state + "/faulted", args)) return 100;
  if (fault == "exit1") return 1;
  if (fault == "killed") ::raise(SIGKILL);
  if (fault == "slow") ::sleep(3);
  if (argc > 1 && std::string(argv[1]) == "list-units") {
    std::string units;
    if (!readFile(state + "/units", units)) return 100;
    if (fault == "garbage") units = "\x01\xff\xfe not a unit\n\x1b[31m garbage \x80\x81\n" + units;
    if (fault == "long")
      units = std::string(1 << 20, 'x') + " loaded active running long\n" + units;
    std::fwrite(units.data(), 1, units.size(), stdout);
  }
  const char* at = std::getenv("CAMPAIGN_SIGNAL_AT");
  const char* signal = std::getenv("CAMPAIGN_SIGNAL");
  std::string calls;
  if (at != nullptr && signal != nullptr && readFile(state + "/calls", calls) &&
      std::to_string(std::count(calls.begin(), calls.end(), '\n')) == at) {
    if (!append(state + "/signalled", args) || std::fflush(stdout) != 0) return 100;
    const int number = std::atoi(signal);
    if (::kill(::getppid(), number) != 0 || ::raise(number) != 0) return 100;
  }
  return 0;
}
