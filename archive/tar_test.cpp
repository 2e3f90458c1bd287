/*
 * Builds tar archives in memory, runs them through TarReader and compares the names, sizes, data
 * and error texts that come out. A test describes its archive as a list of Entry values, which
 * tarOf turns into header blocks, data and padding; the pax and sparse helpers make the contents
 * of special members. Most tests then call scan, which alternates Next and ReadData up to the end
 * or the first failure and gives that failure back as text, marked with the call it came from.
 * Sparse tests write one file in four formats and expect the same result from them.
 */
#include "archive/tar.h"

#include <gtest/gtest.h>

#include "tests/package_writer.h"
#include "tests/test_util.h"

#include <cstring>
#include <optional>

// The cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace archive {
namespace {

// ---------------------------------------------------------------------------
// A writer of tar headers with every field under the test's control.

enum class Layout { kUstar, kGnu, kOld };

// Fields hold the raw text of the header, so a test can write values no sound writer would.
// Designated initializers must follow the order of declaration: moving a field here breaks the
// cases that name it.
struct Entry {
  std::string name;
  char type = '0';
  std::string data;
  std::string linkname;
  std::string mode = "0000644";
  Layout layout = Layout::kUstar;
  std::string prefix;               // where ustar keeps a name's prefix
  // Given when the header must disagree with the data, as when a pax size record is to overrule a
  // size of "0".
  std::optional<std::string> size;  // raw size field; else the data's length
  std::string uid = "0001750";
  std::string mtime = "14707041521";
  bool signed_sum = false;  // checksum over signed bytes, as old writers did
  // Added to the correct sum; 1 is enough to make the header invalid.
  int spoil_sum = 0;
  std::string gnu_sparse;  // from offset 386 on: an old GNU sparse map
};

void setField(char* block, std::size_t at, std::size_t len, std::string_view value) {
  // No terminator is written. A shorter value leaves the block's zeros behind it, while one as
  // long as the field fills it to the last byte, as a name of 100 characters does.
  std::memcpy(block + at, value.data(), std::min(len, value.size()));
}

// Without |end| the two closing zero blocks are left out, so that a test can cut the archive or
// append its own ending.
std::string tarOf(const std::vector<Entry>& entries, bool end = true) {
  std::string out;
  for (const Entry& e : entries) {
    char h[512] = {};
    setField(h, 0, 100, e.name);
    setField(h, 100, 8, e.mode);
    setField(h, 108, 8, e.uid);
    setField(h, 116, 8, "0001750");
    char size[16];
    // Eleven octal digits and the zero byte after them fill the field of 12: 3 bytes of data give
    // "00000000003".
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(e.data.size()));
    setField(h, 124, 12, e.size.value_or(size));
    setField(h, 136, 12, e.mtime);
    h[156] = e.type;
    setField(h, 157, 100, e.linkname);
    // The literal is split because "\000" would be read as one zero byte. The explicit length
    // keeps the zero byte inside the view. An old header gets no magic at all.
    if (e.layout == Layout::kUstar)
      setField(h, 257, 8,
               std::string_view("ustar\0"
                                "00",
                                8));
    if (e.layout == Layout::kGnu) setField(h, 257, 8, std::string_view("ustar  \0", 8));
    setField(h, 345, 155, e.prefix);
    // This region overlaps the end of the prefix, which reaches to offset 499, so an entry should
    // set one or the other; where both are set, the map overwrites the prefix.
    setField(h, 386, 126, e.gnu_sparse);
    // The checksum is taken with its own field full of spaces, so they must be there before the
    // sum, and the fields that count towards it must be written by now.
    std::memset(h + 148, ' ', 8);
    long sum = 0;
    // The two ways differ for bytes from 0x80 up: 0xe9 adds 233 unsigned but -23 signed. A name
    // with two of them has sums that are 512 apart.
    for (char c : h)
      sum += e.signed_sum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    char text[16];
    std::snprintf(text, sizeof text, "%06lo", static_cast<unsigned long>(sum + e.spoil_sum));
    // The text is six digits long, so the last two bytes of the field keep their spaces.
    setField(h, 148, 7, text);
    out.append(h, 512);
    out += e.data;
    // The outer remainder keeps a full block from getting another one: 3 bytes of data are
    // followed by 509 zeros, 512 bytes by none.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  if (end) out.append(1024, '\0');
  return out;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  // The length at the front counts its own digits, so it is searched for upwards. For path=xy the
  // body has 9 bytes: 10 fails, since two digits make 11, and 11 fits, giving "11 path=xy" and the
  // line end.
  std::size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) ++n;
  return std::to_string(n) + body;
}

Entry pax(std::string records) {
  return {.name = "PaxHeaders/x", .type = 'x', .data = std::move(records)};
}

