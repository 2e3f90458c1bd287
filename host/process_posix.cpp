// The process functions of the host layer on POSIX systems: arguments and
// starting programs. Only POSIX code belongs in this file.
#include <fcntl.h>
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
#include "host/find_program.h"
#include "host/host.h"
#include "host/primitives.h"

extern char** environ;

namespace host {
using base::Error;
using base::Ok;
using posix::Fd;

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

// Everything a child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct Launch {
  std::string path;
  std::vector<std::string> arg_strings;
  std::vector<char*> argv;
  int null_fd = -1;  // the null device, for all three standard streams
  int report = -1;   // write end of the status pipe
  int max_fd = 0;    // highest descriptor to close when close_range is missing

  // Runs the file |resolved| with argument 0 |program| and then |args|.
  Launch(const std::string& resolved, const std::string& program,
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
};

// What a child reports through the status pipe before it dies: which step
// failed and errno.
struct ChildFailure {
  int step;
  int code;
};
enum Step { kFork = 1, kExec };

[[noreturn]] void childFail(const Launch& l, int step) {
  const ChildFailure f{step, errno};
  // A few bytes into a pipe the parent reads; a failing child can do no more.
  ssize_t unused = ::write(l.report, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

void closeRange(int from, int to, int max_fd) {
  if (from > to) return;
#if defined(__linux__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
#endif
  for (int fd = from; fd <= to && fd < max_fd; ++fd) ::close(fd);
}

// In the child: the standard streams on the null device, no other descriptor
// but the status pipe (closed by exec), default signal mask, SIGXFSZ at its
// default (InitProcess ignores it, and an ignored signal stays ignored across
// exec), then exec. A failure is reported through the pipe and ends the
// child with status 127.
[[noreturn]] void execChild(const Launch& l) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGXFSZ, SIG_DFL);
  // The source is above 2 (highFd), so no dup2 overwrites it.
  ::dup2(l.null_fd, STDIN_FILENO);
  ::dup2(l.null_fd, STDOUT_FILENO);
  ::dup2(l.null_fd, STDERR_FILENO);
  closeRange(STDERR_FILENO + 1, l.report - 1, l.max_fd);
  closeRange(l.report + 1, INT_MAX, l.max_fd);
  ::execve(l.path.c_str(), l.argv.data(), environ);
  childFail(l, kExec);
}

// Opens the status pipe into *read_end and l->report. Word: "pipe".
Error openReport(Fd* read_end, Launch* l) {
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

// Reads the child's report from the pipe's read end |fd|: success when exec
// succeeded, else the failed step ("fork" or "exec").
Error readReport(int fd, const Launch& l) {
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof f)) return Ok();
  return SystemError(f.step == kFork ? "fork" : "exec", l.path, f.code);
}

// Waits for the child |pid| to end.
void waitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) continue;
}

// Runs |l| through a middle process that starts a new session, forks the
// program and ends at once, so the program is nobody's child here (no zombie,
// no wait) and has no terminal whose hang-up or interrupt would end it.
// |report_write| is closed here once the middle process runs.
Error startDetached(const Launch& l, Fd* report_write, int report_read) {
  const pid_t middle = ::fork();
  if (middle < 0) return SystemError("fork", l.path, errno);
  if (middle == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) childFail(l, kFork);
    if (child > 0) ::_exit(0);
    execChild(l);
  }
  report_write->Reset();
  waitFor(middle);
  return readReport(report_read, l);
}

}  // namespace

namespace sys {

bool GetEnv(const char* name, std::string* value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int NotFoundCode() { return ENOENT; }

}  // namespace sys

void InitProcess() {
  // At the file-size limit (ulimit -f) the system ends the writer with
  // SIGXFSZ; ignored, the write fails with EFBIG instead, which ends the
  // update with a fatal line like any failed write.
  ::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  const Fd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return args;
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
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
  if (Error e = FindProgram(program, &path)) return e;
  Launch l(path, program, args);
  Fd null_fd(highFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (null_fd.Get() < 0) return SystemError("open", "/dev/null", errno);
  l.null_fd = null_fd.Get();
  Fd report_read;
  if (Error e = openReport(&report_read, &l)) return e;
  Fd report_write(l.report);
  return startDetached(l, &report_write, report_read.Get());
}

}  // namespace host
