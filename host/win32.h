// Helpers shared by the Windows bodies of the host layer. Windows code only:
// include this from *_windows.cpp files and nowhere else.
#pragma once

#ifndef _WIN32
#error "host/win32.h is for the Windows bodies only"
#endif

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/handle.h"

namespace host::win {

// Every kind of sharing: a handle of ours never stands in another's way.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The calling thread's last error code (GetLastError) as the int an Error
// carries.
inline int LastError() { return static_cast<int>(::GetLastError()); }

// UTF-8 to UTF-16 for the wide calls, and back. Ill-formed input becomes
// U+FFFD, as the system's own conversion does.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The SID that |what| (TokenUser or TokenOwner) of this process's token
// names, copied into *sid, in words aligned for it (pass sid->data() as the
// PSID); empty on failure. Words, with |path|: "OpenProcessToken",
// "GetTokenInformation".
base::Error TokenSid(TOKEN_INFORMATION_CLASS what, const std::string& path,
                     std::vector<std::uint64_t>* sid);

// The name of the mutex that is the lock of folder |path| (FolderLock in
// host.h): "Global\\veldrin-updater-" and a hash of the folder's final path
// with letter case folded, the same for every name of the folder. Word:
// "open" (the folder).
base::Error FolderMutexName(const std::string& path, std::wstring* name);
// The name of the mutex that is this user's lock of folder |path| (UserLock
// in host.h): "Local\\veldrin-updater-", this user's SID, "-" and the same
// hash. Words: "open" (the folder), "OpenProcessToken",
// "GetTokenInformation", "ConvertSidToStringSid".
base::Error UserMutexName(const std::string& path, std::wstring* name);

// Owns a search handle from FindFirstFileW.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (Valid()) ::FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// Hands every entry of folder |path| but "." and ".." to |each|, as
// FindFirstFileW and FindNextFileW give it. 0 when all are handed on (a
// folder without even "." and "..", a drive's root, is empty); else the
// code of the failure, with *partway telling whether the listing had begun
// (FindNextFileW failed) or could not start (FindFirstFileW failed).
int ForEachFound(const std::string& path, const std::function<void(const WIN32_FIND_DATAW&)>& each,
                 bool* partway);

// The string that |get|(buffer, size), a Win32 call that fills a buffer,
// gives, the buffer grown from |size| characters until the string fits. Such
// a call returns the length without the NUL when the string fits, 0 on
// failure, and else the size it needs with the NUL or (GetModuleFileNameW)
// the whole size, the string cut short. Empty when |get| returns 0
// (GetLastError then tells why).
template <typename Get>
std::wstring GetString(Get get, std::size_t size = MAX_PATH) {
  std::wstring buf(size, L'\0');
  for (;;) {
    const DWORD n = get(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::wstring();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n > buf.size() ? n : buf.size() * 2);
  }
}

}  // namespace host::win
