// Holding files for tests, on Windows: a handle that refuses deletion to
// others, or an image mapping as a loaded library has. Only Windows code
// belongs in this file.
#include <windows.h>

#include "host/hold.h"
#include "host/host.h"
#include "host/win32.h"

namespace host {

HeldFile::~HeldFile() {
  if (handle_ == -1) return;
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
    if (module == nullptr)
      return SystemError("LoadLibraryEx", path, static_cast<int>(::GetLastError()));
    handle_ = reinterpret_cast<std::intptr_t>(module);
  } else {
    const HANDLE h =
        ::CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return SystemError("open", path, static_cast<int>(::GetLastError()));
    handle_ = reinterpret_cast<std::intptr_t>(h);
  }
  how_ = how;
  return Ok();
}

}  // namespace host
