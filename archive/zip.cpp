// The ZIP reader. The package is read by ranges: the end record, the central
// directory through a small buffer, and each entry's data in chunks; nothing
// is held whole.

#include "archive/zip.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "archive/bytes.h"
#include "archive/inflate.h"
#include "archive/mode.h"
#include "base/ascii.h"

namespace archive {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64LocatorLen = 20;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kMaxCommentLen = 0xffff;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;

// Systems of the version-made-by field's high byte.
constexpr int kMadeByMsdos = 0;
constexpr int kMadeByUnix = 3;
constexpr int kMadeByNtfs = 11;
constexpr int kMadeByVfat = 14;
constexpr int kMadeByMacos = 19;
constexpr std::uint32_t kMsdosReadOnly = 0x01;
constexpr std::uint32_t kMsdosDir = 0x10;

// Entries' data are read in pieces of this size, larger than kChunk so that
// each call into the system and the inflater does much work; they are
// inflated into pieces of kPiece bytes, which the sink gets whole.
constexpr std::size_t kDataChunk = 256 * 1024;

// Hands |n| bytes to |sink| in pieces of at most kPiece bytes.
Error deliver(Sink& sink, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const std::size_t step = std::min(n, kPiece);
    if (Error err = sink.Write(data, step)) return err;
    data += step;
    n -= step;
  }
  return Ok();
}

Error notValid() { return Error("zip: not a valid zip file"); }

// Reads exactly |n| bytes at |offset|; *whole is false when the source ends
// first.
Error readAtFull(const Source& source, std::uint64_t offset, void* buf, std::size_t n,
                 bool* whole) {
  std::size_t got = 0;
  if (Error err = source.ReadAt(offset, buf, n, &got)) return err;
  *whole = got == n;
  return Ok();
}

// Reads a range of the source in sequence through a buffer of kChunk bytes
// (the central directory).
class RangeReader {
 public:
  RangeReader(const Source& source, std::uint64_t offset, std::uint64_t end)
      : source_(source), offset_(offset), end_(end), buf_(new unsigned char[kChunk]) {}

  // Copies |n| bytes to |out|; *whole is false when the range ends first.
  Error Read(void* out, std::size_t n, bool* whole) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (pos_ == len_ && !Fill()) break;
      if (error_) return error_;
      const std::size_t step = std::min(n, len_ - pos_);
      std::copy(buf_.get() + pos_, buf_.get() + pos_ + step, dst);
      pos_ += step;
      dst += step;
      n -= step;
    }
    if (error_) return error_;
    *whole = n == 0;
    return Ok();
  }

 private:
  bool Fill() {
    const std::uint64_t left = end_ - offset_;
    if (left == 0) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    std::size_t got = 0;
    error_ = source_.ReadAt(offset_, buf_.get(), want, &got);
    if (error_ || got == 0) return false;
    offset_ += got;
    pos_ = 0;
    len_ = got;
    return true;
  }

  const Source& source_;
  std::uint64_t offset_;
  std::uint64_t end_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  Error error_ = Ok();
};

struct Directory {
  std::uint64_t records = 0;
  bool wide_count = false;  // from a ZIP64 record: compared whole
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // as the records give it
  std::uint64_t prefix = 0;  // bytes in front of the archive that its offsets leave out
};

// Whether a central-directory header starts at |offset|.
Error centralHeaderAt(const Source& source, std::uint64_t offset, bool* there) {
  unsigned char sig[4];
  bool whole = false;
  if (Error err = readAtFull(source, offset, sig, sizeof sig, &whole)) return err;
  *there = whole && Le32(sig) == kCentralSignature;
  return Ok();
}

