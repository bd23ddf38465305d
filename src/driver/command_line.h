#pragma once

#include <optional>
#include <string>

namespace corvanix {

// The updater takes no arguments: --help and --version answer on standard output, any other
// argument is refused with one line on standard error. Neither opens or changes anything.
// Returns the exit status when there were arguments (0 for an answer, 2 for a refusal, 1 when
// the answer could not be written), or nothing when there were none and the run goes on.
std::optional<int> answerArguments(int argc, const char* const* argv);

// What --help and --version print.
std::string helpText();
std::string versionText();

}  // namespace corvanix
