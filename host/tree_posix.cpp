// POSIX body of the host layer: only POSIX code belongs in this file.
// Here: the steps of making folders and removing trees (primitives.h), the
// checks before changing anything, renaming and linking.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/primitives.h"

namespace host {
using base::Dir;
using base::Error;
using base::Ok;

namespace {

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
  // Whether the path is the root of a mount (a file or folder mounted
  // there), where the system tells (Linux 5.8 and later).
  bool mount_root = false;
  bool mount_root_known = false;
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
#ifdef STATX_ATTR_MOUNT_ROOT
    facts->mount_root_known = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    facts->mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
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

namespace sys {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int MakeFolder(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), mode & 0777) == 0 ? 0 : errno;
}

bool IsParentMissing(int code) { return code == ENOENT; }
bool IsTaken(int code) { return code == EEXIST; }

int Examine(const std::string& path, Entry* entry) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  entry->known = true;
  entry->enter = S_ISDIR(st.st_mode);
  entry->bits = st.st_mode;
  return 0;
}

int ListChildren(const std::string& path, std::vector<Child>* children, bool* partway) {
  // All names first: what readdir gives while entries go is unspecified.
  *partway = false;
  std::vector<std::string> names;
  if (Error err = ListDir(path, &names)) return err.code;
  for (std::string& name : names) children->push_back({std::move(name), Entry()});
  return 0;
}

int RemoveEntry(const std::string& path, const Entry& entry) {
  // A file's own permission bits do not stop its removal here, so there is
  // no read-only attribute to clear.
  const int r = S_ISDIR(entry.bits) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  return r == 0 ? 0 : errno;
}

bool IsGone(int code) { return code == ENOENT; }

}  // namespace sys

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
  // A file mounted there (a configuration file a container mounts in) stays
  // until it is unmounted.
  if (facts.mount_root_known ? facts.mount_root : IsMountPoint(path))
    return SystemError("replace", path, EBUSY);
  return Ok();
}

Error CheckEntriesReplaceable(const std::string& path) {
  Facts facts;
  if (!factsOf(path, true, &facts) || !S_ISDIR(facts.mode)) return Ok();
  if (facts.immutable || facts.append_only) return SystemError("replace", path, EPERM);
  if (!writable(path)) return SystemError("replace", path, EACCES);
  return Ok();
}

bool IsMountPoint(const std::string& path) {
  // Where mount ids are unknown, a file mounted from the same file system
  // looks like any other.
  FileInfo own, folder;
  return !Lstat(path, &own) && !Stat(Dir(path, kStyle), &folder) && own.domain != folder.domain;
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from + " " + to, errno);
  return Ok();
}

Error Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return SystemError("symlink", link, errno);
  return Ok();
}

Error Hardlink(const std::string& target, const std::string& link) {
  if (::link(target.c_str(), link.c_str()) != 0)
    return SystemError("link", target + " " + link, errno);
  return Ok();
}

}  // namespace host