// Finds the ZIP64 end record that the locator at |locator_at| names: where
// it says, or, in an archive with bytes in front that its offsets leave
// out, right before the locator. *at is set to where it starts, or to
// |locator_at| when there is none.
Error findEnd64(const Source& source, std::uint64_t locator_at, unsigned char (&end64)[kEnd64Len],
                std::uint64_t* at) {
  unsigned char locator[kEnd64LocatorLen];
  bool whole = false;
  if (Error err = readAtFull(source, locator_at, locator, sizeof locator, &whole)) return err;
  *at = locator_at;
  if (!whole || Le32(locator) != kEnd64LocatorSignature) return Ok();
  const std::uint64_t named = Le64(locator + 8);
  if (source.Size() >= kEnd64Len && named <= source.Size() - kEnd64Len) {
    if (Error err = readAtFull(source, named, end64, kEnd64Len, &whole)) return err;
    if (whole && Le32(end64) == kEnd64Signature) {
      *at = named;
      return Ok();
    }
  }
  if (locator_at < kEnd64Len) return Ok();
  const std::uint64_t before = locator_at - kEnd64Len;
  if (Error err = readAtFull(source, before, end64, kEnd64Len, &whole)) return err;
  // The record's own size field counts what follows that field.
  if (whole && Le32(end64) == kEnd64Signature && Le64(end64 + 4) == kEnd64Len - 12) *at = before;
  return Ok();
}

// Reads the end record at |end| (at |at| in the source) and, where there is
// one, the ZIP64 end record before it into |d|. *dir_end is set to where the
// directory should end: where those records begin.
Error readEndRecords(const Source& source, const unsigned char* end, std::uint64_t at, Directory* d,
                     std::uint64_t* dir_end) {
  d->records = Le16(end + 10);
  d->size = Le32(end + 12);
  d->offset = Le32(end + 16);
  *dir_end = at;
  if (at < kEnd64LocatorLen) return Ok();
  unsigned char end64[kEnd64Len];
  std::uint64_t end64_at = 0;
  const std::uint64_t locator_at = at - kEnd64LocatorLen;
  if (Error err = findEnd64(source, locator_at, end64, &end64_at)) return err;
  if (end64_at == locator_at) return Ok();
  *dir_end = end64_at;
  if (d->records == 0xffff || d->size == 0xffffffff || d->offset == 0xffffffff) {
    d->records = Le64(end64 + 32);
    d->wide_count = true;
    d->size = Le64(end64 + 40);
    d->offset = Le64(end64 + 48);
  }
  return Ok();
}

// Finds the directory that |d| describes: where it says, or as far further
// on as bytes in front of the archive shift it (the directory then ends
// right at |dir_end|). Where both places hold a directory (two archives
// joined: the second's offsets lead into the first), the package is
// refused: other readers take the second place, and the first would install
// what they do not show.
Error placeDirectory(const Source& source, std::uint64_t dir_end, Directory d, Directory* dir) {
  bool stated = false;  // a directory where the records say
  if (d.offset < source.Size()) {
    if (Error err = centralHeaderAt(source, d.offset, &stated)) return err;
    if (d.records == 0) stated = true;  // nothing to find
  }
  // Where the directory starts when it ends at the end records.
  const bool placed = dir_end >= d.size;
  const std::uint64_t start = placed ? dir_end - d.size : 0;
  bool shifted = false;
  if (placed && start != d.offset) {
    if (Error err = centralHeaderAt(source, start, &shifted)) return err;
  }
  if (stated && shifted) return notValid();
  if (stated) {
    *dir = d;
    return Ok();
  }
  if (!shifted || d.records == 0 || start < d.offset) return notValid();
  d.prefix = start - d.offset;
  *dir = d;
  return Ok();
}

// Reads the end records at |at| and finds the directory they describe.
Error readDirectoryEnd(const Source& source, const unsigned char* end, std::uint64_t at,
                       Directory* dir) {
  Directory d;
  std::uint64_t dir_end = 0;
  if (Error err = readEndRecords(source, end, at, &d, &dir_end)) return err;
  return placeDirectory(source, dir_end, d, dir);
}

