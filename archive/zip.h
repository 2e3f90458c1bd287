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

// The Info-ZIP Unicode Path extra field: a version byte (1), the CRC-32 of
// the header's own name field, then the name in UTF-8. Archivers add it to
// names that are not ASCII; unzip and bsdtar show its name where the CRC-32
// matches.
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

struct ZipEntry {
  // As unzip shows it: the name of a Unicode Path field of version 1 whose
  // CRC-32 matches the stored name and that is not empty, else the stored
  // name byte for byte.
  std::string name;
  std::string stored_name;    // byte for byte as the central header stores it
  bool unicode_path = false;  // |name| is a Unicode Path field's (UTF-8)
  std::uint32_t mode = 0;     // see mode.h; from version-made-by and attributes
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
  // number of entries read matches the end records. Reasons as Open's, and
  // "zip: more than one Unicode Path field" (unzip takes the last, bsdtar
  // the first).
  Error Next(ZipEntry* entry, bool* end);
  // Moves back to the first entry of the opened directory.
  void Rewind();
  // Where the opened directory starts in the source: every entry's bytes
  // lie before it.
  std::uint64_t Start() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks, entry by entry in directory order, that a package reads the same
// to a reader that follows the local headers (bsdtar, any streaming reader)
// as to one that follows the central directory (unzip), and that no two
// entries share bytes. For each entry it reads the local header and
// refuses:
// - a name that differs from the directory's, byte for byte; or whose own
//   Unicode Path field, taken as bsdtar takes it (whenever its CRC-32
//   matches), gives another name than the entry's; or, where the name is
//   not ASCII, a UTF-8 flag that the directory's does not match;
// - bytes (local header, name, extra field, data, data descriptor) that
//   start before those of the entry before it end, or that run into the
//   directory. Archivers write entries in directory order, so this holds
//   nothing per entry; a package whose directory lists them in another
//   order is refused with the overlapping ones.
class ZipLayoutCheck {
 public:
  // |directory_start|: ZipDirectoryReader::Start().
  ZipLayoutCheck(const Source& source, std::uint64_t directory_start)
      : source_(source), directory_start_(directory_start) {}

  // Checks the next entry. Reasons: "zip: not a valid zip file" (no local
  // header where the entry says), "zip: local and central names differ",
  // "zip: more than one Unicode Path field", "zip: entries overlap or are
  // out of order", "zip: entry runs into the central directory", or a read
  // error of the source.
  Error Next(const ZipEntry& entry);

 private:
  const Source& source_;
  std::uint64_t directory_start_;
  std::uint64_t end_ = 0;  // where the bytes of the entry before end
};

// Opens an entry: checks the method and the local header and finds where the
// data starts. Reasons: "zip: unsupported compression algorithm",
// "zip: not a valid zip file".
Error OpenZipEntry(const Source& source, const ZipEntry& entry, std::uint64_t* data_offset);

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
