// The host layer on POSIX systems: files, folders, standard error, clock and
// exit. Only POSIX code belongs in this file; the process functions live in
// process_posix.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace host {
using base::Error;
using base::Ok;
using base::Dir;
using base::Parent;

namespace {

// Closes a descriptor, retrying nothing: after EINTR the descriptor is gone.
int closeFd(int fd) { return ::close(fd) == 0 ? 0 : errno; }

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes |path| and its missing parents; 0 or the errno of the failing step.
// A file in the way gives ENOTDIR. Only the permission bits are used.
int makeDirs(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode & 0777) == 0) return 0;
  int code = errno;
  if (code == ENOENT) {
    const std::string parent = Parent(path, kStyle);
    if (parent.empty() || parent == path) return code;
    if (int c = makeDirs(parent, mode)) return c;
    if (::mkdir(path.c_str(), mode & 0777) == 0) return 0;
    code = errno;
  }
  if (code == EEXIST) return isDir(path) ? 0 : ENOTDIR;
  return code;
}

// Removes |path| and what lies below it without following links; the first
// failure (naming the path that failed) is kept in *first while the rest goes
// on. Whatever vanished meanwhile is no failure.
void removeTree(const std::string& path, Error* first) {
  auto fail = [&](int code) {
    if (code != ENOENT && !*first) *first = SystemError("remove", path, code);
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (Error err = ListDir(path, &names)) return fail(err.code);
    for (const std::string& name : names) removeTree(path + "/" + name, first);
    if (::rmdir(path.c_str()) != 0) fail(errno);
  } else if (::unlink(path.c_str()) != 0) {
    fail(errno);
  }
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_link = S_ISLNK(st.st_mode);
  info.read_only = (st.st_mode & S_IWUSR) == 0;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.volume = static_cast<std::uint64_t>(st.st_dev);
  info.id = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

// True when entries can be made in and removed from folder |path| by this
// process (write and search permission, as the effective user).
bool writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// What the checks need to know of a path: its type and permission bits,
// its owner and, where the system keeps them, its immutable and append-only
// flags.
struct Facts {
  mode_t mode = 0;
  uid_t uid = 0;
  bool immutable = false;
  bool append_only = false;
};

// Examines |path| (following a final link when |follow|) with one call;
// false when it cannot be examined.
bool factsOf(const std::string& path, bool follow, Facts* facts) {
  const int how = follow ? 0 : AT_SYMLINK_NOFOLLOW;
#ifdef STATX_ATTR_IMMUTABLE
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), how, STATX_TYPE | STATX_MODE | STATX_UID, &sx) == 0) {
    facts->mode = sx.stx_mode;
    facts->uid = sx.stx_uid;
    facts->immutable = (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    facts->append_only = (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
    return true;
  }
  if (errno != ENOSYS) return false;
#endif
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, how) != 0) return false;
  facts->mode = st.st_mode;
  facts->uid = st.st_uid;
  return true;
}

}  // namespace

bool IsNotFound(int code) { return code == ENOENT || code == ENOTDIR; }
int NotAFolderCode() { return ENOTDIR; }
int CrossVolumeCode() { return EXDEV; }

// rename(2) and unlink(2) do not look at who has the file open; the errors
// they give (EACCES, EPERM, EBUSY for a mount point, EROFS, ...) last.
bool IsTransient(int) { return false; }

std::string SystemText(int code) { return std::strerror(code); }

Error Stat(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  *info = infoOf(st);
  return Ok();
}

Error Lstat(const std::string& path, FileInfo* info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  *info = infoOf(st);
  return Ok();
}

Error ListDir(const std::string& path, std::vector<DirEntry>* entries) {
  entries->clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return SystemError("open", path, errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code == 0) return Ok();
      entries->clear();
      return SystemError("readdir", path, code);
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    EntryKind kind = EntryKind::kUnknown;
#ifdef DT_UNKNOWN
    switch (entry->d_type) {
      case DT_REG: kind = EntryKind::kFile; break;
      case DT_DIR: kind = EntryKind::kFolder; break;
      case DT_LNK: kind = EntryKind::kLink; break;
      default: break;  // unknown, or a device, pipe or socket: Lstat tells
    }
#endif
    entries->push_back({name, kind});
  }
}