// Reads the last end-of-central-directory record, as other readers do: the
// last signature in the last 64 KiB that has a whole record after it. A
// comment shorter than what follows is taken as bytes added after the
// archive; one that runs past the end of the source, or a record that
// describes no directory of this source, makes the package invalid (an
// earlier record is never taken in its place: its directory would not be
// the one others show).
Error readEnd(const Source& source, Directory* dir) {
  const std::uint64_t size = source.Size();
  if (size < kEndLen) return notValid();
  const std::size_t tail =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndLen + kMaxCommentLen));
  std::unique_ptr<unsigned char[]> buf(new unsigned char[tail]);
  bool whole = false;
  if (Error err = readAtFull(source, size - tail, buf.get(), tail, &whole)) return err;
  if (!whole) return notValid();
  for (std::size_t at = tail - kEndLen + 1; at-- > 0;) {
    const unsigned char* end = buf.get() + at;
    if (Le32(end) != kEndSignature) continue;
    if (at + kEndLen + Le16(end + 20) > tail) return notValid();
    return readDirectoryEnd(source, end, size - tail + at, dir);
  }
  return notValid();
}

bool isExeName(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  return name.size() > kExe.size() &&
         base::EqualsIgnoringAsciiCase(name.substr(name.size() - kExe.size()), kExe);
}

std::uint32_t modeOf(std::uint16_t made_by, std::uint32_t external, const std::string& name) {
  std::uint32_t mode = 0;
  switch (made_by >> 8) {
    case kMadeByUnix:
    case kMadeByMacos:
      mode = external >> 16;
      break;
    case kMadeByMsdos:
    case kMadeByNtfs:
    case kMadeByVfat:
      // These systems have no execute permission and know a program by its
      // name: an ".exe" file gets the execute bits, so that a POSIX build can
      // start the application it installs (Windows looks at owner write only).
      if (external & kMsdosDir)
        mode = kModeDir | 0777;
      else
        mode = isExeName(name) ? 0777 : 0666;
      if (external & kMsdosReadOnly) mode &= ~0222u;
      break;
  }
  // A name ending in '/' is a folder whatever type the attributes gave.
  if (!name.empty() && name.back() == '/') mode = (mode & ~kModeTypeMask) | kModeDir;
  return mode;
}

// Takes the next block of the extra field |extra|: its id and data. False
// when no whole block is left.
bool nextBlock(std::string_view* extra, std::uint16_t* id, std::string_view* data) {
  if (extra->size() < 4) return false;
  const auto* header = reinterpret_cast<const unsigned char*>(extra->data());
  const std::size_t len = Le16(header + 2);
  if (len > extra->size() - 4) return false;
  *id = Le16(header);
  *data = extra->substr(4, len);
  extra->remove_prefix(4 + len);
  return true;
}

// The data of the first ZIP64 block in the extra field |extra|, if a whole
// one is there.
std::optional<std::string_view> zip64Block(std::string_view extra) {
  std::uint16_t id = 0;
  std::string_view data;
  while (nextBlock(&extra, &id, &data))
    if (id == kZip64ExtraId) return data;
  return std::nullopt;
}

// A Unicode Path block whose CRC-32 matches the name it stands beside.
struct UnicodePath {
  std::uint8_t version = 0;
  std::string_view name;  // UTF-8
};

// Finds in the extra field |extra| of a header that stores the name
// |stored| the Unicode Path block that belongs to that name: none when the
// block's CRC-32 is another name's (an archiver renamed the entry and kept
// the field). Two such blocks, of any CRC-32, are refused: readers differ
// on which one counts.
Error unicodePathOf(std::string_view extra, std::string_view stored,
                    std::optional<UnicodePath>* path) {
  constexpr std::size_t kHead = 5;  // version and CRC-32
  path->reset();
  bool seen = false;
  std::uint16_t id = 0;
  std::string_view data;
  while (nextBlock(&extra, &id, &data)) {
    if (id != kUnicodePathExtraId) continue;
    if (seen) return Error("zip: more than one Unicode Path field");
    seen = true;
    const auto* field = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() >= kHead && Le32(field + 1) == Crc32(0, stored.data(), stored.size()))
      *path = UnicodePath{field[0], data.substr(kHead)};
  }
  return Ok();
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether a name read with the UTF-8 flag |flags| or from a Unicode Path
// field (|unicode|) is taken as UTF-8.
bool utf8Name(std::uint16_t flags, bool unicode) { return unicode || (flags & kZipFlagUtf8); }

