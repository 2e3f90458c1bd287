// POSIX body of the host layer: only POSIX code belongs in this file.
// Here: the folder lock, flock on the folder itself, and on Linux who holds
// it when this process cannot take it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"

namespace host {
using base::Error;
using base::Ok;

namespace {

// Who holds a lock that this process could not take.
enum class Holders {
  kUnknown,  // the system does not tell: the lock counts as another update's
  kUpdate,   // one of them may be another update of the folder
  kForeign,  // none of them may be
};

#ifdef __linux__

// A file as the kernel names it in /proc/locks and in the "lock:" lines of
// /proc/<pid>/fdinfo/<fd>: the device of its file system and its inode
// number, written "fe:00:10961398" (the device's numbers in hex).
struct LockedFile {
  std::uint64_t major = 0, minor = 0, inode = 0;
  bool operator==(const LockedFile&) const = default;
};

// The whitespace-separated words of |line|.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The lines of |text|, each as its words.
std::vector<std::vector<std::string_view>> lines(std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(words(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// |text| as a whole number in |base|; false when it is not one.
template <typename Int>
bool number(std::string_view text, int base, Int* value) {
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, *value, base);
  return ec == std::errc() && stop == end && !text.empty();
}

// "major:minor" in |base|, then ":inode" in decimal where |with_inode|.
bool device(std::string_view text, int base, bool with_inode, LockedFile* file) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view minor = text.substr(colon + 1);
  std::string_view inode;
  if (with_inode) {
    const std::size_t second = minor.find(':');
    if (second == std::string_view::npos) return false;
    inode = minor.substr(second + 1);
    minor = minor.substr(0, second);
  }
  return number(text.substr(0, colon), base, &file->major) && number(minor, base, &file->minor) &&
         (!with_inode || number(inode, 10, &file->inode));
}

// Whether |w|, the words of a line of /proc/locks from its number on ("1:",
// "FLOCK", "ADVISORY", "WRITE", "<pid>", "fe:00:10961398", ...), is a
// holder's flock entry; a waiter's line has "->" after the number. Its pid
// is 0 or less where the kernel names no process of this pid namespace.
bool flockEntry(const std::vector<std::string_view>& w, std::size_t at, long long* pid,
                LockedFile* file) {
  return w.size() >= at + 6 && w[at + 1] == "FLOCK" && number(w[at + 4], 10, pid) &&
         device(w[at + 5], 16, true, file);
}

// How the kernel names the open folder |fd| in lock lines: the device of the
// file system it was opened on, from the mount (stat gives another device
// on some file systems, such as a btrfs subvolume), and its inode. False
// where /proc does not tell.
bool lockedFile(int fd, LockedFile* file) {
  std::string info, mounts;
  if (ReadFile("/proc/self/fdinfo/" + std::to_string(fd), &info) ||
      ReadFile("/proc/self/mountinfo", &mounts))
    return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  file->inode = st.st_ino;
  std::string_view mount;
  for (const auto& w : lines(info)) {
    if (w.size() == 2 && w[0] == "mnt_id:") mount = w[1];
    if (w.size() == 2 && w[0] == "ino:" && !number(w[1], 10, &file->inode)) return false;
  }
  for (const auto& w : lines(mounts)) {
    if (!mount.empty() && w.size() > 2 && w[0] == mount) return device(w[2], 10, false, file);
  }
  return false;
}

// The pids that /proc/locks gives for the holders of flocks on |file|.
std::vector<long long> lockHolders(const LockedFile& file) {
  std::vector<long long> pids;
  std::string text;
  if (ReadFile("/proc/locks", &text)) return pids;
  for (const auto& w : lines(text)) {
    long long pid = 0;
    LockedFile f;
    if (flockEntry(w, 0, &pid, &f) && f == file) pids.push_back(pid);
  }
  return pids;
}

enum class Holds { kYes, kNo, kCannotTell };

// Whether process |pid| has a descriptor of |file| that holds the flock on
// it, as its fdinfo tells: a pid given to another process since, or a
// process that handed the lock on, holds none. kCannotTell where this
// process may not look (another user's process, unless this one is root's).
Holds holdsLock(long long pid, const LockedFile& file) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> fds;
  if (Error err = ListDir(proc + "/fd", &fds))
    return err.code == EACCES || err.code == EPERM ? Holds::kCannotTell : Holds::kNo;
  for (const std::string& fd : fds) {
    std::string info;
    if (ReadFile(proc + "/fdinfo/" + fd, &info)) continue;  // closed meanwhile
    for (const auto& w : lines(info)) {
      long long p = 0;
      LockedFile f;
      if (!w.empty() && w[0] == "lock:" && flockEntry(w, 1, &p, &f) && f == file)
        return Holds::kYes;
    }
  }
  return Holds::kNo;
}

// One identity of a process: a user id and the group ids that go with it.
struct Identity {
  std::uint64_t uid = 0;
  std::vector<std::uint64_t> groups;
};

// An entry of a folder's access list, as the kernel keeps it: a tag, the
// read (4), write (2) and search (1) bits, and the user or group it names.
struct AclEntry {
  std::uint16_t tag = 0, perm = 0;
  std::uint32_t id = 0;
};
constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                        kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint16_t kWriteAndEnter = 2 | 1;

// The access list of the open folder |fd|: the extended attribute
// "system.posix_acl_access" (a little-endian version 2, then 8-byte
// entries) where it has one that reads well, else the three entries its
// mode |st| gives.
std::vector<AclEntry> accessList(int fd, const struct stat& st) {
  const auto mode = [&st](int shift) {
    return static_cast<std::uint16_t>((st.st_mode >> shift) & 7);
  };
  std::vector<AclEntry> minimal = {
      {kAclUserObj, mode(6), 0}, {kAclGroupObj, mode(3), 0}, {kAclOther, mode(0), 0}};
  static const char kName[] = "system.posix_acl_access";
  const ssize_t size = ::fgetxattr(fd, kName, nullptr, 0);
  std::vector<unsigned char> buf(size > 0 ? static_cast<std::size_t>(size) : 0);
  const ssize_t n = buf.empty() ? -1 : ::fgetxattr(fd, kName, buf.data(), buf.size());
  const auto le = [&buf](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | buf[at + static_cast<std::size_t>(i)];
    return v;
  };
  // None (or changed meanwhile), or a form this code does not know.
  if (n < 4 || (n - 4) % 8 != 0 || le(0, 4) != 2) return minimal;
  std::vector<AclEntry> acl;
  for (std::size_t at = 4; at < static_cast<std::size_t>(n); at += 8) {
    acl.push_back({static_cast<std::uint16_t>(le(at, 2)), static_cast<std::uint16_t>(le(at + 2, 2)),
                   le(at + 4, 4)});
  }
  return acl;
}

// Whether |who| may write and enter the folder |folder| with access list
// |acl|, as the kernel decides for a process without privileges: the
// owner's entry for its owner, else a named user's entry, else the group
// entries that name one of its groups (any of them may grant), else the
// others' entry; named users and groups within the mask.
bool mayWriteAndEnter(const Identity& who, const struct stat& folder,
                      const std::vector<AclEntry>& acl) {
  std::uint16_t mask = 7;
  for (const AclEntry& e : acl)
    if (e.tag == kAclMask) mask = e.perm;
  const auto grants = [](std::uint16_t perm) { return (perm & kWriteAndEnter) == kWriteAndEnter; };
  const auto of = [&acl](std::uint16_t tag) {
    for (const AclEntry& e : acl)
      if (e.tag == tag) return e.perm;
    return std::uint16_t{0};
  };
  if (who.uid == folder.st_uid) return grants(of(kAclUserObj));
  for (const AclEntry& e : acl)
    if (e.tag == kAclUser && e.id == who.uid) return grants(e.perm & mask);
  bool member = false;
  for (const AclEntry& e : acl) {
    const std::uint64_t group = e.tag == kAclGroupObj ? folder.st_gid : e.id;
    if (e.tag != kAclGroupObj && e.tag != kAclGroup) continue;
    if (std::find(who.groups.begin(), who.groups.end(), group) == who.groups.end()) continue;
    member = true;
    if (grants(e.perm & mask)) return true;
  }
  return !member && grants(of(kAclOther));
}

// The numbers that follow the first word of |w|.
std::vector<std::uint64_t> numbers(const std::vector<std::string_view>& w) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::uint64_t n = 0;
    if (number(w[i], 10, &n)) out.push_back(n);
  }
  return out;
}

