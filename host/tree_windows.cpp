// The host layer on Windows: making folders, renaming, removing and linking.
// Only Windows code belongs in this file.
#include <windows.h>

#include "host/host.h"
#include "host/win32.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace host {
namespace {

using win::Widen;

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDirAttr(DWORD attr) {
  return attr != INVALID_FILE_ATTRIBUTES &&
         (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes |path| and its missing parents: 0 or the failing step's code. A file
// in the way reads as a path that cannot be found.
DWORD makeDirs(const std::string& path) {
  const std::wstring wpath = Widen(path);
  if (isDirAttr(::GetFileAttributesW(wpath.c_str()))) return 0;
  if (::CreateDirectoryW(wpath.c_str(), nullptr)) return 0;
  DWORD code = ::GetLastError();
  if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) {
    const std::string parent = Parent(path, kStyle);
    if (parent.empty() || parent == path) return code;
    if (DWORD c = makeDirs(parent)) return c;
    if (::CreateDirectoryW(wpath.c_str(), nullptr)) return 0;
    code = ::GetLastError();
  }
  if (code == ERROR_ALREADY_EXISTS) {
    return isDirAttr(::GetFileAttributesW(wpath.c_str())) ? 0
                                                          : ERROR_PATH_NOT_FOUND;
  }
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

Error CheckFolder(const std::string& path) {
  // Up to the deepest path that exists. Below a file the system answers as
  // for a missing path, so only the file itself tells.
  std::string at = path;
  for (;;) {
    const DWORD attr = ::GetFileAttributesW(Widen(at).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) {
      if (attr & FILE_ATTRIBUTE_DIRECTORY) return Ok();
      return SystemError("mkdir", path, ERROR_PATH_NOT_FOUND);
    }
    if (!IsNotFound(win::LastError())) return Ok();
    const std::string parent = Parent(at, kStyle);
    if (parent.empty() || parent == at) return Ok();
    at = parent;
  }
}

Error CheckReplace(const std::string& path, bool removed_first) {
  // Opening for write and delete meets what a rename over the file meets: a
  // mapped image (a running program, a loaded library) refuses writing, a
  // handle without delete sharing refuses deletion, a read-only file and a
  // folder refuse both. The link itself is checked, as the rename replaces it.
  const std::wstring wpath = Widen(path);
  auto open = [&](DWORD access) {
    return win::Handle(::CreateFileW(wpath.c_str(), access, win::kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  };
  if (open(GENERIC_WRITE | DELETE).Valid()) return Ok();
  int code = win::LastError();
  if (IsNotFound(code)) return Ok();
  const DWORD attr = ::GetFileAttributesW(wpath.c_str());
  if (code == ERROR_ACCESS_DENIED && removed_first &&
      attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) &&
      !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    // Remove clears the attribute before deleting; what can still be seen
    // without writing is whether another handle refuses deletion.
    if (open(DELETE).Valid()) return Ok();
    code = win::LastError();
  }
  return SystemError("replace", path, code);
}

Error CheckEntriesReplaceable(const std::string&) { return Ok(); }

Error Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return SystemError("rename", from + " " + to, win::LastError());
  }
  return Ok();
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
