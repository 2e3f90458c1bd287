// File modes as the archive readers report them: POSIX permission bits with
// the set-user-id, set-group-id and sticky bits, and the POSIX file-type bits.
#pragma once

#include <cstdint>

namespace archive {

inline constexpr std::uint32_t kModePerm = 0777;
inline constexpr std::uint32_t kModeTypeMask = 0170000;
inline constexpr std::uint32_t kModeDir = 0040000;
inline constexpr std::uint32_t kModeSymlink = 0120000;

inline bool IsDirMode(std::uint32_t mode) { return (mode & kModeTypeMask) == kModeDir; }
inline bool IsSymlinkMode(std::uint32_t mode) { return (mode & kModeTypeMask) == kModeSymlink; }

}  // namespace archive
