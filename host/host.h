// The host layer: everything that touches the operating system. One interface,
// two bodies chosen by the build and cut alike, a file for each topic, * for
// posix or windows: host_*.cpp (system texts, working and temporary folders,
// executable path, clock, standard error, exit), fs_*.cpp (examining,
// listing, reading and writing files), tree_*.cpp (making, checking,
// renaming, removing and linking), process_*.cpp (library loading,
// arguments, starting programs) and lock_*.cpp (the folder lock). What is the
// same on both is written once over them in host.cpp and tree.cpp, the
// latter over the small steps of primitives.h.
// Paths are UTF-8 strings everywhere in this interface; the Windows body
// widens them to UTF-16 at the API and uses only the wide calls.
//
// Failed file-system operations read "<op> <path>: <system text>", the path
// exactly as passed; the operation words are given with each function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "host/handle.h"

namespace host {

// The path style of the system the program runs on.
#ifdef _WIN32
inline constexpr base::PathStyle kStyle = base::PathStyle::kWindows;
#else
inline constexpr base::PathStyle kStyle = base::PathStyle::kPosix;
#endif

// ---------------------------------------------------------------------------
// System: host_*.cpp (codes and texts of errors, folders, clock, standard error, exit)

// System error codes the portable code needs to recognise or give.
bool IsNotFound(int code);  // no such file or folder (either kind)
int NotAFolderCode();       // MkdirAll where a file stands in the way of a folder
int CrossVolumeCode();      // Rename from one volume or mount to another
// A failure of a rename or a removal that may pass by itself, because another
// process holds the file for a moment (a virus scanner, a search indexer, a
// sync client). Windows: a sharing violation (a handle without delete
// sharing on the file), a lock violation, and access denied, which is also
// what a file that is in use as a program image or still pending deletion
// gives (but equally a folder in the way: a caller that can tell those
// apart should). POSIX: none, as a rename or a removal there never meets
// another process's open file.
bool IsTransient(int code);

// The system's message for |code|: on Windows FormatMessageW in US English,
// then the default language, trailing CR/LF trimmed, else "winapi error #N";
// on POSIX strerror's text.
std::string SystemText(int code);

// "<op> <path>: <SystemText(code)>", carrying |code|.
base::Error SystemError(std::string_view op, std::string_view path, int code);

// Changes the working folder. Word: "chdir".
base::Error Chdir(const std::string& path);

// The user's folder for temporary files: on Windows what GetTempPathW says
// (from TMP, TEMP or the user's profile); on POSIX $TMPDIR when it holds an
// absolute path, else "/tmp". Empty when the system cannot tell.
std::string TempDir();

// This user's numeric id where other users may make files in folder |dir|
// too (POSIX: a folder of another user's, or one its group or everyone may
// write to, such as /tmp), so that a file of this user's there can have a
// name no other user takes first; "" where only this user may (and on
// Windows, whose temporary folder is the user's own).
std::string UserIdIfShared(const std::string& dir);

// The final path of the running executable: links resolved, so that a
// program started through a link works in the folder of its file.
base::Error ExecutablePath(std::string* path);

// Sleeps |nanoseconds|.
void Sleep(std::int64_t nanoseconds);

// A clock in nanoseconds from an unspecified start that never goes back,
// whatever happens to the time of day: for measuring waits.
std::int64_t MonotonicNow();

// Writes |text| to standard error in one write.
void WriteStderr(std::string_view text);

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime Now();

// Ends the process at once with |status|.
[[noreturn]] void Exit(int status);

// ---------------------------------------------------------------------------
// Files: fs_*.cpp (examining, listing, reading and writing)

struct FileInfo {
  bool is_dir = false;     // false for a link itself (Lstat)
  bool is_link = false;    // Lstat only: a symbolic link or junction
  bool read_only = false;  // Windows read-only attribute; no owner write on POSIX
  std::uint64_t size = 0;
  std::uint64_t volume = 0;  // with |id|: the identity of the file or folder
  std::uint64_t id = 0;
  std::uint64_t domain = 0;   // what a rename cannot leave, as RenameDomain tells
  std::int64_t modified = 0;  // when its data last changed: nanoseconds since 1970 (UTC)
};

// Examines |path| following links. Words: Windows "CreateFile", or
// "FindFirstFile" when another process holds the file locked; POSIX "stat".
base::Error Stat(const std::string& path, FileInfo* info);

// Examines |path| itself: a final symbolic link or junction is not followed
// but described (is_link). Words as for Stat.
base::Error Lstat(const std::string& path, FileInfo* info);

// The names in folder |path|, without "." and "..", in the system's order.
// Words: "open" (opening the folder), "readdir" (starting the listing),
// Windows "FindNextFile" / POSIX "readdir" (failing part-way; the names read
// so far are dropped).
base::Error ListDir(const std::string& path, std::vector<std::string>* names);

// What a folder's listing tells of an entry without examining it.
enum class EntryKind {
  kUnknown,  // the listing does not say: Lstat tells
  kFile,
  kFolder,
  kLink,  // a symbolic link or junction, whatever it leads to
};

// Whether a folder that a listing gives as kFolder may lie inside itself:
// on POSIX a bind mount lists as a plain folder; on Windows links, junctions
// and mounted volumes list as kLink and folders have no second name, so a
// walk there need not look at a listed folder's identity.
inline constexpr bool kListedFoldersMayLoop = kStyle == base::PathStyle::kPosix;

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kUnknown;
};

