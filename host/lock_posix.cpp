// The folder lock of the host layer on POSIX systems: flock on the folder
// itself. Only POSIX code belongs in this file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/host.h"

namespace host {
using base::Error;
using base::Ok;


FolderLock::~FolderLock() {
  // Closing the only descriptor of the open folder releases the lock.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Error FolderLock::TryLock(const std::string& path, bool* taken) {
  *taken = held_;
  if (held_) return Ok();
  if (handle_ == -1) {
    // Close-on-exec: a started program must not keep the lock alive.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path, errno);
    handle_ = fd;
  }
  while (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Ok();
    return SystemError("flock", path, errno);
  }
  held_ = true;
  *taken = true;
  return Ok();
}

}  // namespace host
