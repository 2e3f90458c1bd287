// The process functions of the host layer on Windows: library loading,
// arguments and starting programs. Only Windows code belongs in this file.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "host/find_program.h"
#include "host/host.h"
#include "host/primitives.h"
#include "host/win32.h"

namespace host {
using base::BuildCommandLine;
using base::Error;
using base::Ok;
using base::SplitCommandLine;

namespace win {
namespace {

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
    const std::wstring dir =
        GetString([](wchar_t* buf, DWORD size) { return ::GetSystemWindowsDirectoryW(buf, size); });
    if (!dir.empty()) entries.insert(at, std::wstring(kRoot) + L"=" + dir);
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

// The longest working folder a process can be given: MAX_PATH less the
// separator the system puts at its end and the terminating NUL.
constexpr std::size_t kMaxFolder = MAX_PATH - 2;

// The full path |full| in the "\\?\" form, which the wide calls take at any
// length, and back.
std::wstring extendedForm(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}
std::wstring plainForm(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The full path |full| under 8.3 names in plain form; empty when there is
// none.
std::wstring shortForm(const std::wstring& full) {
  const std::wstring extended = extendedForm(full);
  const std::wstring short_form = GetString(
      [&](wchar_t* buf, DWORD size) { return ::GetShortPathNameW(extended.c_str(), buf, size); });
  return short_form.empty() ? short_form : plainForm(short_form);
}

// The working folder to hand CreateProcessW: empty, so that the child
// inherits this process's, unless that is longer than kMaxFolder, which is
// refused ("path not found"); then its short form, the same folder under
// 8.3 names. Without one (a volume that keeps no short names) it stays
// empty and the start fails: any other folder would let the update run
// where it does not belong, should the child fail to change into its own.
std::wstring childFolder() {
  const std::wstring folder =
      GetString([](wchar_t* buf, DWORD size) { return ::GetCurrentDirectoryW(size, buf); });
  if (folder.size() <= kMaxFolder) return std::wstring();
  const std::wstring short_form = shortForm(folder);
  return short_form.size() <= kMaxFolder ? short_form : std::wstring();
}

// The null device open for reading and writing, as a handle a child may
// inherit.
Handle openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShareAll, &sa, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A process attribute list for CreateProcessW, deleted on destruction.
struct AttributeList {
  std::vector<char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
};

// Makes |attrs| let a child inherit |*handle| and no other handle; |*handle|
// must outlive |attrs|. False on failure (GetLastError tells why).
bool inheritOnly(HANDLE* handle, AttributeList* attrs) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs->buf.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs->buf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  attrs->list = list;
  return ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle,
                                     sizeof(HANDLE), nullptr, nullptr);
}

// Creates the process for |path| (already resolved) with |command_line| in
// this process's folder, its standard streams on |std_handle|, the only
// handle it inherits, and the console |console|. Word: "CreateProcess".
Error createChild(const std::string& path, std::wstring command_line, HANDLE std_handle,
                  ConsoleWindow console, PROCESS_INFORMATION* pi) {
  AttributeList attrs;
  if (!inheritOnly(&std_handle, &attrs))
    return SystemError("CreateProcess", path, win::LastError());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handle;
  si.StartupInfo.hStdOutput = std_handle;
  si.StartupInfo.hStdError = std_handle;
  si.lpAttributeList = attrs.list;

  // Named as the application: its extension does not matter and no search
  // path is consulted. The name goes on as given, so that a program in a
  // folder longer than MAX_PATH starts by a relative name.
  const std::wstring app = Widen(path);
  std::wstring env = environmentBlock();
  const std::wstring folder = childFolder();
  // Without console flags the child shares this process's console, if any.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (console == ConsoleWindow::kNone) flags |= CREATE_NO_WINDOW;
  if (!::CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, pi))
    return SystemError("CreateProcess", path, win::LastError());
  return Ok();
}

}  // namespace
}  // namespace win

namespace sys {

bool GetEnv(const char* name, std::string* value) {
  const std::wstring wname = win::Widen(name);
  const std::wstring text = win::GetString(
      [&](wchar_t* buf, DWORD size) {
        ::SetLastError(ERROR_SUCCESS);  // tells an empty value from a missing one
        return ::GetEnvironmentVariableW(wname.c_str(), buf, size);
      },
      256);
  if (text.empty() && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  *value = win::Narrow(text);
  return true;
}

bool IsFile(const std::string& path) {
  const DWORD attr = ::GetFileAttributesW(win::Widen(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

int NotFoundCode() { return ERROR_FILE_NOT_FOUND; }

}  // namespace sys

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

Error Start(const std::string& program, const std::vector<std::string>& args,
            ConsoleWindow console) {
  std::string path;
  if (Error e = FindProgram(program, &path)) return e;
  win::Handle null_dev = win::openNullDevice();
  if (!null_dev.Valid()) return SystemError("open", "NUL", win::LastError());
  PROCESS_INFORMATION pi{};
  if (Error e = win::createChild(path, win::Widen(BuildCommandLine(program, args)), null_dev.Get(),
                                 console, &pi))
    return e;
  // Not waited for: the handles only keep the ended process's record alive.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace host