// ListDir, with each entry's kind as the listing gives it. Words as ListDir.
base::Error ListDir(const std::string& path, std::vector<DirEntry>* entries);

// Reads a whole file. Words: "open", "read".
base::Error ReadFile(const std::string& path, std::string* data);

// Creates |path| or cuts it to zero length and writes |data|. |mode| holds
// POSIX permission bits: on Windows a file created anew without owner write
// (0200) gets the read-only attribute and an existing file keeps its
// attributes; on POSIX the bits & 0777 apply through the umask. Words: "open",
// "write".
base::Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Writes |data| to |path| like WriteFile, but on POSIX as a new file: written
// beside |path| under a name of this process and renamed over it, so that
// nothing of a file already there (its mode, its owner, a program running
// from it) carries over or gets in the way. On Windows it is WriteFile.
// Words: as WriteFile, and "rename".
base::Error WriteNewFile(const std::string& path, std::string_view data, unsigned mode);

// The permission bits for a file unpacked from an entry of |mode|: on POSIX
// |mode| & 0777 with owner read and write added, so that the application can
// always read and rewrite what is installed; on Windows |mode| & 0777, where
// only owner write counts (see WriteFile).
unsigned InstalledFileMode(unsigned mode);

// What a file open for reading and one open for writing share: the handle,
// the path it was opened by (for the error texts), its size and its close.
// Closed on destruction (errors then ignored).
class OpenFile {
 public:
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool IsOpen() const { return handle_.Valid(); }
  // Size in bytes at the time of the call. Word: "stat".
  base::Error Size(std::uint64_t* size) const;
  // The disk space the file takes at the time of the call, in bytes: what
  // the system has placed for it, holes not counted where the file system
  // keeps them. POSIX: st_blocks of 512 bytes; Windows: the allocation size,
  // or what GetCompressedFileSize gives where that is smaller (for a sparse
  // or compressed file what it takes on disk, for another its size). Word:
  // "stat".
  base::Error DiskUse(std::uint64_t* bytes) const;
  // The size of the blocks in which the file system of the file places
  // data, the least a write into a block not yet placed adds to DiskUse.
  // POSIX: the fundamental block size (f_frsize of fstatvfs); Windows: the
  // cluster size. Word: "stat".
  base::Error BlockSize(std::uint64_t* bytes) const;
  // Word: "close".
  base::Error Close();

 protected:
  OpenFile() = default;
  ~OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept = default;
  OpenFile& operator=(OpenFile&& other) noexcept = default;

  // The end of every open: takes |handle|, just opened by |path|, as this
  // file's. Each kind of file starts its own state afresh in its Adopt.
  base::Error Adopt(SystemHandle handle, const std::string& path);

  SystemHandle handle_;
  std::string path_;
};

