// POSIX body of the host layer: only POSIX code belongs in this file.
// Here: examining paths, listing folders, reading, writing and flushing files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {
using base::Error;
using base::Ok;
using posix::Fd;

namespace {

// Nanoseconds since 1970 from a time of seconds and nanoseconds.
std::int64_t nanoseconds(std::int64_t seconds, std::int64_t nanos) {
  return seconds * 1000000000 + nanos;
}

FileInfo infoOf(mode_t mode, std::uint64_t size, dev_t dev, std::uint64_t id,
                std::int64_t modified) {
  FileInfo info;
  info.is_dir = S_ISDIR(mode);
  info.is_link = S_ISLNK(mode);
  info.read_only = (mode & S_IWUSR) == 0;
  info.size = size;
  info.volume = static_cast<std::uint64_t>(dev);
  info.id = id;
  info.domain = info.volume;
  info.modified = modified;
  return info;
}

// Stat, or without |follow| Lstat, with one call. The rename domain is the
// mount where the system tells it (Linux 5.8 and later: two mounts of one
// file system differ), else the device; a system gives the one or the other
// for every path, so the two are never compared.
Error examine(const std::string& path, bool follow, FileInfo* info) {
  const int how = follow ? 0 : AT_SYMLINK_NOFOLLOW;
#ifdef STATX_MNT_ID
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), how, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
    *info = infoOf(sx.stx_mode, sx.stx_size, makedev(sx.stx_dev_major, sx.stx_dev_minor),
                   sx.stx_ino, nanoseconds(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec));
    if (sx.stx_mask & STATX_MNT_ID) info->domain = sx.stx_mnt_id;
    return Ok();
  }
  if (errno != ENOSYS) return SystemError("stat", path, errno);
#endif
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, how) != 0) return SystemError("stat", path, errno);
  *info = infoOf(st.st_mode, static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino,
                 nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return Ok();
}

// The kind of a folder entry as readdir tells it.
EntryKind kindOf(const dirent& entry) {
#ifdef DT_UNKNOWN
  switch (entry.d_type) {
    case DT_REG:
      return EntryKind::kFile;
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_LNK:
      return EntryKind::kLink;
    default:
      break;  // unknown, or a device, pipe or socket: Lstat tells
  }
#endif
  return EntryKind::kUnknown;
}

}  // namespace

Error Stat(const std::string& path, FileInfo* info) { return examine(path, true, info); }

Error Lstat(const std::string& path, FileInfo* info) { return examine(path, false, info); }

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
    entries->push_back({name, kindOf(*entry)});
  }
}

Error WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  // Beside |path|, so that the rename stays on one file system.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".new";
  (void)::unlink(temp.c_str());  // left by an ended process of the same id
  Error err = WriteFile(temp, data, mode);
  if (!err) err = Rename(temp, path);
  if (err) (void)::unlink(temp.c_str());  // |err| is what is reported
  return err;
}

unsigned InstalledFileMode(unsigned mode) { return (mode & 0777) | 0600; }

// ---------------------------------------------------------------------------
// InputFile, and what OutputFile shares with it (OpenFile)

Error InputFile::Open(const std::string& path) {
  (void)Close();  // a file still open: its writer has closed it if it mattered
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  return Adopt(Fd(fd), path);
}

Error OpenFile::Size(std::uint64_t* size) const {
  struct stat st;
  if (::fstat(handle_.Get(), &st) != 0) return SystemError("stat", path_, errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return Ok();
}

Error OpenFile::DiskUse(std::uint64_t* bytes) const {
  struct stat st;
  if (::fstat(handle_.Get(), &st) != 0) return SystemError("stat", path_, errno);
  *bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
  return Ok();
}

Error OpenFile::BlockSize(std::uint64_t* bytes) const {
  struct statvfs st;
  if (::fstatvfs(handle_.Get(), &st) != 0) return SystemError("stat", path_, errno);
  // Some file systems leave the fragment size at 0.
  *bytes = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  if (*bytes == 0) *bytes = 1;
  return Ok();
}

Error InputFile::ReadOnce(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const {
  *got = 0;
  for (;;) {
    const ssize_t r = ::pread(handle_.Get(), buf, n, static_cast<off_t>(offset));
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return Ok();
    }
    if (errno != EINTR) return SystemError("read", path_, errno);
  }
}

Error InputFile::Read(void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  for (;;) {
    const ssize_t r = ::read(handle_.Get(), buf, n);
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return Ok();
    }
    if (errno != EINTR) return SystemError("read", path_, errno);
  }
}

