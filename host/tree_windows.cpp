// Windows body of the host layer: only Windows code belongs in this file.
// Here: the steps of making folders and removing trees (primitives.h), the
// checks before changing anything, renaming and linking.
#include <windows.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "host/primitives.h"
#include "host/win32.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace host {
using base::Error;
using base::IsSeparator;
using base::Ok;
using base::Parent;

namespace {

using win::Widen;

bool isDirAttr(DWORD attr) {
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// True when |path| is a folder, a link to a folder included: the attributes
// of a link are its own, so a link is opened to see that it leads to one.
bool isFolder(const std::wstring& path) {
  const DWORD attr = ::GetFileAttributesW(path.c_str());
  if (!isDirAttr(attr)) return false;
  if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, win::kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION fi;
  return h.Valid() && ::GetFileInformationByHandle(h.Get(), &fi) &&
         (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Checks that this process has |right| in the existing folder |path| by
// opening it for that right. A folder that is not there passes, and so does
// any failure but a refusal: only that one the operation would meet too.
Error checkFolderRight(const std::string& path, DWORD right, const char* word) {
  win::Handle h(::CreateFileW(Widen(path).c_str(), right, win::kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.Valid()) return Ok();
  const int code = win::LastError();
  if (code != ERROR_ACCESS_DENIED) return Ok();
  return SystemError(word, path, code);
}

// Tries |retry| once more with the read-only attribute of |path| cleared,
// when the attempt before failed with |code| for that attribute (|attr|,
// INVALID_FILE_ATTRIBUTES when not known): a read-only file refuses to be
// replaced or deleted, and what an update installed read-only the next must
// replace all the same. Should |retry| fail too, the attribute is put back.
// 0 or the code.
template <typename Retry>
int withoutReadOnly(const std::wstring& path, DWORD attr, int code, Retry retry) {
  if (code != ERROR_ACCESS_DENIED || attr == INVALID_FILE_ATTRIBUTES ||
      !(attr & FILE_ATTRIBUTE_READONLY) || (attr & FILE_ATTRIBUTE_DIRECTORY))
    return code;
  if (!::SetFileAttributesW(path.c_str(), attr & ~FILE_ATTRIBUTE_READONLY)) return code;
  if (retry()) return 0;
  const int again = win::LastError();
  ::SetFileAttributesW(path.c_str(), attr);
  return again;
}

// Removes one entry whose attributes are |attr|: a folder (or a link or
// junction to one, which goes itself) with RemoveDirectoryW, anything else
// with DeleteFileW, read-only or not. 0 or the code.
int removeOne(const std::wstring& path, DWORD attr) {
  if (attr & FILE_ATTRIBUTE_DIRECTORY)
    return ::RemoveDirectoryW(path.c_str()) ? 0 : win::LastError();
  if (::DeleteFileW(path.c_str())) return 0;
  return withoutReadOnly(path, attr, win::LastError(), [&] { return ::DeleteFileW(path.c_str()); });
}

// An entry with attributes |attr| as the removal sees it: links and
// junctions are never entered.
sys::Entry entryOf(DWORD attr) {
  sys::Entry entry;
  entry.known = true;
  entry.enter = (attr & FILE_ATTRIBUTE_DIRECTORY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT);
  entry.bits = attr;
  return entry;
}

}  // namespace

namespace sys {

bool IsFolder(const std::string& path) { return isFolder(Widen(path)); }

int MakeFolder(const std::string& path, unsigned) {
  return ::CreateDirectoryW(Widen(path).c_str(), nullptr) ? 0 : win::LastError();
}

bool IsParentMissing(int code) {
  return code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND;
}
bool IsTaken(int code) { return code == ERROR_ALREADY_EXISTS; }

int Examine(const std::string& path, Entry* entry) {
  const DWORD attr = ::GetFileAttributesW(Widen(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return win::LastError();
  *entry = entryOf(attr);
  return 0;
}

int ListChildren(const std::string& path, std::vector<Child>* children, bool* partway) {
  return win::ForEachFound(
      path,
      [&](const WIN32_FIND_DATAW& data) {
        children->push_back({win::Narrow(data.cFileName), entryOf(data.dwFileAttributes)});
      },
      partway);
}

int RemoveEntry(const std::string& path, const Entry& entry) {
  return removeOne(Widen(path), entry.bits);
}

bool IsGone(int code) { return IsNotFound(code); }

}  // namespace sys

Error CheckFoldersCanBeMade(const std::string& path) {
  return checkFolderRight(path, FILE_ADD_SUBDIRECTORY, "mkdir");
}

Error CheckReplace(const std::string& path) {
  // Opening for write and delete meets what a rename over the file meets: a
  // mapped image (a running program, a loaded library) refuses writing, a
  // handle without delete sharing refuses deletion, and a folder refuses
  // both. The link itself is checked, as the rename replaces it.
  const std::wstring wpath = Widen(path);
  auto open = [&](DWORD access) {
    return win::Handle(::CreateFileW(wpath.c_str(), access, win::kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  if (open(GENERIC_WRITE | DELETE).Valid()) return Ok();
  int code = win::LastError();
  if (IsNotFound(code)) return Ok();
  const DWORD attr = ::GetFileAttributesW(wpath.c_str());
  if (code == ERROR_ACCESS_DENIED && attr != INVALID_FILE_ATTRIBUTES &&
      (attr & FILE_ATTRIBUTE_READONLY) && !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    // A read-only file refuses writing; Rename and Remove clear the
    // attribute, so what counts is deletion (the right to clear the
    // attribute goes with it for the file's owner).
    if (open(DELETE).Valid()) return Ok();
    code = win::LastError();
  }
  return SystemError("replace", path, code);
}

Error CheckEntriesReplaceable(const std::string& path) {
  // Deleting the files replaced is the files' own right (CheckReplace).
  return checkFolderRight(path, FILE_ADD_FILE, "replace");
}

bool IsMountPoint(const std::string& path) {
  // Windows mounts volumes on folders only, as reparse points of the tag
  // that junctions have too; a rename over either fails as over a folder.
  const std::wstring wpath = Widen(path);
  const DWORD attr = ::GetFileAttributesW(wpath.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(attr & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  win::Handle h(::CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, win::kShareAll, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return h.Valid() &&
         ::GetFileInformationByHandleEx(h.Get(), FileAttributeTagInfo, &tag, sizeof tag) &&
         tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

Error Rename(const std::string& from, const std::string& to) {
  const std::wstring wfrom = Widen(from);
  const std::wstring wto = Widen(to);
  auto move = [&] { return ::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING); };
  if (move()) return Ok();
  const int code = win::LastError();
  const DWORD attr =
      code == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(wto.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (int left = withoutReadOnly(wto, attr, code, move))
    return SystemError("rename", from + " " + to, left);
  return Ok();
}

Error Symlink(const std::string& target, const std::string& link) {
  std::wstring wtarget = Widen(target);
  for (wchar_t& c : wtarget) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring wlink = Widen(link);
  // A link to a folder must say so; a relative target is resolved from the
  // link's own folder.
  std::wstring resolved = wtarget;
  if (!base::IsAbsolute(target, kStyle)) {
    const std::string dir = Parent(link, kStyle);
    if (!dir.empty())
      resolved = Widen(dir + (IsSeparator(dir.back(), kStyle) ? "" : "\\")) + wtarget;
  }
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (isDirAttr(::GetFileAttributesW(resolved.c_str()))) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  BOOLEAN made = ::CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags);
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // Systems before developer mode existed reject the unprivileged flag.
    flags &= ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    made = ::CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags);
  }
  if (!made) return SystemError("symlink", link, win::LastError());
  // A link that is not there is a failure whatever the call said (some
  // systems answer success and make none).
  const DWORD attr = ::GetFileAttributesW(wlink.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return SystemError("symlink", link, ERROR_NOT_SUPPORTED);
  }
  return Ok();
}

Error Hardlink(const std::string& target, const std::string& link) {
  if (!::CreateHardLinkW(Widen(link).c_str(), Widen(target).c_str(), nullptr))
    return SystemError("link", target + " " + link, win::LastError());
  return Ok();
}

}  // namespace host
