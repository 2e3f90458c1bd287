// POSIX body of the host layer: only POSIX code belongs in this file.
// Here: the descriptor's owner, system codes and texts, working and temporary
// folders, executable path, sleep, clock, standard error and exit.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host/host.h"

namespace host {
using base::Error;
using base::Ok;

namespace posix {

void Fd::Reset(int fd) {
  (void)Close();  // nothing to do about a failure here
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

}  // namespace posix

bool IsNotFound(int code) { return code == ENOENT || code == ENOTDIR; }
int NotAFolderCode() { return ENOTDIR; }
int CrossVolumeCode() { return EXDEV; }

// rename(2) and unlink(2) do not look at who has the file open; the errors
// they give (EACCES, EPERM, EBUSY for a mount point, EROFS, ...) last.
bool IsTransient(int) { return false; }

std::string SystemText(int code) { return std::strerror(code); }

Error Chdir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return SystemError("chdir", path, errno);
  return Ok();
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A relative folder would be taken from the working folder, which is the
  // application folder.
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

std::string UserIdIfShared(const std::string& dir) {
  struct stat st;
  const uid_t self = ::geteuid();
  // A folder that cannot be examined counts as shared.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == self &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return "";
  return std::to_string(self);
}

Error ExecutablePath(std::string* path) {
  static const char kSelf[] = "/proc/self/exe";
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return SystemError("readlink", kSelf, errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      *path = std::move(buf);
      return Ok();
    }
    buf.resize(buf.size() * 2);
  }
}

void Sleep(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return;
  timespec left{static_cast<time_t>(nanoseconds / 1000000000),
                static_cast<long>(nanoseconds % 1000000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::int64_t MonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void WriteStderr(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

LocalTime Now() {
  const time_t now = ::time(nullptr);
  tm t{};
  ::localtime_r(&now, &t);
  LocalTime out;
  out.year = t.tm_year + 1900;
  out.month = t.tm_mon + 1;
  out.day = t.tm_mday;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  return out;
}

[[noreturn]] void Exit(int status) { ::_exit(status); }

}  // namespace host
