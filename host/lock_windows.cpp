// Windows body of the host layer: only Windows code belongs in this file.
// Here: the folder lock, a named mutex, and who made a mutex of its name.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// File names differ in letter case only by the system's upper-case table,
// which the invariant locale's upper-casing applies; the name is hashed
// (64-bit FNV-1a), so that it holds no backslash and has a fixed length. Two
// folders that share a hash only wait for each other.
Error folderHash(const std::string& path, std::wstring* hex) {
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
  hex->clear();
  for (int shift = 60; shift >= 0; shift -= 4) *hex += kHex[(hash >> shift) & 0xf];
  return Ok();
}

}  // namespace

Error win::FolderMutexName(const std::string& path, std::wstring* name) {
  std::wstring hex;
  if (Error err = folderHash(path, &hex)) return err;
  *name = L"Global\\veldrin-updater-" + hex;
  return Ok();
}

// In the session's own namespace, which the processes of other sessions do
// not reach: another user of the computer (logged on elsewhere, or a
// service) cannot make a mutex of this name first.
Error win::UserMutexName(const std::string& path, std::wstring* name) {
  std::wstring hex;
  if (Error err = folderHash(path, &hex)) return err;
  std::vector<std::uint64_t> user;
  if (Error err = win::TokenSid(TokenUser, path, &user)) return err;
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(user.data(), &sid))
    return SystemError("ConvertSidToStringSid", path, win::LastError());
  *name = L"Local\\veldrin-updater-" + std::wstring(sid) + L"-" + hex;
  ::LocalFree(sid);
  return Ok();
}

namespace {

// Whether |sid| is this process's user. Words: "OpenProcessToken",
// "GetTokenInformation".
Error isThisUser(PSID sid, const std::string& path, bool* same) {
  std::vector<std::uint64_t> user;
  if (Error err = win::TokenSid(TokenUser, path, &user)) return err;
  *same = ::EqualSid(sid, user.data()) != FALSE;
  return Ok();
}

// Whether the existing mutex |mutex| is another update's: its owner, who made
// it, is this user, Administrators or SYSTEM, or it has none (the system
// keeps none where it keeps no security). Another user's mutex is foreign,
// whatever that user may do to the folder: nothing here tells that. Words:
// "GetSecurityInfo", and as isThisUser.
Error madeByAnUpdate(HANDLE mutex, const std::string& path, bool* update) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD code = ::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &sd);
  if (code != ERROR_SUCCESS) return SystemError("GetSecurityInfo", path, static_cast<int>(code));
  Error err = Ok();
  *update = owner == nullptr || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
            ::IsWellKnownSid(owner, WinLocalSystemSid);
  if (!*update) err = isThisUser(owner, path, update);
  ::LocalFree(sd);
  return err;
}

// Opens the mutex |name| of folder |path|'s lock, made anew where there is
// none, into *mutex; where one of that name is foreign, *foreign is set and
// nothing is kept. Words as FolderLock::TryLock's.
Error openMutex(const std::wstring& name, const std::string& path, win::Handle* mutex,
                bool* foreign) {
  // Not inheritable; the owner is this thread, the program's only one.
  win::Handle made(::CreateMutexW(nullptr, FALSE, name.c_str()));
  const int code = win::LastError();
  *foreign = false;
  if (!made.Valid()) {
    // Made by a process of another user, whose rights keep this one out.
    if (code == ERROR_ACCESS_DENIED) {
      *foreign = true;
      return Ok();
    }
    return SystemError("CreateMutex", path, code);
  }
  bool update = true;
  if (code == ERROR_ALREADY_EXISTS) {
    if (Error err = madeByAnUpdate(made.Get(), path, &update)) return err;
  }
  *foreign = !update;
  if (update) *mutex = std::move(made);
  return Ok();
}

// Takes |mutex| if no other thread holds it: *held and *taken then tell so.
// Word: "WaitForSingleObject".
Error takeMutex(const win::Handle& mutex, const std::string& path, bool* held, bool* taken) {
  switch (::WaitForSingleObject(mutex.Get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without releasing it: it is ours now
      *held = *taken = true;
      return Ok();
    case WAIT_TIMEOUT:
      return Ok();
    default:
      return SystemError("WaitForSingleObject", path, win::LastError());
  }
}

}  // namespace

FolderLock::~FolderLock() {
  if (held_) ::ReleaseMutex(handle_.Get());
}

Error FolderLock::TryLock(const std::string& path, bool* taken, bool* foreign) {
  *taken = held_;
  if (foreign) *foreign = false;
  if (held_) return Ok();
  if (!handle_.Valid()) {
    std::wstring name;
    if (Error err = win::FolderMutexName(path, &name)) return err;
    bool others = false;
    if (Error err = openMutex(name, path, &handle_, &others)) return err;
    // Looked at anew on the next call: its maker may have ended by then.
    if (others) {
      if (foreign) *foreign = true;
      return Ok();
    }
  }
  return takeMutex(handle_, path, &held_, taken);
}

UserLock::~UserLock() {
  if (held_) ::ReleaseMutex(handle_.Get());
}

Error UserLock::TryLock(const std::string& path, bool* taken) {
  *taken = held_;
  if (held_) return Ok();
  if (!handle_.Valid()) {
    std::wstring name;
    if (Error err = win::UserMutexName(path, &name)) return err;
    bool others = false;
    if (Error err = openMutex(name, path, &handle_, &others)) return err;
    // Made first by another user, to hold this one's updates off.
    if (others) return Error("CreateMutex " + path + ": another user's mutex");
  }
  return takeMutex(handle_, path, &held_, taken);
}

}  // namespace host
