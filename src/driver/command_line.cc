/*
 * Answers the command line before a run begins: without arguments it returns nothing and the
 * caller goes on, otherwise it writes one text and returns the exit status to end with. The help
 * and version texts are built from the settings compiled into the binary, so they tell what this
 * build follows. SIGPIPE is ignored before any text is written, so that a failed write comes back
 * as an error that can become a status.
 */
#include "driver/command_line.h"

#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "artifact/signature.h"
#include "outside_text.h"
#include "posix/file.h"
#include "settings.h"

namespace corvanix {

namespace {

constexpr std::string_view kProgram = "corvanix-updater";

// Replaces the first occurrence only, so a marker may stand just once in the text. It must be
// there: when it is not found, find gives npos and replace throws std::out_of_range.
void fill(std::string& text, std::string_view placeholder, const std::string& value) {
  text.replace(text.find(placeholder), placeholder.size(), value);
}

// The error is tested before the list, so that keys which do not parse are not reported as no
// keys: the one means that nothing installs, the other that builds install unsigned.
std::string trustedKeysLine() {
  auto keys = parseTrustedKeys(settings::kTrustedKeys);
  if (keys.error) return "trusted keys: unusable (" + keys.error.text() + "): no build installs";
  if (keys.value.empty()) return "trusted keys: none (builds are installed unsigned)";
  std::string line = "trusted keys:";
  for (const auto& key : keys.value) line += " " + keyIdText(key.id);
  return line + " (a build is installed only when one of them signed it)";
}

}  // namespace

std::string helpText() {
  std::string text = R"(Usage: corvanix-updater

Keeps @installed@ identical to the build published at
@url@.
Every @interval@ seconds it downloads that build and, when it differs, stops the
corvanix service units, replaces the binary and starts them again. It runs as root
until it is stopped, normally as corvanix-updater.service.

It takes no arguments and reads no configuration: what it follows is fixed when it is
built. It logs to standard output and appends the same lines to @log@.

  --help     show this help and exit
  --version  show the version and what this build follows, and exit

See man 8 corvanix-updater.
)";
  fill(text, "@installed@", settings::kInstalledBinary);
  fill(text, "@url@", settings::kArtifactUrl);
  fill(text, "@interval@", std::to_string(settings::kCheckInterval.count()));
  fill(text, "@log@", settings::kLogFile);
  return text;
}

std::string versionText() {
  // Begins with a std::string because a string_view and a literal have no + between them.
  return std::string(kProgram) + " " + settings::kVersion + "\n" +
         "distribution host: " + settings::kDistributionHost + "\n" +
         "architecture: " + settings::kArchitecture + "\n" +
         "largest build: " + std::to_string(settings::kMaxArtifactSize) +
         " bytes (UPDATER_MAX_ARTIFACT_SIZE)\n" + trustedKeysLine() + "\n";
}

std::optional<int> answerArguments(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  // A closed pipe then fails the write, which gets its line and its status, instead of ending
  // the process by a signal. Only here: the process ends without running anything after it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)sigemptyset(&ignore.sa_mask);
  // Fails only for an invalid signal or argument, which these are not.
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  const std::string_view first = argv[1];
  const bool known = first == "--help" || first == "--version";
  // "--help" alone has argc 2 and is answered; "--help --version" has argc 3 and falls through to
  // the refusal, which names "--version".
  if (argc == 2 && known) {
    const std::string text = first == "--help" ? helpText() : versionText();
    const Error e = writeAll(STDOUT_FILENO, text.data(), text.size(), "standard output");
    if (e.ok()) return 0;
    const std::string line = std::string(kProgram) + ": " + e.text() + "\n";
    (void)writeAll(STDERR_FILENO, line.data(), line.size(), "standard error");
    return 1;
  }
  // Either option alone; so after one of them, the next argument is the wrong one.
  const std::string line = std::string(kProgram) + ": unexpected argument \"" +
                           printableText(known ? argv[2] : argv[1]) + "\"; see " +
                           std::string(kProgram) + " --help\n";
  (void)writeAll(STDERR_FILENO, line.data(), line.size(), "standard error");
  return 2;
}

}  // namespace corvanix
