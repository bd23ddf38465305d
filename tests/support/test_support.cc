/*
 * Gives tests their surroundings: temporary folders, child processes, scarce descriptors, withheld
 * privileges, certificates, a fake systemctl and a local HTTPS server. Several pieces undo their
 * effect in a destructor, so a test holds the object for as long as it needs the condition. Child
 * is the base for the longer-lived helpers: HttpsServer and holdLockInChild start a Python process
 * through it and wait for a line on its output before going on. For the server, makeCertificates
 * must have run first with the same folder and prefix, as the file names are built from them.
 */
#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace corvanix::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in this string in place, so
  // afterwards it holds the real path.
  std::string templ =
      std::string(base != nullptr && *base ? base : "/tmp") + "/corvanix-test.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overloads keep filesystem errors from throwing out of a destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // A folder is visited before the iterator goes into it, so the added rights come in time to
    // list it: mode 0555 becomes 0755.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    // The inner block closes the stream, and so writes out its buffer, before the mode is set.
    // Setting it with chmod gives exactly `mode`, whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  // Without waiting: a FIFO where a test expects a file, left there by the code under test,
  // would block a read until ctest's timeout instead of failing the test.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A file that can't be opened reads as empty text, so a test that must tell missing from empty
  // needs pathExists.
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    const bool directory = S_ISDIR(st.st_mode);
    ::close(fd);
    // A folder quietly gives empty text too; a FIFO, socket or device fails the running test.
    if (!directory) ADD_FAILURE() << path << " is not a regular file: not read";
    return {};
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is missing still exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  // A final newline adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

Child::Child(const std::vector<std::string>& argv, bool captureStdout,
             const std::vector<std::string>& extraEnv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  // Pointers are taken only once envStore is complete, since a push_back may move the strings they
  // lead to.
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (captureStdout) {
    // Both ends close on exec, while the copy made as descriptor 1 stays open in the child. The
    // parent then closes its own write end, or reading would never reach the end of the output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  }
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (captureStdout) {
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Child::~Child() {
  // SIGKILL can't be caught or ignored, so the wait inside kill() is not held up by the child's
  // own handlers.
  if (pid_ > 0) kill(SIGKILL);
  if (out_ >= 0) ::close(out_);
}

// Takes one line from buffered_, reading more only when it holds no full line. If a read brings
// "PORT 80\nab", the result is "PORT 80" and "ab" stays for the next call. The timeout applies to
// each wait for data, not to the whole line.
std::string Child::readLine(int timeoutMs) {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    // What has arrived of an unfinished line stays in buffered_, so a later call can complete it.
    if (ready <= 0) return {};
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      // At the end of the output, a last line without a newline is handed out once; calls after
      // that give an empty string.
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Sends the signal and waits for the child to end, so `sig` must be one that ends it. Returns the
// raw wait status, to be read with WIFEXITED and the like, or -1 when there is no child left.
int Child::kill(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the process number may be reused; forgetting it keeps a second call or the
  // destructor from signalling a stranger.
  pid_ = -1;
  return status;
}

// Lowers the soft limit to just above the highest open descriptor, then fills the gaps below it.
// With 0, 1, 2 and 5 open the limit becomes 6, the fillers take 3 and 4, and the next open fails.
NoFreeDescriptors::NoFreeDescriptors() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) < 0) throw std::runtime_error("getrlimit failed");
  savedLimit_ = limit.rlim_cur;
  int highest = 2;
  for (int fd = 0; fd < 65536 && static_cast<rlim_t>(fd) < limit.rlim_cur; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &limit) < 0) throw std::runtime_error("setrlimit failed");
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers_.push_back(fd);
  }
}

NoFreeDescriptors::~NoFreeDescriptors() {
  for (int fd : fillers_) ::close(fd);
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Only the soft limit was lowered, and raising it again up to the hard limit needs no
    // privilege.
    limit.rlim_cur = static_cast<rlim_t>(savedLimit_);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

namespace {
// Adds or takes away the two capabilities that let root past file permissions.
void setFilePermissionOverride(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface passes capabilities as two 32-bit halves; both bits used here lie
  // in the first.
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) < 0) throw std::runtime_error("capget failed");
  const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  // Only the effective set changes. The permitted set keeps the capabilities, which is what allows
  // the later call to turn them on again.
  data[0].effective = on ? (data[0].effective | bits) : (data[0].effective & ~bits);
  if (::syscall(SYS_capset, &header, data) < 0) throw std::runtime_error("capset failed");
}
}  // namespace

WithoutFilePermissionOverride::WithoutFilePermissionOverride() { setFilePermissionOverride(false); }

WithoutFilePermissionOverride::~WithoutFilePermissionOverride() {
  // An exception leaving a destructor would end the whole test program, so it becomes a test
  // failure instead.
  try {
    setFilePermissionOverride(true);
  } catch (const std::exception&) {
    ADD_FAILURE() << "the file permission override could not be taken back";
  }
}

