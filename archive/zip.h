// ZIP reader: the central directory (ZIP64 included) and each entry's data,
// stored or deflated, checked for size and CRC-32 as it streams into a sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/stream.h"

namespace archive {

// General-purpose flag bit 11: the name is UTF-8. Without it the format
// reads a name as code page 437.
inline constexpr std::uint16_t kZipFlagUtf8 = 0x0800;

struct ZipEntry {
  std::string name;         // byte for byte as stored
  std::uint32_t mode = 0;   // see mode.h; from version-made-by and attributes
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general-purpose bit flag
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;  // of the local file header
};

// Reads the central directory in its order. Reason on failure:
// "zip: not a valid zip file" (or a read error of the source).
Error ReadZipDirectory(const Source& source, std::vector<ZipEntry>* entries);

// Opens an entry: checks the method and the local header and finds where the
// data starts. Reasons: "zip: unsupported compression algorithm",
// "zip: not a valid zip file".
Error OpenZipEntry(const Source& source, const ZipEntry& entry,
                   std::uint64_t* data_offset);

// Streams an opened entry's data into |sink| in bounded chunks and checks it
// at the end. Reasons: "zip: checksum error", "zip: not a valid zip file"
// (more data than declared), "unexpected EOF" (less),
// "flate: corrupt input before offset N", or an error of the sink.
Error ReadZipEntry(const Source& source, const ZipEntry& entry,
                   std::uint64_t data_offset, Sink& sink);

}  // namespace archive