// Replaces the saturated size, compressed size and header offset of |entry|
// by the ZIP64 values of its extra field |extra|, which stand there in that
// order.
Error applyZip64(std::string_view extra, ZipEntry* entry) {
  const std::optional<std::string_view> block = zip64Block(extra);
  if (!block) {
    // A size of exactly 0xffffffff may be real in an old archive; the others
    // must be resolved.
    if (entry->compressed_size == 0xffffffff || entry->header_offset == 0xffffffff)
      return notValid();
    return Ok();
  }
  std::string_view field = *block;
  auto take = [&](std::uint64_t* value) {
    if (*value != 0xffffffff) return true;
    if (field.size() < 8) return false;
    *value = Le64(reinterpret_cast<const unsigned char*>(field.data()));
    field.remove_prefix(8);
    return true;
  };
  if (!take(&entry->size) || !take(&entry->compressed_size) || !take(&entry->header_offset))
    return notValid();
  return Ok();
}

// Reads one central-directory header. *more is false (and nothing is read)
// when the next bytes are not one.
Error readCentralHeader(RangeReader& in, ZipEntry* entry, bool* more) {
  unsigned char h[kCentralLen];
  bool whole = false;
  *more = false;
  if (Error err = in.Read(h, sizeof h, &whole)) return err;
  if (!whole || Le32(h) != kCentralSignature) return Ok();
  const std::uint16_t made_by = Le16(h + 4);
  entry->flags = Le16(h + 8);
  entry->method = Le16(h + 10);
  entry->crc32 = Le32(h + 16);
  entry->compressed_size = Le32(h + 20);
  entry->size = Le32(h + 24);
  const std::size_t name_len = Le16(h + 28);
  const std::size_t extra_len = Le16(h + 30);
  const std::size_t comment_len = Le16(h + 32);
  const std::uint32_t external = Le32(h + 38);
  entry->header_offset = Le32(h + 42);

  std::string rest(name_len + extra_len + comment_len, '\0');
  if (Error err = in.Read(rest.data(), rest.size(), &whole)) return err;
  if (!whole) return Ok();
  const std::string_view extra = std::string_view(rest).substr(name_len, extra_len);
  entry->stored_name = rest.substr(0, name_len);
  // As unzip takes the field: of version 1, and not empty.
  std::optional<UnicodePath> path;
  if (Error err = unicodePathOf(extra, entry->stored_name, &path)) return err;
  entry->unicode_path = path && path->version == 1 && !path->name.empty();
  entry->name = entry->unicode_path ? std::string(path->name) : entry->stored_name;
  entry->mode = modeOf(made_by, external, entry->name);
  if (Error err = applyZip64(extra, entry)) return err;
  *more = true;
  return Ok();
}

}  // namespace

struct ZipDirectoryReader::State {
  explicit State(const Source& s) : source(s) {}
  const Source& source;
  Directory dir;
  std::optional<RangeReader> in;  // from the directory's first entry
  std::uint64_t count = 0;        // entries read
  bool ended = false;
};

ZipDirectoryReader::ZipDirectoryReader(const Source& source)
    : state_(std::make_unique<State>(source)) {}

ZipDirectoryReader::~ZipDirectoryReader() = default;

Error ZipDirectoryReader::Open() {
  state_->in.reset();
  if (Error err = readEnd(state_->source, &state_->dir)) return err;
  Rewind();
  return Ok();
}

void ZipDirectoryReader::Rewind() {
  State& s = *state_;
  s.in.emplace(s.source, s.dir.offset + s.dir.prefix, s.source.Size());
  s.count = 0;
  s.ended = false;
}

Error ZipDirectoryReader::Next(ZipEntry* entry, bool* end) {
  State& s = *state_;
  *end = false;
  if (!s.in) return notValid();
  if (!s.ended) {
    bool more = false;
    if (Error err = readCentralHeader(*s.in, entry, &more)) return err;
    if (more) {
      if (entry->header_offset > UINT64_MAX - s.dir.prefix) return notValid();
      entry->header_offset += s.dir.prefix;
      ++s.count;
      return Ok();
    }
    s.ended = true;
  }
  // The 16-bit count wraps in archives of many entries without ZIP64 records.
  const bool same = s.dir.wide_count ? s.count == s.dir.records
                                     : static_cast<std::uint16_t>(s.count) ==
                                           static_cast<std::uint16_t>(s.dir.records);
  if (!same) return notValid();
  *end = true;
  return Ok();
}