// A file open for reading, by ranges or in sequence.
class InputFile : public OpenFile {
 public:
  // Opens |path|. Word: "open".
  base::Error Open(const std::string& path);
  // Reads up to |n| bytes at |offset|; *got < n only at the end of the file.
  // Word: "read".
  base::Error ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const;
  // Reads up to |n| bytes from the current position; *got == 0 at the end.
  // Word: "read".
  base::Error Read(void* buf, std::size_t n, std::size_t* got);

 private:
  // One read of up to |n| bytes at |offset|, as much as the system gives in
  // one call; *got == 0 at the end. Word: "read".
  base::Error ReadOnce(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const;
  // OpenFile::Adopt, reading on from the start.
  base::Error Adopt(SystemHandle handle, const std::string& path);

  // Where Read goes on: the Windows body reads by offset; POSIX lets the
  // system keep the position.
  [[maybe_unused]] std::uint64_t position_ = 0;
};

// A file open for writing.
class OutputFile : public OpenFile {
 public:
  // Creates |path| or cuts it to zero length, with |mode| as for WriteFile.
  // Word: "open".
  base::Error Create(const std::string& path, unsigned mode);
  // Opens |path| for appending, creating it (POSIX: with mode 0600 through the
  // umask): every Write lands at the end of the file, even when another
  // process appends to it too. Since the folder may be shared (/tmp, a
  // temporary folder that TMP points elsewhere), only a plain file of this
  // user with no other name is taken, never through a link, and that is
  // checked on the file opened, so that nothing can be put in its place
  // between a look and the open. POSIX: opened without following a final
  // link (O_NOFOLLOW), then it must be a regular file of one link whose
  // owner is the effective user. Windows: the name itself opened
  // (FILE_FLAG_OPEN_REPARSE_POINT), then it must be no reparse point and no
  // folder, have one link, and be owned by this user or by the default owner
  // of the objects this process makes (for an elevated administrator, the
  // Administrators group); where the file system keeps no owner (FAT), that
  // part passes. Anything else fails, with the code EPERM (POSIX) or
  // ERROR_ACCESS_DENIED (Windows) where only the check refuses. Word: "open".
  base::Error Append(const std::string& path);
  // Like Append, but only for a file this call creates: fails where |path|
  // exists, whatever it is (a link, even one leading nowhere, included).
  // Word: "open".
  base::Error AppendNew(const std::string& path);
  // Writes all of |data|. Word: "write".
  base::Error Write(const void* data, std::size_t n);
  // Leaves a hole of |n| bytes after what was written: the file grows at once
  // by |n| bytes that read as zeros, and the next Write lands after them.
  // Where the file system keeps holes they take no disk space (on Windows
  // the file is first marked sparse, FSCTL_SET_SPARSE); where it does not
  // (FAT), the system places them as zeros, which DiskUse then counts. Word:
  // "write".
  base::Error Skip(std::uint64_t n);
  // Tells the system that |size| bytes are about to be written, so that it
  // can place them at once instead of while they come in. A hint: the size
  // of the file stays what is written, and a failure changes nothing (a
  // full disk shows in the writes). On Linux the space is allocated
  // (fallocate, keeping the size); on Windows the file's allocation size is
  // set. Elsewhere nothing.
  void Reserve(std::uint64_t size);
  // Whether a file of this file system is made durable only by a flush of
  // its own, Flush(true): Linux on a file system whose syncfs stops short of
  // the disk (FUSE and fuseblk, eCryptfs, SMB; see DiskSync::Open), or whose
  // kind cannot be told. Elsewhere false: Flush flushes every file anyway.
  bool FlushesAlone() const;
  // Sends what was written on its way to the disk, so that a later
  // DiskSync::Commit on the same file system makes the file's data and size
  // durable at one go. Linux: nothing, as Commit's syncfs writes back every
  // file of the file system, unless |alone| (where FlushesAlone): then
  // fsync; Windows: writes the file's data and metadata to the device
  // without having the device empty its own cache (NtFlushBuffersFileEx with
  // FLUSH_FLAGS_NO_SYNC), or where the system does not offer that, flushes
  // the file whole (FlushFileBuffers); other POSIX systems: fsync. A file
  // system that has no flush at all (some network shares) passes: its files
  // are as durable as it makes them. Word: "flush".
  base::Error Flush(bool alone = false);

