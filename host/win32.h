// Helpers shared by the Windows bodies of the host layer. Windows code only:
// include this from *_windows.cpp files and nowhere else.
#pragma once

#ifndef _WIN32
#error "host/win32.h is for the Windows bodies only"
#endif

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace host::win {

// Every kind of sharing: a handle of ours never stands in another's way.
inline constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The calling thread's last error code (GetLastError) as the int an Error
// carries.
inline int LastError() { return static_cast<int>(::GetLastError()); }

// UTF-8 to UTF-16 for the wide calls, and back. Ill-formed input becomes
// U+FFFD, as the system's own conversion does.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// Owns a handle from CreateFileW or the like and closes it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept
      : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Get() const { return h_; }
  void Reset() {
    if (Valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Owns a search handle from FindFirstFileW.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (Valid()) ::FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// The pattern that lists every entry of folder |path|: path + "\*".
std::wstring ListPattern(const std::string& path);

}  // namespace host::win