std::uint64_t ZipDirectoryReader::Start() const { return state_->dir.offset + state_->dir.prefix; }

namespace {

Error namesDiffer() { return Error("zip: local and central names differ"); }

// Whether the local header |h|, followed by |rest| (its name and extra
// field), names the entry as the directory does: the same bytes, the same
// name once a Unicode Path field is applied as bsdtar applies it (whatever
// its version, even empty), and where the name is not ASCII the same
// reading of it as UTF-8 or code page 437.
Error checkLocalName(const unsigned char* h, std::string_view rest, const ZipEntry& entry) {
  const std::string_view stored = rest.substr(0, Le16(h + 26));
  if (stored != entry.stored_name) return namesDiffer();
  std::optional<UnicodePath> path;
  if (Error err = unicodePathOf(rest.substr(stored.size()), stored, &path)) return err;
  if ((path ? path->name : stored) != entry.name) return namesDiffer();
  if (utf8Name(Le16(h + 6), path.has_value()) != utf8Name(entry.flags, entry.unicode_path) &&
      !isAscii(entry.name))
    return namesDiffer();
  return Ok();
}

}  // namespace

Error ZipLayoutCheck::Next(const ZipEntry& entry) {
  unsigned char h[kLocalLen];
  bool whole = false;
  if (Error err = readAtFull(source_, entry.header_offset, h, sizeof h, &whole)) return err;
  if (!whole || Le32(h) != kLocalSignature) return notValid();
  if (entry.header_offset < end_) return Error("zip: entries overlap or are out of order");
  std::string rest(Le16(h + 26) + Le16(h + 28), '\0');
  const std::uint64_t data_offset = entry.header_offset + kLocalLen;  // the header was read whole
  if (Error err = readAtFull(source_, data_offset, rest.data(), rest.size(), &whole)) return err;
  if (!whole) return notValid();
  if (Error err = checkLocalName(h, rest, entry)) return err;

  const Error into_directory("zip: entry runs into the central directory");
  std::uint64_t end = data_offset + rest.size();
  if (end > directory_start_ || entry.compressed_size > directory_start_ - end)
    return into_directory;
  end += entry.compressed_size;
  if (entry.flags & kFlagDescriptor) {
    // An optional signature, the CRC-32 and both sizes, of 8 bytes each
    // where the local header has a ZIP64 field.
    unsigned char sig[4];
    if (Error err = readAtFull(source_, end, sig, sizeof sig, &whole)) return err;
    const bool signature = whole && Le32(sig) == kDescriptorSignature;
    const bool wide = zip64Block(std::string_view(rest).substr(Le16(h + 26))).has_value();
    end += (signature ? 4 : 0) + 4 + (wide ? 16 : 8);
  }
  if (end > directory_start_) return into_directory;
  end_ = end;
  return Ok();
}

Error OpenZipEntry(const Source& source, const ZipEntry& entry, std::uint64_t* data_offset) {
  unsigned char h[kLocalLen];
  bool whole = false;
  if (Error err = readAtFull(source, entry.header_offset, h, sizeof h, &whole)) return err;
  if (!whole || Le32(h) != kLocalSignature) return notValid();
  if (entry.method != kMethodStored && entry.method != kMethodDeflated)
    return Error("zip: unsupported compression algorithm");
  *data_offset = entry.header_offset + kLocalLen + Le16(h + 26) + Le16(h + 28);
  return Ok();
}

ZipEntryReader::ZipEntryReader(const Source& source) : source_(source) {}

ZipEntryReader::~ZipEntryReader() = default;

