// The tests' own helpers on POSIX systems (tests/system.h): examining links
// without following them, running a program to its end, holding files and
// folder locks, and making handles that a started program could inherit.
// Only POSIX code belongs in this file.
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/find_program.h"
#include "host/host.h"
#include "tests/system.h"

namespace testutil {
using base::Error;
using base::Ok;
using host::SystemError;

namespace {

// Everything the child of RunAndWait needs, prepared before fork: after it
// the child makes only async-signal-safe calls. Closes its descriptors.
struct Child {
  std::string path;  // the file to run
  std::vector<std::string> arg_strings;
  std::vector<char*> argv;
  std::string dir;  // empty: this working folder
  RunOptions options;
  int null_fd = -1;
  int err_fd = -1;           // standard error; -1: the null device
  int report[2] = {-1, -1};  // the status pipe, both ends close-on-exec

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    for (int fd : {null_fd, err_fd, report[0], report[1]})
      if (fd >= 0) ::close(fd);
  }
};

// The steps of the child that can fail, and what it reports of one through
// the status pipe before it ends.
enum Step { kLimit, kUser, kChdir, kExec };
struct Failure {
  Step step;
  int code;
};

[[noreturn]] void fail(const Child& c, Step step) {
  const Failure f{step, errno};
  ssize_t unused = ::write(c.report[1], &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

// In the child: the limits and the mask of c.options, the standard streams,
// the user, the folder, then exec.
[[noreturn]] void runChild(const Child& c) {
  const RunOptions& o = c.options;
  if (o.file_size_limit != 0) {
    const rlimit lim{o.file_size_limit, o.file_size_limit};
    // Kept across exec, as an ignored signal and a default are.
    ::signal(SIGXFSZ, o.file_size_signal_default ? SIG_DFL : SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) fail(c, kLimit);
  }
  if (o.umask >= 0) ::umask(static_cast<mode_t>(o.umask));
  ::dup2(c.null_fd, STDIN_FILENO);
  ::dup2(c.null_fd, STDOUT_FILENO);
  ::dup2(c.err_fd >= 0 ? c.err_fd : c.null_fd, STDERR_FILENO);
  // A dup2 onto its own number keeps close-on-exec.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::fcntl(fd, F_SETFD, 0);
  if (o.as_user >= 0) {
    const gid_t gid = static_cast<gid_t>(o.as_user);
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 ||
        ::setuid(static_cast<uid_t>(o.as_user)) != 0)
      fail(c, kUser);
  }
  if (!c.dir.empty() && ::chdir(c.dir.c_str()) != 0) fail(c, kChdir);
  ::execv(c.path.c_str(), c.argv.data());
  fail(c, kExec);
}

// |path|, found from this working folder, made absolute.
Error fromHere(std::string* path) {
  if ((*path)[0] == '/') return Ok();
  std::string cwd(PATH_MAX, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) return SystemError("getcwd", ".", errno);
  cwd.resize(cwd.find('\0'));
  *path = cwd + "/" + *path;
  return Ok();
}

// Finds |program| and opens what the child gets, as RunAndWait says.
Error prepare(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, const std::string& stderr_path, Child* c) {
  if (Error e = host::FindProgram(program, &c->path)) return e;
  if (!dir.empty()) {
    if (Error e = fromHere(&c->path)) return e;
  }
  c->dir = dir;
  c->arg_strings.push_back(program);
  c->arg_strings.insert(c->arg_strings.end(), args.begin(), args.end());
  if (!c->options.empty_command_line)
    for (std::string& a : c->arg_strings) c->argv.push_back(a.data());
  c->argv.push_back(nullptr);
  c->null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (c->null_fd < 0) return SystemError("open", "/dev/null", errno);
  if (!stderr_path.empty()) {
    c->err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (c->err_fd < 0) return SystemError("open", stderr_path, errno);
  }
  if (::pipe2(c->report, O_CLOEXEC) != 0) return SystemError("pipe", c->path, errno);
  return Ok();
}

// In a new process, for PassOnLock: closes every descriptor above standard
// error but |keep|, so that nothing of the test's, such as a pipe it waits
// on, stays open here.
void closeAllBut(int keep) {
  for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
    if (fd != keep) ::close(fd);
}

// Waits until |path| exists, a minute at most.
void awaitFile(const char* path) {
  struct stat st;
  const timespec pause{0, 50000000};
  for (int i = 0; i < 1200 && ::stat(path, &st) != 0; ++i) ::nanosleep(&pause, nullptr);
}

// The taker of PassOnLock, in a process of its own that ends here: takes the
// lock of |folder| and hands it to a child, which holds it until |release|
// exists. The taker then ends (status 0), or closes its descriptor of the
// folder, writes a byte to |ready| and waits for |release| too. Status 1
// when it could not take the lock. Only async-signal-safe calls: the tests
// run threads.
[[noreturn]] void takeAndPassOn(const char* folder, const char* release, bool taker_ends,
                                int ready) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
  const pid_t child = ::fork();
  if (child < 0) ::_exit(1);
  if (child == 0) {
    closeAllBut(fd);
    awaitFile(release);
    ::_exit(0);
  }
  if (taker_ends) ::_exit(0);
  ::close(fd);
  closeAllBut(ready);
  const char byte = 1;
  ssize_t unused = ::write(ready, &byte, 1);
  (void)unused;
  ::close(ready);
  awaitFile(release);
  ::_exit(0);
}

// What the child reported: success when exec succeeded, else the failed step.
Error readFailure(const Child& c) {
  Failure f{};
  ssize_t n;
  do {
    n = ::read(c.report[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof f)) return Ok();
  switch (f.step) {
    case kLimit:
      return SystemError("setrlimit", c.path, f.code);
    case kUser:
      return SystemError("setuid", std::to_string(c.options.as_user), f.code);
    case kChdir:
      return SystemError("chdir", c.dir, f.code);
    default:
      return SystemError("exec", c.path, f.code);
  }
}

// Waits for the child |pid| to end: its exit status, 128 + the signal that
// ended it, or -1.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void SetEnv(const std::string& name, const char* value) {
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

void EndAtOnce() {
  ::raise(SIGKILL);
  ::_exit(kEndedAtOnceStatus);  // not reached: SIGKILL cannot be caught
}

Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const std::string& stderr_path, int* status,
                 const RunOptions& options) {
  Child c;
  c.options = options;
  if (Error e = prepare(program, args, dir, stderr_path, &c)) return e;
  const pid_t pid = ::fork();
  if (pid < 0) return SystemError("fork", c.path, errno);
  if (pid == 0) runChild(c);
  ::close(c.report[1]);
  c.report[1] = -1;
  Error failed = readFailure(c);
  const int code = waitFor(pid);
  if (failed) return failed;
  *status = code;
  return Ok();
}

std::string FileSizeSignal() {
  struct sigaction now {};
  if (::sigaction(SIGXFSZ, nullptr, &now) != 0) return "unknown";
  if (now.sa_handler == SIG_DFL) return "default";
  if (now.sa_handler == SIG_IGN) return "ignored";
  return "handled";
}

std::string ConsoleState() { return "none"; }

int OrdinaryUser() { return ::geteuid() == 0 ? 65534 : -1; }

Error GiveTree(const std::string& path, int uid, int gid) {
  if (gid < 0) gid = uid;
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    return SystemError("chown", path, errno);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SystemError("chown", path, errno);
  if (!S_ISDIR(st.st_mode)) return Ok();
  std::vector<std::string> names;
  if (Error err = host::ListDir(path, &names)) return err;
  for (const std::string& name : names)
    if (Error err = GiveTree(path + "/" + name, uid, gid)) return err;
  return Ok();
}

Error SetMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    return SystemError("chmod", path, errno);
  return Ok();
}

