// Windows body of the host layer: only Windows code belongs in this file.
// Here: text conversion and the handle's owner, system codes and texts,
// working and temporary folders, executable path, sleep, clock, standard
// error and exit.
#include <windows.h>

#include "host/handle.h"
#include "host/host.h"
#include "host/win32.h"

namespace host {
using base::Error;
using base::Ok;

namespace win {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int len = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int len = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

void Handle::Reset() { (void)Close(); }  // nothing to do about a failure here

int Handle::Close() {
  if (!Valid()) return 0;
  const HANDLE h = Get();
  h_ = kInvalid;
  return ::CloseHandle(h) ? 0 : LastError();
}

Error TokenSid(TOKEN_INFORMATION_CLASS what, const std::string& path,
               std::vector<std::uint64_t>* sid) {
  sid->clear();
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return SystemError("OpenProcessToken", path, LastError());
  const Handle token(raw);
  DWORD size = 0;
  // The size it needs, then the information, in words aligned for the SID's.
  (void)::GetTokenInformation(token.Get(), what, nullptr, 0, &size);
  std::vector<std::uint64_t> buf(size / sizeof(std::uint64_t) + 1);
  if (!::GetTokenInformation(token.Get(), what, buf.data(),
                             static_cast<DWORD>(buf.size() * sizeof buf[0]), &size))
    return SystemError("GetTokenInformation", path, LastError());
  const PSID found = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
  sid->resize(::GetLengthSid(found) / sizeof(std::uint64_t) + 1);
  if (!::CopySid(static_cast<DWORD>(sid->size() * sizeof(std::uint64_t)), sid->data(), found)) {
    sid->clear();
    return SystemError("GetTokenInformation", path, LastError());
  }
  return Ok();
}

}  // namespace win

namespace {

// The system's message for |code| in language |lang|; empty when it has none.
std::wstring formatMessage(DWORD code, DWORD lang) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return text;
}

}  // namespace

bool IsNotFound(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
int NotAFolderCode() { return ERROR_PATH_NOT_FOUND; }
int CrossVolumeCode() { return ERROR_NOT_SAME_DEVICE; }

bool IsTransient(int code) {
  // MoveFileExW and DeleteFileW give ERROR_SHARING_VIOLATION for a file
  // open without delete sharing (a scanner reading the file), and
  // ERROR_ACCESS_DENIED for a destination that is open at all, mapped as a
  // program image, or deleted while another handle keeps it (the name stays
  // until that handle is closed). ERROR_LOCK_VIOLATION is the same refusal
  // over a locked range of the file.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

std::string SystemText(int code) {
  const DWORD c = static_cast<DWORD>(code);
  std::wstring text = formatMessage(c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatMessage(c, 0);
  if (text.empty()) return "winapi error #" + std::to_string(c);
  return win::Narrow(text);
}

Error Chdir(const std::string& path) {
  if (!::SetCurrentDirectoryW(win::Widen(path).c_str()))
    return SystemError("chdir", path, win::LastError());
  return Ok();
}

std::string TempDir() {
  return win::Narrow(win::GetString(
      [](wchar_t* buf, DWORD size) { return ::GetTempPathW(size, buf); }, MAX_PATH + 1));
}

std::string UserIdIfShared(const std::string&) { return ""; }

namespace {

// The final path of the file |name|: links and junctions resolved, short
// 8.3 names long, as a drive or UNC path (without the "\\?\" prefix the
// system adds), so that a program started through a link works in the
// folder of the file it runs from, as on POSIX. Where the system cannot
// tell that (a volume with no drive letter), |name| itself.
std::wstring finalPath(const std::wstring& name) {
  const win::Handle file(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, win::kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) return name;
  const std::wstring final = win::GetString([&](wchar_t* buf, DWORD size) {
    return ::GetFinalPathNameByHandleW(file.Get(), buf, size,
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  const std::wstring_view kLocal = L"\\\\?\\", kUnc = L"\\\\?\\UNC\\";
  const std::wstring_view f = final;
  if (f.substr(0, kUnc.size()) == kUnc) return L"\\\\" + final.substr(kUnc.size());
  if (f.substr(0, kLocal.size()) == kLocal && f.size() >= kLocal.size() + 3 &&
      f[kLocal.size() + 1] == L':' && f[kLocal.size() + 2] == L'\\')
    return final.substr(kLocal.size());
  return name;
}

}  // namespace

Error ExecutablePath(std::string* path) {
  const std::wstring name = win::GetString(
      [](wchar_t* buf, DWORD size) { return ::GetModuleFileNameW(nullptr, buf, size); });
  if (name.empty()) {
    const int code = win::LastError();
    return Error("GetModuleFileName: " + SystemText(code), code);
  }
  *path = win::Narrow(finalPath(name));
  return Ok();
}

void Sleep(std::int64_t nanoseconds) {
  // Whole milliseconds, rounded up; INFINITE must never be passed.
  std::int64_t ms = nanoseconds <= 0 ? 0 : (nanoseconds + 999999) / 1000000;
  while (ms > 0) {
    const DWORD step = ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
    ::Sleep(step);
    ms -= step;
  }
}

std::int64_t MonotonicNow() {
  LARGE_INTEGER count, frequency;
  ::QueryPerformanceCounter(&count);
  ::QueryPerformanceFrequency(&frequency);
  // In two parts, so that the product cannot overflow.
  const std::int64_t f = frequency.QuadPart;
  return count.QuadPart / f * 1000000000 + count.QuadPart % f * 1000000000 / f;
}

void WriteStderr(std::string_view text) {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD wrote = 0;
    if (!::WriteFile(h, p, chunk, &wrote, nullptr) || wrote == 0) return;
    p += wrote;
    n -= wrote;
  }
}

LocalTime Now() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  LocalTime out;
  out.year = st.wYear;
  out.month = st.wMonth;
  out.day = st.wDay;
  out.hour = st.wHour;
  out.minute = st.wMinute;
  out.second = st.wSecond;
  return out;
}

[[noreturn]] void Exit(int status) { ::ExitProcess(static_cast<UINT>(status)); }

}  // namespace host