Error ZipEntryReader::Read(const ZipEntry& entry, std::uint64_t data_offset, Sink& sink) {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated)
    return Error("zip: unsupported compression algorithm");
  const std::uint64_t size = source_.Size();
  const std::uint64_t data_end =
      data_offset > size ? data_offset
                         : data_offset + std::min(entry.compressed_size, size - data_offset);
  if (!in_) in_.reset(new unsigned char[kDataChunk]);

  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  if (entry.method == kMethodStored) {
    if (Error err = CopyStored(entry, data_offset, data_end, sink, &crc, &written)) return err;
  } else {
    if (Error err = Inflate(entry, data_offset, data_end, sink, &crc, &written)) return err;
  }
  if (written != entry.size) return UnexpectedEof();
  return CheckCrc(entry, data_offset, crc);
}

// Hands the stored bytes on as they are read.
Error ZipEntryReader::CopyStored(const ZipEntry& entry, std::uint64_t offset, std::uint64_t end,
                                 Sink& sink, std::uint32_t* crc, std::uint64_t* written) {
  while (offset < end) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kDataChunk));
    bool whole = false;
    if (Error err = readAtFull(source_, offset, in_.get(), n, &whole)) return err;
    if (!whole) break;
    if (n > entry.size - *written) return notValid();  // more than declared
    *crc = Crc32(*crc, in_.get(), n);
    *written += n;
    if (Error err = deliver(sink, in_.get(), n)) return err;
    offset += n;
  }
  return Ok();
}

// Inflates the data to the end of the deflate stream; the inflater keeps
// the CRC-32 of what it makes.
Error ZipEntryReader::Inflate(const ZipEntry& entry, std::uint64_t offset, std::uint64_t end,
                              Sink& sink, std::uint32_t* crc, std::uint64_t* written) {
  if (!out_) out_.reset(new unsigned char[kPiece]);
  if (!inflater_) inflater_ = std::make_unique<Inflater>();
  inflater_->Reset(Inflater::Trailer::kNone);
  std::size_t pos = 0;
  std::size_t len = 0;
  std::size_t filled = 0;  // inflated bytes in out_ not yet delivered
  for (bool done = false; !done;) {
    if (pos == len && offset < end) {
      len = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kDataChunk));
      bool whole = false;
      if (Error err = readAtFull(source_, offset, in_.get(), len, &whole)) return err;
      if (!whole) return UnexpectedEof();
      offset += len;
      pos = 0;
    }
    std::size_t used = 0;
    std::size_t made = 0;
    if (Error err = inflater_->Run(in_.get() + pos, len - pos, out_.get() + filled, kPiece - filled,
                                   &used, &made, &done))
      return err;
    pos += used;
    if (made > entry.size - *written) return notValid();  // more than declared
    *written += made;
    filled += made;
    // The sink gets whole pieces: a file of up to kPiece bytes in one.
    if (filled > 0 && (filled == kPiece || done)) {
      if (Error err = deliver(sink, out_.get(), filled)) return err;
      filled = 0;
    }
    // With every compressed byte taken, the inflater may still hold
    // output that found no room: the entry is cut short only when it
    // gives nothing more.
    if (!done && made == 0 && pos == len && offset == end) return UnexpectedEof();
  }
  *crc = inflater_->Crc();
  return Ok();
}

// Compares the CRC-32 of the data with the central directory's and, where
// the entry has one, with its data descriptor's.
Error ZipEntryReader::CheckCrc(const ZipEntry& entry, std::uint64_t data_offset,
                               std::uint32_t crc) {
  if (entry.flags & kFlagDescriptor) {
    // The descriptor follows the data: an optional signature, then the
    // CRC-32 and the sizes, which the central directory already gave.
    unsigned char d[12];
    bool whole = false;
    const std::uint64_t at = data_offset + entry.compressed_size;
    if (Error err = readAtFull(source_, at, d, 4, &whole)) return err;
    if (!whole) return UnexpectedEof();
    const std::size_t crc_at = Le32(d) == kDescriptorSignature ? 4 : 0;
    if (Error err = readAtFull(source_, at + 4, d + 4, 8, &whole)) return err;
    if (!whole) return UnexpectedEof();
    if (Le32(d + crc_at) != entry.crc32 || crc != entry.crc32) return Error("zip: checksum error");
  } else if (entry.crc32 != 0 && crc != entry.crc32) {
    return Error("zip: checksum error");
  }
  return Ok();
}

}  // namespace archive
