// POSIX body of the host layer: only POSIX code belongs in this file.
// Here: the folder lock, flock on the folder itself.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "host/host.h"

namespace host {
using base::Error;
using base::Ok;

// Closing the only descriptor of the open folder releases the lock.
FolderLock::~FolderLock() = default;

Error FolderLock::TryLock(const std::string& path, bool* taken) {
  *taken = held_;
  if (held_) return Ok();
  if (!handle_.Valid()) {
    // Close-on-exec: a started program must not keep the lock alive.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path, errno);
    handle_ = posix::Fd(fd);
  }
  while (::flock(handle_.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Ok();
    return SystemError("flock", path, errno);
  }
  held_ = true;
  *taken = true;
  return Ok();
}

}  // namespace host
