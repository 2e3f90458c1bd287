// POSIX body of the host layer: only POSIX code belongs in this file.
// Here: the folder lock, flock on the folder itself, and on Linux who holds
// it when this process cannot take it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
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

// Whether a process that runs with file-system user |uid| and groups
// |groups| may change the folder |folder| describes: root, this process's
// user, or whom the folder's mode lets write and enter it (the owner's bits
// for its owner, else the group's for its group, else the others').
bool mayChange(std::uint64_t uid, const std::vector<std::uint64_t>& groups,
               const struct stat& folder) {
  if (uid == 0 || uid == ::geteuid()) return true;
  mode_t need = S_IWOTH | S_IXOTH;
  if (uid == folder.st_uid)
    need = S_IWUSR | S_IXUSR;
  else if (std::find(groups.begin(), groups.end(), folder.st_gid) != groups.end())
    need = S_IWGRP | S_IXGRP;
  return (folder.st_mode & need) == need;
}

// Whether process |pid| is alive (neither ended nor a zombie) and may change
// the folder |folder| describes, by the ids /proc/<pid>/status gives.
bool liveAndMayChange(long long pid, const struct stat& folder) {
  std::string status;
  if (pid <= 0 || ReadFile("/proc/" + std::to_string(pid) + "/status", &status)) return false;
  bool live = false, has_uid = false, has_gid = false;
  std::uint64_t uid = 0;
  std::vector<std::uint64_t> groups(1);
  for (const auto& w : lines(status)) {
    if (w.size() >= 2 && w[0] == "State:") live = w[1] != "Z" && w[1] != "X";
    // Real, effective, saved and file-system ids: access goes by the last.
    if (w.size() == 5 && w[0] == "Uid:") has_uid = number(w[4], 10, &uid);
    if (w.size() == 5 && w[0] == "Gid:") has_gid = number(w[4], 10, &groups[0]);
    if (w.empty() || w[0] != "Groups:") continue;
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::uint64_t group = 0;
      if (number(w[i], 10, &group)) groups.push_back(group);
    }
  }
  return live && has_uid && has_gid && mayChange(uid, groups, folder);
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
  // None: let go meanwhile (the next try takes it), or a lock /proc does not show.
  if (pids.empty()) return Holders::kUnknown;
  for (const long long pid : pids) {
    if (liveAndMayChange(pid, folder) && holdsLock(pid, file) != Holds::kNo)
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

}  // namespace host
