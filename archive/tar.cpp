// The tar reader: 512-byte headers in the old, ustar, pax and GNU layouts.
// Pax local headers ('x') and GNU long names ('L', 'K') are read here and
// applied to the entry that follows; every other entry goes to the caller.
// A sparse member's map is read with its header, and its data is handed out
// segment by segment, with the holes between them as holes.

#include "archive/tar.h"

#include <algorithm>
#include <optional>

#include "archive/bytes.h"
#include "archive/tar_sparse.h"

namespace archive {
namespace {

constexpr std::size_t kBlock = 512;
// Pax and GNU headers that hold more than this are refused.
constexpr std::int64_t kMaxSpecialSize = 1 << 20;

// Field places in a header block.
struct Field {
  std::size_t at;
  std::size_t len;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeAt = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};
constexpr Field kStarPrefix{345, 131};  // star keeps times after it
constexpr Field kStarTrailer{508, 4};

constexpr std::string_view kMagicUstar("ustar\0", 6);
constexpr std::string_view kMagicGnu("ustar ", 6);
constexpr std::string_view kVersionGnu(" \0", 2);
constexpr std::string_view kTrailerStar("tar\0", 4);

constexpr char kTypeRegular = '0';
constexpr char kTypeOldRegular = '\0';
constexpr char kTypeContiguous = '7';  // a regular file to every reader
constexpr char kTypePax = 'x';
constexpr char kTypeGnuLongName = 'L';
constexpr char kTypeGnuLongLink = 'K';
constexpr char kTypeGnuSparse = 'S';

// The old GNU sparse header: four map entries (an offset and a size of 12
// bytes each), a flag for extension blocks of 21 more entries, and the
// file's real size.
constexpr std::size_t kGnuMapAt = 386;
constexpr std::size_t kGnuMapEntries = 4;
constexpr std::size_t kGnuMapEntryLen = 24;
constexpr Field kGnuMapOffset{0, 12};
constexpr Field kGnuMapSize{12, 12};
constexpr std::size_t kGnuExtendedAt = 482;
constexpr Field kGnuRealSize{483, 12};
constexpr std::size_t kGnuExtensionEntries = 21;
constexpr std::size_t kGnuExtensionExtendedAt = 504;

Error invalidHeader() { return Error("tar: invalid header"); }
Error tooLarge() { return Error("tar: extended header too large"); }

std::string_view rawField(const unsigned char* block, Field f) {
  return std::string_view(reinterpret_cast<const char*>(block) + f.at, f.len);
}

// A text field: up to its first NUL.
std::string untilNul(std::string_view raw) { return std::string(raw.substr(0, raw.find('\0'))); }

// A base-256 number: the first byte's high bit is set, and the next bit too
// when it is negative.
bool parseBase256(std::string_view raw, std::int64_t* value) {
  const unsigned char invert = (static_cast<unsigned char>(raw[0]) & 0x40) ? 0xff : 0;
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]) ^ invert;
    if (i == 0) c &= 0x7f;
    if (x >> 56) return false;
    x = x << 8 | c;
  }
  if (x >> 63) return false;
  *value = invert ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
  return true;
}

// An octal number, padded with blanks and NULs; all padding reads as 0.
bool parseOctal(std::string_view raw, std::int64_t* value) {
  const std::size_t first = raw.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) {
    *value = 0;
    return true;
  }
  raw = raw.substr(first, raw.find_last_not_of(std::string_view(" \0", 2)) - first + 1);
  raw = raw.substr(0, raw.find('\0'));
  std::uint64_t x = 0;
  for (char c : raw) {
    if (c < '0' || c > '7' || (x >> 61)) return false;
    x = x << 3 | static_cast<unsigned>(c - '0');
  }
  if (x >> 63) return false;
  *value = static_cast<std::int64_t>(x);
  return true;
}

// A numeric field, in either encoding.
bool parseNumber(std::string_view raw, std::int64_t* value) {
  if (!raw.empty() && (static_cast<unsigned char>(raw[0]) & 0x80)) return parseBase256(raw, value);
  return parseOctal(raw, value);
}

bool allZero(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](unsigned char c) { return c == 0; });
}

bool isZero(const unsigned char* block) { return allZero(block, kBlock); }