// A base-256 numeric field of |len| bytes.
std::string base256(std::int64_t v, std::size_t len) {
  // Bytes are filled from the last to the first, and the top bit of the first marks the encoding.
  // In 12 bytes, 3 becomes 0x80, ten zeros and 0x03. For a negative value the shift brings in
  // ones, so -1 is 0xff throughout.
  std::string f(len, '\0');
  for (std::size_t i = len; i-- > 0; v >>= 8) f[i] = static_cast<char>(v & 0xff);
  f[0] = static_cast<char>(f[0] | 0x80);
  return f;
}

// Sparse files: segments of data, and the file they make.
using Segments = std::vector<SparseSegment>;

std::string octal(std::int64_t v, std::size_t len) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(len - 1),
                static_cast<unsigned long long>(v));
  // The field is len - 1 digits and a zero byte: octal(3, 12) is "00000000003" with its
  // terminator.
  return std::string(text, len - 1) + '\0';
}

// Map entries as the old GNU header and its extension blocks keep them.
std::string gnuEntries(const Segments& segments, std::size_t slots) {
  std::string out;
  for (const SparseSegment& s : segments) out += octal(s.offset, 12) + octal(s.size, 12);
  // An entry takes 24 bytes. Slots left over become zero bytes, and segments beyond |slots| would
  // be cut off, so callers pass no more than fit.
  out.resize(slots * 24, '\0');
  return out;
}
// From offset 386 of an 'S' header: four entries, the extension flag, the
// real size.
std::string gnuMap(const Segments& segments, std::int64_t real_size, bool extended = false) {
  // The entries take 96 bytes, which puts the flag at offset 482 of the header and the real size
  // at 483.
  return gnuEntries(segments, 4) + (extended ? '\1' : '\0') + octal(real_size, 12);
}
// One extension block of 21 entries.
std::string gnuExtension(const Segments& segments, bool extended = false) {
  // 21 entries take 504 bytes, so the flag follows at offset 504, and zeros fill the rest of the
  // block.
  std::string block = gnuEntries(segments, 21) + (extended ? '\1' : '\0');
  block.resize(512, '\0');
  return block;
}
// The map that opens a format 1.0 member's data, padded to a block.
std::string mapInData(const Segments& segments, std::int64_t count = -1) {
  // A negative |count| stands for the true one. Another value lets a test announce more segments
  // than it writes.
  std::string out = std::to_string(count < 0 ? segments.size() : count) + "\n";
  for (const SparseSegment& s : segments)
    out += std::to_string(s.offset) + "\n" + std::to_string(s.size) + "\n";
  // Rounds up to whole blocks: a map of 6 bytes becomes 512, and one of exactly 512 stays so.
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// The stored data of |segments|: each segment's bytes are its letter.
std::string storedData(const Segments& segments) {
  std::string out;
  // A different byte for each segment makes swapped or shifted segments show. With 50 segments the
  // values run past the letters, which does no harm, as expanded counts in the same way.
  for (std::size_t i = 0; i < segments.size(); ++i)
    out.append(segments[i].size, static_cast<char>('a' + i));
  return out;
}
// The file that |segments| make, holes as zeros.
std::string expanded(const Segments& segments, std::int64_t real_size) {
  std::string out(real_size, '\0');
  // A segment replaces as many zeros as it has bytes, so the file keeps its real size.
  for (std::size_t i = 0; i < segments.size(); ++i)
    out.replace(segments[i].offset, segments[i].size, segments[i].size, 'a' + i);
  return out;
}

// ---------------------------------------------------------------------------

using testutil::RecordingSink;

// Filled by position in scan, so a new field must be added there in the same place.
struct Seen {
  std::string name, linkname, data;
  char type;
  std::uint32_t mode;
  std::int64_t size;
};

// Every entry of |tar| with its data; the first failure's text, or "".
std::string scan(const std::string& tar, std::vector<Seen>* seen = nullptr, bool read_data = true) {
  MemoryStream in(tar);
  TarReader reader(in);
  for (;;) {
    // A new header for each entry, so a value left from the one before cannot pass for one the
    // reader set.
    TarHeader h;
    bool end = false;
    // An Error is true when it holds a failure. The word in front lets a case demand that a fault
    // is found by Next and not later by ReadData, or the other way round.
    if (Error err = reader.Next(&h, &end)) return "next: " + err.text;
    if (end) return "";
    RecordingSink sink;
    // When the data is left alone, the following Next has to skip it, and the entry is recorded
    // with empty data.
    if (read_data) {
      if (Error err = reader.ReadData(sink)) return "data: " + err.text;
    }
    // Reached after the data was read, so an entry whose data fails is not in the list.
    if (seen) seen->push_back({h.name, h.linkname, sink.text, h.type, h.mode, h.size});
  }
}

// Reads the first member's data of |tar| into |sink| as the reader hands it
// out.
void readFirstMember(const std::string& tar, RecordingSink* sink) {
  MemoryStream in(tar);
  TarReader reader(in);
  TarHeader h;
  bool end = false;
  // ASSERT macros return from their function and so need one that returns void, which is why the
  // data goes out through |sink|. A failure here ends this helper, not the test that called it.
  ASSERT_FALSE(reader.Next(&h, &end));
  ASSERT_FALSE(reader.ReadData(*sink));
}

TEST(TarRead, ReadsNamesInEachLayout) {
  const std::string junk =
      "0000644\0"
      "14707041521";  // GNU keeps times here
  std::vector<Seen> seen;
  ASSERT_EQ(
      scan(tarOf({
               {.name = "name", .data = "ustar", .prefix = "veldrin/deep"},
               {.name = "gnu", .data = "gnu", .layout = Layout::kGnu, .prefix = junk},
               {.name = "old", .type = '\0', .data = "old", .layout = Layout::kOld, .prefix = junk},
               {.name = std::string(100, 'n'), .linkname = std::string(100, 'l')},
           }),
           &seen),
      "");
  ASSERT_EQ(seen.size(), 4u);
  // The ustar prefix is put in front with a slash between.
  EXPECT_EQ(seen[0].name, "veldrin/deep/name");
  EXPECT_EQ(seen[0].data, "ustar");
  // This header carries other text where ustar has its prefix. Were it taken for one, it would
  // stand before "gnu" with a slash.
  EXPECT_EQ(seen[1].name, "gnu");
  EXPECT_EQ(seen[2].name, "old");
  // The old flag is handed on as stored, not turned into '0'.
  EXPECT_EQ(seen[2].type, '\0');
  EXPECT_EQ(seen[2].data, "old");
  // Name and link name fill their fields without a terminator, so the reader has to stop at the
  // width of the field and not run on into the next.
  EXPECT_EQ(seen[3].name, std::string(100, 'n'));
  EXPECT_EQ(seen[3].linkname, std::string(100, 'l'));
}

TEST(TarRead, AppliesPaxAndGnuHeadersToTheNextEntryOnly) {
  const std::string long_name(300, 'p');
  std::vector<Seen> seen;
  ASSERT_EQ(scan(tarOf({
                     pax(paxRecord("path", long_name) + paxRecord("linkpath", "to/there") +
                         paxRecord("mtime", "1.5") + paxRecord("comment", "a=b")),
                     {.name = "short", .type = '2', .linkname = "short-target"},
                     {.name = "plain", .data = "after"},
                     {.name = "././@LongLink", .type = 'L', .data = long_name + "L" + '\0'},
                     {.name = "././@LongLink", .type = 'K', .data = "gnu/target"},
                     {.name = "cut", .type = '1', .linkname = "cut", .layout = Layout::kGnu},
                     pax(paxRecord("size", "5")),
                     {.name = "sized", .data = "12345", .size = "0"},
                     pax(paxRecord("path", "")),
                     {.name = "kept", .data = "x"},
                     {.name = "pax_global_header", .type = 'g', .data = paxRecord("path", "no")},
                     {.name = "dev", .type = '3'},
                 }),
                 &seen),
            "");
  // Twelve entries were written; three pax headers, the 'L' and the 'K' are consumed, which leaves
  // seven.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].name, long_name);
  EXPECT_EQ(seen[0].linkname, "to/there");
  EXPECT_EQ(seen[0].type, '2');
  // The entry after the renamed one shows its own name again: nothing of the pax header is carried
  // over.
  EXPECT_EQ(seen[1].name, "plain");
  EXPECT_EQ(seen[1].data, "after");
  // The long name was stored with a zero byte at its end and the link name without one. Both must
  // come out the same way, without it.
  EXPECT_EQ(seen[2].name, long_name + "L");
  EXPECT_EQ(seen[2].linkname, "gnu/target");
  EXPECT_EQ(seen[2].type, '1');
  EXPECT_EQ(seen[3].name, "sized");
  // The header says 0 and the pax record 5. If the header won, the next block read as a header
  // would be the data "12345".
  EXPECT_EQ(seen[3].size, 5);
  EXPECT_EQ(seen[3].data, "12345");
  // An empty path record leaves the header's name in place.
  EXPECT_EQ(seen[4].name, "kept");
  // A global header goes to the caller as it is, data and all.
  EXPECT_EQ(seen[5].type, 'g');
  EXPECT_EQ(seen[5].name, "pax_global_header");
  EXPECT_EQ(seen[5].data, paxRecord("path", "no"));
  EXPECT_EQ(seen[6].type, '3');
  // The path in the global header just before is not applied to this entry.
  EXPECT_EQ(seen[6].name, "dev");
}

// Where the usual readers agree, this one reads as they do: of several pax
// headers in a row, GNU tar and bsdtar apply the last; a GNU long name after
// a pax header without a name is kept. Where they part (a pax name and a GNU
// long name, of which GNU tar takes the pax one and bsdtar the first), the
// archive is refused.
TEST(TarRead, ReadsSeveralHeadersBeforeAnEntryAsOtherReadersDo) {
  // The name is stored with its terminating zero byte, which the reader must drop before it
  // compares the name with a pax one.
  const auto long_name = [](std::string name) {
    return Entry{.name = "././@LongLink", .type = 'L', .data = name + '\0'};
  };
  const Entry file = {.name = "app", .data = "data"};
  const Entry link = {.name = "link", .type = '2', .linkname = "target"};
  const Entry mtime = pax(paxRecord("mtime", "1"));
  // Defaults let a refused case stop after its reason. In the cases with a value in the first pax
  // header only, the later header clears it: were the size of 700 kept, the reader would look for
  // 700 bytes where the file has 4.
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string reason;  // empty: read, as the rest says
    std::string name = "";
    std::string linkname = "";
    std::string data = "";
  } cases[] = {
      {"a name in the first pax header only",
       {pax(paxRecord("path", "hidden")), mtime, file},
       "",
       "app",
       "",
       "data"},
      {"a name in each",
       {pax(paxRecord("path", "first")), pax(paxRecord("path", "second")), file},
       "",
       "second",
       "",
       "data"},
      {"a size in the first only",
       {pax(paxRecord("size", "700")), mtime, file},
       "",
       "app",
       "",
       "data"},
      {"a link's address in the first only",
       {pax(paxRecord("linkpath", "elsewhere")), mtime, link},
       "",
       "link",
       "target"},
      {"a GNU long name, then a pax header without a name",
       {long_name("long"), mtime, file},
       "",
       "long",
       "",
       "data"},
      {"a GNU long name and the same pax name",
       {long_name("same"), pax(paxRecord("path", "same")), file},
       "",
       "same",
       "",
       "data"},
      {"a pax name, then another GNU long name",
       {pax(paxRecord("path", "pax")), long_name("long"), file},
       "next: tar: invalid header"},
      {"a GNU long name, then another pax name",
       {long_name("long"), pax(paxRecord("path", "pax")), file},
       "next: tar: invalid header"},
      {"a GNU long link name and another pax link address",
       {{.name = "././@LongLink", .type = 'K', .data = "gnu"},
        pax(paxRecord("linkpath", "pax")),
        link},
       "next: tar: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Seen> seen;
    EXPECT_EQ(scan(tarOf(c.entries), &seen), c.reason);
    // A refused archive gives no entry to compare.
    if (!c.reason.empty()) continue;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, c.name);
    EXPECT_EQ(seen[0].linkname, c.linkname);
    EXPECT_EQ(seen[0].data, c.data);
  }
}

