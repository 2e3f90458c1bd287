// Deflate decoding (RFC 1951) over Intel's ISA-L, shared by the ZIP and gzip
// readers. The caller owns the buffers and feeds them in pieces; the
// inflater keeps the CRC-32 of what it made, so that no reader passes over
// the data a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/stream.h"

struct inflate_state;

namespace archive {

class Inflater {
 public:
  // What follows the deflate data.
  enum class Trailer {
    kNone,  // nothing the inflater reads (a ZIP entry)
    kGzip,  // a gzip member's trailer: the CRC-32 and the size modulo 2^32,
            // read and checked before the stream counts as ended
  };

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new deflate stream.
  void Reset(Trailer trailer);

  // Decodes from |in| into |out|: *used input bytes consumed, *made output
  // bytes produced, *end set once the stream (and its trailer) is done. Both
  // counts may be 0 when more input is needed; with the input used up the
  // inflater may still hold output for a later call. Reasons on failure:
  // "flate: corrupt input before offset N", N counted from the stream's first
  // byte; "gzip: invalid checksum" for a trailer that does not match. Output
  // made before a checksum failure is counted in *made; after corrupt input
  // *made is 0, as the decoder cannot say how much of its output is sound.
  Error Run(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t out_len,
            std::size_t* used, std::size_t* made, bool* end);

  // The CRC-32 of the bytes made since Reset.
  std::uint32_t Crc() const;

 private:
  std::unique_ptr<inflate_state> state_;
  std::uint64_t consumed_ = 0;
};

// The CRC-32 of |n| bytes at |data|, continued from |crc| (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace archive
