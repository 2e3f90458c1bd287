// The tests' own helpers on POSIX systems (host/testing.h): examining links
// without following them, running a program to its end and holding files.
// Built into the test programs only. Only POSIX code belongs in this file.
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "host/host.h"
#include "host/process_posix.h"
#include "host/testing.h"

namespace host {
using base::Error;
using base::Ok;


// Examines entries with lstat, runs a program and reports its exit, changes owners, modes and
// flags, mounts small file systems and keeps files open for the tests. The runner opens everything
// in the parent, forks, sets limits and umask in the child alone and learns through a report
// descriptor whether the start failed. A HeldFile keeps its descriptor in handle_, where -1 stands
// for nothing held, until it is destroyed.
bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const std::string& stderr_path, int* status,
                 const RunOptions& options) {
  std::string path;
  if (Error e = posix::Resolve(program, &path)) return e;
  // The program was found relative to this working folder, not |dir|.
  if (!dir.empty() && path[0] != '/') {
    // The buffer is all NULs; cutting at the first one keeps the tail out of the joined path. In
    // /home/t, "bin/x" becomes "/home/t/bin/x", which still names the same program once the child
    // is in |dir|.
    std::string cwd(PATH_MAX, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) return SystemError("getcwd", ".", errno);
    cwd.resize(cwd.find('\0'));
    path = cwd + "/" + path;
  }
  posix::Launch l(path, program, args);
  if (options.empty_command_line) l.argv = {nullptr};
  if (!dir.empty()) l.dir = dir.c_str();
  l.uid = options.as_user;
  posix::Fd null_fd(posix::OpenHigh("/dev/null", O_RDWR));
  if (null_fd.Get() < 0) return SystemError("open", "/dev/null", errno);
  posix::Fd err_fd;
  if (!stderr_path.empty()) {
    err_fd.Reset(posix::OpenHigh(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (err_fd.Get() < 0) return SystemError("open", stderr_path, errno);
  }
  l.in = l.out = null_fd.Get();
  l.err = stderr_path.empty() ? null_fd.Get() : err_fd.Get();
  posix::Fd report_read;
  if (Error e = posix::OpenReport(&report_read, &l)) return e;
  posix::Fd report_write(l.report);

  const pid_t child = ::fork();
  if (child < 0) return SystemError("fork", path, errno);
  if (child == 0) {
    // Set after the fork, so that the tests keep their own limit. With SIGXFSZ ignored, a write
    // past the limit fails with EFBIG instead of killing the program.
    if (options.file_size_limit != 0) {
      const rlimit lim{options.file_size_limit, options.file_size_limit};
      ::signal(SIGXFSZ, SIG_IGN);  // kept across exec, as ignored signals are
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(127);
    }
    // Negative leaves the inherited umask; 0 is a real one that masks nothing.
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    posix::ExecChild(l);
  }
  // Closed before reading: while this process holds a write end, a reader waiting for end of file
  // would not see it.
  report_write.Reset();
  Error failed = posix::ReadReport(report_read.Get(), l);
  // Waited for even when the report holds a failure, so that no ended child is left behind;
  // *status is set on success only.
  const int code = posix::WaitFor(child);
  if (failed) return failed;
  *status = code;
  return Ok();
}

std::string ConsoleState() { return "none"; }

// Only root can switch to another user, so anyone else gets -1.
int OrdinaryUser() { return ::geteuid() == 0 ? 65534 : -1; }

// |uid| serves as the group id too. Links are changed themselves and never entered; the first
// failure stops the walk and leaves the tree partly given.
Error GiveTree(const std::string& path, int uid) {
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0)
    return SystemError("chown", path, errno);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SystemError("chown", path, errno);
  if (!S_ISDIR(st.st_mode)) return Ok();
  std::vector<std::string> names;
  if (Error err = ListDir(path, &names)) return err;
  for (const std::string& name : names)
    if (Error err = GiveTree(path + "/" + name, uid)) return err;
  return Ok();
}

Error SetMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    return SystemError("chmod", path, errno);
  return Ok();
}

Error SetFlags(const std::string& path, bool immutable, bool append_only) {
#ifdef FS_IOC_SETFLAGS
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOFOLLOW refuses a final
  // link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SystemError("flags", path, errno);
  int flags = 0;
  int code = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  if (code == 0) {
    // The file's other flags stay as read; of these two, one passed as false is cleared even if it
    // was set before.
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    if (immutable) flags |= FS_IMMUTABLE_FL;
    if (append_only) flags |= FS_APPEND_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) code = errno;
  }
  ::close(fd);
  if (code != 0) return SystemError("flags", path, code);
  return Ok();
#else
  (void)immutable;
  (void)append_only;
  return SystemError("flags", path, ENOTSUP);
#endif
}

Error MountSmallFileSystem(const std::string& path, std::uint64_t bytes) {
#ifdef __linux__
  // For 65536 bytes this is "size=65536,mode=0777". A size of 0 would lift tmpfs's limit, not make
  // it full.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return SystemError("mount", path, errno);
  return Ok();
#else
  (void)bytes;
  return SystemError("mount", path, ENOTSUP);
#endif
}

Error Unmount(const std::string& path) {
#ifdef __linux__
  if (::umount(path.c_str()) != 0) return SystemError("umount", path, errno);
  return Ok();
#else
  return SystemError("umount", path, ENOTSUP);
#endif
}

HeldFile::~HeldFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

// Nothing on POSIX keeps a file from being renamed over or removed: a plain
// open stands for every kind.
Error HeldFile::Open(const std::string& path, Hold how) {
  const int fd = ::open(path.c_str(), (how == Hold::kWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  handle_ = fd;
  how_ = how;
  return Ok();
}

// Process 1200 holding descriptor 7 gives "/proc/1200/fd/7". The pid, unlike "self", lets another
// process use the name, which lasts only as long as the file is held.
std::string HeldFile::Path() const {
  if (handle_ == -1) return std::string();
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(handle_);
}

}  // namespace host
