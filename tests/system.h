// What the tests need of the system beyond the program's own interface
// (host/host.h): one body per platform, system_posix.cpp and
// system_windows.cpp, chosen by the build and linked into the test programs.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace testutil {

// True when |path| itself is a symbolic link, junction or other reparse
// point (not followed).
bool IsLink(const std::string& path);

// True when anything exists at |path|, without following a final link.
bool Lexists(const std::string& path);

// Sets environment variable |name| to |value| in this process, or removes it
// when |value| is null. Programs started afterwards inherit it.
void SetEnv(const std::string& name, const char* value);

// The status RunAndWait gives for a program that EndAtOnce ended: 128 + 9,
// as for SIGKILL on POSIX, and the same on Windows.
inline constexpr int kEndedAtOnceStatus = 137;

// Ends this process at once, as a kill from outside would: no destructor,
// no handler, no buffer flushed, nothing closed but what the system closes
// of a process that is gone. POSIX: SIGKILL; Windows: TerminateProcess on
// itself with kEndedAtOnceStatus.
[[noreturn]] void EndAtOnce();

// What RunAndWait sets up for the program beyond its folder and streams.
struct RunOptions {
  // No arguments at all, not even argument 0 (the arguments given are then
  // ignored; Windows gets a command line of one blank).
  bool empty_command_line = false;
  // POSIX only (ignored on Windows): the largest file the program may
  // write, in bytes (0: as this process), with the signal that would end it
  // at the limit (SIGXFSZ) ignored, so that the write fails instead (EFBIG).
  std::uint64_t file_size_limit = 0;
  // With |file_size_limit|: the signal at its default instead, as a shell's
  // "ulimit -f" leaves it, so that the limit ends the program unless the
  // program ignores the signal itself.
  bool file_size_signal_default = false;
  // POSIX only (ignored on Windows): the program's file mode creation mask
  // (-1: this process's).
  int umask = -1;
  // POSIX, as root (ignored on Windows): the user the program runs as, with
  // that user's id as its group and no other groups (-1: this process's).
  int as_user = -1;
};

// Runs |program| with |args| in folder |dir| (empty: the working folder),
// standard error appended to |stderr_path| (empty: the null device), waits
// for it and stores its exit status (POSIX: 128 + the signal when a signal
// ended it). |program| is found as Start finds it (host::FindProgram), from
// this working folder, not |dir|. Words: "start" when no file is found, "open"
// (the null device or |stderr_path|), else the failing step, such as POSIX
// "fork", "chdir" or "exec", Windows "CreateProcess".
base::Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& stderr_path, int* status,
                       const RunOptions& options = {});

// Makes |link| a symbolic link to |target| where only the system beneath
// can: under Wine, which makes no Windows links, a link of the Unix system,
// which Wine's programs follow. True when made.
bool UnixSymlink(const std::string& target, const std::string& link);

// What this process does on SIGXFSZ, the signal a write past the file-size
// limit raises, as it was given the process: "default", "ignored" or
// "handled" on POSIX; "none" on Windows, which has no such signal.
std::string FileSizeSignal();

// What a program started from a test learns of its console, as one line:
// on Windows "console" or "no console", then "window" when it has a visible
// console window or "no window"; on POSIX "none".
std::string ConsoleState();

// The user id that tests run the program as to see what an ordinary user
// meets, on POSIX when the tests run as root (who may do anything): the
// user "nobody". -1 where the tests already run as an ordinary user or the
// system has no such ids (Windows; Wine runs them as an ordinary user).
int OrdinaryUser();

// Gives |path| and everything below it (links themselves, not followed) to
// user |uid|, group |gid| (-1: |uid|). POSIX only (as root); elsewhere it
// fails. Word: "chown".
base::Error GiveTree(const std::string& path, int uid, int gid = -1);

// Sets the permission bits of |path| (POSIX chmod, the sticky bit
// included). POSIX only; elsewhere it fails. Word: "chmod".
base::Error SetMode(const std::string& path, unsigned mode);

// Stores the permission bits of |path| (POSIX stat, following links: the
// st_mode bits below the file type) in *mode. POSIX only; elsewhere it
// fails. Word: "stat".
base::Error GetMode(const std::string& path, unsigned* mode);

// Sets the time |path| itself was last written (a final link is not
// followed) to |seconds| after 1970 (UTC), so that a test can tell which of
// several files is the newest without waiting. POSIX utimensat, Windows
// SetFileTime. Word: "utime".
base::Error SetModified(const std::string& path, std::int64_t seconds);

