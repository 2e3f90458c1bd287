// The gzip reader: member headers parsed here, the deflate data decoded by
// the shared inflater, each member's trailer checked before the next member
// (or the end) is read.

#include "archive/gzip.h"

#include <algorithm>
#include <memory>

#include "archive/bytes.h"
#include "archive/inflate.h"
#include "base/ascii.h"

namespace archive {
namespace {

constexpr unsigned char kId1 = 0x1f;
constexpr unsigned char kId2 = 0x8b;
constexpr unsigned char kMethodDeflate = 8;
constexpr unsigned char kFlagHcrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagReserved = 0xe0;
constexpr std::size_t kFixedHeaderLen = 10;
constexpr unsigned char kPadding = 0;

Error invalidHeader() { return Error("gzip: invalid header"); }

// Whether |head| starts with markup, after leading blanks, in any letter
// case.
bool startsWithMarkup(std::string_view head) {
  static constexpr std::string_view kMarkup[] = {"<?xml", "<!doctype html", "<html"};
  std::size_t at = 0;
  while (at < head.size() && (head[at] == ' ' || head[at] == '\t' || head[at] == '\n' ||
                              head[at] == '\r' || head[at] == '\f'))
    ++at;
  for (std::string_view tag : kMarkup) {
    if (base::EqualsIgnoringAsciiCase(head.substr(at, tag.size()), tag)) return true;
  }
  return false;
}

}  // namespace

struct GzipReader::State {
  explicit State(Stream& s) : in(s), buf(new unsigned char[kChunk]) {}

  enum class Phase { kStart, kBody, kDone };

  Stream& in;
  Inflater inflater;
  std::unique_ptr<unsigned char[]> buf;  // compressed input
  std::size_t pos = 0;
  std::size_t len = 0;
  std::uint64_t read = 0;  // bytes of input read into the buffer, all told
  bool in_end = false;
  Phase phase = Phase::kStart;
  Error error = Ok();  // kept once met: every later read returns it

  // Makes input available; false at the end of the input.
  Error Fill(bool* more) {
    *more = pos < len;
    if (*more || in_end) return Ok();
    if (Error err = in.Read(buf.get(), kChunk, &len)) return err;
    read += len;
    pos = 0;
    in_end = len == 0;
    *more = len > 0;
    return Ok();
  }

  // Takes |n| bytes of input; *got < n only at the end of the input.
  // |header_crc|, when given, is continued over the bytes taken.
  Error Take(unsigned char* out, std::size_t n, std::size_t* got,
             std::uint32_t* header_crc = nullptr) {
    *got = 0;
    while (*got < n) {
      bool more = false;
      if (Error err = Fill(&more)) return err;
      if (!more) break;
      const std::size_t step = std::min(n - *got, len - pos);
      std::copy(buf.get() + pos, buf.get() + pos + step, out + *got);
      if (header_crc) *header_crc = Crc32(*header_crc, buf.get() + pos, step);
      pos += step;
      *got += step;
    }
    return Ok();
  }

  Error TakeAll(unsigned char* out, std::size_t n, std::uint32_t* header_crc = nullptr) {
    std::size_t got = 0;
    if (Error err = Take(out, n, &got, header_crc)) return err;
    return got == n ? Ok() : UnexpectedEof();
  }

  // Skips a zero-terminated field.
  Error SkipString(std::uint32_t* header_crc) {
    for (unsigned char c = 1; c != 0;) {
      if (Error err = TakeAll(&c, 1, header_crc)) return err;
    }
    return Ok();
  }

  // Reads a member header. *none is set, with nothing read, at the end of
  // the input.
  Error ReadHeader(bool* none) {
    unsigned char h[kFixedHeaderLen];
    std::size_t got = 0;
    std::uint32_t header_crc = 0;
    *none = false;
    if (Error err = Take(h, sizeof h, &got, &header_crc)) return err;
    if (got == 0) {
      *none = true;
      return Ok();
    }
    // Bytes that are no member's start are a bad header even when few.
    if ((got >= 1 && h[0] != kId1) || (got >= 2 && h[1] != kId2)) return invalidHeader();
    if (got < sizeof h) return UnexpectedEof();
    if (h[2] != kMethodDeflate || (h[3] & kFlagReserved)) return invalidHeader();
    if (Error err = SkipOptionalFields(h[3], &header_crc)) return err;
    inflater.Reset(Inflater::Trailer::kGzip);
    phase = Phase::kBody;
    return Ok();
  }

