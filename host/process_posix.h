// The pieces of starting a program on POSIX systems that the tests' program
// runner (testing_posix.cpp) shares with Start. POSIX code only: include
// this from *_posix.cpp files and nowhere else.
#pragma once

#ifdef _WIN32
#error "host/process_posix.h is for the POSIX bodies only"
#endif

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace host::posix {

// Opens |path| close-on-exec on a descriptor above the standard three (so
// that setting those up in a child cannot overwrite it). -1 with errno on
// failure.
int OpenHigh(const char* path, int flags, mode_t mode = 0);

// The first existing file (not folder) among the names tried for |program|
// (see ProgramCandidates). Text: "start <program>: ..." with the not-found
// code.
base::Error Resolve(const std::string& program, std::string* path);

// Everything a child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct Launch {
  std::string path;
  std::vector<std::string> arg_strings;
  std::vector<char*> argv;
  const char* dir = nullptr;  // null: stay in the working folder
  int in = -1, out = -1, err = -1;
  int report = -1;  // write end of the status pipe
  int uid = -1;     // >= 0: run as this user (and group), as root only
  int max_fd = 0;   // highest descriptor to close when close_range is missing

  // Runs the file |resolved| with argument 0 |program| and then |args|.
  Launch(const std::string& resolved, const std::string& program,
         const std::vector<std::string>& args);
};

// Opens the status pipe into *read_end and l->report. Word: "pipe".
base::Error OpenReport(Fd* read_end, Launch* l);

// In the child: the standard streams, the folder, no other descriptor but the
// status pipe (closed by exec), default signal mask, then exec. A failure is
// reported through the pipe and ends the child with status 127.
[[noreturn]] void ExecChild(const Launch& l);

// Reads the child's report from the pipe's read end |fd|: success when exec
// succeeded, else the failed step ("fork", "chdir" or "exec").
base::Error ReadReport(int fd, const Launch& l);

// Waits for the child |pid| to end: its exit status, 128 + the signal that
// ended it, or -1.
int WaitFor(pid_t pid);

}  // namespace host::posix
