// Small writers of ZIP, tar and gzip data for tests: enough of each format to
// build hostile or odd packages that real tools will not make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/stream.h"

namespace testutil {

// Little-endian fields, raw deflate data (of zlib's |level|, 0-9) and CRC-32,
// for writing formats. Crc continues |crc|, the CRC-32 of the bytes before
// |data|, so that data written in pieces can be summed in pieces.
void Put16(std::string* s, std::uint64_t v);
void Put32(std::string* s, std::uint64_t v);
void Put64(std::string* s, std::uint64_t v);
std::string RawDeflate(std::string_view data, int level = 9);
std::uint32_t Crc(std::string_view data, std::uint32_t crc = 0);

struct ZipItem {
  std::string name;
  std::string data;
  std::uint32_t unix_mode = 0100644;  // for archives made on Unix
  std::uint8_t made_by = 3;           // 3 Unix, 0 MS-DOS, 11 NTFS, ...
  std::uint32_t dos_attributes = 0;   // external attributes when not Unix
  bool deflate = false;
  int level = 9;  // zlib's, 0-9, of deflate
  // With deflate: stored where deflating does not make the data smaller, as
  // real tools do.
  bool store_unless_smaller = false;
  std::uint16_t flags = 0;  // general-purpose bits, 0x0800: the name is UTF-8
  // The local header's offset as a ZIP64 extra field gives it, in place of
  // the true one.
  std::optional<std::uint64_t> zip64_offset;
  // Both sizes (of the data and as stored) as a ZIP64 extra field gives them,
  // in place of the true ones.
  std::optional<std::uint64_t> zip64_sizes;
  // Extra fields of the local and the central header (after a ZIP64 one).
  std::string local_extra;
  std::string central_extra;
  // The local header's name in place of |name|.
  std::optional<std::string> local_name;
  // The directory points at the local header of the item of this index,
  // and no local header of this item's own is written.
  std::optional<std::size_t> shares_header_of;
};
// A ZIP archive of |items| in this order.
std::string MakeZip(const std::vector<ZipItem>& items);

// The pieces of MakeZip's archives, for writers that stream data too large to
// hold: the headers of |item| for data of |size| bytes, |compressed| bytes as
// stored (deflated where item.deflate says so) and a CRC-32 of |crc|, with
// the local header at |offset|. item.data is not read.
struct ZipSizes {
  std::uint32_t crc;
  std::uint64_t compressed;
  std::uint64_t size;
};
std::string ZipLocalHeader(const ZipItem& item, const ZipSizes& sizes);
std::string ZipCentralHeader(const ZipItem& item, const ZipSizes& sizes, std::uint64_t offset);
// The end of a central directory of |entries| entries and |size| bytes at
// |offset|: the end record, whose count keeps only its low 16 bits, as in
// archives without ZIP64 records; or, with |zip64|, the ZIP64 end record
// (where the directory ends) and its locator before the end record, which
// then gives a count past 65,535 as 0xffff, as real tools write them.
std::string ZipEnd(std::uint64_t entries, std::uint64_t size, std::uint64_t offset,
                   bool zip64 = false);

// An Info-ZIP Unicode Path extra field giving the UTF-8 |name| to a header
// that stores |stored|: of |version|, with the CRC-32 of |stored| or |crc|.
std::string UnicodePathField(std::string_view stored, std::string_view name,
                             std::uint8_t version = 1,
                             std::optional<std::uint32_t> crc = std::nullopt);

struct TarItem {
  std::string name;
  char type = '0';
  std::string data;
  std::string linkname;
  std::uint32_t mode = 0644;
};
// A ustar archive of |items|, ended by two zero blocks.
std::string MakeTar(const std::vector<TarItem>& items);
// The 512-byte ustar header of |item| declaring |size| bytes of data, for
// writers that stream the data (item.data is left out).
std::string TarHeader(const TarItem& item, std::uint64_t size);

// A pax record "<length> <key>=<value>\n", whose length counts itself.
std::string PaxRecord(const std::string& key, const std::string& value);

// A file of |size| bytes with holes, holding each piece's text at its
// offset (in order, apart) and zeros elsewhere: the items of one sparse
// member in pax format 1.0, as GNU tar and bsdtar write it.
struct Piece {
  std::uint64_t offset;
  std::string text;
};
std::vector<TarItem> SparseFile(const std::string& name, std::uint64_t size,
                                const std::vector<Piece>& pieces);

// A sink that keeps what it is given and the largest chunk, and can be told
// to fail like a full disk.
class RecordingSink : public archive::Sink {
 public:
  base::Error Write(const void* data, std::size_t n) override {
    if (fail) return base::Error("disk full");
    text.append(static_cast<const char*>(data), n);
    if (n > largest) largest = n;
    return base::Ok();
  }
  std::string text;
  std::size_t largest = 0;
  bool fail = false;
};

// |data| as one gzip member, deflated at zlib's |level|.
std::string Gzip(std::string_view data, int level = 9);
// |data| as one gzip member of stored blocks: every byte of |data| stands
// as it is in the member.
std::string GzipStored(std::string_view data);

}  // namespace testutil
