// tar reader over a stream: POSIX ustar, pax local extended headers, GNU long
// names and long link names, and the old format without magic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/stream.h"

namespace archive {

struct TarHeader {
  std::string name;      // pax/GNU long names applied
  std::string linkname;  // likewise
  char type = '0';       // type flag as stored ('\0' for old regular files)
  std::uint32_t mode = 0;  // permission bits 0777 with setuid/setgid/sticky
  std::int64_t size = 0;   // data bytes of this entry
};

class TarReader {
 public:
  explicit TarReader(Stream& in) : in_(in) {}

  // Moves to the next entry, skipping what is left of the current one's
  // data. Sets *end at the clean end (two zero blocks, or the end of the
  // input at a block boundary). Reasons: "unexpected EOF", the reader's texts
  // for an invalid header and for an extended header over 1 MiB.
  // Pax local headers ('x') and GNU long names ('L', 'K') are consumed and
  // applied to the entry after them; every other type is returned as it is.
  // Links, devices, folders and pipes carry no data whatever their size field.
  Error Next(TarHeader* header, bool* end);

  // Streams the rest of the current entry's data into |sink|.
  // Reason: "unexpected EOF" or an error of the sink.
  Error ReadData(Sink& sink);

 private:
  Error Skip(std::int64_t n);
  unsigned char* Buffer();

  Stream& in_;
  std::int64_t remaining_ = 0;  // data bytes left in the current entry
  std::int64_t padding_ = 0;    // padding after them to the block boundary
  bool ended_ = false;          // the clean end was met
  std::unique_ptr<unsigned char[]> buf_;  // data in transit, made on first use
};

}  // namespace archive