  // Skips the fields that |flags| announce after the fixed header, checking
  // the header's CRC where it has one.
  Error SkipOptionalFields(unsigned char flags, std::uint32_t* header_crc) {
    if (flags & kFlagExtra) {
      unsigned char xlen[2];
      if (Error err = TakeAll(xlen, 2, header_crc)) return err;
      unsigned char skip[256];
      for (std::size_t left = Le16(xlen); left > 0;) {
        const std::size_t n = std::min(left, sizeof skip);
        if (Error err = TakeAll(skip, n, header_crc)) return err;
        left -= n;
      }
    }
    if (flags & kFlagName) {
      if (Error err = SkipString(header_crc)) return err;
    }
    if (flags & kFlagComment) {
      if (Error err = SkipString(header_crc)) return err;
    }
    if (flags & kFlagHcrc) {
      unsigned char stored[2];
      if (Error err = TakeAll(stored, 2)) return err;
      if (Le16(stored) != (*header_crc & 0xffff)) return invalidHeader();
    }
    return Ok();
  }

  // After a member whose trailer the inflater checked, reads the next
  // member's header, if any.
  Error EndMember() {
    bool more = false;
    if (Error err = Fill(&more)) return err;
    if (more && buf[pos] == kPadding) return SkipPadding();
    bool none = false;
    if (Error err = ReadHeader(&none)) return err;
    if (none) phase = Phase::kDone;
    return Ok();
  }

  // Zero bytes after the last member, up to the end of the input. A member
  // never starts with one.
  Error SkipPadding() {
    for (bool more = true; more;) {
      if (std::any_of(buf.get() + pos, buf.get() + len,
                      [](unsigned char c) { return c != kPadding; }))
        return invalidHeader();
      pos = len;
      if (Error err = Fill(&more)) return err;
    }
    phase = Phase::kDone;
    return Ok();
  }

  Error Decode(unsigned char* out, std::size_t n, std::size_t* got) {
    while (*got < n && phase == Phase::kBody) {
      bool more = false;
      if (Error err = Fill(&more)) return err;
      // At the end of the input the inflater may still hold decoded bytes.
      std::size_t used = 0;
      std::size_t made = 0;
      bool end = false;
      Error err =
          inflater.Run(buf.get() + pos, len - pos, out + *got, n - *got, &used, &made, &end);
      pos += used;
      *got += made;
      if (err) return err;
      if (end) {
        if (Error err = EndMember()) return err;
      } else if (!more && made == 0) {
        return UnexpectedEof();
      }
    }
    return Ok();
  }
};

GzipReader::GzipReader(Stream& in) : state_(std::make_unique<State>(in)) {}

GzipReader::~GzipReader() = default;

Error GzipReader::Open() {
  State& s = *state_;
  if (s.phase != State::Phase::kStart) return s.error;
  bool none = false;
  s.error = s.ReadHeader(&none);
  if (!s.error && none) s.error = Error(std::string(kEof));
  return s.error;
}

Error GzipReader::Read(void* buf, std::size_t n, std::size_t* got) {
  State& s = *state_;
  *got = 0;
  if (s.phase == State::Phase::kStart) {
    if (Error err = Open()) return err;
  }
  if (s.error) return s.error;
  // Bytes decoded before a failure are handed out first; the failure comes
  // with the next read.
  s.error = s.Decode(static_cast<unsigned char*>(buf), n, got);
  if (*got > 0) return Ok();
  return s.error;
}

std::uint64_t GzipReader::InputUsed() const {
  const State& s = *state_;
  // After a failed read the buffer's bounds say nothing.
  const std::size_t waiting = s.len > s.pos ? s.len - s.pos : 0;
  return s.read - std::min<std::uint64_t>(s.read, waiting);
}

bool LooksLikeTar(std::string_view head) {
  constexpr std::size_t kMagicAt = 257;
  if (head.size() < 262 || head.substr(kMagicAt, 5) != "ustar") return false;
  // Files of other kinds that could carry those bytes by chance.
  static constexpr std::string_view kSignatures[] = {
      std::string_view("%PDF-"),
      std::string_view("\x89PNG\r\n\x1a\n"),
      std::string_view("GIF87a"),
      std::string_view("GIF89a"),
      std::string_view("\xff\xd8\xff"),
      std::string_view("PK\x03\x04"),
      std::string_view("\x1f\x8b\x08"),
      std::string_view("BM"),
      std::string_view("OggS"),
      std::string_view("RIFF"),
      std::string_view("\x00\x00\x01\x00", 4),
  };
  for (std::string_view sig : kSignatures) {
    if (head.substr(0, sig.size()) == sig) return false;
  }
  return !startsWithMarkup(head);
}

}  // namespace archive
