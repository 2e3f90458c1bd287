// Windows body of the host layer: only Windows code belongs in this file.
// Here: the folder lock, a named mutex.
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/win32.h"

namespace host {
using base::Error;
using base::Ok;

namespace {

// The folder |path| by one name for all of its names: the final path, in
// which links and junctions are resolved, short 8.3 names are long and
// substituted drives are the folder they stand for. Where the system cannot
// tell that, the full path. Word: "open".
Error folderName(const std::string& path, std::wstring* name) {
  const std::wstring wpath = win::Widen(path);
  const win::Handle dir(::CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, win::kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.Valid()) return SystemError("open", path, win::LastError());
  *name = win::GetString([&](wchar_t* buf, DWORD size) {
    return ::GetFinalPathNameByHandleW(dir.Get(), buf, size, FILE_NAME_NORMALIZED);
  });
  if (name->empty()) {
    *name = win::GetString([&](wchar_t* buf, DWORD size) {
      return ::GetFullPathNameW(wpath.c_str(), size, buf, nullptr);
    });
  }
  if (name->empty()) return SystemError("open", path, win::LastError());
  return Ok();
}

// The mutex's name for the folder |path|. File names differ in letter case
// only by the system's upper-case table, which the invariant locale's
// upper-casing applies; the name is hashed (64-bit FNV-1a), so that it holds
// no backslash and has a fixed length. Two folders that share a hash only
// wait for each other. Words as folderName.
Error mutexName(const std::string& path, std::wstring* name) {
  std::wstring folder;
  if (Error err = folderName(path, &folder)) return err;
  const int size = static_cast<int>(folder.size());
  std::wstring upper(folder.size(), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, folder.data(), size, upper.data(),
                      size, nullptr, nullptr, 0) == size)
    folder = upper;
  std::uint64_t hash = 14695981039346656037u;
  for (const wchar_t c : folder) {
    for (const unsigned byte : {c & 0xffu, (c >> 8) & 0xffu}) {
      hash ^= byte;
      hash *= 1099511628211u;
    }
  }
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  *name = L"Global\\veldrin-updater-";
  for (int shift = 60; shift >= 0; shift -= 4) *name += kHex[(hash >> shift) & 0xf];
  return Ok();
}

}  // namespace

FolderLock::~FolderLock() {
  if (held_) ::ReleaseMutex(handle_.Get());
}

Error FolderLock::TryLock(const std::string& path, bool* taken) {
  *taken = held_;
  if (held_) return Ok();
  if (!handle_.Valid()) {
    std::wstring name;
    if (Error err = mutexName(path, &name)) return err;
    // Not inheritable; the owner is this thread, the program's only one.
    win::Handle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!mutex.Valid()) {
      const int code = win::LastError();
      // Made by a process of another user, whose default rights keep this
      // one out: that update has it.
      if (code == ERROR_ACCESS_DENIED) return Ok();
      return SystemError("CreateMutex", path, code);
    }
    handle_ = std::move(mutex);
  }
  switch (::WaitForSingleObject(handle_.Get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without releasing it: it is ours now
      held_ = true;
      *taken = true;
      return Ok();
    case WAIT_TIMEOUT:
      return Ok();
    default:
      return SystemError("WaitForSingleObject", path, win::LastError());
  }
}

}  // namespace host
