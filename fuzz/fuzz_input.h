// How the fuzzers of the path rules read their input: a style byte (even
// POSIX, odd Windows), then two texts separated by the first NUL byte. Without
// a NUL byte the second text is empty; later NUL bytes belong to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/path.h"

namespace fuzz {

struct StyledPair {
  base::PathStyle style = base::PathStyle::kPosix;
  std::string_view first;   // up to the first NUL byte
  std::string_view second;  // after it
};

// False for an empty input, which holds no style byte.
inline bool ReadStyledPair(const std::uint8_t* data, std::size_t size, StyledPair* out) {
  if (size == 0) return false;
  out->style = data[0] & 1 ? base::PathStyle::kWindows : base::PathStyle::kPosix;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  out->first = rest.substr(0, nul);
  out->second = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
  return true;
}

}  // namespace fuzz
