// The tests' own helpers on Windows (tests/system.h): examining links
// without following them, running a program to its end, holding files and
// folder locks, and making handles that a started program could inherit.
// Only Windows code belongs in this file.
#include <windows.h>
// After windows.h, whose types it uses.
#include <sddl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cmdline.h"
#include "host/find_program.h"
#include "host/host.h"
#include "host/win32.h"
#include "tests/system.h"

namespace testutil {
using base::Error;
using base::Ok;
using host::SystemError;

namespace {

// UTF-8 to UTF-16 for the wide calls.
std::wstring wide(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

int lastError() { return static_cast<int>(::GetLastError()); }

// A handle closed on destruction.
struct Owned {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Owned() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// Opens |path| as a handle a child may inherit: the null device for reading
// and writing, or a file to append to. Word: "open".
Error openInheritable(const std::string& path, bool append, Owned* file) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  file->handle = ::CreateFileW(
      wide(path).c_str(), append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
      append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file->handle == INVALID_HANDLE_VALUE) return SystemError("open", path, lastError());
  return Ok();
}

// Creates the process for |path| with |command_line| in folder |dir| (empty:
// this one), standard input and output on the null device and standard error
// appended to |stderr_path| (empty: the null device). One child is created
// at a time, so that none inherits the handles made for another. Word:
// "CreateProcess".
Error createChild(const std::string& path, std::wstring command_line, const std::string& dir,
                  const std::string& stderr_path, PROCESS_INFORMATION* pi) {
  static std::mutex one_at_a_time;
  const std::lock_guard<std::mutex> lock(one_at_a_time);
  Owned null_dev, err_file;
  if (Error e = openInheritable("NUL", false, &null_dev)) return e;
  if (!stderr_path.empty()) {
    if (Error e = openInheritable(stderr_path, true, &err_file)) return e;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = null_dev.handle;
  si.hStdError = stderr_path.empty() ? null_dev.handle : err_file.handle;
  const std::wstring wdir = wide(dir);
  // Wine now and then fails to start a process with an internal error under
  // load (seen once in a whole run of the tests); another try starts it.
  for (int attempt = 0;; ++attempt) {
    if (::CreateProcessW(wide(path).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                         nullptr, dir.empty() ? nullptr : wdir.c_str(), &si, pi))
      return Ok();
    const int code = lastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == 2)
      return SystemError("CreateProcess", path, code);
    ::Sleep(100);
  }
}

// Waits for the process |pi| to end and stores its exit code; closes its
// handles.
Error waitForExit(const std::string& path, const PROCESS_INFORMATION& pi, int* status) {
  ::CloseHandle(pi.hThread);
  const Owned process{pi.hProcess};
  if (::WaitForSingleObject(process.handle, INFINITE) != WAIT_OBJECT_0)
    return SystemError("WaitForSingleObject", path, lastError());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.handle, &code))
    return SystemError("GetExitCodeProcess", path, lastError());
  *status = static_cast<int>(code);
  return Ok();
}

}  // namespace