// The values cover file type bits above the permissions, padding with spaces, and base-256
// numbers, among them a negative time, which is accepted where a negative size is not.
TEST(TarRead, ParsesNumericFieldsAndChecksumsAsWritersMakeThem) {
  std::vector<Seen> seen;
  ASSERT_EQ(scan(tarOf({
                     {.name = "special", .mode = "0106755"},
                     {.name = "spaces", .mode = "   755 "},
                     {.name = "big-ids",
                      .data = "abc",
                      .size = base256(3, 12),
                      .uid = base256(20000000, 8),
                      .mtime = base256(-1000, 12)},
                     {.name = "\xe9t\xe9", .signed_sum = true},
                     // A folder's size is no data of its own.
                     {.name = "dir/", .type = '5', .mode = "0755", .size = "144"},
                     {.name = "next", .data = "n"},
                 }),
                 &seen),
            "");
  ASSERT_EQ(seen.size(), 6u);
  // The field holds 0106755; the file type bits 0100000 are masked off.
  EXPECT_EQ(seen[0].mode, 06755u);
  EXPECT_EQ(seen[1].mode, 0755u);
  EXPECT_EQ(seen[2].data, "abc");
  EXPECT_EQ(seen[3].name, "\xe9t\xe9");
  // The folder's size field is octal 144, 100 bytes, yet its header is followed at once by the
  // next one. Skipping those bytes would lose the entry whose data is checked below.
  EXPECT_EQ(seen[4].size, 0);
  EXPECT_EQ(seen[5].data, "n");
}

