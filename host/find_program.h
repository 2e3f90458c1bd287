// Which file Start runs for a program name: for the host bodies and for the
// tests' program runner, which must find programs exactly as Start does.
#pragma once

#include <string>

#include "base/error.h"

namespace host {

// The first existing file (not folder) among the names tried for |program|
// (base::ProgramCandidates), relative to the working folder only. Text:
// "start <program>: ..." with the not-found code.
base::Error FindProgram(const std::string& program, std::string* path);

}  // namespace host
