// Times one update check through the library, as the updater makes it, for bench/run.sh.
//
//   check_bench URL INSTALLED TEMPORARY LOG unchanged|unchanged-signed|changed|signed [CA_BUNDLE]
//
// "signed" is the changed check of an updater built with trusted keys: the minisign public
// keys in CHECK_BENCH_TRUSTED_KEYS, and URL.minisig published beside the build.
// Without CA_BUNDLE it trusts the system store, as the updater does; with one, it shows what
// the system store's size costs.
// Prints "check_seconds=S vmhwm_kib=K start_rss_kib=R check_cpu_seconds=C rss_anon_kib=A" (R:
// resident before the check, i.e. what the program and its libraries cost on their own; C: the
// user and system CPU time of the check itself, every thread of the process; A: the private
// memory left once the check is over, what the daemon holds through its pause) and exits 0 only
// when the check
// logged the expected outcome, so that a broken server or a wrong file can never pass for a fast
// check.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "artifact/download.h"
#include "log/update_log.h"
#include "update/check.h"

namespace {

long statusKib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// User plus system CPU time of every thread of this process so far.
double cpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const long startKib = statusKib("VmRSS:");
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s URL INSTALLED TEMPORARY LOG unchanged|changed|signed [CA_BUNDLE]\n",
                 argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string logPath = argv[4];
  const std::string expect = argv[5];
  std::vector<const char*> wanted;
  if (expect == "unchanged" || expect == "unchanged-signed") {
    wanted = {"Local binary is already up to date."};
  } else if (expect == "changed") {
    wanted = {"Update detected!", "Binary updated successfully"};
  } else if (expect == "signed") {
    wanted = {"Update detected!", "Signature verified: key ", "Binary updated successfully"};
  } else {
    std::fprintf(
        stderr,
        "check_bench: expected outcome must be unchanged, unchanged-signed, changed or signed\n");
    return 2;
  }
  const char* keys = std::getenv("CHECK_BENCH_TRUSTED_KEYS");
  const bool keyed = expect == "signed" || expect == "unchanged-signed";
  if (keyed && (keys == nullptr || *keys == '\0')) {
    std::fprintf(stderr, "check_bench: %s needs CHECK_BENCH_TRUSTED_KEYS\n", expect.c_str());
    return 2;
  }

  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    std::perror("check_bench: open");
    return 2;
  }
  corvanix::UpdateLog log(nullFd, logFd);
  corvanix::DownloadOptions downloadOptions;
  if (argc == 7) downloadOptions.caBundle = argv[6];
  corvanix::Downloader downloader(downloadOptions);
  corvanix::CheckOptions options;
  options.installedPath = argv[2];
  options.temporaryPath = argv[3];
  // Beside the download, never the machine's own.
  options.recordPath = options.temporaryPath + ".record";
  options.lockPath = options.temporaryPath + ".lock";
  options.installedSignaturePath = options.temporaryPath + ".installed.minisig";
  // This program's own build has no keys; only the signed checks are given some.
  options.trustedKeys = keyed ? keys : "";

  const double cpuStart = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  corvanix::checkAndUpdate(url, downloader, log, options);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double cpu = cpuSeconds() - cpuStart;

  const std::string logged = readAll(logPath);
  for (const char* text : wanted) {
    if (logged.find(text) == std::string::npos || logged.find("Error") != std::string::npos ||
        logged.find("Warning") != std::string::npos) {
      std::fprintf(stderr, "check_bench: expected \"%s\" in the log, got:\n%s", text,
                   logged.c_str());
      return 1;
    }
  }
  std::printf(
      "check_seconds=%.6f vmhwm_kib=%ld start_rss_kib=%ld check_cpu_seconds=%.6f "
      "rss_anon_kib=%ld\n",
      took.count(), statusKib("VmHWM:"), startKib, cpu, statusKib("RssAnon:"));
  return 0;
}
