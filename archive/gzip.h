// gzip reader (RFC 1952): concatenated members read as one stream, each
// member's CRC-32 and size checked against its trailer. Zero bytes after the
// last member (padding to a block size) end the stream; any other bytes there
// are a bad member header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/stream.h"

namespace archive {

class GzipReader : public Stream {
 public:
  explicit GzipReader(Stream& in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member header. Reasons: "EOF" (empty input),
  // "gzip: invalid header", "unexpected EOF".
  Error Open();

  // Decompressed bytes: fills |buf| while data lasts (the members' seams
  // included); bytes decoded before a failure are handed out first and the
  // failure comes with the next call. The end (*got == 0) comes only after
  // every member's trailer was checked. Reasons: "gzip: invalid checksum",
  // "gzip: invalid header" (a bad later member, or other bytes after the
  // last one), "unexpected EOF", "flate: corrupt input before offset N".
  Error Read(void* buf, std::size_t n, std::size_t* got) override;

  // The bytes of the input taken so far: what was read of it, less what
  // waits in this reader's buffer to be decoded.
  std::uint64_t InputUsed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when the first bytes of a decompressed stream (up to 512 read) are a
// tar archive: at least 262 bytes, "ustar" at offset 257, and no signature
// of another, non-archive file kind at the start.
bool LooksLikeTar(std::string_view head);

}  // namespace archive
