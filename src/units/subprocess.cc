#include "units/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "posix/file.h"
#include "posix/stop_requests.h"

extern char** environ;

namespace corvanix {
namespace {

constexpr const char* kNullDevice = "/dev/null";

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Asks with the effective ids, the ones exec checks; for root any execute bit will do.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error spawnError(const std::string& path, int err) {
  return Error::withText("fork/exec " + path + ": " + errnoText(err));
}

// posix_spawn's file actions and attributes, destroyed on every way out of spawn().
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (haveActions_) (void)posix_spawn_file_actions_destroy(&actions_);
    if (haveAttr_) (void)posix_spawnattr_destroy(&attr_);
  }

  // Returns 0 or an errno value.
  int init() {
    int rc = posix_spawn_file_actions_init(&actions_);
    if (rc != 0) return rc;
    haveActions_ = true;
    rc = posix_spawnattr_init(&attr_);
    if (rc != 0) return rc;
    haveAttr_ = true;
    return 0;
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool haveActions_ = false;
  bool haveAttr_ = false;
};

// Fills in how the child starts; returns 0 or an errno value.
int prepare(SpawnSetup& setup, int stdoutFd) {
  int rc = setup.init();
  if (rc != 0) return rc;
  posix_spawn_file_actions_t* actions = setup.actions();
  // Output first: if our own 0 or 2 were closed the pipe may have landed there, and the null
  // device opens below would replace it.
  if (stdoutFd >= 0) {
    rc = posix_spawn_file_actions_adddup2(actions, stdoutFd, 1);
  } else {
    rc = posix_spawn_file_actions_addopen(actions, 1, kNullDevice, O_WRONLY, 0);
  }
  if (rc != 0) return rc;
  rc = posix_spawn_file_actions_addopen(actions, 0, kNullDevice, O_RDONLY, 0);
  if (rc != 0) return rc;
  rc = posix_spawn_file_actions_addopen(actions, 2, kNullDevice, O_WRONLY, 0);
  if (rc != 0) return rc;
  // Our descriptors carry O_CLOEXEC, but a library's might not.
  rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (rc != 0) return rc;

  // The command starts as the updater did. What this process blocks (a held stop request)
  // would stay blocked in it after the exec, and a command we wait for must stay stoppable by
  // the usual signals; but what the updater's parent made it ignore stays ignored, so a
  // terminal's hang-up under nohup ends neither the updater nor the command it waits for.
  sigset_t none, reset;
  if (sigemptyset(&none) != 0 || sigfillset(&reset) != 0) return errno;
  (void)sigdelset(&reset, SIGKILL);
  (void)sigdelset(&reset, SIGSTOP);
  const sigset_t keep = signalsIgnoredAtStart();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&keep, sig) == 1) (void)sigdelset(&reset, sig);
  }
  rc = posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc != 0) return rc;
  rc = posix_spawnattr_setsigdefault(setup.attr(), &reset);
  if (rc != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A Ctrl+C goes to the terminal's whole foreground group: while the updater holds it, the
  // stop or start it waits for must not die of it.
  if (stopRequestsHeld()) {
    rc = posix_spawnattr_setpgroup(setup.attr(), 0);
    if (rc != 0) return rc;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return posix_spawnattr_setflags(setup.attr(), flags);
}

Error readAll(int fd, const std::string& path, std::string* output) {
  const std::string what = "output of " + path;
  char buffer[65536];
  for (;;) {
    auto got = readSome(fd, buffer, sizeof buffer, what);
    if (got.error) return got.error;
    if (got.value == 0) return Error();
    output->append(buffer, got.value);
  }
}

// The one place a command is run; `output` null sends its standard output to the null device.
Error run(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return Error::withText("exec: no command");
  const char* searchPath = std::getenv("PATH");
  auto found = lookPath(argv[0], searchPath != nullptr ? searchPath : "");
  if (found.error) return found.error;
  const std::string& path = found.value;

  UniqueFd readEnd, writeEnd;
  if (output != nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::withText("pipe: " + errnoText(errno));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }

  SpawnSetup setup;
  int rc = prepare(setup, writeEnd.get());
  if (rc != 0) return spawnError(path, rc);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), environ);
  // Only the child may hold the write end, or the read below would never see the end.
  writeEnd.reset();
  if (rc != 0) return spawnError(path, rc);

  // Read while it runs: a listing larger than the pipe would otherwise block it forever.
  Error readError;
  if (output != nullptr) readError = readAll(readEnd.get(), path, output);
  // Closed before waiting, so after a failed read the command's next write fails instead of
  // blocking on a full pipe.
  readEnd.reset();

  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::withText("wait: " + errnoText(errno));
  }
  if (Error failed = waitStatusError(status)) return failed;
  return readError;
}

}  // namespace

Result<std::string> lookPath(const std::string& file, std::string_view searchPath) {
  if (file.find('/') != std::string::npos) return {file, Error()};
  for (size_t start = 0; !searchPath.empty();) {
    size_t colon = searchPath.find(':', start);
    std::string_view dir = searchPath.substr(start, colon - start);
    // An empty or relative entry names the working directory, which may be anyone's (/tmp): a
    // program planted there must never run as root in place of the real one.
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + file;
      if (isExecutableFile(candidate)) return {std::move(candidate), Error()};
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return {std::string(),
          Error::withText("exec: \"" + file + "\": executable file not found in $PATH")};
}

std::string signalName(int sig) {
  // sigdescr_np ignores the locale, so the log reads the same on every machine.
  const char* desc = sigdescr_np(sig);
  if (desc == nullptr) return "signal " + std::to_string(sig);
  std::string name = desc;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error::withText("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return Error::withText("signal: " + signalName(WTERMSIG(status)));
  // Stopped and continued children are only reported when asked for, which we never do.
  return Error::withText("unexpected wait status " + std::to_string(status));
}

Result<std::string> runCapturingOutput(const std::vector<std::string>& argv) {
  std::string output;
  Error error = run(argv, &output);
  if (error) return {std::string(), std::move(error)};
  return {std::move(output), Error()};
}

Error runQuietly(const std::vector<std::string>& argv) { return run(argv, nullptr); }

}  // namespace corvanix
