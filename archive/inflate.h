// Raw deflate decoding (RFC 1951) over zlib, shared by the ZIP and gzip
// readers. The caller owns the buffers and feeds them in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/stream.h"

typedef struct z_stream_s z_stream;

namespace archive {

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new deflate stream.
  void Reset();

  // Decodes from |in| into |out|: *used input bytes consumed, *made output
  // bytes produced, *end set once the stream's last block is done. Both
  // counts may be 0 when more input is needed. Reason on failure: "flate:
  // corrupt input before offset N", N counted from the stream's first byte.
  Error Run(const unsigned char* in, std::size_t in_len, unsigned char* out,
            std::size_t out_len, std::size_t* used, std::size_t* made, bool* end);

 private:
  z_stream* z_;
  bool ready_ = false;
  std::uint64_t consumed_ = 0;
};

// The CRC-32 of |n| bytes at |data|, continued from |crc| (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace archive
