#include "archive/gzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/package_writer.h"

// The cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace archive {
namespace {

// ---------------------------------------------------------------------------
// A writer of gzip members with every header field.

using testutil::Crc;
using testutil::Put16;
using testutil::Put32;
using testutil::Put64;
using testutil::RawDeflate;

struct Member {
  std::string data;
  bool text = false;           // FTEXT
  std::string extra;           // FEXTRA when not empty
  std::string name;            // FNAME when not empty
  std::string comment;         // FCOMMENT when not empty
  bool header_crc = false;     // FHCRC
  std::uint32_t crc_xor = 0;   // spoils the trailer's CRC
  std::uint32_t size_add = 0;  // spoils the trailer's size
};

std::string member(const Member& m) {
  std::string h = "\x1f\x8b\x08";
  const int flags = (m.text ? 1 : 0) | (m.header_crc ? 2 : 0) | (m.extra.empty() ? 0 : 4) |
                    (m.name.empty() ? 0 : 8) | (m.comment.empty() ? 0 : 16);
  h.push_back(static_cast<char>(flags));
  Put32(&h, 0x12345678);  // time
  h += "\x02\x03";        // extra flags, OS
  if (!m.extra.empty()) {
    Put16(&h, static_cast<std::uint32_t>(m.extra.size()));
    h += m.extra;
  }
  if (!m.name.empty()) h += m.name + '\0';
  if (!m.comment.empty()) h += m.comment + '\0';
  if (m.header_crc) Put16(&h, Crc(h) & 0xffff);
  h += RawDeflate(m.data);
  Put32(&h, Crc(m.data) ^ m.crc_xor);
  Put32(&h, static_cast<std::uint32_t>(m.data.size()) + m.size_add);
  return h;
}

// Hands out one byte per read: every field split at every place.
class TrickleStream : public Stream {
 public:
  explicit TrickleStream(std::string_view bytes) : bytes_(bytes) {}
  Error Read(void* buf, std::size_t n, std::size_t* got) override {
    *got = pos_ < bytes_.size() && n > 0 ? 1 : 0;
    if (*got) static_cast<char*>(buf)[0] = bytes_[pos_++];
    return Ok();
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Opens and reads |in| whole; the first failure's text, or "".
std::string gunzip(Stream& in, std::string* out, std::size_t step = 4096) {
  GzipReader reader(in);
  if (Error err = reader.Open()) return "open: " + err.text;
  std::string buf(step, '\0');
  for (;;) {
    std::size_t got = 0;
    if (Error err = reader.Read(buf.data(), buf.size(), &got)) return "read: " + err.text;
    if (got == 0) return "";
    out->append(buf.data(), got);
  }
}

std::string gunzip(const std::string& gz, std::string* out = nullptr) {
  std::string ignored;
  MemoryStream in(gz);
  return gunzip(in, out ? out : &ignored);
}

std::string numberLines() {
  std::string s;
  for (int i = 0; i < 30000; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(GzipRead, ReadsEveryHeaderFieldWhereverTheInputIsSplit) {
  const Member cases[] = {
      {.data = "plain"},
      {.data = "text", .text = true},
      {.data = "extra", .extra = std::string("AB\x02\x00xy", 6)},
      {.data = "name", .name = "veldrin.tar"},
      {.data = "comment", .comment = "a comment"},
      {.data = "header crc", .header_crc = true},
      {.data = "all", .text = true, .extra = "x", .name = "n", .comment = "c", .header_crc = true},
      {.data = ""},
  };
  for (const Member& m : cases) {
    SCOPED_TRACE(m.data);
    const std::string gz = member(m);
    std::string whole, trickled;
    EXPECT_EQ(gunzip(gz, &whole), "");
    EXPECT_EQ(whole, m.data);
    TrickleStream in(gz);
    EXPECT_EQ(gunzip(in, &trickled, 3), "");
    EXPECT_EQ(trickled, m.data);
  }
}

TEST(GzipRead, ReadsConcatenatedMembersAsOneStream) {
  const std::string numbers = numberLines();
  const std::string gz =
      member({.data = "first\n"}) + member({.data = ""}) + member({.data = numbers, .name = "n"});
  std::string out;
  EXPECT_EQ(gunzip(gz, &out), "");
  EXPECT_EQ(out, "first\n" + numbers);
}

TEST(GzipRead, FillsTheCallersBufferWhileDataLasts) {
  // A caller that reads once for a header gets it whole, even from a stream
  // that hands out a byte at a time and across the members' seam.
  const std::string gz =
      member({.data = std::string(300, 'a')}) + member({.data = std::string(300, 'b')});
  TrickleStream in(gz);
  GzipReader reader(in);
  ASSERT_FALSE(reader.Open());
  char buf[512];
  std::size_t got = 0;
  ASSERT_FALSE(reader.Read(buf, sizeof buf, &got));
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(std::string(buf, got), std::string(300, 'a') + std::string(212, 'b'));
}

TEST(GzipRead, RefusesBrokenStreamsWithTheirReasons) {
  const std::string good = member({.data = "hello, hello", .name = "x"});
  // A stored block "hello", then a block of the reserved type: bad at the
  // 11th byte of the member's deflate data.
  std::string corrupt = std::string("\x1f\x8b\x08\x00", 4) + std::string(6, '\0');
  corrupt += std::string(
      "\x00\x05\x00\xfa\xff"
      "hello"
      "\x07",
      11);
  struct Case {
    std::string what;
    std::string gz;
    std::string reason;
  } cases[] = {
      {"empty input", "", "open: EOF"},
      {"cut in the fixed header", good.substr(0, 5), "open: unexpected EOF"},
      {"cut in the name", good.substr(0, 11), "open: unexpected EOF"},
      {"not gzip", "PK\x03\x04" + std::string(20, '\0'), "open: gzip: invalid header"},
      {"method 7", "\x1f\x8b\x07" + good.substr(3), "open: gzip: invalid header"},
      {"reserved flag", "\x1f\x8b\x08\x20" + good.substr(4), "open: gzip: invalid header"},
      {"wrong header crc",
       [] {
         std::string gz = member({.data = "x", .header_crc = true});
         gz[10] ^= 1;
         return gz;
       }(),
       "open: gzip: invalid header"},
      {"cut in the data", good.substr(0, 16), "read: unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "read: unexpected EOF"},
      {"wrong crc", member({.data = "hello", .crc_xor = 1}), "read: gzip: invalid checksum"},
      {"wrong size", member({.data = "hello", .size_add = 1}), "read: gzip: invalid checksum"},
      {"garbage after a member", good + "garbage!!!", "read: gzip: invalid header"},
      {"second member cut in its header", good + good.substr(0, 4), "read: unexpected EOF"},
      {"corrupt deflate data", corrupt, "read: flate: corrupt input before offset 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(gunzip(c.gz), c.reason) << c.what;
}

// One member whose deflate data is a single stored block of |data|.
std::string storedMember(std::string_view data) {
  std::string gz(
      "\x1f\x8b\x08\x00"
      "\0\0\0\0"
      "\x00\x03",
      10);
  gz += '\x01';  // last block, stored
  Put16(&gz, data.size());
  Put16(&gz, ~data.size() & 0xffff);
  gz += data;
  Put32(&gz, Crc(data));
  Put32(&gz, data.size());
  return gz;
}

TEST(GzipRead, ChecksEveryTrailerToTheEndOfTheStream) {
  const std::string first = member({.data = "first member\n"});
  const std::string stored = storedMember("stored data");
  const std::string last = member({.data = numberLines()});
  const auto flip = [](std::string gz, std::size_t at) {
    gz[at] ^= 0x10;
    return gz;
  };
  struct Case {
    std::string what;
    std::string gz;
    std::string reason;
  } cases[] = {
      {"whole", first + stored + last, ""},
      {"wrong crc in the last member", first + flip(last, last.size() - 5),
       "read: gzip: invalid checksum"},
      {"wrong length in the last member", first + flip(last, last.size() - 2),
       "read: gzip: invalid checksum"},
      {"changed byte in a stored block", first + flip(stored, 20) + last,
       "read: gzip: invalid checksum"},
      {"changed byte in the last stored block", flip(stored, 20), "read: gzip: invalid checksum"},
      {"missing trailer", first + last.substr(0, last.size() - 8), "read: unexpected EOF"},
      {"trailer cut", first + last.substr(0, last.size() - 1), "read: unexpected EOF"},
      {"cut in the deflate data", first + last.substr(0, last.size() / 2), "read: unexpected EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(gunzip(c.gz), c.reason) << c.what;
}

TEST(GzipRead, TakesZeroBytesAfterTheLastMemberAsPaddingAndNothingElse) {
  // Writers that fill a block pad with zeros; anything else after the last
  // member could be a member gone bad and is refused.
  const std::string gz = member({.data = "one"}) + member({.data = "two"});
  struct Case {
    std::string what;
    std::string tail;
    std::string reason;
  } cases[] = {
      {"one zero", std::string(1, '\0'), ""},
      {"a block of zeros", std::string(512 - gz.size() % 512, '\0'), ""},
      {"zeros past the reader's buffer", std::string(200000, '\0'), ""},
      {"zeros, then a byte", std::string(100, '\0') + "x", "read: gzip: invalid header"},
      {"zeros, then a member", std::string(100, '\0') + member({.data = "three"}),
       "read: gzip: invalid header"},
      {"zeros far on, then a byte", std::string(200000, '\0') + "x", "read: gzip: invalid header"},
      {"other bytes", "garbage", "read: gzip: invalid header"},
      {"one other byte", "\x1e", "read: gzip: invalid header"},
      {"the start of a member", "\x1f\x8b", "read: unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(gunzip(gz + c.tail, &out), c.reason) << c.what;
    EXPECT_EQ(out, "onetwo") << c.what;
    const std::string padded = gz + c.tail;  // the stream only views it
    TrickleStream in(padded);
    out.clear();
    EXPECT_EQ(gunzip(in, &out), c.reason) << c.what << ", a byte at a time";
    EXPECT_EQ(out, "onetwo") << c.what << ", a byte at a time";
  }
}

TEST(GzipRead, HandsOutTheDataBeforeAFailure) {
  std::string out;
  EXPECT_EQ(gunzip(member({.data = "first"}) + member({.data = "second", .crc_xor = 1}), &out),
            "read: gzip: invalid checksum");
  EXPECT_EQ(out, "firstsecond");
  // Without its trailer, a member that decodes to more than the reads take
  // ends its input while the inflater still holds decoded bytes.
  for (std::size_t size : {65536 + 7, 262144 + 258}) {
    const std::string data(size, 'a');
    const std::string gz = member({.data = data});
    out.clear();
    EXPECT_EQ(gunzip(gz.substr(0, gz.size() - 8), &out), "read: unexpected EOF");
    EXPECT_TRUE(out == data) << size << ": " << out.size() << " bytes";
  }
}

// Deflate data in one block of the fixed codes: |count| literals 'a', then a
// copy of 258 bytes whose distance code (30) no stream may use, then zeros.
std::string literalsThenBadDistance(std::size_t count) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  const auto put = [&](std::uint32_t value, int len) {  // first bit lowest
    acc |= value << bits;
    for (bits += len; bits >= 8; bits -= 8, acc >>= 8) out.push_back(static_cast<char>(acc));
  };
  const auto code = [&](std::uint32_t value, int len) {  // first bit highest
    for (int i = len - 1; i >= 0; --i) put((value >> i) & 1, 1);
  };
  put(1, 1);  // last block
  put(1, 2);  // fixed codes
  for (std::size_t i = 0; i < count; ++i) code(0x30 + 'a', 8);
  code(0xc0 + (285 - 280), 8);  // length 258
  code(30, 5);
  put(0, 7);
  return out + std::string(64, '\0');
}

TEST(GzipRead, HandsOutOnlyDecodedBytesWhenTheDataTurnsCorrupt) {
  // The inflater's fast path stops on a bad code with its output counts
  // past what it wrote, and after a first short read (the extractor's look
  // at the head) even past the caller's buffer.
  for (std::size_t count : {std::size_t{1000}, kChunk - 300, kChunk + 1, kChunk + 1000}) {
    std::string gz(
        "\x1f\x8b\x08\x00"
        "\0\0\0\0"
        "\x00\x03",
        10);
    gz += literalsThenBadDistance(count);
    MemoryStream in(gz);
    GzipReader reader(in);
    ASSERT_FALSE(reader.Open());
    std::string out;
    std::vector<char> buf(2 * kChunk, 'Z');  // room to see a count past the read
    Error err = Ok();
    for (std::size_t step = 512, got = 1; !err && got > 0; step = kChunk) {
      err = reader.Read(buf.data(), step, &got);
      ASSERT_LE(got, step) << count;
      out.append(buf.data(), got);
    }
    EXPECT_EQ(err.text.rfind("flate: corrupt input before offset ", 0), 0u)
        << count << ": " << err.text;
    EXPECT_LE(out.size(), count) << count;
    EXPECT_EQ(out.find_first_not_of('a'), std::string::npos) << count;
  }
}

// The head of a ustar archive whose first name is |name|.
std::string tarHead(std::string_view name) {
  std::string head(512, '\0');
  head.replace(0, name.size(), name);
  head.replace(257, 8,
               std::string("ustar\0"
                           "00",
                           8));
  return head;
}

TEST(LooksLikeTar, WantsTheUstarMagicAndNoOtherKindsSignature) {
  struct Case {
    std::string what;
    std::string head;
    bool tar;
  } cases[] = {
      {"ustar archive", tarHead("veldrin/"), true},
      {"GNU archive", tarHead("veldrin/").replace(257, 8, "ustar  \0"), true},
      {"exactly 262 bytes", tarHead("veldrin/").substr(0, 262), true},
      {"261 bytes", tarHead("veldrin/").substr(0, 261), false},
      {"no magic", std::string(512, 'a'), false},
      {"old archive without magic", tarHead("veldrin/").replace(257, 8, 8, '\0'), false},
      {"PDF", tarHead("%PDF-1.7"), false},
      {"PNG", tarHead("\x89PNG\r\n\x1a\n"), false},
      {"GIF", tarHead("GIF89a"), false},
      {"JPEG", tarHead("\xff\xd8\xff\xe0"), false},
      {"ZIP", tarHead("PK\x03\x04"), false},
      {"gzip", tarHead("\x1f\x8b\x08"), false},
      {"bitmap", tarHead("BM6"), false},
      {"icon", tarHead(std::string("\0\0\1\0", 4)), false},
      {"HTML after blanks", tarHead(" \r\n\t<HtMl>"), false},
      {"doctype", tarHead("<!doctype HTML>"), false},
      {"XML", tarHead("<?xml version"), false},
      {"a name that starts like a word", tarHead("html/"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeTar(c.head), c.tar) << c.what;
}

}  // namespace
}  // namespace archive
