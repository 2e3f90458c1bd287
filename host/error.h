// Error values shared by every module: one line of text, empty on success.
#pragma once

#include <string>
#include <utility>

namespace host {

// The result of an operation that can fail. A default-constructed Error means
// success; a failed operation carries one line of text and, where the host
// layer produced it, the system's error code (errno on POSIX, GetLastError()
// on Windows) so that callers can tell cases apart.
struct [[nodiscard]] Error {
  std::string text;
  int code = 0;

  Error() = default;
  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}

  // True when the operation failed.
  explicit operator bool() const { return !text.empty(); }
};

// An error that wraps |reason| behind a step's message: "message: reason".
inline Error Wrap(const std::string& message, const Error& reason) {
  return Error(message + ": " + reason.text, reason.code);
}

}  // namespace host
