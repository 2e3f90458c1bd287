// Holding files for tests, on POSIX: nothing here keeps a file from being
// renamed over or removed, so a plain open stands for every kind. Only POSIX
// code belongs in this file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/hold.h"
#include "host/host.h"

namespace host {

HeldFile::~HeldFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Error HeldFile::Open(const std::string& path, Hold how) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  handle_ = fd;
  how_ = how;
  return Ok();
}

}  // namespace host
