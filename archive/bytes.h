// Little helpers the readers share: little-endian fields and full reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/stream.h"

namespace archive {

inline std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t Le64(const unsigned char* p) {
  return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

// Reads from |in| until |n| bytes or the end: *got < n only at the end.
inline Error ReadFull(Stream& in, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  auto* out = static_cast<unsigned char*>(buf);
  while (*got < n) {
    std::size_t step = 0;
    if (Error err = in.Read(out + *got, n - *got, &step)) return err;
    if (step == 0) break;
    *got += step;
  }
  return Ok();
}

inline Error UnexpectedEof() { return Error(std::string(kUnexpectedEof)); }

// Reads exactly |n| bytes from |in|. Reason: "unexpected EOF" when it ends
// first, or an error of |in|.
inline Error ReadExactly(Stream& in, void* buf, std::size_t n) {
  std::size_t got = 0;
  if (Error err = ReadFull(in, buf, n, &got)) return err;
  return got < n ? UnexpectedEof() : Ok();
}

}  // namespace archive