// ---------------------------------------------------------------------------
// OutputFile

Error OutputFile::Create(const std::string& path, unsigned mode) {
  (void)Close();  // a file still open: its writer has closed it if it mattered
  // Only the permission bits: never set-user-id, set-group-id or sticky.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode & 0777));
  if (fd < 0) return SystemError("open", path, errno);
  return Adopt(Fd(fd), path);
}

Error OutputFile::Append(const std::string& path) {
  (void)Close();  // a file still open: its writer has closed it if it mattered
  // O_NONBLOCK: a pipe planted under the name must not hold the process up.
  // The checks look at the file opened, never at the name again.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
               0600));
  if (!fd.Valid()) return SystemError("open", path, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SystemError("open", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return SystemError("open", path, EPERM);
  return Adopt(std::move(fd), path);
}

Error OutputFile::AppendNew(const std::string& path) {
  (void)Close();
  Fd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return SystemError("open", path, errno);
  return Adopt(std::move(fd), path);
}

Error OutputFile::WriteOnce(const void* data, std::size_t n, std::size_t* wrote) {
  *wrote = 0;
  for (;;) {
    const ssize_t w = ::write(handle_.Get(), data, n);
    if (w >= 0) {
      *wrote = static_cast<std::size_t>(w);
      return Ok();
    }
    if (errno != EINTR) return SystemError("write", path_, errno);
  }
}

Error OutputFile::Skip(std::uint64_t n) {
  const int fd = handle_.Get();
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
  // A hint: the writes report a full disk.
  if (size > 0 && size <= static_cast<std::uint64_t>(INT64_MAX))
    (void)::fallocate(handle_.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#else
  (void)size;
#endif
}

namespace {

// A file system that offers no flush of this kind: nothing more can be done
// for the durability of its files.
bool noFlush(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

// fsync of each folder of |folders|. Words: "open", "flush".
Error flushFolders(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return SystemError("open", folder, errno);
    if (::fsync(fd.Get()) != 0 && !noFlush(errno)) return SystemError("flush", folder, errno);
  }
  return Ok();
}

#ifdef __linux__
// Whether syncfs on the file system of the open folder |fd| reaches the disk.
// Not on FUSE (fuseblk too): the kernel writes its own caches back to the
// server, which is never asked to flush (only virtiofs is), while fsync is
// passed on to it. Not on eCryptfs nor SMB (cifs): they have no sync of
// their own for syncfs to call, so the data goes no further than the lower
// file system's cache or the server, where fsync flushes it. A file system
// whose kind cannot be told is taken as one of those.
bool syncfsReachesDisk(int fd) {
  constexpr std::uint32_t kFuse = 0x65735546, kEcryptfs = 0xf15f, kCifs = 0xff534d42,
                          kSmb2 = 0xfe534d42;
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return false;
  const auto type = static_cast<std::uint32_t>(st.f_type);
  return type != kFuse && type != kEcryptfs && type != kCifs && type != kSmb2;
}
#endif

}  // namespace

bool OutputFile::FlushesAlone() const {
#ifdef __linux__
  return !syncfsReachesDisk(handle_.Get());
#else
  return false;  // Flush flushes every file by itself here
#endif
}

Error OutputFile::Flush(bool alone) {
#ifdef __linux__
  // Nothing here where DiskSync::Commit's syncfs writes back every file of
  // the file system and waits for them all. Starting each file's write-back
  // as it was closed (sync_file_range) cost more than it saved: the
  // write-back of thousands of small files, submitted one by one, took this
  // process seconds that the system's own write-back spends at one go.
  if (!alone) return Ok();
#else
  (void)alone;   // every file is flushed by itself here
#endif
  if (::fsync(handle_.Get()) != 0 && !noFlush(errno)) return SystemError("flush", path_, errno);
  return Ok();
}

// ---------------------------------------------------------------------------
// DiskSync

Error DiskSync::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  handle_ = Fd(fd);
  path_ = path;
#ifdef __linux__
  one_by_one_ = !syncfsReachesDisk(fd);
#endif
  return Ok();
}

Error DiskSync::Commit(const std::vector<std::string>& folders) {
#ifdef __linux__
  // One call for the whole file system: the folders are on it. It reports
  // write-back failures since Open (Linux 5.8 and later).
  if (!one_by_one_) {
    if (::syncfs(handle_.Get()) != 0 && !noFlush(errno)) return SystemError("flush", path_, errno);
    return Ok();
  }
#endif
  return flushFolders(folders);
}

}  // namespace host
