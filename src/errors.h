#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvanix {

// The error value every fallible operation returns beside its result: empty on success,
// otherwise the text that the caller puts after "%v" in its log line.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error withText(std::string text) { return Error(std::move(text)); }

  bool ok() const { return text_.empty(); }
  explicit operator bool() const { return !ok(); }  // true when failed
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A result with its error; on failure the value is left empty.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

// The system's description of errno `err` in lower case ("no such file or directory").
std::string errnoText(int err);

// "<op> <path>: <cause>", the form of every failed file operation.
Error fileError(std::string_view op, std::string_view path, int err);

// "rename <from> <to>: <cause>".
Error renameError(std::string_view from, std::string_view to, int err);

}  // namespace corvanix
