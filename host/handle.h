// The small owner of a system handle that each platform body uses: win::Handle
// on Windows, posix::Fd on POSIX. No OS types here, so that host.h can hold
// one; the closing calls are in host_windows.cpp and host_posix.cpp.
#pragma once

#include <cstdint>
#include <utility>

namespace host {

#ifdef _WIN32
namespace win {

// Owns a handle from CreateFileW or the like (a HANDLE) and closes it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(void* h) : h_(reinterpret_cast<std::intptr_t>(h)) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, kInvalid)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, kInvalid);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // False for INVALID_HANDLE_VALUE and for null, which calls such as
  // CreateMutexW give on failure.
  bool Valid() const { return h_ != kInvalid && h_ != 0; }
  void* Get() const { return reinterpret_cast<void*>(h_); }
  // Closes the handle held, if any; a failure is ignored.
  void Reset();
  // Closes the handle held, if any: 0 or the system's error code.
  int Close();

 private:
  static constexpr std::intptr_t kInvalid = -1;  // INVALID_HANDLE_VALUE
  std::intptr_t h_ = kInvalid;
};

}  // namespace win
using SystemHandle = win::Handle;

#else
namespace posix {

// Owns a file descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Closes the descriptor held, if any (a failure is ignored), and holds |fd|.
  void Reset(int fd = -1);
  // Closes the descriptor held, if any: 0 or errno. Never retried: after
  // EINTR the descriptor is gone.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace posix
using SystemHandle = posix::Fd;
#endif

}  // namespace host