// The padding after |size| bytes of data, up to the block boundary.
std::int64_t paddingOf(std::int64_t size) {
  return static_cast<std::int64_t>(-size & (kBlock - 1));
}

// Reads |n| bytes from |in|. Sets *end, with nothing read, when the input
// has ended; a part of them is an unexpected EOF.
Error readOrEnd(Stream& in, unsigned char* buf, std::size_t n, bool* end) {
  std::size_t got = 0;
  *end = false;
  if (Error err = ReadFull(in, buf, n, &got)) return err;
  *end = got == 0;
  return got == 0 || got == n ? Ok() : UnexpectedEof();
}

// The stored checksum matches the sum of the bytes, with the checksum field
// counted as blanks, read as unsigned or (as some writers sum) signed.
bool checksumMatches(const unsigned char* block) {
  std::int64_t stored = 0;
  if (!parseNumber(rawField(block, kChecksum), &stored)) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.at && i < kChecksum.at + kChecksum.len;
    const unsigned char c = in_field ? ' ' : block[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

// Values of the pax local header before an entry, the last one where
// several stand in a row (as GNU tar and bsdtar apply them).
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<std::int64_t> size;
  PaxSparse sparse;
};

// Values from pax local headers and GNU long names, for the next entry.
struct Pending {
  PaxValues pax;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
};

// Takes the first pax record "<length> <key>=<value>\n" off |data|.
Error takePaxRecord(std::string_view* data, std::string_view* key, std::string_view* value) {
  const std::size_t blank = data->find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank > 19) return invalidHeader();
  std::uint64_t length = 0;
  for (char c : data->substr(0, blank)) {
    if (c < '0' || c > '9') return invalidHeader();
    length = length * 10 + static_cast<unsigned>(c - '0');
  }
  if (length <= blank + 1 || length > data->size() || (*data)[length - 1] != '\n')
    return invalidHeader();
  const std::string_view record = data->substr(blank + 1, length - blank - 2);
  data->remove_prefix(length);
  const std::size_t eq = record.find('=');
  if (eq == std::string_view::npos || eq == 0) return invalidHeader();
  *key = record.substr(0, eq);
  *value = record.substr(eq + 1);
  if (key->find('\0') != std::string_view::npos) return invalidHeader();
  return Ok();
}

// Keeps a record of a key this reader applies: path, linkpath, size and the
// sparse map's. An empty value keeps what the header itself says.
Error applyPaxRecord(std::string_view key, std::string_view value, PaxValues* values) {
  if (key == "path" || key == "linkpath") {
    if (value.find('\0') != std::string_view::npos) return invalidHeader();
    auto& slot = key == "path" ? values->path : values->linkpath;
    if (value.empty())
      slot.reset();
    else
      slot = std::string(value);
  } else if (key == "size") {
    std::int64_t size = 0;
    if (value.empty()) {
      values->size.reset();
    } else if (ParseDecimal(value, &size)) {
      values->size = size;
    } else {
      return invalidHeader();
    }
  } else if (PaxSparse::IsSparseKey(key)) {
    return values->sparse.Record(key, value);
  }
  return Ok();
}

Error parsePax(std::string_view data, PaxValues* values) {
  while (!data.empty()) {
    std::string_view key, value;
    if (Error err = takePaxRecord(&data, &key, &value)) return err;
    if (Error err = applyPaxRecord(key, value, values)) return err;
  }
  return Ok();
}

// Headers whose data are values for the entry after them.
bool isExtension(char type) {
  return type == kTypePax || type == kTypeGnuLongName || type == kTypeGnuLongLink;
}

// Reads the data of the extension header |h| into |pending|.
Error readExtension(Stream& in, const TarHeader& h, Pending* pending) {
  if (h.size < 0) return invalidHeader();
  if (h.size > kMaxSpecialSize) return tooLarge();
  std::string data(static_cast<std::size_t>(h.size), '\0');
  if (Error err = ReadExactly(in, data.data(), data.size())) return err;
  if (h.type == kTypePax) {
    pending->pax = PaxValues();
    return parsePax(data, &pending->pax);
  }
  (h.type == kTypeGnuLongName ? pending->long_name : pending->long_link) = untilNul(data);
  return Ok();
}

bool differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a != *b;
}

