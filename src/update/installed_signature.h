#pragma once

// The signature of the build installed last, kept beside the state of the updater so that a
// build signed before it is never installed over it.

#include <string>
#include <string_view>

#include "errors.h"

namespace corvanix {

// Keeps `signature` at `path`: written to "<path>.tmp", flushed, renamed over `path`, and the
// folder flushed; the folder is made (0700) when missing. Errors: those of the file calls.
Error writeInstalledSignature(const std::string& path, std::string_view signature);

// The text kept at `path`, read without blocking on anything that is not a regular file.
// Errors: "open|read <path>: <cause>"; "<path> is larger than <limit> bytes" (no
// signature file is).
Result<std::string> readInstalledSignature(const std::string& path);

}  // namespace corvanix
