// For tests only: holding a file the ways a running application does, to see
// how the update meets it. The program itself never holds files this way.
#pragma once

#include <cstdint>
#include <string>

#include "host/error.h"

namespace host {

enum class Hold {
  kNoDeleteSharing,  // open for reading, sharing reading and writing only
  kImage,            // mapped as a program image, as a loaded library is
};

// A file held until the object is destroyed. On POSIX either kind is a plain
// open for reading, which keeps nothing from being renamed over or removed.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Holds the file |path| (an absolute path for kImage). Words: "open",
  // Windows "LoadLibraryEx".
  Error Open(const std::string& path, Hold how);

 private:
  std::intptr_t handle_ = -1;
  Hold how_ = Hold::kNoDeleteSharing;
};

}  // namespace host
