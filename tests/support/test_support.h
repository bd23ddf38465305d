#pragma once

// Helpers shared by the tests: temporary folders, files, and real child processes.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvanix::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The content of the regular file at `path`; empty when there is none. Anything else there (a
// FIFO, a device) is never waited on: it fails the test, and gives the empty text.
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

// A child process started with an argument vector (no shell). Its standard output can be
// read line by line; it is killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool captureStdout = true,
                 const std::vector<std::string>& extraEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its standard output (without the line feed); empty at end of output or
  // after `timeoutMs`.
  std::string readLine(int timeoutMs = 10000);
  pid_t pid() const { return pid_; }
  // Sends `sig` and returns the raw wait status.
  int kill(int sig);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Runs `body` in a forked child, which SIGALRM ends after `seconds`, and returns its wait
// status once it has ended: code that blocks fails a test instead of hanging it. The child
// ends with _exit(0) after `body`, so it must report through files, not assertions.
int runWithin(int seconds, const std::function<void()>& body);
// A wait status as a test failure shows it: "exit status 0", "still running at its time
// limit" (SIGALRM), "killed by <signal>".
std::string waitStatusText(int status);

// While it lives, every new descriptor of this process fails with EMFILE ("too many open
// files"), as when a process has used up its limit: the soft RLIMIT_NOFILE is lowered to the
// descriptors open, and the gaps below filled. Those open stay usable.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  unsigned long long savedLimit_ = 0;
  std::vector<int> fillers_;
};

// While it lives, the calling thread has neither CAP_DAC_OVERRIDE nor CAP_DAC_READ_SEARCH in
// its effective set, so file permissions hold for root too: a file of mode 0 can't be opened
// ("permission denied"). They stay permitted, and are taken back on destruction.
class WithoutFilePermissionOverride {
 public:
  WithoutFilePermissionOverride();
  ~WithoutFilePermissionOverride();
  WithoutFilePermissionOverride(const WithoutFilePermissionOverride&) = delete;
  WithoutFilePermissionOverride& operator=(const WithoutFilePermissionOverride&) = delete;
};

// Runs a command to its end and returns its exit status (-1 when it was not run normally).
int runCommand(const std::vector<std::string>& argv);

// A CA and a server certificate for `hosts` (DNS names and IP addresses), made with the
// openssl command in `dir`: ca.pem, ca.key, server.pem, server.key.
void makeCertificates(const std::string& dir, const std::vector<std::string>& hosts,
                      const std::string& prefix = "");

// Writes a recording stand-in for systemctl to DIR/bin/systemctl and returns its path. Each
// call appends its arguments to DIR/calls as "[arg][arg]..." and lists its descriptors into
// DIR/fds.KEY; list-units prints DIR/listing (empty at first); then it kills itself with the
// signal named in DIR/signal.KEY or exits with the status in DIR/status.KEY. KEY is
// "list-units" or the unit's name; "VERB.UNIT" (status.stop.a.service) acts on one verb only. When
// DIR/echo-to names a file, each call also appends "systemctl ARGS" to it, so a test can see the
// calls among the updater's own log lines. When DIR/show names a file, each call appends
// "ARGS: CONTENT" to DIR/shown, the file's content with its line feeds as spaces ("ARGS:
// missing" when there is none), so a test can see what a file held at each call.
std::string writeFakeSystemctl(const std::string& dir);

// A child process (python3) that takes an exclusive flock(2) on `path`, made if missing,
// and holds it until it is killed. Returns once the child holds the lock.
std::unique_ptr<Child> holdLockInChild(const std::string& path);

// The loopback HTTPS test server (support/https_server.py), on a free port.
class HttpsServer {
 public:
  // `certDir` holds server.pem/server.key; requests are recorded in `certDir`/requests.log.
  explicit HttpsServer(const std::string& certDir, const std::string& certPrefix = "",
                       const std::string& docRoot = "");
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<std::string> requests() const;

 private:
  std::string log_;
  int port_ = 0;
  Child child_;
};

}  // namespace corvanix::testing