// Sets or clears the immutable and append-only flags of |path| (Linux, as
// root, on file systems that keep them); elsewhere it fails. Word: "flags".
base::Error SetFlags(const std::string& path, bool immutable, bool append_only);

// Mounts a new, empty file system of |bytes| bytes on the existing folder
// |path|, so that a test can fill it without filling the machine's: a tmpfs
// (Linux, as root); elsewhere it fails. Word: "mount".
base::Error MountSmallFileSystem(const std::string& path, std::uint64_t bytes);

// Mounts the file or folder |from| on the existing |path| of the same kind,
// as a container mounts a configuration file into an installation: a bind
// mount (Linux, as root), which may lie on the same file system and device
// as |path|; elsewhere it fails. Word: "mount".
base::Error BindMount(const std::string& from, const std::string& path);

// Unmounts what MountSmallFileSystem or BindMount mounted on |path|. Word:
// "umount".
base::Error Unmount(const std::string& path);

// The ways a running application holds its files.
enum class Hold {
  kNoDeleteSharing,  // open for reading, sharing reading and writing only
  kImage,            // mapped as a program image, as a loaded library is
  // Open for writing, sharing reading and writing only: on Windows no
  // program can then be started from the file, which can still be written.
  kWriting,
};

// A file held until the object is destroyed, to see how the update meets
// it. On POSIX either kind is a plain open for reading, which keeps nothing
// from being renamed over or removed.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Holds the file |path| (an absolute path for kImage). Words: "open",
  // Windows "LoadLibraryEx".
  base::Error Open(const std::string& path, Hold how);

  // A path that leads to the held file while it is held, even once its name
  // and its folder are gone: on Linux the descriptor's entry in /proc. Empty
  // where there is none (Windows, or nothing held).
  std::string Path() const;

 private:
  std::intptr_t handle_ = -1;
  Hold how_ = Hold::kNoDeleteSharing;
};

// A handle (Windows) or descriptor (POSIX) that programs started while it
// is open inherit unless the starter keeps it from them, to see whether a
// started program holds it. Closed on destruction.
class InheritableHandle {
 public:
  InheritableHandle() = default;
  ~InheritableHandle();
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;

  // Makes it: on Windows the file |path|, made anew and open for writing
  // without delete sharing; on POSIX a pipe without close-on-exec (|path|
  // then only names it in a failure). Words: "open", "pipe".
  base::Error Open(const std::string& path);

  // Closes this process's copy and fails when another process still holds
  // one: on Windows the file then cannot be removed; on POSIX the pipe
  // does not read as ended within half a second.
  base::Error Release();

 private:
  std::intptr_t handles_[2] = {-1, -1};  // Windows: the file; POSIX: the pipe's ends
  std::string path_;
};

// Takes the lock of folder |path| as host::FolderLock does on POSIX (flock
// on the folder) in a new process, the taker, which hands it to a child of
// its own: the system then names as the lock's holder a process that holds
// it no more. The taker ends before this returns where |taker_ends|, else it
// closes its descriptor of the folder and lives on. The child, and a taker
// that lives on, stay until |release| exists (a minute at most). POSIX
// only; elsewhere it fails. Words: "pipe", "fork", "lock" (the taker could
// not take the lock).
base::Error PassOnLock(const std::string& path, const std::string& release, bool taker_ends);

// This process's user as a security identifier in the system's string form
// ("S-1-5-21-..."), for a LockMutex that names it as the owner. Windows
// only; empty elsewhere or when the system does not tell.
std::string UserSid();

// The lock of a folder (host::FolderLock) as a process of another user
// holds it on Windows: the mutex of the lock's name, made with a security
// descriptor of the test's choosing, which names its owner, and owned by a
// thread of this object's own until the object is destroyed.
class LockMutex {
 public:
  LockMutex() = default;
  ~LockMutex();
  LockMutex(const LockMutex&) = delete;
  LockMutex& operator=(const LockMutex&) = delete;

  // Makes and owns the mutex of folder |path|'s lock (host::FolderLock), or
  // where |users| that of this user's lock of it (host::UserLock), with the
  // security descriptor |sddl| (owner and access list in the system's
  // string form, "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)"). Windows only;
  // elsewhere it fails. Words: "open" (the folder),
  // "ConvertStringSecurityDescriptor" (|sddl|), "CreateMutex" (a system
  // that refuses that owner says so here).
  base::Error Hold(const std::string& path, const std::string& sddl, bool users = false);

 private:
  [[maybe_unused]] std::intptr_t release_ = -1;  // Windows: an event that ends the thread
  std::thread thread_;
};

}  // namespace testutil