// Runs `body` in a forked child and returns its raw wait status, which waitStatusText puts into
// words. Memory changed by `body` stays in the child, so it has to report through its exit status
// or through files. A limit of 0 seconds sets no alarm.
int runWithin(int seconds, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // SIGALRM ends the child whatever the test process held or ignored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &dfl, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    ::alarm(static_cast<unsigned>(seconds));
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  // Tested before the general signal case, because SIGALRM is how runWithin ends a child that
  // overruns.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "still running at its time limit";
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Returns the exit status, or -1 both when the program can't be started and when a signal ended
// it.
int runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes a CA that lasts two days, then a server key and request, and signs the request with the
// CA. `hosts` must not be empty, as its first entry becomes the common name; `prefix` lets several
// sets share a folder.
void makeCertificates(const std::string& dir, const std::vector<std::string>& hosts,
                      const std::string& prefix) {
  auto run = [](const std::vector<std::string>& argv) {
    if (runCommand(argv) != 0) throw std::runtime_error("openssl failed: " + argv[1]);
  };
  const std::string ossl = TEST_OPENSSL;
  const std::string ca = dir + "/" + prefix + "ca";
  const std::string srv = dir + "/" + prefix + "server";
  run({
      ossl,
      "req",
      "-x509",
      "-newkey",
      "ec",
      "-pkeyopt",
      "ec_paramgen_curve:prime256v1",
      "-nodes",
      "-keyout",
      ca + ".key",
      "-out",
      ca + ".pem",
      "-days",
      "2",
      "-subj",
      "/CN=corvanix test CA",
  });
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < hosts.size(); ++i) {
    bool ip = hosts[i].find_first_not_of("0123456789.:") == std::string::npos;
    san += (i ? "," : "") + std::string(ip ? "IP:" : "DNS:") + hosts[i];
  }
  writeFile(srv + ".ext", san + "\nbasicConstraints=CA:FALSE\n");
  run({ossl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", srv + ".key", "-out", srv + ".csr", "-subj", "/CN=" + hosts.at(0)});
  run({ossl, "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
       "-CAcreateserial", "-out", srv + ".pem", "-days", "2", "-extfile", srv + ".ext"});
}

namespace {
// Written for bash, which opens the redirections of a command it runs in the child, so the
// descriptor listing shows the shell's descriptors as it got them.
constexpr const char* kFakeSystemctl = R"sh(#!/bin/bash
dir=@DIR@
if [ "$1" = list-units ]; then key=$1; else key=$2; fi
printf '[%s]' "$@" >>"$dir/calls"
echo >>"$dir/calls"
if [ -f "$dir/echo-to" ]; then echo "systemctl $*" >>"$(<"$dir/echo-to")"; fi
ls -l "/proc/$$/fd" >"$dir/fds.$key"
if [ -f "$dir/show" ]; then
  shown="$(<"$dir/show")"
  if [ -f "$shown" ]; then echo "$*: $(tr '\n' ' ' <"$shown")"; else echo "$*: missing"; fi >>"$dir/shown"
fi
if [ "$1" = list-units ]; then cat "$dir/listing"; fi
for f in "$dir/signal.$1.$key" "$dir/signal.$key"; do
  if [ -f "$f" ]; then kill -s "$(<"$f")" $$; fi
done
for f in "$dir/status.$1.$key" "$dir/status.$key"; do
  if [ -f "$f" ]; then exit "$(<"$f")"; fi
done
exit 0
)sh";
}  // namespace

// The script logs a call before it looks for a signal or status file, so calls made to fail are
// listed too. A file status.stop.a.service holding 5 makes "stop a.service" exit 5;
// status.a.service covers the other verbs as well.
std::string writeFakeSystemctl(const std::string& dir) {
  fs::create_directories(dir + "/bin");
  std::string script = kFakeSystemctl;
  // The path is put between single quotes for bash, so it must not contain one itself.
  script.replace(script.find("@DIR@"), 5, "'" + dir + "'");
  writeFile(dir + "/bin/systemctl", script, 0755);
  writeFile(dir + "/listing", "");
  return dir + "/bin/systemctl";
}

namespace {
std::vector<std::string> serverArgs(const std::string& certDir, const std::string& prefix,
                                    const std::string& docRoot) {
  return {TEST_PYTHON3, std::string(TEST_SUPPORT_DIR) + "/https_server.py",
          "--cert",     certDir + "/" + prefix + "server.pem",
          "--key",      certDir + "/" + prefix + "server.key",
          "--root",     docRoot,
          "--log",      certDir + "/" + prefix + "requests.log"};
}
}  // namespace

HttpsServer::HttpsServer(const std::string& certDir, const std::string& certPrefix,
                         const std::string& docRoot)
    : log_(certDir + "/" + certPrefix + "requests.log"),
      child_(serverArgs(certDir, certPrefix, docRoot)) {
  // The port is known only once the server prints it: "PORT 40123" gives 40123. If the line
  // doesn't come, the exception destroys child_, which kills the process.
  std::string line = child_.readLine(20000);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("test server did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

std::string HttpsServer::url(const std::string& path) const {
  // A client that checks host names needs "localhost" among the hosts given to makeCertificates.
  return "https://localhost:" + std::to_string(port_) + path;
}

std::unique_ptr<Child> holdLockInChild(const std::string& path) {
  // The child prints only after it has the lock, and flushes because output to a pipe is buffered.
  // The lock lasts until the returned Child is destroyed, or for 600 seconds at the longest.
  auto child = std::make_unique<Child>(std::vector<std::string>{TEST_PYTHON3, "-c",
                                                                "import fcntl, sys, time\n"
                                                                "f = open(sys.argv[1], 'a')\n"
                                                                "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                                                "print('locked', flush=True)\n"
                                                                "time.sleep(600)\n",
                                                                path});
  if (child->readLine(20000) != "locked") throw std::runtime_error("no lock taken on " + path);
  return child;
}

// The log is read afresh on each call, and gives an empty list while the file does not exist.
std::vector<std::string> HttpsServer::requests() const { return splitLines(readFile(log_)); }

}  // namespace corvanix::testing