bool IsLink(const std::string& path) {
  const DWORD attr = ::GetFileAttributesW(wide(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool Lexists(const std::string& path) {
  return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void SetEnv(const std::string& name, const char* value) {
  _putenv_s(name.c_str(), value ? value : "");
}

void EndAtOnce() {
  ::TerminateProcess(::GetCurrentProcess(), kEndedAtOnceStatus);
  ::ExitProcess(kEndedAtOnceStatus);  // not reached: the process is gone
}

Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const std::string& stderr_path, int* status,
                 const RunOptions& options) {
  std::string path;
  if (Error e = host::FindProgram(program, &path)) return e;
  // An empty command line is a blank: Wine, unlike Windows, replaces an
  // empty one with the application's name.
  std::wstring line =
      options.empty_command_line ? std::wstring(L" ") : wide(base::BuildCommandLine(program, args));
  PROCESS_INFORMATION pi{};
  if (Error e = createChild(path, std::move(line), dir, stderr_path, &pi)) return e;
  return waitForExit(path, pi, status);
}

std::string FileSizeSignal() { return "none"; }

std::string ConsoleState() {
  const HWND window = ::GetConsoleWindow();
  return std::string(::GetConsoleCP() != 0 ? "console" : "no console") +
         (window != nullptr && ::IsWindowVisible(window) ? " window" : " no window");
}

int OrdinaryUser() { return -1; }

Error GiveTree(const std::string& path, int, int) {
  return SystemError("chown", path, ERROR_NOT_SUPPORTED);
}

Error SetMode(const std::string& path, unsigned) {
  return SystemError("chmod", path, ERROR_NOT_SUPPORTED);
}

Error GetMode(const std::string& path, unsigned*) {
  return SystemError("stat", path, ERROR_NOT_SUPPORTED);
}

Error SetModified(const std::string& path, std::int64_t seconds) {
  Owned file;
  file.handle =
      ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return SystemError("utime", path, lastError());
  // FILETIME counts 100-nanosecond ticks since 1601.
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * 10000000 + 116444736000000000;
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!::SetFileTime(file.handle, nullptr, &time, &time))
    return SystemError("utime", path, lastError());
  return Ok();
}

Error SetFlags(const std::string& path, bool, bool) {
  return SystemError("flags", path, ERROR_NOT_SUPPORTED);
}

Error MountSmallFileSystem(const std::string& path, std::uint64_t) {
  return SystemError("mount", path, ERROR_NOT_SUPPORTED);
}

Error BindMount(const std::string&, const std::string& path) {
  return SystemError("mount", path, ERROR_NOT_SUPPORTED);
}

Error Unmount(const std::string& path) { return SystemError("umount", path, ERROR_NOT_SUPPORTED); }

Error PassOnLock(const std::string& path, const std::string&, bool) {
  return SystemError("fork", path, ERROR_NOT_SUPPORTED);
}

std::string UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  std::vector<std::uint64_t> buf(128);  // aligned for the SID's
  DWORD size = 0;
  wchar_t* text = nullptr;
  std::string sid;
  if (::GetTokenInformation(token, TokenUser, buf.data(),
                            static_cast<DWORD>(buf.size() * sizeof buf[0]), &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    for (const wchar_t* c = text; *c != L'\0'; ++c) sid += static_cast<char>(*c);  // ASCII
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return sid;
}

LockMutex::~LockMutex() {
  if (release_ == -1) return;
  ::SetEvent(reinterpret_cast<HANDLE>(release_));
  if (thread_.joinable()) thread_.join();
  ::CloseHandle(reinterpret_cast<HANDLE>(release_));
}

Error LockMutex::Hold(const std::string& path, const std::string& sddl, bool users) {
  std::wstring name;
  if (Error err =
          users ? host::win::UserMutexName(path, &name) : host::win::FolderMutexName(path, &name))
    return err;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr))
    return SystemError("ConvertStringSecurityDescriptor", sddl, lastError());
  const HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!release) {
    ::LocalFree(sd);
    return SystemError("CreateEvent", path, lastError());
  }
  release_ = reinterpret_cast<std::intptr_t>(release);
  // The thread makes the mutex, so that it owns it, and tells how that went.
  std::promise<int> made;
  std::future<int> code = made.get_future();
  thread_ = std::thread([name, sd, release, made = std::move(made)]() mutable {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE mutex = ::CreateMutexW(&sa, TRUE, name.c_str());
    int error = mutex ? 0 : lastError();
    // One of that name already there would not be this thread's to own.
    if (mutex && ::GetLastError() == ERROR_ALREADY_EXISTS) error = ERROR_ALREADY_EXISTS;
    made.set_value(error);
    if (!mutex) return;
    ::WaitForSingleObject(release, INFINITE);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  });
  const int error = code.get();
  ::LocalFree(sd);
  if (error != 0) return SystemError("CreateMutex", path, error);
  return Ok();
}

HeldFile::~HeldFile() {
  if (handle_ == -1) return;
  if (how_ == Hold::kImage) {
    ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
  } else {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
}

Error HeldFile::Open(const std::string& path, Hold how) {
  const std::wstring wpath = wide(path);
  if (how == Hold::kImage) {
    // Mapped as an image without running anything of it.
    const HMODULE module = ::LoadLibraryExW(wpath.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return SystemError("LoadLibraryEx", path, lastError());
    handle_ = reinterpret_cast<std::intptr_t>(module);
  } else {
    const HANDLE h = ::CreateFileW(
        wpath.c_str(), how == Hold::kWriting ? GENERIC_WRITE : GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, lastError());
    handle_ = reinterpret_cast<std::intptr_t>(h);
  }
  how_ = how;
  return Ok();
}

std::string HeldFile::Path() const { return std::string(); }

InheritableHandle::~InheritableHandle() {
  if (handles_[0] != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handles_[0]));
}

Error InheritableHandle::Open(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;  // not FILE_SHARE_DELETE
  const HANDLE h =
      ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, share, &sa, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, lastError());
  handles_[0] = reinterpret_cast<std::intptr_t>(h);
  path_ = path;
  return Ok();
}

Error InheritableHandle::Release() {
  if (handles_[0] != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handles_[0]));
  handles_[0] = -1;
  // An inherited copy, open without delete sharing, would block this.
  return host::Remove(path_);
}

}  // namespace testutil

namespace testutil {

// Wine makes no Windows links (CreateSymbolicLinkW fails), but a link of the
// Unix system beneath is one to Wine's programs: made with ln, which Wine
// runs as a Unix program, between the Unix names Wine gives the paths.
bool UnixSymlink(const std::string& target, const std::string& link) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto unix_name = kernel ? reinterpret_cast<UnixName>(reinterpret_cast<void*>(
                                      ::GetProcAddress(kernel, "wine_get_unix_file_name")))
                                : nullptr;
  if (!unix_name) return false;  // not Wine
  const auto name = [&](const std::string& path) {
    char* got = unix_name(wide(path).c_str());
    std::string text = got ? got : "";
    if (got) ::HeapFree(::GetProcessHeap(), 0, got);
    return text;
  };
  const std::string from = name(target), to = name(link);
  if (from.empty() || to.empty()) return false;
  // Wine starts a Unix program with no handle to wait on: the link is
  // waited for instead.
  int status = -1;
  (void)RunAndWait("Z:\\bin\\ln", {"-s", from, to}, ".", "", &status);
  for (int i = 0; i < 200; ++i) {
    if (::GetFileAttributesW(wide(link).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    host::Sleep(50000000);
  }
  return false;
}

}  // namespace testutil
