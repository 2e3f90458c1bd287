// ZIP reader: the central directory (ZIP64 included) and each entry's data,
// stored or deflated, checked for size and CRC-32 as it streams into a sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/stream.h"

namespace archive {

class Inflater;

// General-purpose flag bit 11: the name is UTF-8. Without it the format
// reads a name as code page 437.
inline constexpr std::uint16_t kZipFlagUtf8 = 0x0800;

// Compression methods this reader knows.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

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

// Reads the central directory one header at a time, in its order, through a
// bounded buffer: what it holds does not grow with the number of entries.
// The directory can be read again from its first entry, as often as needed.
class ZipDirectoryReader {
 public:
  explicit ZipDirectoryReader(const Source& source);
  ~ZipDirectoryReader();
  ZipDirectoryReader(const ZipDirectoryReader&) = delete;
  ZipDirectoryReader& operator=(const ZipDirectoryReader&) = delete;

  // Finds the directory through the end records and moves to its first
  // entry. Reason on failure: "zip: not a valid zip file" (or a read error of
  // the source).
  Error Open();
  // Reads the next entry into *entry. After the last one, sets *end once the
  // number of entries read matches the end records. Reasons as Open's.
  Error Next(ZipEntry* entry, bool* end);
  // Moves back to the first entry of the opened directory.
  void Rewind();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Opens an entry: checks the method and the local header and finds where the
// data starts. Reasons: "zip: unsupported compression algorithm",
// "zip: not a valid zip file".
Error OpenZipEntry(const Source& source, const ZipEntry& entry,
                   std::uint64_t* data_offset);

// Reads the data of opened entries, one after another, into sinks. Its
// buffers and its inflater are made once and serve every entry.
class ZipEntryReader {
 public:
  explicit ZipEntryReader(const Source& source);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Streams an opened entry's data into |sink| in bounded chunks and checks
  // it at the end. Reasons: "zip: checksum error", "zip: not a valid zip
  // file" (more data than declared), "unexpected EOF" (less),
  // "zip: unsupported compression algorithm",
  // "flate: corrupt input before offset N", or an error of the sink.
  Error Read(const ZipEntry& entry, std::uint64_t data_offset, Sink& sink);

 private:
  Error CopyStored(const ZipEntry& entry, std::uint64_t offset, std::uint64_t end, Sink& sink,
                   std::uint32_t* crc, std::uint64_t* written);
  Error Inflate(const ZipEntry& entry, std::uint64_t offset, std::uint64_t end, Sink& sink,
                std::uint32_t* crc, std::uint64_t* written);
  Error CheckCrc(const ZipEntry& entry, std::uint64_t data_offset, std::uint32_t crc);

  const Source& source_;
  std::unique_ptr<unsigned char[]> in_;   // compressed or stored data
  std::unique_ptr<unsigned char[]> out_;  // inflated data
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace archive
