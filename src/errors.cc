/*
 * Builds the texts for failed system calls: errnoText() words the cause, and fileError() and
 * renameError() put the operation and its paths before it.
 */
#include "errors.h"

#include <string.h>

#include <cctype>

namespace corvanix {

std::string errnoText(int err) {
  // strerrordesc_np ignores the locale, so the log reads the same on every machine.
  const char* desc = strerrordesc_np(err);
  // An errno the C library does not know has no description, so 9999 gives "errno 9999".
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  // std::tolower is undefined for negative char values, hence the unsigned cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error::withText(std::move(text));
}

Error renameError(std::string_view from, std::string_view to, int err) {
  std::string text = "rename ";
  text.append(from).append(" ").append(to).append(": ").append(errnoText(err));
  return Error::withText(std::move(text));
}

}  // namespace corvanix
