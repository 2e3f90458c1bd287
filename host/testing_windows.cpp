// The tests' own helpers on Windows (host/testing.h): examining links
// without following them, running a program to its end and holding files.
// Built into the test programs only. Only Windows code belongs in this file.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "base/cmdline.h"
#include "host/host.h"
#include "host/process_windows.h"
#include "host/testing.h"
#include "host/win32.h"

namespace host {
using base::Error;
using base::Ok;
using base::BuildCommandLine;


// Reads file attributes, runs a program to its exit code, describes the console and holds files
// open for the tests. The runner resolves the program, opens the child's streams, creates it and
// waits without a time limit. Changing owners, modes or flags and mounting fail with
// ERROR_NOT_SUPPORTED and touch nothing. A HeldFile stores either a module or a file handle as a
// number in handle_, and how_ tells which.
bool IsLink(const std::string& path) {
  const DWORD attr = ::GetFileAttributesW(win::Widen(path).c_str());
  // The first test is needed: INVALID_FILE_ATTRIBUTES has every bit set, so a missing path would
  // pass for a link. Junctions count as well as symbolic links.
  return attr != INVALID_FILE_ATTRIBUTES &&
         (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool Lexists(const std::string& path) {
  return ::GetFileAttributesW(win::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error RunAndWait(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const std::string& stderr_path, int* status,
                 const RunOptions& options) {
  std::string path;
  if (Error e = win::Resolve(program, &path)) return e;
  win::Handle null_dev = win::OpenInheritable(L"NUL", false);
  if (!null_dev.Valid()) return SystemError("open", "NUL", win::LastError());
  win::Handle err_file;
  if (!stderr_path.empty()) {
    err_file = win::OpenInheritable(win::Widen(stderr_path).c_str(), true);
    if (!err_file.Valid()) return SystemError("open", stderr_path, win::LastError());
  }
  PROCESS_INFORMATION pi{};
  // An empty command line is a blank: Wine, unlike Windows, replaces an
  // empty one with the application's name.
  std::wstring line =
      options.empty_command_line ? std::wstring(L" ") : win::Widen(BuildCommandLine(program, args));
  // Both handles must stay open until the child exists, as it inherits them from here; without a
  // file for it, stderr goes to the null device too.
  if (Error e = win::CreateChild(path, std::move(line), null_dev.Get(),
                                 err_file.Valid() ? err_file.Get() : null_dev.Get(), dir,
                                 ConsoleWindow::kShared, &pi))
    return e;
  ::CloseHandle(pi.hThread);
  // Owned from here on, so that the failing returns below close it as well.
  win::Handle process(pi.hProcess);
  if (::WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0)
    return SystemError("WaitForSingleObject", path, win::LastError());
  // The code is unsigned and may turn negative in *status: 0xC0000005 becomes -1073741819.
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.Get(), &code))
    return SystemError("GetExitCodeProcess", path, win::LastError());
  *status = static_cast<int>(code);
  return Ok();
}

// The two parts vary separately: a console whose window is hidden or absent gives "console no
// window".
std::string ConsoleState() {
  const HWND window = ::GetConsoleWindow();
  return std::string(::GetConsoleCP() != 0 ? "console" : "no console") +
         (window != nullptr && ::IsWindowVisible(window) ? " window" : " no window");
}

int OrdinaryUser() { return -1; }

Error GiveTree(const std::string& path, int) {
  return SystemError("chown", path, ERROR_NOT_SUPPORTED);
}

Error SetMode(const std::string& path, unsigned) {
  return SystemError("chmod", path, ERROR_NOT_SUPPORTED);
}

Error SetFlags(const std::string& path, bool, bool) {
  return SystemError("flags", path, ERROR_NOT_SUPPORTED);
}

Error MountSmallFileSystem(const std::string& path, std::uint64_t) {
  return SystemError("mount", path, ERROR_NOT_SUPPORTED);
}

Error Unmount(const std::string& path) {
  return SystemError("umount", path, ERROR_NOT_SUPPORTED);
}

HeldFile::~HeldFile() {
  if (handle_ == -1) return;
  // A module must be released with FreeLibrary and a file handle with CloseHandle, hence the kind
  // kept by Open.
  if (how_ == Hold::kImage) {
    ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
  } else {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
}

Error HeldFile::Open(const std::string& path, Hold how) {
  const std::wstring wpath = win::Widen(path);
  if (how == Hold::kImage) {
    // Mapped as an image without running anything of it.
    const HMODULE module =
        ::LoadLibraryExW(wpath.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return SystemError("LoadLibraryEx", path, win::LastError());
    handle_ = reinterpret_cast<std::intptr_t>(module);
  } else {
    // FILE_SHARE_DELETE is left out on purpose of the hold: until the handle is closed, others can
    // read and write the file but not delete or rename it.
    const HANDLE h = ::CreateFileW(
        wpath.c_str(), how == Hold::kWriting ? GENERIC_WRITE : GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // INVALID_HANDLE_VALUE is -1, the same number that marks an empty handle_.
    if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, win::LastError());
    handle_ = reinterpret_cast<std::intptr_t>(h);
  }
  // Set only once a handle is stored, so that the destructor picks the matching release.
  how_ = how;
  return Ok();
}

// Empty even while a file is held, so callers cannot take it to mean that nothing is open.
std::string HeldFile::Path() const { return std::string(); }

}  // namespace host
