// The process functions of the host layer on POSIX systems: arguments and
// starting programs. Only POSIX code belongs in this file.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "host/host.h"
#include "host/process_posix.h"

extern char** environ;

namespace host {
using base::Error;
using base::Ok;
using base::ProgramCandidates;

namespace posix {
namespace {

// Moves |fd| above the standard three (so that setting those up in the child
// cannot overwrite it), close-on-exec. -1 with errno on failure.
int highFd(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int code = errno;
  ::close(fd);
  errno = code;
  return high;
}

}  // namespace

int OpenHigh(const char* path, int flags, mode_t mode) {
  return highFd(::open(path, flags | O_CLOEXEC, mode));
}

Error Resolve(const std::string& program, std::string* path) {
  for (const std::string& name :
       ProgramCandidates(program, std::getenv("PATHEXT"))) {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      *path = name;
      return Ok();
    }
  }
  return SystemError("start", program, ENOENT);
}

Launch::Launch(const std::string& resolved, const std::string& program,
               const std::vector<std::string>& args)
    : path(resolved) {
  arg_strings.push_back(program);
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  for (std::string& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  rlimit lim{};
  max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
                   lim.rlim_cur < 65536
               ? static_cast<int>(lim.rlim_cur)
               : 65536;
}

namespace {

// What a child reports through the status pipe before it dies: which step
// failed and errno.
struct ChildFailure {
  int step;
  int code;
};
enum Step { kFork = 1, kChdir, kExec, kUser };

[[noreturn]] void childFail(const Launch& l, int step) {
  const ChildFailure f{step, errno};
  ssize_t unused = ::write(l.report, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

void closeRange(int from, int to, int max_fd) {
  if (from > to) return;
#if defined(__linux__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0)
    return;
#endif
  for (int fd = from; fd <= to && fd < max_fd; ++fd) ::close(fd);
}

}  // namespace

[[noreturn]] void ExecChild(const Launch& l) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The sources are all above 2 (highFd), so no dup2 overwrites another.
  ::dup2(l.in, STDIN_FILENO);
  ::dup2(l.out, STDOUT_FILENO);
  ::dup2(l.err, STDERR_FILENO);
  closeRange(STDERR_FILENO + 1, l.report - 1, l.max_fd);
  closeRange(l.report + 1, INT_MAX, l.max_fd);
  if (l.uid >= 0) {
    const gid_t gid = static_cast<gid_t>(l.uid);
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(l.uid)) != 0)
      childFail(l, kUser);
  }
  if (l.dir && ::chdir(l.dir) != 0) childFail(l, kChdir);
  ::execve(l.path.c_str(), l.argv.data(), environ);
  childFail(l, kExec);
}

Error ReadReport(int fd, const Launch& l) {
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof f)) return Ok();
  switch (f.step) {
    case kFork:
      return SystemError("fork", l.path, f.code);
    case kChdir:
      return SystemError("chdir", l.dir ? l.dir : "", f.code);
    case kUser:
      return SystemError("setuid", std::to_string(l.uid), f.code);
    default:
      return SystemError("exec", l.path, f.code);
  }
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Error OpenReport(Fd* read_end, Launch* l) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", l->path, errno);
  read_end->Reset(highFd(fds[0]));
  l->report = highFd(fds[1]);
  if (read_end->Get() < 0 || l->report < 0) {
    const int code = errno;
    if (l->report >= 0) ::close(l->report);
    return SystemError("pipe", l->path, code);
  }
  return Ok();
}

}  // namespace posix

using posix::childFail;
using posix::ExecChild;
using posix::Fd;
using posix::kFork;
using posix::Launch;
using posix::OpenHigh;
using posix::OpenReport;
using posix::ReadReport;
using posix::Resolve;
using posix::WaitFor;

void InitProcess() {}

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Each argument ends in a NUL.
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    args.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

Error Start(const std::string& program, const std::vector<std::string>& args,
            ConsoleWindow /*console*/) {
  std::string path;
  if (Error e = Resolve(program, &path)) return e;
  Launch l(path, program, args);
  Fd null_fd(OpenHigh("/dev/null", O_RDWR));
  if (null_fd.Get() < 0) return SystemError("open", "/dev/null", errno);
  l.in = l.out = l.err = null_fd.Get();
  Fd report_read;
  if (Error e = OpenReport(&report_read, &l)) return e;
  Fd report_write(l.report);

  // Two forks: the middle process starts a new session, forks the program
  // and ends at once, so the program is nobody's child here (no zombie, no
  // wait) and has no terminal whose hang-up or interrupt would end it.
  const pid_t middle = ::fork();
  if (middle < 0) return SystemError("fork", path, errno);
  if (middle == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) childFail(l, kFork);
    if (child > 0) ::_exit(0);
    ExecChild(l);
  }
  report_write.Reset();
  WaitFor(middle);
  return ReadReport(report_read.Get(), l);
}

}  // namespace host