// Whether process |pid| is alive (neither ended nor a zombie) and may change
// the folder |folder| with access list |acl| by every identity that
// /proc/<pid>/status gives: its real, effective, saved and file-system user
// ids, each with the group id of its rank and the supplementary groups. A
// set-user-id program keeps the user who started it as its real id.
bool liveAndMayChange(long long pid, const struct stat& folder, const std::vector<AclEntry>& acl) {
  std::string status;
  if (pid <= 0 || ReadFile("/proc/" + std::to_string(pid) + "/status", &status)) return false;
  bool live = false;
  std::vector<std::uint64_t> uids, gids, groups;
  for (const auto& w : lines(status)) {
    if (w.size() >= 2 && w[0] == "State:") live = w[1] != "Z" && w[1] != "X";
    if (!w.empty() && w[0] == "Uid:") uids = numbers(w);
    if (!w.empty() && w[0] == "Gid:") gids = numbers(w);
    if (!w.empty() && w[0] == "Groups:") groups = numbers(w);
  }
  if (!live || uids.size() != 4 || gids.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    Identity who{uids[i], groups};
    who.groups.push_back(gids[i]);
    const bool privileged = who.uid == 0 || who.uid == ::geteuid();
    if (!privileged && !mayWriteAndEnter(who, folder, acl)) return false;
  }
  return true;
}

