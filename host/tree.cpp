// The folder operations of the host layer that are the same on every
// platform: making a folder with its parents, checking that it could be made
// and removing entries and trees, over the small steps of host/primitives.h.

#include <string>
#include <vector>

#include "host/host.h"
#include "host/primitives.h"

namespace host {
using base::Error;
using base::Ok;
using base::Parent;

namespace {

constexpr char kSeparator = base::Separator(kStyle);

// Makes |path| and its missing parents: 0 or the failing step's code. A file
// in the way gives NotAFolderCode().
int makeDirs(const std::string& path, unsigned mode) {
  // A folder already there is fine, whatever making it would answer: Windows
  // answers a drive's root with access denied.
  if (sys::IsFolder(path)) return 0;
  int code = sys::MakeFolder(path, mode);
  if (code != 0 && sys::IsParentMissing(code)) {
    const std::string parent = Parent(path, kStyle);
    if (parent.empty() || parent == path) return code;
    if (int c = makeDirs(parent, mode)) return c;
    code = sys::MakeFolder(path, mode);
  }
  if (code != 0 && sys::IsTaken(code)) return sys::IsFolder(path) ? 0 : NotAFolderCode();
  return code;
}

// Keeps the failure |code| of a step on |path| in *first, unless a failure is
// kept already or the entry was gone: what vanished meanwhile is no failure.
void noteFailure(const std::string& path, int code, Error* first) {
  if (!*first && !sys::IsGone(code)) *first = SystemError("remove", path, code);
}

void removeTree(const std::string& path, sys::Entry entry, Error* first);

// Removes what lies below folder |path|. False when the folder could not be
// listed at all, so that it stays.
bool emptyFolder(const std::string& path, Error* first) {
  std::vector<sys::Child> children;
  bool partway = false;
  const int code = sys::ListChildren(path, &children, &partway);
  if (code != 0 && !partway) {
    noteFailure(path, code, first);
    return false;
  }
  for (const sys::Child& child : children)
    removeTree(path + kSeparator + child.name, child.entry, first);
  if (code != 0) noteFailure(path, code, first);
  return true;
}

// Removes |path| (as |entry| describes it, or as examined first) and what
// lies below it, links removed themselves and never followed; the first
// failure is kept in *first while the rest goes on.
void removeTree(const std::string& path, sys::Entry entry, Error* first) {
  if (!entry.known) {
    if (int code = sys::Examine(path, &entry)) return noteFailure(path, code, first);
  }
  if (entry.enter && !emptyFolder(path, first)) return;
  if (int code = sys::RemoveEntry(path, entry)) noteFailure(path, code, first);
}

}  // namespace

Error MkdirAll(const std::string& path, unsigned mode) {
  if (int code = makeDirs(path, mode)) return SystemError("mkdir", path, code);
  return Ok();
}

Error CheckFolder(const std::string& path, const std::string& gone, std::string* existing,
                  std::uint64_t* domain) {
  // Up to the deepest folder that exists, as MkdirAll finds it.
  std::string at = path;
  for (;;) {
    if (at != gone) {
      FileInfo info;
      const Error err = Stat(at, &info);
      if (!err) {
        if (!info.is_dir) return SystemError("mkdir", path, NotAFolderCode());
        if (at != path) {
          if (Error made = CheckFoldersCanBeMade(at)) return SystemError("mkdir", path, made.code);
        }
        if (existing != nullptr) *existing = at;
        if (domain != nullptr) *domain = info.domain;
        return Ok();
      }
      if (!IsNotFound(err.code)) return Ok();
      // A link that leads nowhere looks missing when followed; no folder can
      // be made in its place.
      if (!Lstat(at, &info)) return SystemError("mkdir", path, NotAFolderCode());
    }
    std::string parent = Parent(at, kStyle);
    if (parent.empty()) parent = ".";
    if (parent == at) return Ok();
    at = parent;
  }
}

Error RenameDomain(const std::string& path, std::uint64_t* domain) {
  FileInfo info;
  if (Error err = Stat(path, &info)) return err;
  *domain = info.domain;
  return Ok();
}

Error Remove(const std::string& path) {
  sys::Entry entry;
  int code = sys::Examine(path, &entry);
  if (code == 0) code = sys::RemoveEntry(path, entry);
  if (code != 0) return SystemError("remove", path, code);
  return Ok();
}

Error RemoveTree(const std::string& path) {
  Error first = Ok();
  removeTree(path, sys::Entry(), &first);
  return first;
}

}  // namespace host
