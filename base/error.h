// Error values shared by every module: success, or one line of text.
#pragma once

#include <string>
#include <utility>

namespace base {

// The result of an operation that can fail: either success (Ok()) or a
// failure carrying one line of text and, where the host layer produced it,
// the system's error code (errno on POSIX, GetLastError() on Windows) so
// that callers can tell cases apart. A failure always has a text: one built
// from an empty text reads "unknown error".
struct [[nodiscard]] Error {
  std::string text;
  int code = 0;

  // A failure with |t| as its text.
  explicit Error(std::string t, int c = 0)
      : text(t.empty() ? "unknown error" : std::move(t)), code(c), failed_(true) {}

  // Success.
  static Error Ok() { return Error(); }

  // True when the operation failed.
  explicit operator bool() const { return failed_; }

 private:
  Error() = default;
  bool failed_ = false;
};

// Success.
inline Error Ok() { return Error::Ok(); }

// An error that wraps |reason| behind a step's message: "message: reason".
inline Error Wrap(const std::string& message, const Error& reason) {
  return Error(message + ": " + reason.text, reason.code);
}

}  // namespace base