Error WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  // Beside |path|, so that the rename stays on one file system.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".new";
  (void)::unlink(temp.c_str());  // left by an ended process of the same id
  Error err = WriteFile(temp, data, mode);
  if (!err) err = Rename(temp, path);
  if (err) (void)::unlink(temp.c_str());
  return err;
}

unsigned InstalledFileMode(unsigned mode) { return (mode & 0777) | 0600; }

// ---------------------------------------------------------------------------
// InputFile, and what OutputFile shares with it (OpenFile)

Error InputFile::Open(const std::string& path) {
  (void)Close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  handle_ = fd;
  path_ = path;
  return Ok();
}

Error OpenFile::Size(std::uint64_t* size) const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return SystemError("stat", path_, errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return Ok();
}

Error OpenFile::DiskUse(std::uint64_t* bytes) const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return SystemError("stat", path_, errno);
  *bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return Ok();
}

Error InputFile::ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                        std::size_t* got) const {
  *got = 0;
  char* out = static_cast<char*>(buf);
  while (*got < n) {
    const ssize_t r = ::pread(static_cast<int>(handle_), out + *got, n - *got,
                              static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path_, errno);
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return Ok();
}

Error InputFile::Read(void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  for (;;) {
    const ssize_t r = ::read(static_cast<int>(handle_), buf, n);
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return Ok();
    }
    if (errno != EINTR) return SystemError("read", path_, errno);
  }
}

Error OpenFile::Close() {
  if (handle_ == kNone) return Ok();
  const int code = closeFd(static_cast<int>(std::exchange(handle_, kNone)));
  if (code != 0) return SystemError("close", path_, code);
  return Ok();
}

// ---------------------------------------------------------------------------
// OutputFile

Error OutputFile::Create(const std::string& path, unsigned mode) {
  (void)Close();
  // Only the permission bits: never set-user-id, set-group-id or sticky.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode & 0777));
  if (fd < 0) return SystemError("open", path, errno);
  handle_ = fd;
  path_ = path;
  return Ok();
}

Error OutputFile::Append(const std::string& path) {
  (void)Close();
  // O_NONBLOCK: a pipe planted under the name must not hold the process up.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        0600);
  if (fd < 0) return SystemError("open", path, errno);
  struct stat st;
  int code = ::fstat(fd, &st) != 0 ? errno : 0;
  if (code == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1))
    code = EPERM;
  if (code != 0) {
    ::close(fd);
    return SystemError("open", path, code);
  }
  handle_ = fd;
  path_ = path;
  return Ok();
}

Error OutputFile::Write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(static_cast<int>(handle_), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path_, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Ok();
}

Error OutputFile::Skip(std::uint64_t n) {
  const int fd = static_cast<int>(handle_);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return SystemError("write", path_, errno);
  if (n > static_cast<std::uint64_t>(INT64_MAX - at)) return SystemError("write", path_, EFBIG);
  const off_t end = at + static_cast<off_t>(n);
  // Growing the file now, not at the next write, puts the hole in place even
  // when nothing follows it.
  while (::ftruncate(fd, end) != 0) {
    if (errno != EINTR) return SystemError("write", path_, errno);
  }
  if (::lseek(fd, end, SEEK_SET) < 0) return SystemError("write", path_, errno);
  return Ok();
}

