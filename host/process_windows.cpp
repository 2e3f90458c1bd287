// The process functions of the host layer on Windows: library loading,
// arguments and starting programs. Only Windows code belongs in this file.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "host/cmdline.h"
#include "host/host.h"
#include "host/process_windows.h"
#include "host/win32.h"

namespace host {
namespace win {
namespace {

// The value of environment variable |name|; false when it is not set.
bool getEnv(const wchar_t* name, std::string* value) {
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name, buf.data(),
                                              static_cast<DWORD>(buf.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n < buf.size()) {
      buf.resize(n);
      *value = win::Narrow(buf);
      return true;
    }
    buf.resize(n);  // n counts the terminating NUL here
  }
}

// The name part of an environment entry "NAME=value"; entries such as
// "=C:=C:\dir" have a name that starts with '='.
std::wstring_view entryName(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

int compareNoCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE);
}

// This process's environment as a block for CreateProcessW, with SYSTEMROOT
// added (at its place in the sorted order) when it is missing: some programs
// cannot start without it.
std::wstring environmentBlock() {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(env);
  }
  constexpr std::wstring_view kRoot = L"SYSTEMROOT";
  bool has_root = false;
  auto at = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::wstring_view name = entryName(*it);
    const int order = compareNoCase(name, kRoot);
    if (order == CSTR_EQUAL) has_root = true;
    if (order == CSTR_GREATER_THAN && name[0] != L'=' && at == entries.end()) at = it;
  }
  if (!has_root) {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
      entries.insert(at, std::wstring(kRoot) + L"=" + std::wstring(dir, n));
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

Error Resolve(const std::string& program, std::string* path) {
  std::string pathext;
  const bool has_pathext = getEnv(L"PATHEXT", &pathext);
  for (const std::string& name :
       ProgramCandidates(program, has_pathext ? pathext.c_str() : nullptr)) {
    const DWORD attr = ::GetFileAttributesW(win::Widen(name).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
      *path = name;
      return Ok();
    }
  }
  return SystemError("start", program, ERROR_FILE_NOT_FOUND);
}

Handle OpenInheritable(const wchar_t* path, bool append) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(
      path, append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
      append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Error CreateChild(const std::string& path, std::wstring command_line,
                  HANDLE in_out, HANDLE err, const std::string& dir,
                  PROCESS_INFORMATION* pi) {
  HANDLE handles[2] = {in_out, err};
  const DWORD count = err == in_out ? 1 : 2;  // the list must not repeat one

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buf(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return SystemError("CreateProcess", path, win::LastError());
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles, count * sizeof(HANDLE), nullptr,
                                   nullptr))
    return SystemError("CreateProcess", path, win::LastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_out;
  si.StartupInfo.hStdOutput = in_out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;

  // The program is named as the application, so its extension does not
  // matter and no search path is consulted.
  const std::wstring app = win::Widen(path);
  std::wstring env = environmentBlock();
  const std::wstring wdir = win::Widen(dir);
  // No console flags: the child shares this process's console, if any.
  if (!::CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        env.data(), dir.empty() ? nullptr : wdir.c_str(),
                        &si.StartupInfo, pi))
    return SystemError("CreateProcess", path, win::LastError());
  return Ok();
}

}  // namespace win

void InitProcess() {
  // Libraries loaded from now on, by this program or by system code for it,
  // come from the system folder only: never from the application folder or
  // the working folder, where anyone who can write there could plant one.
  // (The libraries this program imports are resolved before main; it imports
  // only ones Windows always takes from the system folder.) Should the call
  // fail, at least the working folder leaves the search.
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) ::SetDllDirectoryW(L"");
}

std::vector<std::string> Arguments() {
  const wchar_t* line = ::GetCommandLineW();
  if (!line) return {};
  return SplitCommandLine(win::Narrow(line));
}

Error Start(const std::string& program, const std::vector<std::string>& args) {
  std::string path;
  if (Error e = win::Resolve(program, &path)) return e;
  win::Handle null_dev = win::OpenInheritable(L"NUL", false);
  if (!null_dev.Valid()) return SystemError("open", "NUL", win::LastError());
  PROCESS_INFORMATION pi{};
  if (Error e = win::CreateChild(path, win::Widen(BuildCommandLine(program, args)),
                                 null_dev.Get(), null_dev.Get(), "", &pi))
    return e;
  // Not waited for: the handles only keep the ended process's record alive.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace host
