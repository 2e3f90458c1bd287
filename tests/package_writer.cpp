/*
 * Builds ZIP, tar and gzip data as byte strings, holding no state between calls. The Put functions
 * append little-endian fields, and the ZIP header writers are made of these; tar fields are octal
 * text at fixed places in a 512-byte block instead. MakeZip compresses each item, writes local
 * headers and data first and gathers the central directory on the side, because the directory
 * needs the offsets that come out of this. Values an item overrides go into the headers unchecked,
 * so headers can disagree with each other and with the data.
 */
#include "tests/package_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testutil {
namespace {

// zlib fails here only when memory runs out (or on a level out of range):
// the writers have no error to return, so that ends the program, where
// silently short data would make a test's package other than it says.
[[noreturn]] void ZlibFailed(const char* what) {
  std::fprintf(stderr, "package_writer: zlib: %s failed\n", what);
  std::abort();
}

// Compresses in one call. |window_bits| also picks the wrapping: -15 gives bare deflate data, as
// ZIP entries hold it, and 31 (15 + 16) a gzip header and trailer around it.
std::string Deflate(std::string_view data, int window_bits, int level = 9) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    ZlibFailed("deflateInit2");
  // deflateBound needs the initialized stream, as the bound depends on its settings. With that
  // much room a single Z_FINISH call reaches the end of the stream, so any other result is a
  // failure.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) ZlibFailed("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// Keeps the low 16 bits and drops the rest: 0x12345 is written as 45 23. Callers rely on this for
// fields narrower than their values.
void Put16(std::string* s, std::uint64_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* s, std::uint64_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, (v >> 16) & 0xFFFF);
}
void Put64(std::string* s, std::uint64_t v) {
  Put32(s, v & 0xFFFFFFFF);
  Put32(s, v >> 32);
}
std::string RawDeflate(std::string_view data, int level) { return Deflate(data, -15, level); }
std::uint32_t Crc(std::string_view data, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string UnicodePathField(std::string_view stored, std::string_view name, std::uint8_t version,
                             std::optional<std::uint32_t> crc) {
  std::string field;
  Put16(&field, 0x7075);
  // The size leaves out the four bytes of id and size: one for the version, four for the CRC, then
  // the name. A three-byte name gives 8, in a field of 12 bytes.
  Put16(&field, 5 + name.size());
  field.push_back(static_cast<char>(version));
  Put32(&field, crc.value_or(Crc(stored)));
  field += name;
  return field;
}

namespace {

// The headers of an item whose data is |deflated| or stored as it is.
std::string localHeader(const ZipItem& item, bool deflated, const ZipSizes& sizes) {
  // Only the local header takes |local_name|; the central one keeps |name|, so the two can differ.
  const std::string& name = item.local_name ? *item.local_name : item.name;
  std::string out = "PK\x03\x04";
  Put16(&out, 20);
  Put16(&out, item.flags);
  // Method 8 is deflate, 0 stored. It follows |deflated| and not item.deflate, since MakeZip may
  // have fallen back to storing.
  Put16(&out, deflated ? 8 : 0);
  Put32(&out, 0);  // time, date
  Put32(&out, sizes.crc);
  Put32(&out, static_cast<std::uint32_t>(sizes.compressed));
  Put32(&out, static_cast<std::uint32_t>(sizes.size));
  Put16(&out, name.size());
  Put16(&out, item.local_extra.size());
  out += name;
  out += item.local_extra;
  return out;
}

std::string centralHeader(const ZipItem& item, bool deflated, const ZipSizes& sizes,
                          std::uint64_t offset) {
  std::string out = "PK\x01\x02";
  // The high byte is the system, the low one the format version, 2.0: made_by 3 gives 0x0314.
  Put16(&out, (static_cast<std::uint32_t>(item.made_by) << 8) | 20);
  Put16(&out, 20);
  Put16(&out, item.flags);
  Put16(&out, deflated ? 8 : 0);
  Put32(&out, 0);
  Put32(&out, sizes.crc);
  // All ones sends a reader to the ZIP64 extra field for the real value. That field must hold
  // exactly the values so marked, in the order size, compressed size, offset, hence its length of
  // 24, 16 or 8 below.
  Put32(&out, item.zip64_sizes ? 0xffffffff : static_cast<std::uint32_t>(sizes.compressed));
  Put32(&out, item.zip64_sizes ? 0xffffffff : static_cast<std::uint32_t>(sizes.size));
  std::string extra;
  if (item.zip64_sizes) {
    Put16(&extra, 0x0001);
    Put16(&extra, item.zip64_offset ? 24 : 16);
    Put64(&extra, *item.zip64_sizes);
    Put64(&extra, *item.zip64_sizes);
    if (item.zip64_offset) Put64(&extra, *item.zip64_offset);
  } else if (item.zip64_offset) {
    Put16(&extra, 0x0001);
    Put16(&extra, 8);
    Put64(&extra, *item.zip64_offset);
  }
  extra += item.central_extra;
  Put16(&out, static_cast<std::uint32_t>(item.name.size()));
  Put16(&out, extra.size());
  Put16(&out, 0);  // comment
  Put16(&out, 0);  // disk
  Put16(&out, 0);  // internal attributes
  // Both 3 (Unix) and 19 (macOS) keep the file mode in the upper 16 bits: 0100644 becomes
  // 0x81A40000.
  const bool unix = item.made_by == 3 || item.made_by == 19;
  Put32(&out, unix ? item.unix_mode << 16 : item.dos_attributes);
  Put32(&out, item.zip64_offset ? 0xffffffff : static_cast<std::uint32_t>(offset));
  out += item.name;
  out += extra;
  return out;
}

}  // namespace

std::string ZipLocalHeader(const ZipItem& item, const ZipSizes& sizes) {
  return localHeader(item, item.deflate, sizes);
}

std::string ZipCentralHeader(const ZipItem& item, const ZipSizes& sizes, std::uint64_t offset) {
  return centralHeader(item, item.deflate, sizes, offset);
}

std::string ZipEnd(std::uint64_t entries, std::uint64_t size, std::uint64_t offset, bool zip64) {
  std::string out;
  if (zip64) {
    out += "PK\x06\x06";
    // Two versions of 2 bytes, two disk numbers of 4 and four values of 8 make 44.
    Put64(&out, 44);           // what follows this field
    Put16(&out, 3 << 8 | 45);  // made by Unix, version 4.5
    Put16(&out, 45);
    Put32(&out, 0);  // disks
    Put32(&out, 0);
    Put64(&out, entries);
    Put64(&out, entries);
    Put64(&out, size);
    Put64(&out, offset);
    out += "PK\x06\x07";
    Put32(&out, 0);
    Put64(&out, offset + size);  // the ZIP64 end record, where the directory ends
    Put32(&out, 1);
  }
  // For 65,536 entries this gives 0xffff with |zip64|, but 0 without it, once the low 16 bits are
  // taken.
  const std::uint64_t count = zip64 && entries > 0xffff ? 0xffff : entries;
  out += "PK\x05\x06";
  Put16(&out, 0);  // disks
  Put16(&out, 0);
  Put16(&out, count & 0xffff);
  Put16(&out, count & 0xffff);
  Put32(&out, static_cast<std::uint32_t>(size));
  Put32(&out, static_cast<std::uint32_t>(offset));
  Put16(&out, 0);  // comment
  return out;
}

std::string MakeZip(const std::vector<ZipItem>& items) {
  std::string out, directory;
  std::vector<std::uint32_t> offsets;
  for (const ZipItem& item : items) {
    std::string packed = item.deflate ? RawDeflate(item.data, item.level) : std::string();
    // An equal size counts as not smaller. Empty data deflates to two bytes, so with
    // store_unless_smaller it is stored.
    const bool deflated =
        item.deflate && !(item.store_unless_smaller && packed.size() >= item.data.size());
    const std::string& body = deflated ? packed : item.data;
    const ZipSizes sizes{Crc(item.data), body.size(), item.data.size()};
    // The item's own offset is not in the list yet, so it can share only with an earlier item;
    // at() throws for any other index. Sharing with an item that itself shares leads to the same
    // header.
    offsets.push_back(static_cast<std::uint32_t>(
        item.shares_header_of ? offsets.at(*item.shares_header_of) : out.size()));
    if (!item.shares_header_of) {
      out += localHeader(item, deflated, sizes);
      out += body;
    }
    directory += centralHeader(item, deflated, sizes, offsets.back());
  }
  const std::uint32_t dir_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  out += ZipEnd(items.size(), directory.size(), dir_offset);
  return out;
}

std::string TarHeader(const TarItem& item, std::uint64_t size) {
  char h[512] = {};
  std::memcpy(h, item.name.data(), std::min<std::size_t>(item.name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", static_cast<unsigned>(item.mode));
  std::snprintf(h + 108, 8, "%07o", 0u);
  std::snprintf(h + 116, 8, "%07o", 0u);
  // Eleven octal digits and a NUL fill the field, which holds sizes below 8 GiB.
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0u);
  h[156] = item.type;
  std::memcpy(h + 157, item.linkname.data(), std::min<std::size_t>(item.linkname.size(), 100));
  // The literal is split because "\0" followed directly by "00" would be read as one octal escape.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is defined with its own field counted as blanks, so this comes after every other
  // field is set. Bytes are summed unsigned, or those above 0x7F would subtract.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, 512);
}

std::string MakeTar(const std::vector<TarItem>& items) {
  std::string out;
  for (const TarItem& item : items) {
    out += TarHeader(item, item.data.size());
    out += item.data;
    // The outer remainder keeps data that already fills its blocks from getting another: 513 bytes
    // get 511 zeros, 512 and 0 get none.
    out.append((512 - item.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::size_t body = key.size() + value.size() + 3;  // blank, '=', '\n'
  // The length's own digits count, so it is searched for upwards. With a body of 98, 99 and 100
  // fail (they would need 100 and 101), and 101 fits.
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::vector<TarItem> SparseFile(const std::string& name, std::uint64_t size,
                                const std::vector<Piece>& pieces) {
  // The map opens the data: the count of pieces, then each one's offset and
  // size, one number a line, padded to a block.
  std::string data = std::to_string(pieces.size()) + "\n";
  for (const Piece& p : pieces)
    data += std::to_string(p.offset) + "\n" + std::to_string(p.text.size()) + "\n";
  // Piece texts must start on a block boundary. Pieces "abc" at 0 and "de" at 1000 make a map of
  // 13 bytes, padded to 512, and 517 bytes of data in all.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  for (const Piece& p : pieces) data += p.text;
  // The 'x' item describes the member right after it, so the order matters. It carries the real
  // name and full size, while the second header's size covers just the map and the texts.
  return {
      {.name = "PaxHeaders/" + name,
       .type = 'x',
       .data = PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
               PaxRecord("GNU.sparse.name", name) +
               PaxRecord("GNU.sparse.realsize", std::to_string(size))},
      {.name = "GNUSparseFile.0/" + name, .data = data},
  };
}

std::string Gzip(std::string_view data, int level) { return Deflate(data, 31, level); }
// Level 0 makes zlib emit stored blocks.
std::string GzipStored(std::string_view data) { return Deflate(data, 31, 0); }

}  // namespace testutil
