// tar reader over a stream: POSIX ustar, pax local extended headers, GNU long
// names and long link names, the old format without magic, and sparse files
// as GNU tar and bsdtar write them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/stream.h"
#include "archive/tar_sparse.h"

namespace archive {

struct TarHeader {
  std::string name;         // pax/GNU long names applied
  std::string linkname;     // likewise
  char type = '0';          // type flag as stored ('\0' for old regular files)
  std::uint32_t mode = 0;   // permission bits 0777 with setuid/setgid/sticky
  std::int64_t size = 0;    // data bytes of this entry (a sparse file's real size)
  std::int64_t stored = 0;  // of those, the bytes the archive holds: fewer when
                            // a sparse file has holes
};

class TarReader {
 public:
  explicit TarReader(Stream& in) : in_(in) {}

  // Moves to the next entry, skipping what is left of the current one's
  // data. Sets *end at the clean end (two zero blocks, or the end of the
  // input at a block boundary). Reasons: "unexpected EOF", the reader's texts
  // for an invalid header and for an extended header over 1 MiB.
  // Pax local headers ('x') and GNU long names ('L', 'K') are consumed and
  // applied to the entry after them (of several in a row, the last of each
  // kind, as GNU tar and bsdtar do; a pax name and a GNU long name that
  // differ are an invalid header); every other type is returned as it is,
  // but for sparse files (GNU type 'S', and pax formats 0.0, 0.1 and 1.0),
  // which come as regular files ('0') with their real name and size. Links,
  // devices, folders and pipes carry no data whatever their size field.
  // More reasons for sparse files: "tar: invalid sparse map", "tar: sparse
  // map too large", "tar: unsupported sparse format X.Y".
  Error Next(TarHeader* header, bool* end);

  // Streams the rest of the current entry's data into |sink|; a sparse
  // file's holes go to Sink::Hole. Reason: "unexpected EOF" or an error of
  // the sink.
  Error ReadData(Sink& sink);

 private:
  Error Skip(std::int64_t n);
  unsigned char* Buffer();
  // Reads the next header block, after the padding of the entry before it.
  // Sets *end at the clean end.
  Error ReadHeaderBlock(unsigned char* block, bool* end);
  // Makes |h| (of the header |block|, with the pax |sparse| records before
  // it) the current entry: its data, and a sparse file's map.
  Error StartEntry(const unsigned char* block, const PaxSparse& sparse, TarHeader* h);
  // Sparse members: read the map and check it against the data.
  Error ReadGnuMap(const unsigned char* block, TarHeader* h);
  Error ReadPaxMap(const PaxSparse& sparse, TarHeader* h);
  Error UseMap(std::int64_t real_size, TarHeader* h);

  Stream& in_;
  std::int64_t remaining_ = 0;            // data bytes left in the current entry
  std::int64_t padding_ = 0;              // padding after them to the block boundary
  SparseMap map_;                         // where those bytes lie in the file
  std::size_t segment_ = 0;               // the segment being handed out, or the next
  std::int64_t at_ = 0;                   // bytes of the file handed out
  std::int64_t real_size_ = 0;            // of the file
  bool ended_ = false;                    // the clean end was met
  std::unique_ptr<unsigned char[]> buf_;  // data in transit, made on first use
};

}  // namespace archive