 private:
  // One write of up to |n| bytes, as much as the system takes in one call,
  // into *wrote. Word: "write".
  base::Error WriteOnce(const void* data, std::size_t n, std::size_t* wrote);
  // OpenFile::Adopt, for a file not yet marked sparse.
  base::Error Adopt(SystemHandle handle, const std::string& path);

  // Windows: the file was marked sparse (or found that it cannot be).
  [[maybe_unused]] bool sparse_ = false;
};

// Makes durable, at one moment, what was written and renamed on the file
// system of one folder: the data and sizes of files sent on with
// OutputFile::Flush, and the entries made, renamed and removed in folders.
// Until then a power cut or a crash of the system can lose any of it.
class DiskSync {
 public:
  // Opens the folder |path| (any folder on the file system concerned). On
  // Linux a file system reports a failed write-back to a syncfs only through
  // descriptors opened before the failure, so this comes before the writes
  // that Commit is to make durable. Linux also learns here, with one
  // fstatfs, whether the file system's syncfs reaches the disk: on FUSE and
  // fuseblk (bindfs, ntfs-3g), eCryptfs and SMB it writes back only this
  // system's caches, while fsync is passed on; there, or where the kind
  // cannot be learnt, Commit flushes each folder by itself, as on other
  // POSIX systems, and each file must have been flushed alone
  // (OutputFile::FlushesAlone). Word: "open".
  base::Error Open(const std::string& path);

  // Makes durable the data of every file sent on with OutputFile::Flush and
  // the entries made, renamed or removed in |folders| (folders on the file
  // system of the one opened). Linux: one syncfs, which writes back the whole
  // file system and commits its journal, or where that stops short of the
  // disk, fsync of each folder; Windows: each folder flushed
  // (NtFlushBuffersFileEx with FLUSH_FLAGS_NO_SYNC where offered) and the
  // last one flushed whole (FlushFileBuffers), which has the device write its
  // cache, so that what every earlier flush wrote is on the disk (with no
  // folders, nothing); other POSIX systems: fsync of each folder. A file
  // system without a flush passes. Word: "flush".
  base::Error Commit(const std::vector<std::string>& folders);