// Who holds the flock on the open folder |fd| that this process could not
// take. The pid /proc/locks gives may have gone to another process since,
// so a holder counts as another update only where its descriptors show the
// lock, or where this process may not look at them.
Holders whoHolds(int fd) {
  struct stat folder;
  LockedFile file;
  if (::fstat(fd, &folder) != 0 || !lockedFile(fd, &file)) return Holders::kUnknown;
  const std::vector<long long> pids = lockHolders(file);
  const std::vector<AclEntry> acl = accessList(fd, folder);
  // None: let go meanwhile (the next try takes it), or a lock /proc does not show.
  if (pids.empty()) return Holders::kUnknown;
  for (const long long pid : pids) {
    if (liveAndMayChange(pid, folder, acl) && holdsLock(pid, file) != Holds::kNo)
      return Holders::kUpdate;
  }
  return Holders::kForeign;
}

#else

// Elsewhere nothing tells who holds a flock.
Holders whoHolds(int) { return Holders::kUnknown; }

#endif

// One flock of |fd| without waiting: *busy when another holds it.
Error flockOnce(int fd, const std::string& path, bool* busy) {
  *busy = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *busy = true;
      return Ok();
    }
    return SystemError("flock", path, errno);
  }
  return Ok();
}

}  // namespace

// Closing the only descriptor of the open folder releases the lock.
FolderLock::~FolderLock() = default;

Error FolderLock::TryLock(const std::string& path, bool* taken, bool* foreign) {
  *taken = held_;
  if (foreign) *foreign = false;
  if (held_) return Ok();
  if (!handle_.Valid()) {
    // Close-on-exec: a started program must not keep the lock alive.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path, errno);
    handle_ = posix::Fd(fd);
  }
  // A holder found foreign may be one that ended just now, its pid gone:
  // a second try takes what it let go.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool busy = false;
    if (Error err = flockOnce(handle_.Get(), path, &busy)) return err;
    if (!busy) {
      held_ = true;
      *taken = true;
      return Ok();
    }
    if (!foreign || whoHolds(handle_.Get()) != Holders::kForeign) return Ok();
  }
  *foreign = true;
  return Ok();
}

namespace {

// Opens the folder that holds this user's lock files into *dir: the runtime
// folder where it is a folder of this user's that no one else may change,
// else "veldrin-updater-<uid>.locks" in the temporary folder, made where it
// is missing. Fails where that name is another's. Words: "open", "mkdir",
// "stat", "lock".
Error openLockFolder(posix::Fd* dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && UserIdIfShared(runtime).empty()) {
    dir->Reset(::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->Valid()) return Ok();
  }
  const std::string path = TempDir() + "/veldrin-updater-" + std::to_string(::geteuid()) + ".locks";
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", path, errno);
  // Not followed: a link there may lead to a folder of anyone's.
  dir->Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir->Valid()) return SystemError("open", path, errno);
  struct stat st;
  if (::fstat(dir->Get(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Error("lock " + path + ": another user's folder");
  // Opened to others by hand: closed again, before any file is trusted.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir->Get(), 0700) != 0)
    return SystemError("lock", path, errno);
  return Ok();
}

// Opens this user's lock file of the folder |path| into *file, made where
// it is missing: "veldrin-updater-<device>-<inode>.lock", so that every name
// of the folder meets the same file. Words as UserLock::TryLock's.
Error openUserLockFile(const std::string& path, SystemHandle* file) {
  struct stat folder;
  {
    const posix::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return SystemError("open", path, errno);
    if (::fstat(fd.Get(), &folder) != 0) return SystemError("stat", path, errno);
  }
  posix::Fd dir;
  if (Error err = openLockFolder(&dir)) return err;
  const std::string name = "veldrin-updater-" + std::to_string(folder.st_dev) + "-" +
                           std::to_string(folder.st_ino) + ".lock";
  // Close-on-exec: a started program must not keep the lock alive.
  posix::Fd fd(::openat(dir.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return SystemError("open", name, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SystemError("stat", name, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return Error("lock " + name + ": another user's file");
  *file = std::move(fd);
  return Ok();
}

}  // namespace

// Closing the only descriptor of the lock's file releases the lock.
UserLock::~UserLock() = default;

Error UserLock::TryLock(const std::string& path, bool* taken) {
  *taken = held_;
  if (held_) return Ok();
  if (!handle_.Valid()) {
    if (Error err = openUserLockFile(path, &handle_)) return err;
  }
  bool busy = false;
  if (Error err = flockOnce(handle_.Get(), path, &busy)) return err;
  held_ = *taken = !busy;
  return Ok();
}

}  // namespace host