Error GetMode(const std::string& path, unsigned* mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  *mode = st.st_mode & 07777;
  return Ok();
}

Error SetModified(const std::string& path, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return SystemError("utime", path, errno);
  return Ok();
}

Error SetFlags(const std::string& path, bool immutable, bool append_only) {
#ifdef FS_IOC_SETFLAGS
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SystemError("flags", path, errno);
  int flags = 0;
  int code = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  if (code == 0) {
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
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return SystemError("mount", path, errno);
  return Ok();
#else
  (void)bytes;
  return SystemError("mount", path, ENOTSUP);
#endif
}

Error BindMount(const std::string& from, const std::string& path) {
#ifdef __linux__
  if (::mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return SystemError("mount", path, errno);
  return Ok();
#else
  (void)from;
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

Error PassOnLock(const std::string& path, const std::string& release, bool taker_ends) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return SystemError("pipe", path, errno);
  const pid_t pid = ::fork();
  if (pid < 0) return SystemError("fork", path, errno);
  if (pid == 0) {
    // Where the taker lives on, it is a grandchild that no test waits for.
    if (!taker_ends && ::fork() != 0) ::_exit(0);
    takeAndPassOn(path.c_str(), release.c_str(), taker_ends, ready[1]);
  }
  ::close(ready[1]);
  int status = waitFor(pid);
  if (status == 0 && !taker_ends) {
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    status = n == 1 ? 0 : 1;
  }
  ::close(ready[0]);
  if (status != 0) return SystemError("lock", path, EWOULDBLOCK);
  return Ok();
}

std::string UserSid() { return std::string(); }

LockMutex::~LockMutex() = default;

Error LockMutex::Hold(const std::string& path, const std::string&, bool) {
  return SystemError("CreateMutex", path, ENOTSUP);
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

std::string HeldFile::Path() const {
  if (handle_ == -1) return std::string();
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(handle_);
}

InheritableHandle::~InheritableHandle() {
  for (std::intptr_t fd : handles_)
    if (fd != -1) ::close(static_cast<int>(fd));
}

Error InheritableHandle::Open(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return SystemError("pipe", path, errno);
  handles_[0] = fds[0];
  handles_[1] = fds[1];
  path_ = path;
  return Ok();
}

Error InheritableHandle::Release() {
  ::close(static_cast<int>(handles_[1]));
  handles_[1] = -1;
  // With no other write end left the pipe reads as ended at once.
  pollfd p{static_cast<int>(handles_[0]), POLLIN, 0};
  const bool ended = ::poll(&p, 1, 500) == 1;
  ::close(static_cast<int>(handles_[0]));
  handles_[0] = -1;
  if (!ended) return Error("the program holds the pipe open");
  return Ok();
}

}  // namespace testutil

namespace testutil {

// Links are the system's own here.
bool UnixSymlink(const std::string& target, const std::string& link) {
  return !host::Symlink(target, link);
}

}  // namespace testutil