// Applies to the entry |h| what the extension headers before it said. A pax
// name and a GNU long name that differ are refused: GNU tar takes the pax
// one, bsdtar the one that comes first.
Error applyPending(const Pending& pending, TarHeader* h) {
  if (differ(pending.pax.path, pending.long_name) ||
      differ(pending.pax.linkpath, pending.long_link))
    return invalidHeader();
  if (pending.pax.path) h->name = *pending.pax.path;
  if (pending.pax.linkpath) h->linkname = *pending.pax.linkpath;
  if (pending.pax.size) h->size = *pending.pax.size;
  if (pending.long_name) h->name = *pending.long_name;
  if (pending.long_link) h->linkname = *pending.long_link;
  if (h->size < 0) return invalidHeader();
  return Ok();
}

// Types whose headers are never followed by data, whatever the size field.
bool headerOnly(char type) {
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

bool isRegular(char type) {
  return type == kTypeRegular || type == kTypeOldRegular || type == kTypeContiguous;
}

// Appends the used entries of an old GNU sparse map, |count| of them at
// |entries|, to |map|. An entry of zeros ends the list. False when one is
// not a pair of numbers.
bool addGnuMapEntries(const unsigned char* entries, std::size_t count, SparseMap* map) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* entry = entries + i * kGnuMapEntryLen;
    if (allZero(entry, kGnuMapEntryLen)) break;
    SparseSegment s;
    if (!parseNumber(rawField(entry, kGnuMapOffset), &s.offset) ||
        !parseNumber(rawField(entry, kGnuMapSize), &s.size))
      return false;
    map->push_back(s);
  }
  return true;
}

// Parses one header block that passed the checksum.
bool parseHeader(const unsigned char* block, TarHeader* h) {
  h->type = static_cast<char>(block[kTypeAt]);
  h->name = untilNul(rawField(block, kName));
  h->linkname = untilNul(rawField(block, kLinkname));
  std::int64_t mode = 0;
  std::int64_t ignored = 0;
  if (!parseNumber(rawField(block, kMode), &mode) ||
      !parseNumber(rawField(block, kSize), &h->size) ||
      !parseNumber(rawField(block, kUid), &ignored) ||
      !parseNumber(rawField(block, kGid), &ignored) ||
      !parseNumber(rawField(block, kMtime), &ignored))
    return false;
  h->mode = static_cast<std::uint32_t>(mode) & 07777;

  const std::string_view magic = rawField(block, kMagic);
  const bool ustar = magic == kMagicUstar;
  const bool gnu = magic == kMagicGnu && rawField(block, kVersion) == kVersionGnu;
  if (ustar || gnu) {
    if (!parseNumber(rawField(block, kDevMajor), &ignored) ||
        !parseNumber(rawField(block, kDevMinor), &ignored))
      return false;
  }
  if (ustar) {
    // GNU headers keep times where ustar keeps the name's prefix.
    const bool star = rawField(block, kStarTrailer) == kTrailerStar;
    const std::string prefix = untilNul(rawField(block, star ? kStarPrefix : kPrefix));
    if (!prefix.empty()) h->name = prefix + "/" + h->name;
  }
  return true;
}

}  // namespace

unsigned char* TarReader::Buffer() {
  if (!buf_) buf_.reset(new unsigned char[kPiece]);
  return buf_.get();
}

Error TarReader::Skip(std::int64_t n) {
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::int64_t>(n, kChunk));
    if (Error err = ReadExactly(in_, Buffer(), step)) return err;
    n -= step;
  }
  return Ok();
}

Error TarReader::Next(TarHeader* header, bool* end) {
  *end = ended_;
  if (ended_) return Ok();
  if (Error err = Skip(remaining_)) return err;
  remaining_ = 0;
  Pending pending;
  unsigned char block[kBlock];
  for (;;) {
    if (Error err = ReadHeaderBlock(block, end)) return err;
    if (*end) {
      ended_ = true;
      return Ok();
    }
    TarHeader h;
    if (!checksumMatches(block) || !parseHeader(block, &h)) return invalidHeader();
    if (isExtension(h.type)) {
      if (Error err = readExtension(in_, h, &pending)) return err;
      padding_ = paddingOf(h.size);
      continue;
    }
    if (Error err = applyPending(pending, &h)) return err;
    if (Error err = StartEntry(block, pending.pax.sparse, &h)) return err;
    *header = std::move(h);
    return Ok();
  }
}

