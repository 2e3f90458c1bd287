// The pieces of starting a program on Windows that the tests' program runner
// (testing_windows.cpp) shares with Start. Windows code only: include this
// from *_windows.cpp files and nowhere else.
#pragma once

#ifndef _WIN32
#error "host/process_windows.h is for the Windows bodies only"
#endif

#include <windows.h>

#include <string>

#include "host/host.h"
#include "host/win32.h"

namespace host::win {

// The first existing file (not folder) among the names tried for |program|
// (see ProgramCandidates), relative to the working folder only. Text:
// "start <program>: ..." with the not-found code.
base::Error Resolve(const std::string& program, std::string* path);

// Opens |path| as a handle a child may inherit: the null device for reading
// and writing, or a file to append to.
Handle OpenInheritable(const wchar_t* path, bool append);

// Creates the process for |path| (already resolved) with |command_line|,
// the standard streams on |in_out| and |err|, which are the only handles it
// inherits, folder |dir| (empty: this one) and the console |console|. Word:
// "CreateProcess".
base::Error CreateChild(const std::string& path, std::wstring command_line, HANDLE in_out, HANDLE err,
                  const std::string& dir, ConsoleWindow console, PROCESS_INFORMATION* pi);

}  // namespace host::win