 private:
  SystemHandle handle_;  // the folder opened (POSIX)
  std::string path_;
  // Linux: files and folders are flushed one by one (Open).
  [[maybe_unused]] bool one_by_one_ = false;
};

// ---------------------------------------------------------------------------
// Trees: tree_*.cpp over tree.cpp (making, checking, renaming, removing, linking)

// Creates folder |path| with any missing parents (|mode| ignored on
// Windows). An existing folder is fine. Word: "mkdir"; where a file stands in
// the way the system text is the one for a path that cannot be found.
base::Error MkdirAll(const std::string& path, unsigned mode);

// Renames |from| to |to|, replacing an existing file; on Windows
// MoveFileExW with MOVEFILE_REPLACE_EXISTING, and a read-only file in the way
// has the attribute cleared for the rename (put back should it still fail).
// Text: "rename <from> <to>: <system text>".
base::Error Rename(const std::string& from, const std::string& to);

// Checks, changing nothing, that MkdirAll(|path|) would find or make the
// folder: no file (nor a link that leads nowhere) stands at |path| or at a
// folder above it, and the deepest existing folder, when folders must be made
// in it, lets this process make them (CheckFoldersCanBeMade). |gone| names a
// path that will have been removed by then: it counts as missing. The deepest
// existing folder found goes to *|existing| when given, and its rename domain
// (RenameDomain) to *|domain|. Failures read as MkdirAll's would ("mkdir
// <path>: ..."); anything the check cannot tell for certain passes.
base::Error CheckFolder(const std::string& path, const std::string& gone = "",
                        std::string* existing = nullptr, std::uint64_t* domain = nullptr);

// Checks, changing nothing, that folders can be made in the existing folder
// |path|: POSIX write and search permission and no immutable flag; Windows
// the right to add a subfolder. Word: "mkdir"; the code is the system's.
base::Error CheckFoldersCanBeMade(const std::string& path);

// Checks, changing nothing, that the file at |path| could now be replaced by
// a rename or removed as Remove does. A missing |path| passes. Windows: the
// file must open for write and deletion while sharing everything, which a
// running program, a loaded library, a file held open without delete sharing
// and a folder refuse; of a read-only file only deletion is asked. POSIX: a
// folder refuses (EISDIR, as a rename onto it), so do an immutable or
// append-only file, in a sticky folder a file of another user, and a file
// something is mounted on (IsMountPoint: EBUSY); what the folder allows
// otherwise, CheckEntriesReplaceable tells. Word: "replace"; the code is the
// system's.
base::Error CheckReplace(const std::string& path);

// Checks, changing nothing, that entries can be renamed into, over and out
// of the existing folder |path|: POSIX write and search permission and no
// immutable or append-only flag; Windows the right to add a file. A folder
// that is not there passes. Word: "replace"; the code is the system's.
base::Error CheckEntriesReplaceable(const std::string& path);

// What a rename cannot cross, for |path| (links followed): two paths with
// different values lie on different volumes (Windows) or mounts (POSIX), and
// a rename between them fails with CrossVolumeCode(). Words as for Stat.
base::Error RenameDomain(const std::string& path, std::uint64_t* domain);

// True when something is mounted at |path| itself (a final link is not
// followed), so that nothing can be renamed over it and it cannot be removed
// while it stays mounted. POSIX: the mount of |path| differs from its
// folder's, told by mount ids where the system gives them (Linux 5.8 and
// later, so that a file bind-mounted from the same file system counts too),
// else by devices; a mount point Remove meets fails with EBUSY, and so does
// CheckReplace. Windows: |path| is a junction or a folder a volume is mounted
// on (a reparse point of tag IO_REPARSE_TAG_MOUNT_POINT), which Lstat
// describes as a link and CheckReplace refuses as a folder. False when
// either cannot be examined.
bool IsMountPoint(const std::string& path);

// Removes one file, link or empty folder. A read-only file has the attribute
// cleared and the removal is tried once more. Word: "remove".
base::Error Remove(const std::string& path);

// Removes |path| and everything below it; links and junctions are removed
// themselves, never followed. A missing path is no failure. Word: "remove".
base::Error RemoveTree(const std::string& path);

// Makes a symbolic link at |link| pointing at |target| (stored as given, with
// '/' turned into '\' on Windows), then checks that it exists. Word: "symlink".
base::Error Symlink(const std::string& target, const std::string& link);

// Makes a hard link at |link| to the existing file |target|. Word: "link".
base::Error Hardlink(const std::string& target, const std::string& link);

// ---------------------------------------------------------------------------
// Processes: process_*.cpp (loading, arguments, starting programs)

// First act of main: on Windows restricts library loading to the system
// folder; on POSIX ignores SIGXFSZ, so that a write past the file-size limit
// fails (EFBIG) instead of ending the process.
void InitProcess();

// The process's arguments, argument 0 first: on Windows split from the raw
// command line by the platform's rules; on POSIX as the process received
// them. Empty when the command line holds no argument at all.
std::vector<std::string> Arguments();

// The console a program started by Start gets on Windows. POSIX has no such
// choice: a started program always runs in a session of its own, without a
// terminal.
enum class ConsoleWindow {
  // This process's console, if it has one; a console program started by a
  // process without one gets a new console and its window.
  kShared,
  // None that a person could see or close: a console program runs in a
  // console of its own without a window (CREATE_NO_WINDOW), which no Ctrl+C
  // or closed window of another console reaches.
  kNone,
};

// Starts |program| (a path resolved against the working folder only; when no
// file of exactly that name exists, the extensions of PATHEXT are tried) with
// argument 0 = |program| and then |args|. Standard streams on the null
// device, environment passed on, on POSIX SIGXFSZ at its default whatever
// InitProcess made of it, no handles inherited besides those three,
// this working folder (on Windows, when it is longer than a process's working
// folder may be, the same folder by its short 8.3 name), the console as
// |console| says, not waited for and not ended with this process. Words:
// "start" when no file is found (with the not-found code); else the failing
// step, such as "open" (the null device), Windows "CreateProcess", POSIX
// "fork" or "exec".
base::Error Start(const std::string& program, const std::vector<std::string>& args,
                  ConsoleWindow console = ConsoleWindow::kShared);

// ---------------------------------------------------------------------------
// Lock: lock_*.cpp

// An exclusive lock on a folder among the processes of this computer: while
// one holds it, no other takes it. It is held until the object is destroyed
// or the process ends, however it ends, and no program this process starts
// holds it. Nothing is added to the folder. POSIX: flock on the folder
// itself, so every name of the same folder meets the same lock; Windows: a
// mutex in the global namespace, which every session sees, named after the
// folder's final path with letter case folded. Within one process it keeps
// out nobody on Windows: a mutex is its owning thread's to take again.
//
// Whoever may read the folder (POSIX) or knows its path (Windows) can take
// the lock first, so a holder can be told apart as foreign: no update that
// may change the folder. POSIX, from /proc (Linux): a holder is another
// update when it is a live process, holding the lock itself, whose every
// user id (real, effective, saved and file-system, each with its group ids)
// is root, this process's user, or one whom the folder lets write and enter
// it: by its access list where it has one, else by its mode. So a
// set-user-id program started by a user who may not change the folder is
// foreign, whatever it runs as. A holder gone or hidden from this user, one
// that was handed the lock, or one of any other user is foreign. Where
// /proc names no holder (elsewhere, or a lock it does not show), the holder
// counts as another update. Windows: a mutex of that name made by this
// user, by Administrators or by SYSTEM (or one the system keeps no owner
// of) is another update's; one made by another user, or one this user may
// not open, is foreign. UserLock keeps apart what a foreign holder lets
// through.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Tries once, without waiting, to take the lock of the folder |path|:
  // *taken tells whether this object holds it now (false: another process
  // does). When it does not and |foreign| is given, *foreign tells whether
  // that holder is foreign; a foreign mutex (Windows) is never taken. Once
  // taken, later calls change nothing. Words: "open" (the folder), POSIX
  // "flock", Windows "CreateMutex", "GetSecurityInfo", "OpenProcessToken",
  // "GetTokenInformation" and "WaitForSingleObject".
  base::Error TryLock(const std::string& path, bool* taken, bool* foreign = nullptr);