Error TarReader::ReadHeaderBlock(unsigned char* block, bool* end) {
  // The padding of the last entry may be missing when nothing follows it.
  if (padding_ > 0) {
    if (Error err = readOrEnd(in_, block, static_cast<std::size_t>(padding_), end)) return err;
    if (*end) return Ok();
    padding_ = 0;
  }
  if (Error err = readOrEnd(in_, block, kBlock, end)) return err;
  if (*end || !isZero(block)) return Ok();
  // The end: a second zero block, or nothing more.
  if (Error err = readOrEnd(in_, block, kBlock, end)) return err;
  if (!*end && !isZero(block)) return invalidHeader();
  *end = true;
  return Ok();
}

Error TarReader::StartEntry(const unsigned char* block, const PaxSparse& sparse, TarHeader* h) {
  if (headerOnly(h->type)) h->size = 0;
  remaining_ = h->size;
  padding_ = paddingOf(h->size);
  // A plain member's data is one segment; a sparse one's map says.
  map_.assign(1, {0, h->size});
  if (h->type == kTypeGnuSparse) {
    if (Error err = ReadGnuMap(block, h)) return err;
  } else if (sparse.seen() && isRegular(h->type)) {
    if (Error err = ReadPaxMap(sparse, h)) return err;
  }
  segment_ = 0;
  at_ = 0;
  real_size_ = h->size;
  h->stored = remaining_;
  return Ok();
}

Error TarReader::ReadGnuMap(const unsigned char* block, TarHeader* h) {
  map_.clear();
  std::int64_t real_size = 0;
  if (!addGnuMapEntries(block + kGnuMapAt, kGnuMapEntries, &map_) ||
      !parseNumber(rawField(block, kGnuRealSize), &real_size))
    return InvalidSparseMap();
  unsigned char extension[kBlock];
  std::int64_t read = 0;
  for (bool more = block[kGnuExtendedAt] != 0; more; more = extension[kGnuExtensionExtendedAt]) {
    if (read >= kMaxSparseMapBytes) return SparseMapTooLarge();
    if (Error err = ReadExactly(in_, extension, kBlock)) return err;
    read += kBlock;
    if (!addGnuMapEntries(extension, kGnuExtensionEntries, &map_)) return InvalidSparseMap();
  }
  return UseMap(real_size, h);
}

Error TarReader::ReadPaxMap(const PaxSparse& sparse, TarHeader* h) {
  std::int64_t real_size = 0;
  bool map_in_data = false;
  if (Error err = sparse.Finish(&h->name, &real_size, &map_in_data, &map_)) return err;
  if (map_in_data) {
    std::int64_t used = 0;
    if (Error err = ReadSparseMapInData(in_, remaining_, &map_, &used)) return err;
    remaining_ -= used;
  }
  return UseMap(real_size, h);
}

Error TarReader::UseMap(std::int64_t real_size, TarHeader* h) {
  if (!SparseMapFits(map_, real_size, remaining_)) return InvalidSparseMap();
  h->type = kTypeRegular;
  h->size = real_size;
  return Ok();
}

Error TarReader::ReadData(Sink& sink) {
  while (at_ < real_size_) {
    const bool in_segment = segment_ < map_.size() && at_ >= map_[segment_].offset;
    if (in_segment && at_ == map_[segment_].offset + map_[segment_].size) {
      ++segment_;
      continue;
    }
    // Up to the end of this segment, or of the hole before the next one.
    const std::int64_t until = in_segment ? map_[segment_].offset + map_[segment_].size
                               : segment_ < map_.size() ? map_[segment_].offset
                                                        : real_size_;
    if (!in_segment) {
      if (Error err = sink.Hole(static_cast<std::uint64_t>(until - at_))) return err;
      at_ = until;
      continue;
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::int64_t>(until - at_, kPiece));
    if (Error err = ReadExactly(in_, Buffer(), step)) return err;
    remaining_ -= step;
    at_ += step;
    if (Error err = sink.Write(Buffer(), step)) return err;
  }
  return Ok();
}

}  // namespace archive
