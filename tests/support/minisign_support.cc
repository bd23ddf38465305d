/*
 * Runs the minisign program as a child process to make keys, sign files and check signatures, and
 * parses the text files it writes. A key from makeMinisignKey feeds both minisignSign, which uses
 * its secret file, and minisignVerify, which passes the public key line itself on the command
 * line. Key making and signing go through runMinisign, which throws on a nonzero exit;
 * verification spawns minisign itself, because there a refusal is a result to return along with
 * the output.
 */
#include "minisign_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace corvanix::testing {

namespace {
// minisign talks on its standard output; keep it out of the test's output.
void runMinisign(std::vector<std::string> args) {
  // With the program put in front, args[1] is the mode option, so a failed signing reads "minisign
  // -S failed".
  args.insert(args.begin(), TEST_MINISIGN);
  // These pointers lead into the strings of args, which must therefore stay unchanged until the
  // spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("minisign " + args[1] + " failed");
  }
}
}  // namespace

MinisignKey makeMinisignKey(const std::string& dir, const std::string& name) {
  const std::string pub = dir + "/" + name + ".pub";
  MinisignKey key;
  key.secretFile = dir + "/" + name + ".key";
  runMinisign({"-G", "-W", "-p", pub, "-s", key.secretFile});
  // The newline at the end of the file makes no third line in splitLines, so a comment line and a
  // key line count as two.
  const auto lines = splitLines(readFile(pub));
  const std::string prefix = "untrusted comment: minisign public key ";
  if (lines.size() != 2 || lines[0].rfind(prefix, 0) != 0) {
    throw std::runtime_error("unexpected public key file " + pub);
  }
  key.id = lines[0].substr(prefix.size());
  key.publicKey = lines[1];
  return key;
}

void minisignSign(const MinisignKey& key, const std::string& file, const std::string& signatureFile,
                  const std::optional<std::string>& trustedComment, bool legacy) {
  std::vector<std::string> args = {"-S", "-s", key.secretFile, "-m", file, "-x", signatureFile};
  // An optional that holds an empty string still passes -t; only one without a value leaves the
  // comment to minisign.
  if (trustedComment) {
    args.push_back("-t");
    args.push_back(*trustedComment);
  }
  if (legacy) args.push_back("-l");
  runMinisign(args);
}

long long signedTimestamp(const std::string& signatureFile) {
  const std::string prefix = "trusted comment: timestamp:";
  for (const auto& line : splitLines(readFile(signatureFile))) {
    // std::stoll stops at the first character that is no digit: "1700000000\tfile:a" behind the
    // prefix gives 1700000000.
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  throw std::runtime_error("no timestamp in " + signatureFile);
}

void waitPastSecond(long long seconds) {
  while (static_cast<long long>(::time(nullptr)) <= seconds) ::usleep(20000);
}

MinisignVerdict minisignVerify(const MinisignKey& key, const std::string& file,
                               const std::string& signatureFile) {
  std::vector<std::string> args = {TEST_MINISIGN, "-V", "-q", "-P",         key.publicKey,
                                   "-m",          file, "-x", signatureFile};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both outputs share one pipe, so their text is collected in the order it was written.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot run " + args[0]);
  }
  MinisignVerdict verdict;
  char buffer[4096];
  // Drain the pipe before waiting for the exit: a child blocked on a full pipe would never end.
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    verdict.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as not accepted, like a nonzero exit.
  verdict.accepted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return verdict;
}

}  // namespace corvanix::testing