void OutputFile::Reserve(std::uint64_t size) {
#ifdef __linux__
  if (size > 0 && size <= static_cast<std::uint64_t>(INT64_MAX))
    (void)::fallocate(static_cast<int>(handle_), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#else
  (void)size;
#endif
}

// ---------------------------------------------------------------------------
// Folders, renames and removal

Error MkdirAll(const std::string& path, unsigned mode) {
  if (int code = makeDirs(path, mode)) return SystemError("mkdir", path, code);
  return Ok();
}

Error CheckFoldersCanBeMade(const std::string& path) {
  Facts facts;
  if (!factsOf(path, true, &facts)) return Ok();
  if (facts.immutable) return SystemError("mkdir", path, EPERM);
  if (!writable(path)) return SystemError("mkdir", path, EACCES);
  return Ok();
}

Error CheckReplace(const std::string& path) {
  // A file's own permission bits do not stop a rename over it or its
  // removal; its flags and, in a sticky folder, its owner do.
  Facts facts;
  if (!factsOf(path, false, &facts)) return Ok();
  if (S_ISDIR(facts.mode)) return SystemError("replace", path, EISDIR);
  if (facts.immutable || facts.append_only) return SystemError("replace", path, EPERM);
  const uid_t me = ::geteuid();
  if (me != 0 && facts.uid != me) {
    const std::string dir = Dir(path, kStyle);
    struct stat folder;
    if (::stat(dir.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && folder.st_uid != me)
      return SystemError("replace", path, EPERM);
  }
  return Ok();
}

Error CheckEntriesReplaceable(const std::string& path) {
  Facts facts;
  if (!factsOf(path, true, &facts) || !S_ISDIR(facts.mode)) return Ok();
  if (facts.immutable || facts.append_only) return SystemError("replace", path, EPERM);
  if (!writable(path)) return SystemError("replace", path, EACCES);
  return Ok();
}

Error RenameDomain(const std::string& path, std::uint64_t* domain) {
#ifdef STATX_MNT_ID
  // A rename cannot leave its mount, even for another mount of the same
  // file system.
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
    *domain = sx.stx_mnt_id;
    return Ok();
  }
#endif
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  *domain = static_cast<std::uint64_t>(st.st_dev);
  return Ok();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return SystemError("rename", from + " " + to, errno);
  return Ok();
}

Error Remove(const std::string& path) {
  // A file's own permission bits do not stop its removal here, so there is
  // no read-only attribute to clear.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return SystemError("remove", path, errno);
  const int r =
      S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (r != 0) return SystemError("remove", path, errno);
  return Ok();
}

Error RemoveAll(const std::string& path) {
  Error first = Ok();
  removeTree(path, &first);
  return first;
}

Error Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return SystemError("symlink", link, errno);
  return Ok();
}

Error Hardlink(const std::string& target, const std::string& link) {
  if (::link(target.c_str(), link.c_str()) != 0)
    return SystemError("link", target + " " + link, errno);
  return Ok();
}

Error Chdir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return SystemError("chdir", path, errno);
  return Ok();
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A relative folder would be taken from the working folder, which is the
  // application folder.
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

std::string UserIdIfShared(const std::string& dir) {
  struct stat st;
  const uid_t self = ::geteuid();
  // A folder that cannot be examined counts as shared.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == self &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return "";
  return std::to_string(self);
}

// ---------------------------------------------------------------------------
// Executable, sleep, standard error, clock and exit

Error ExecutablePath(std::string* path) {
  static const char kSelf[] = "/proc/self/exe";
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return SystemError("readlink", kSelf, errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      *path = std::move(buf);
      return Ok();
    }
    buf.resize(buf.size() * 2);
  }
}

void Sleep(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return;
  timespec left{static_cast<time_t>(nanoseconds / 1000000000),
                static_cast<long>(nanoseconds % 1000000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::int64_t MonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void WriteStderr(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

LocalTime Now() {
  const time_t now = ::time(nullptr);
  tm t{};
  ::localtime_r(&now, &t);
  LocalTime out;
  out.year = t.tm_year + 1900;
  out.month = t.tm_mon + 1;
  out.day = t.tm_mday;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  return out;
}

[[noreturn]] void Exit(int status) { ::_exit(status); }

}  // namespace host