 private:
  SystemHandle handle_;  // the folder (POSIX) or the mutex (Windows)
  bool held_ = false;
};

// An exclusive lock on a folder among the processes of this user alone: no
// other user of the computer (but its administrator) can take it, so none
// can hold off those who wait for it. Held until the object is destroyed or
// the process ends, however it ends; no program this process starts holds
// it, and nothing is added to the folder. POSIX: flock on a file named
// after the folder's device and inode, in a folder that only this user may
// change: the runtime folder ($XDG_RUNTIME_DIR) where it is one, else
// "veldrin-updater-<uid>.locks" (made with mode 0700) in the temporary
// folder. Windows: a mutex in the namespace of this logon session, named
// after this user's SID and the folder's final path with letter case
// folded; another user's mutex of that name is refused. Within one process
// it keeps out nobody on Windows: a mutex is its owning thread's to take
// again.
class UserLock {
 public:
  UserLock() = default;
  ~UserLock();
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;

  // Tries once, without waiting, to take this user's lock of the folder
  // |path|: *taken tells whether this object holds it now (false: another
  // process of this user does). Once taken, later calls change nothing.
  // Fails where the lock's place is another user's (POSIX: the folder or
  // the file of the lock, word "lock"; Windows: the mutex, word
  // "CreateMutex"), or where the system cannot give it. Words: "open" (the
  // folder, the lock's folder or file), POSIX "mkdir", "stat" and "flock",
  // Windows "CreateMutex", "GetSecurityInfo", "OpenProcessToken",
  // "GetTokenInformation" and "WaitForSingleObject".
  base::Error TryLock(const std::string& path, bool* taken);

 private:
  SystemHandle handle_;  // the lock's file (POSIX) or the mutex (Windows)
  bool held_ = false;
};

}  // namespace host
