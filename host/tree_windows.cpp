// The host layer on Windows: making folders, renaming, removing and linking.
// Only Windows code belongs in this file.
#include <windows.h>

#include "host/host.h"
#include "host/win32.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace host {
using base::Error;
using base::Ok;
using base::IsSeparator;
using base::Parent;

namespace {

using win::Widen;

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDirAttr(DWORD attr) {
  return attr != INVALID_FILE_ATTRIBUTES &&
         (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

// Makes |path| and its missing parents: 0 or the failing step's code. A file
// in the way reads as a path that cannot be found.
DWORD makeDirs(const std::string& path) {
  const std::wstring wpath = Widen(path);
  if (isFolder(wpath)) return 0;
  if (::CreateDirectoryW(wpath.c_str(), nullptr)) return 0;
  DWORD code = ::GetLastError();
  if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) {
    const std::string parent = Parent(path, kStyle);
    if (parent.empty() || parent == path) return code;
    if (DWORD c = makeDirs(parent)) return c;
    if (::CreateDirectoryW(wpath.c_str(), nullptr)) return 0;
    code = ::GetLastError();
  }
  if (code == ERROR_ALREADY_EXISTS) return isFolder(wpath) ? 0 : ERROR_PATH_NOT_FOUND;
  return code;
}

// Removes one entry whose attributes are |attr|: a folder (or a link or
// junction to one, which goes itself) with RemoveDirectoryW, anything else
// with DeleteFileW. A read-only file has the attribute cleared and is tried
// once more; if that fails too, the attribute is put back. 0 or the code.
DWORD removeOne(const std::wstring& path, DWORD attr) {
  if (attr & FILE_ATTRIBUTE_DIRECTORY)
    return ::RemoveDirectoryW(path.c_str()) ? 0 : ::GetLastError();
  if (::DeleteFileW(path.c_str())) return 0;
  const DWORD code = ::GetLastError();
  if (code != ERROR_ACCESS_DENIED || !(attr & FILE_ATTRIBUTE_READONLY))
    return code;
  if (!::SetFileAttributesW(path.c_str(), attr & ~FILE_ATTRIBUTE_READONLY))
    return code;
  if (::DeleteFileW(path.c_str())) return 0;
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(path.c_str(), attr);
  return again;
}

// Removes |path| (attributes |attr|) and what lies below it; links and
// junctions are removed themselves, never entered. The first failure is
// kept in *first while the rest goes on; whatever vanished is no failure.
void removeTree(const std::string& path, DWORD attr, Error* first) {
  auto fail = [&](DWORD code) {
    if (!*first && !IsNotFound(static_cast<int>(code)))
      *first = SystemError("remove", path, static_cast<int>(code));
  };
  const std::wstring wpath = Widen(path);
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    win::FindHandle find(
        ::FindFirstFileW(win::ListPattern(path).c_str(), &data));
    if (!find.Valid()) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) return fail(code);
    } else {
      do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        removeTree(path + "\\" + win::Narrow(name), data.dwFileAttributes,
                   first);
      } while (::FindNextFileW(find.Get(), &data));
      if (::GetLastError() != ERROR_NO_MORE_FILES) fail(::GetLastError());
    }
  }
  if (DWORD code = removeOne(wpath, attr)) fail(code);
}

}  // namespace

Error MkdirAll(const std::string& path, unsigned) {
  if (DWORD code = makeDirs(path))
    return SystemError("mkdir", path, static_cast<int>(code));
  return Ok();
}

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
    return win::Handle(::CreateFileW(wpath.c_str(), access, win::kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  if (open(GENERIC_WRITE | DELETE).Valid()) return Ok();
  int code = win::LastError();
  if (IsNotFound(code)) return Ok();
  const DWORD attr = ::GetFileAttributesW(wpath.c_str());
  if (code == ERROR_ACCESS_DENIED && attr != INVALID_FILE_ATTRIBUTES &&
      (attr & FILE_ATTRIBUTE_READONLY) && !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    // A read-only file refuses writing; Rename and Remove clear the
    // attribute, so what counts is deletion. (The right to clear it goes
    // with deletion for the file's owner; Wine refuses to open a read-only
    // file for it at all.)
    if (open(DELETE).Valid()) return Ok();
    code = win::LastError();
  }
  return SystemError("replace", path, code);
}

Error CheckEntriesReplaceable(const std::string& path) {
  // Deleting the files replaced is the files' own right (CheckReplace).
  return checkFolderRight(path, FILE_ADD_FILE, "replace");
}

Error RenameDomain(const std::string& path, std::uint64_t* domain) {
  FileInfo info;
  if (Error err = Stat(path, &info)) return err;
  *domain = info.volume;
  return Ok();
}

Error Rename(const std::string& from, const std::string& to) {
  const std::wstring wfrom = Widen(from);
  const std::wstring wto = Widen(to);
  if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return Ok();
  int code = win::LastError();
  // A read-only file refuses to be replaced; what the update installed
  // read-only, the next update must replace all the same.
  const DWORD attr =
      code == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(wto.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) &&
      !(attr & FILE_ATTRIBUTE_DIRECTORY) &&
      ::SetFileAttributesW(wto.c_str(), attr & ~FILE_ATTRIBUTE_READONLY)) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return Ok();
    code = win::LastError();
    ::SetFileAttributesW(wto.c_str(), attr);
  }
  return SystemError("rename", from + " " + to, code);
}

Error Remove(const std::string& path) {
  const std::wstring wpath = Widen(path);
  const DWORD attr = ::GetFileAttributesW(wpath.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES)
    return SystemError("remove", path, win::LastError());
  if (DWORD code = removeOne(wpath, attr))
    return SystemError("remove", path, static_cast<int>(code));
  return Ok();
}

Error RemoveAll(const std::string& path) {
  const DWORD attr = ::GetFileAttributesW(Widen(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    const int code = win::LastError();
    return IsNotFound(code) ? Ok() : SystemError("remove", path, code);
  }
  Error first = Ok();
  removeTree(path, attr, &first);
  return first;
}

Error Symlink(const std::string& target, const std::string& link) {
  std::wstring wtarget = Widen(target);
  for (wchar_t& c : wtarget) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring wlink = Widen(link);
  // A link to a folder must say so; a relative target is resolved from the
  // link's own folder.
  const bool absolute = (!wtarget.empty() && isSep(wtarget[0])) ||
                        (wtarget.size() >= 2 && wtarget[1] == L':');
  std::wstring resolved = wtarget;
  if (!absolute) {
    const std::string dir = Parent(link, kStyle);
    if (!dir.empty())
      resolved = Widen(dir + (IsSeparator(dir.back(), kStyle) ? "" : "\\")) + wtarget;
  }
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (isDirAttr(::GetFileAttributesW(resolved.c_str())))
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  BOOLEAN made = ::CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags);
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // Systems before developer mode existed reject the unprivileged flag.
    flags &= ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    made = ::CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags);
  }
  if (!made) return SystemError("symlink", link, win::LastError());
  // Wine 8 answers success and makes nothing; a link that is not there is a
  // failure whatever the call said.
  const DWORD attr = ::GetFileAttributesW(wlink.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES ||
      !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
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