TEST(TarRead, StreamsDataInBoundedChunksAndSkipsWhatIsNotRead) {
  std::string big(kPiece - 100, '\0');  // past kChunk, within kPiece
  // The pattern repeats after 251 bytes, which does not divide the block size, so a block lost or
  // handed out twice changes the text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const std::string tar = tarOf({{.name = "big", .data = big}, {.name = "small", .data = "s"}});
  RecordingSink sink;
  readFirstMember(tar, &sink);
  EXPECT_EQ(sink.text, big);
  EXPECT_EQ(sink.largest, big.size());  // no more than kPiece: in one piece

  // A larger member comes in pieces of kPiece bytes.
  const std::string huge = testutil::Noise(3 * kPiece + 5);
  RecordingSink pieces;
  readFirstMember(tarOf({{.name = "huge", .data = huge}}), &pieces);
  EXPECT_EQ(pieces.text, huge);
  // Three full pieces and 5 bytes make up the member. The largest write shows that pieces are both
  // filled and bounded.
  EXPECT_EQ(pieces.largest, kPiece);

  std::vector<Seen> seen;
  // The same archive with its data unread: Next must pass over the big member and its padding to
  // find the small one.
  ASSERT_EQ(scan(tar, &seen, /*read_data=*/false), "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, "small");
}

TEST(TarRead, PassesOnTheSinksError) {
  const std::string tar = tarOf({{.name = "a", .data = "abc"}});
  MemoryStream in(tar);
  TarReader reader(in);
  TarHeader h;
  bool end = false;
  ASSERT_FALSE(reader.Next(&h, &end));
  RecordingSink sink;
  sink.fail = true;
  // The text is the sink's own, handed through ReadData unchanged.
  EXPECT_EQ(reader.ReadData(sink).text, "disk full");
}

TEST(TarRead, EndsCleanly) {
  // The archive is 1024 bytes long: a header, 3 bytes of data and 509 of padding. Cut at 515 it
  // ends just after the data, which still counts as a clean end.
  const std::string one = tarOf({{.name = "a", .data = "abc"}}, /*end=*/false);
  const std::string zero(512, '\0');
  struct Case {
    std::string what;
    std::string tar;
  } cases[] = {
      {"two zero blocks", one + zero + zero},
      {"two zero blocks and more", one + zero + zero + "trailing bytes"},
      {"one zero block", one + zero},
      {"end of input at a block boundary", one},
      {"end of input after the data, before its padding", one.substr(0, 512 + 3)},
  };
  for (const Case& c : cases) {
    MemoryStream in(c.tar);
    TarReader reader(in);
    TarHeader h;
    bool end = false;
    ASSERT_FALSE(reader.Next(&h, &end)) << c.what;
    EXPECT_FALSE(end) << c.what;
    // Asked again after the end, the reader must stay there. In the case with trailing bytes, a
    // second call that read on would meet them as a header cut short.
    for (int i = 0; i < 2; ++i) {
      Error err = reader.Next(&h, &end);
      EXPECT_EQ(err.text, "") << c.what;
      EXPECT_TRUE(end) << c.what;
    }
  }
  std::vector<Seen> seen;
  // An empty input ends at a block boundary too, so it is an archive without entries.
  EXPECT_EQ(scan("", &seen), "");
  EXPECT_TRUE(seen.empty());
}

TEST(TarRead, RefusesBrokenArchivesWithTheirReasons) {
  // The cuts fall at chosen places in these 1024 bytes: 100 is inside the header, 513 leaves one
  // of 3 data bytes, and 600 is inside the padding, which unlike a missing padding is an error.
  // The 700 zeros make one whole block and 188 bytes of a second.
  const std::string one = tarOf({{.name = "a", .data = "abc"}}, /*end=*/false);
  const std::string mib(1 << 20, 'm');
  // Each bad pax record aims at one fault. "10 path=xy" has the right length and lacks its line
  // end; "9 pathx" with two line ends has the right length and lacks '='. The octal size 4000001
  // is 1 MiB and one byte, with no data behind it, so the refusal must come from the size before a
  // read meets the end of the input.
  struct Case {
    std::string what;
    std::string tar;
    std::string reason;
  } cases[] = {
      {"cut in a header", one.substr(0, 100), "next: unexpected EOF"},
      {"cut in the data", one.substr(0, 513), "data: unexpected EOF"},
      {"cut in the padding", one.substr(0, 600), "next: unexpected EOF"},
      {"cut in the second zero block", one + std::string(700, '\0'), "next: unexpected EOF"},
      {"bad checksum", tarOf({{.name = "a", .spoil_sum = 1}}), "next: tar: invalid header"},
      {"unparsable mode", tarOf({{.name = "a", .mode = "07x5"}}), "next: tar: invalid header"},
      {"unparsable size", tarOf({{.name = "a", .size = "12 4"}}), "next: tar: invalid header"},
      {"unparsable uid", tarOf({{.name = "a", .uid = "-1"}}), "next: tar: invalid header"},
      {"negative size", tarOf({{.name = "a", .size = base256(-1, 12)}}),
       "next: tar: invalid header"},
      {"zero block, then a header", one + std::string(512, '\0') + one,
       "next: tar: invalid header"},
      {"pax record without length", tarOf({pax("path=x\n"), {.name = "a"}}),
       "next: tar: invalid header"},
      {"pax record of wrong length", tarOf({pax("99 path=x\n"), {.name = "a"}}),
       "next: tar: invalid header"},
      {"pax record without '='", tarOf({pax("9 pathx\n\n"), {.name = "a"}}),
       "next: tar: invalid header"},
      {"pax record without line end", tarOf({pax("10 path=xy"), {.name = "a"}}),
       "next: tar: invalid header"},
      {"pax size not a number", tarOf({pax(paxRecord("size", "5k")), {.name = "a"}}),
       "next: tar: invalid header"},
      {"pax header cut", tarOf({pax(paxRecord("path", "x"))}, false).substr(0, 520),
       "next: unexpected EOF"},
      {"pax header over 1 MiB", tarOf({{.name = "p", .type = 'x', .size = "4000001"}}, false),
       "next: tar: extended header too large"},
      {"long name over 1 MiB", tarOf({{.name = "l", .type = 'L', .data = mib + "m"}}),
       "next: tar: extended header too large"},
      {"long link over 1 MiB", tarOf({{.name = "l", .type = 'K', .size = base256(1 << 21, 12)}}),
       "next: tar: extended header too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.tar), c.reason) << c.what;

  // 1 MiB itself is allowed.
  std::vector<Seen> seen;
  // The limit is inclusive: this name has exactly 1048576 bytes, one less than the long name
  // refused above.
  EXPECT_EQ(scan(tarOf({{.name = "l", .type = 'L', .data = mib}, {.name = "short"}}), &seen), "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, mib);
}

// The same sparse file in each format: old GNU, pax 0.0, 0.1 and 1.0.
std::vector<Entry> sparseMembers(const std::string& name, const Segments& segs,
                                 std::int64_t real_size) {
  const std::string stored = storedData(segs);
  std::string offsets, map;
  for (const SparseSegment& s : segs) {
    // The format 0.0 records must alternate, an offset and then its numbytes, since the reader
    // joins them by their order alone.
    offsets += paxRecord("GNU.sparse.offset", std::to_string(s.offset)) +
               paxRecord("GNU.sparse.numbytes", std::to_string(s.size));
    map += (map.empty() ? "" : ",") + std::to_string(s.offset) + "," + std::to_string(s.size);
  }
  const std::string count = std::to_string(segs.size());
  const std::string real = std::to_string(real_size);
  // Extension blocks for the entries past the header's four.
  std::string extensions;
  // With 50 segments, 4 go to the header and 46 remain: blocks start at segments 4, 25 and 46 and
  // hold 21, 21 and 4. The flag is set on the first two, as another block follows them.
  for (std::size_t i = 4; i < segs.size(); i += 21) {
    const Segments part(segs.begin() + i, segs.begin() + std::min(i + 21, segs.size()));
    extensions += gnuExtension(part, i + 21 < segs.size());
  }
  // The first four segments, or fewer if there are not as many; the type is spelled out because 4
  // and size() differ in theirs.
  const Segments head(segs.begin(), segs.begin() + std::min<std::size_t>(4, segs.size()));
  return {
      {.name = name,
       .type = 'S',
       .data = extensions + stored,
       .layout = Layout::kGnu,
       .size = octal(stored.size(), 12),
       .gnu_sparse = gnuMap(head, real_size, segs.size() > 4)},
      pax(paxRecord("GNU.sparse.size", real) + paxRecord("GNU.sparse.numblocks", count) + offsets),
      {.name = name, .data = stored},
      pax(paxRecord("GNU.sparse.size", real) + paxRecord("GNU.sparse.numblocks", count) +
          paxRecord("GNU.sparse.name", name) + paxRecord("GNU.sparse.map", map)),
      {.name = "GNUSparseFile.1/x", .data = stored},
      pax(paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
          paxRecord("GNU.sparse.name", name) + paxRecord("GNU.sparse.realsize", real)),
      {.name = "GNUSparseFile.2/x", .data = mapInData(segs) + stored},
  };
}

TEST(TarRead, GivesSparseFilesWithTheirHolesAsZerosInEachFormat) {
  struct Case {
    std::string what;
    Segments segments;
    std::int64_t real_size;
  } cases[] = {
      {"holes around and between", {{1000, 10}, {5000, 600}, {70000, 3}}, 200000},
      {"data at both ends", {{0, 512}, {9000, 100}}, 9100},
      {"a last entry of nothing at the end", {{0, 5}, {100, 0}}, 100},
      {"nothing but a hole", {}, 300000},
      {"a hole of nothing", {}, 0},
      {"more entries than the header holds",
       [] {
         Segments s;
         // Segment i starts at i * 1000 + 7 and has i + 1 bytes. The last ends at 49057, well
         // before the real size, so a hole also closes the file.
         for (int i = 0; i < 50; ++i) s.push_back({i * 1000 + 7, 1 + i});
         return s;
       }(),
       60000},
  };
  for (const Case& c : cases) {
    const std::vector<Entry> members = sparseMembers("veldrin/data.bin", c.segments, c.real_size);
    std::vector<Entry> all = members;
    all.push_back({.name = "after", .data = "next"});
    std::vector<Seen> seen;
    ASSERT_EQ(scan(tarOf(all), &seen), "") << c.what;
    // The four forms of the file and the plain entry behind them; the pax headers do not show.
    ASSERT_EQ(seen.size(), 5u) << c.what;
    const std::string expected = expanded(c.segments, c.real_size);
    for (int format = 0; format < 4; ++format) {
      SCOPED_TRACE(c.what + ", format " + std::to_string(format));
      EXPECT_EQ(seen[format].name, "veldrin/data.bin");
      EXPECT_EQ(seen[format].type, '0');
      EXPECT_EQ(seen[format].size, c.real_size);
      // Compared inside EXPECT_TRUE so that a mismatch prints a length and not hundreds of
      // thousands of bytes.
      EXPECT_TRUE(seen[format].data == expected) << seen[format].data.size() << " bytes";
    }
    // The plain entry is found only if the reader has used up exactly the map, data and padding of
    // the members before it.
    EXPECT_EQ(seen[4].data, "next");
    // Left unread, a sparse member is skipped whole, map and all.
    seen.clear();
    ASSERT_EQ(scan(tarOf(all), &seen, /*read_data=*/false), "") << c.what;
    ASSERT_EQ(seen.size(), 5u) << c.what;
    EXPECT_EQ(seen[4].name, "after") << c.what;
  }
}

TEST(TarRead, HandsOutAHoleInBoundedChunks) {
  RecordingSink sink;
  // The helper reads the first member, so this runs on the old GNU form: a hole of 3000000 bytes
  // and then one byte of data.
  readFirstMember(tarOf(sparseMembers("big", {{3000000, 1}}, 3000001)), &sink);
  EXPECT_EQ(sink.text.size(), 3000001u);
  EXPECT_EQ(sink.text.back(), 'a');
  EXPECT_LE(sink.largest, 64u * 1024);
}

// Keeps the order of the data and the holes as they come.
class HoleSink : public Sink {
 public:
  // Each call adds its own event, so a run of data split over two writes would show as two and
  // fail the comparison.
  Error Write(const void* data, std::size_t n) override {
    events += "data " + std::string(static_cast<const char*>(data), n) + "; ";
    return Ok();
  }
  Error Hole(std::uint64_t n) override {
    events += "hole " + std::to_string(n) + "; ";
    return Ok();
  }
  std::string events;
};

TEST(TarRead, HandsAHoleToTheSinkWholeAndTellsWhatIsStored) {
  // A file of 4 GiB (the most the old GNU header's octal fields hold is
  // 8 GiB), which would come as 4 GiB of zeros.
  constexpr std::int64_t kBig = std::int64_t{1} << 32;
  // With 3 bytes at either end of 4294967296, the hole between them is 4294967290 long. In the
  // second case the 6 bytes start in the middle, and the hole after them is 6 shorter than the one
  // before.
  const std::string hole = std::to_string(kBig - 6);
  struct Case {
    std::string what;
    Segments segments;
    std::string events;
  } cases[] = {
      {"data at both ends", {{0, 3}, {kBig - 3, 3}}, "data aaa; hole " + hole + "; data bbb; "},
      {"a hole at each end",
       {{kBig / 2, 6}},
       "hole " + std::to_string(kBig / 2) + "; data aaaaaa; hole " + std::to_string(kBig / 2 - 6) +
           "; "},
  };
  for (const Case& c : cases) {
    std::vector<Entry> all = sparseMembers("big", c.segments, kBig);
    all.push_back({.name = "after", .data = "next"});
    const std::string tar = tarOf(all);
    MemoryStream in(tar);
    // One reader goes through the four members in turn, so a map or position left from one would
    // spoil the events of the next.
    TarReader reader(in);
    for (int format = 0; format < 4; ++format) {
      SCOPED_TRACE(c.what + ", format " + std::to_string(format));
      TarHeader h;
      bool end = false;
      ASSERT_FALSE(reader.Next(&h, &end));
      EXPECT_EQ(h.size, kBig);
      // Both cases store 6 bytes, however large the file is; the map inside a 1.0 member is not
      // counted.
      EXPECT_EQ(h.stored, 6);
      HoleSink sink;
      ASSERT_FALSE(reader.ReadData(sink));
      EXPECT_EQ(sink.events, c.events);
    }
    TarHeader h;
    bool end = false;
    ASSERT_FALSE(reader.Next(&h, &end));
    EXPECT_EQ(h.name, "after");
    // For an ordinary file the stored bytes are its data, here "next".
    EXPECT_EQ(h.stored, 4);
  }
}

TEST(TarRead, GivesAContiguousFileAsItIs) {
  std::vector<Seen> seen;
  ASSERT_EQ(scan(tarOf({{.name = "c", .type = '7', .data = "contiguous"}}), &seen), "");
  ASSERT_EQ(seen.size(), 1u);
  // Unlike a sparse file, this type is not turned into '0'.
  EXPECT_EQ(seen[0].type, '7');
  EXPECT_EQ(seen[0].data, "contiguous");
}

TEST(TarRead, RefusesSparseMapsThatDoNotDescribeTheirMember) {
  const std::string invalid = "next: tar: invalid sparse map";
  // Format 1.0 around |map|, with |stored| bytes of data after it.
  const auto v1 = [](std::string map, std::string stored = "") {
    return tarOf({pax(paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
                      paxRecord("GNU.sparse.realsize", "100")),
                  {.name = "x", .data = map + stored}});
  };
  // Format 0.x around |records|, with "abc" stored.
  const auto v0 = [](std::string records) {
    // The three bytes stored mean that a map has to add up to 3 before its other properties can be
    // what decides a case.
    return tarOf({pax(records), {.name = "x", .data = "abc"}});
  };
  const std::string size100 = paxRecord("GNU.sparse.size", "100");
  // Old GNU around |map| (from offset 386 on), with "abc" stored.
  const auto gnu = [](std::string map, std::string extensions = "") {
    return tarOf({{.name = "x",
                   .type = 'S',
                   .data = extensions + "abc",
                   .layout = Layout::kGnu,
                   .size = octal(3, 12),
                   .gnu_sparse = map}});
  };
  // A segment of zeros takes 4 bytes, two digits and two line ends, so 300000 of them need about
  // 1.2 million bytes, more than the 1048576 allowed.
  const std::string big_map = mapInData(Segments(300000, {0, 0}));
  // The first three maps add up to the 3 bytes stored, so one rule alone refuses them: {1, 1}
  // starts before 2, {10, 1} before 52, and {99, 2} ends at 101 in a file of 100. The next two lie
  // properly but add up to 4 and 2. Where the map in the data counts 2 segments and holds one, the
  // padding is read as the missing number and refused. The cut map fills its block with 254 of its
  // 600 numbers, and the input ends there.
  struct Case {
    std::string what;
    std::string tar;
    std::string reason;
  } cases[] = {
      {"segments overlap", gnu(gnuMap({{0, 2}, {1, 1}}, 100)), invalid},
      {"segments out of order", gnu(gnuMap({{50, 2}, {10, 1}}, 100)), invalid},
      {"a segment past the end", gnu(gnuMap({{0, 1}, {99, 2}}, 100)), invalid},
      {"less stored than mapped", gnu(gnuMap({{0, 4}}, 100)), invalid},
      {"more stored than mapped", gnu(gnuMap({{0, 2}}, 100)), invalid},
      {"a map entry not a number", gnu(std::string(24, 'z') + '\0' + octal(100, 12)), invalid},
      {"a real size not a number", gnu(gnuEntries({{0, 3}}, 4) + '\0' + "nine"), invalid},
      {"an extension block cut", gnu(gnuMap({{0, 3}}, 100, true)).substr(0, 700),
       "next: unexpected EOF"},
      {"a numbytes without an offset", v0(size100 + paxRecord("GNU.sparse.numbytes", "3")),
       invalid},
      {"an offset without numbytes",
       v0(size100 + paxRecord("GNU.sparse.offset", "0") + paxRecord("GNU.sparse.numbytes", "3") +
          paxRecord("GNU.sparse.offset", "50")),
       invalid},
      {"a map of an odd count", v0(size100 + paxRecord("GNU.sparse.map", "0,3,50")), invalid},
      {"a map not of numbers", v0(size100 + paxRecord("GNU.sparse.map", "0,3,x,0")), invalid},
      {"a map of a negative number", v0(size100 + paxRecord("GNU.sparse.map", "-1,3")), invalid},
      {"a count that disagrees",
       v0(size100 + paxRecord("GNU.sparse.numblocks", "2") + paxRecord("GNU.sparse.map", "0,3")),
       invalid},
      {"no real size", v0(paxRecord("GNU.sparse.map", "0,3")), invalid},
      {"a name and nothing else", v0(paxRecord("GNU.sparse.name", "x")), invalid},
      {"version 2.0", v0(paxRecord("GNU.sparse.major", "2") + paxRecord("GNU.sparse.minor", "0")),
       "next: tar: unsupported sparse format 2.0"},
      {"version 1.1", v0(paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "1")),
       "next: tar: unsupported sparse format 1.1"},
      {"map in data counting more than it holds", v1(mapInData({{0, 3}}, 2), "abc"), invalid},
      {"map in data not of numbers", v1(std::string("1\n0\nx\n").append(506, '\0'), "x"), invalid},
      {"map in data of a number too long", v1("1\n" + std::string(19, '1') + "\n1\n"), invalid},
      {"map in data past the member", v1("1\n0\n3\n"), invalid},
      {"map in data cut",
       tarOf({pax(paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.realsize", "9")),
              {.name = "x", .data = "300\n" + repeat("0\n", 254), .size = octal(2048, 12)}},
             false),
       "next: unexpected EOF"},
      {"map in data over 1 MiB", v1(big_map), "next: tar: sparse map too large"},
  };
  // The reasons begin with "next:", so a bad map is refused before any byte of its member is
  // handed out.
  for (const Case& c : cases) EXPECT_EQ(scan(c.tar), c.reason) << c.what;
}

}  // namespace
}  // namespace archive
