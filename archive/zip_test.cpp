#include "archive/zip.h"

#include <gtest/gtest.h>

#include <optional>

#include "archive/mode.h"
#include "tests/package_writer.h"
#include "tests/test_util.h"
#include "tests/zip_reading.h"

// The cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace archive {
namespace {

// ---------------------------------------------------------------------------
// A writer of small ZIP archives with the knobs these tests turn.

using testutil::Crc;
using testutil::Put16;
using testutil::Put32;
using testutil::Put64;
using testutil::RawDeflate;
using testutil::ReadZipDirectory;
using testutil::ReadZipEntry;

struct Item {
  std::string name;
  std::string data;
  std::uint16_t method = 8;
  std::uint16_t made_by = 3 << 8 | 20;
  std::uint32_t external = 0100644u << 16;
  bool descriptor = false;
  bool descriptor_signature = true;
  std::optional<std::string> body;  // stored bytes in place of the encoded data
  // Values written to the central directory in place of the true ones.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> descriptor_crc;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::uint64_t> header_offset;
  bool zip64 = false;  // saturated fields with the values in a ZIP64 extra
};

struct Options {
  bool zip64_end = false;  // ZIP64 end records, the plain one saturated
  std::optional<std::uint64_t> records;
  std::optional<std::uint64_t> directory_offset;
  std::optional<std::uint64_t> directory_size;
  std::string comment;
  bool cut_end = false;  // leave out the end record
  std::string prefix;    // bytes in front, left out of the offsets
};

// What the headers of an item give: its stored bytes and the values in
// place of the true ones where the item sets them.
struct Written {
  std::string body;
  std::uint32_t crc;
  std::uint64_t size;
  std::uint64_t csize;
  std::uint64_t offset;
  std::uint16_t flags;
};

Written writtenOf(const Item& item, std::uint64_t offset) {
  Written w;
  w.body = item.body ? *item.body : item.method == 8 ? RawDeflate(item.data) : item.data;
  w.crc = item.crc.value_or(Crc(item.data));
  w.size = item.size.value_or(item.data.size());
  w.csize = item.compressed_size.value_or(w.body.size());
  w.offset = item.header_offset.value_or(offset);
  w.flags = item.descriptor ? 0x08 : 0;
  return w;
}

// The local header, the data and the data descriptor of an item.
void putLocal(std::string* out, const Item& item, const Written& w) {
  *out += "PK\x03\x04";
  Put16(out, 20);
  Put16(out, w.flags);
  Put16(out, item.method);
  Put32(out, 0);
  Put32(out, item.descriptor ? 0 : w.crc);
  Put32(out, item.descriptor ? 0 : w.csize);
  Put32(out, item.descriptor ? 0 : w.size);
  Put16(out, item.name.size());
  Put16(out, 3);  // a local extra field of its own, to be skipped
  *out += item.name;
  *out += "xyz";
  *out += w.body;
  if (item.descriptor) {
    if (item.descriptor_signature) *out += "PK\x07\x08";
    Put32(out, item.descriptor_crc.value_or(w.crc));
    Put32(out, w.csize);
    Put32(out, w.size);
  }
}

// The central-directory header of an item.
void putCentral(std::string* dir, const Item& item, const Written& w) {
  std::string extra;
  if (item.zip64) {
    Put16(&extra, 0x0001);
    Put16(&extra, 24);
    Put64(&extra, w.size);
    Put64(&extra, w.csize);
    Put64(&extra, w.offset);
  }
  *dir += "PK\x01\x02";
  Put16(dir, item.made_by);
  Put16(dir, 20);
  Put16(dir, w.flags);
  Put16(dir, item.method);
  Put32(dir, 0);
  Put32(dir, w.crc);
  Put32(dir, item.zip64 ? 0xffffffff : w.csize);
  Put32(dir, item.zip64 ? 0xffffffff : w.size);
  Put16(dir, item.name.size());
  Put16(dir, extra.size());
  Put16(dir, 0);
  Put16(dir, 0);
  Put16(dir, 0);
  Put32(dir, item.external);
  Put32(dir, item.zip64 ? 0xffffffff : w.offset);
  *dir += item.name;
  *dir += extra;
}

// The end records of a directory of |records| entries and |dir_size| bytes
// at |dir_offset|.
void putEnd(std::string* out, const Options& opt, std::uint64_t records, std::uint64_t dir_size,
            std::uint64_t dir_offset) {
  if (opt.zip64_end) {
    const std::uint64_t end64 = out->size();
    *out += "PK\x06\x06";
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, records);
    Put64(out, records);
    Put64(out, dir_size);
    Put64(out, dir_offset);
    *out += "PK\x06\x07";
    Put32(out, 0);
    Put64(out, end64);
    Put32(out, 1);
  }
  *out += "PK\x05\x06";
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, opt.zip64_end ? 0xffff : records);
  Put16(out, opt.zip64_end ? 0xffff : records);
  Put32(out, opt.zip64_end ? 0xffffffff : dir_size);
  Put32(out, opt.zip64_end ? 0xffffffff : dir_offset);
  Put16(out, opt.comment.size());
  *out += opt.comment;
}

std::string makeZip(const std::vector<Item>& items, const Options& opt = {}) {
  std::string out, dir;
  for (const Item& item : items) {
    const Written w = writtenOf(item, out.size());
    putLocal(&out, item, w);
    putCentral(&dir, item, w);
  }
  const std::uint64_t dir_offset = opt.directory_offset.value_or(out.size());
  const std::uint64_t records = opt.records.value_or(items.size());
  const std::uint64_t dir_size = opt.directory_size.value_or(dir.size());
  out += dir;
  if (!opt.cut_end) putEnd(&out, opt, records, dir_size, dir_offset);
  return opt.prefix + out;
}

// ---------------------------------------------------------------------------

using testutil::RecordingSink;

// Opens and reads entry |i| of |zip|; the first failure's text, or "".
std::string readEntry(const std::string& zip, std::size_t i, std::string* data = nullptr) {
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  if (Error err = ReadZipDirectory(source, &entries)) return "directory: " + err.text;
  if (i >= entries.size()) return "no entry";
  std::uint64_t offset = 0;
  if (Error err = OpenZipEntry(source, entries[i], &offset)) return "open: " + err.text;
  RecordingSink sink;
  Error err = ReadZipEntry(source, entries[i], offset, sink);
  if (data) *data = sink.text;
  return err ? "read: " + err.text : "";
}

// 200 KB that deflate shrinks but not to nothing.
std::string text200k() {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += std::to_string(i * 7919 % 100003) + ",";
  return s;
}

// Reads the one entry of a ZIP holding |data| stored (0) or deflated (8).
void readOnlyEntry(const std::string& data, std::uint16_t method, RecordingSink* sink) {
  const std::string zip = makeZip({{.name = "a.txt", .data = data, .method = method}});
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(ReadZipDirectory(source, &entries));
  std::uint64_t offset = 0;
  ASSERT_FALSE(OpenZipEntry(source, entries[0], &offset));
  ASSERT_FALSE(ReadZipEntry(source, entries[0], offset, *sink));
}

TEST(ZipRead, DeliversStoredAndDeflatedDataInBoundedChunks) {
  const std::string big = text200k();
  // Larger data come in pieces of at most kPiece bytes; inflated ones in
  // whole pieces, however the compressed bytes were read.
  const std::string huge = text200k() + testutil::Noise(3 * kPiece);
  for (std::uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    RecordingSink sink;
    readOnlyEntry(big, method, &sink);
    EXPECT_EQ(sink.text, big);
    EXPECT_EQ(sink.largest, big.size());  // no more than kPiece: in one piece

    RecordingSink pieces;
    readOnlyEntry(huge, method, &pieces);
    EXPECT_EQ(pieces.text, huge);
    EXPECT_LE(pieces.largest, kPiece);
    if (method == 8) {
      EXPECT_EQ(pieces.largest, kPiece);
    }
  }
}

TEST(ZipRead, ReportsTheDirectoryInItsOrderWithNamesByteForByte) {
  const std::string odd_name("dir\\sub/\xff\xfe name", 16);
  const std::string zip = makeZip({
      {.name = "z.txt", .data = "last letter"},
      {.name = odd_name, .data = "", .method = 0},
      {.name = "a.txt", .data = "first letter", .method = 0},
  });
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(ReadZipDirectory(source, &entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "z.txt");
  EXPECT_EQ(entries[1].name, odd_name);
  EXPECT_EQ(entries[2].name, "a.txt");
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[2].method, 0);
  EXPECT_EQ(entries[2].size, 12u);
  EXPECT_EQ(entries[2].crc32, Crc("first letter"));
  std::string data;
  EXPECT_EQ(readEntry(zip, 0, &data), "");
  EXPECT_EQ(data, "last letter");
}

TEST(ZipRead, TakesTheModeFromTheSystemThatMadeTheArchive) {
  constexpr std::uint16_t kUnix = 3 << 8, kMac = 19 << 8, kDos = 0, kNtfs = 11 << 8,
                          kVfat = 14 << 8, kOther = 6 << 8;
  struct Case {
    std::string name;
    std::uint16_t made_by;
    std::uint32_t external;
    std::uint32_t mode;
  } cases[] = {
      {"unix file", kUnix, 0100755u << 16, 0100755},
      {"unix special bits", kUnix, 0107750u << 16, 0107750},
      {"unix link", kUnix, 0120777u << 16, kModeSymlink | 0777},
      {"unix dir/", kUnix, 040700u << 16, kModeDir | 0700},
      {"unix regular named/", kUnix, 0100644u << 16, kModeDir | 0644},
      {"mac link", kMac, 0120755u << 16, kModeSymlink | 0755},
      {"dos file", kDos, 0x20, 0666},
      {"dos read-only", kDos, 0x21, 0444},
      {"dos folder", kDos, 0x10, kModeDir | 0777},
      {"dos read-only folder", kDos, 0x11, kModeDir | 0555},
      {"ntfs read-only", kNtfs, 0x01, 0444},
      {"vfat folder", kVfat, 0x10, kModeDir | 0777},
      {"dos named/", kDos, 0x20, kModeDir | 0666},
      {"dos program.EXE", kDos, 0x20, 0777},  // known by its name
      {"ntfs read-only.exe", kNtfs, 0x21, 0555},
      {"vfat.exe.txt", kVfat, 0x20, 0666},
      {"other.exe", kOther, 0xffffffff, 0},
      {"other", kOther, 0xffffffff, 0},
      {"other/", kOther, 0xffffffff, kModeDir},
  };
  std::vector<Item> items;
  for (const Case& c : cases)
    items.push_back({.name = c.name, .made_by = c.made_by, .external = c.external});
  const std::string zip = makeZip(items);  // the source only views it
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(ReadZipDirectory(source, &entries));
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].mode, cases[i].mode)
        << cases[i].name << ": " << std::oct << entries[i].mode;
}

TEST(ZipRead, ReadsZip64RecordsAndFields) {
  const std::string big = text200k();
  const std::string zip =
      makeZip({{.name = "one", .data = big, .zip64 = true},
               {.name = "two", .data = "2", .method = 0, .descriptor = true, .zip64 = true}},
              {.zip64_end = true, .comment = "made by hand"});
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(ReadZipDirectory(source, &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size, big.size());
  EXPECT_EQ(entries[1].size, 1u);
  EXPECT_EQ(entries[1].compressed_size, 1u);
  EXPECT_GT(entries[1].header_offset, 0u);
  std::string data;
  EXPECT_EQ(readEntry(zip, 0, &data), "");
  EXPECT_EQ(data, big);
  EXPECT_EQ(readEntry(zip, 1, &data), "");
  EXPECT_EQ(data, "2");
}

TEST(ZipRead, InflatesAnEntryToTheEndOfItsOutput) {
  // A few hundred compressed bytes that decode to several output buffers:
  // the last compressed byte is taken while decoded bytes still wait for
  // room. Sizes just past the usual buffer sizes make that happen whatever
  // the inflater's appetite for input; 262,304 is a test archive's entry.
  std::vector<std::size_t> sizes = {262304};
  for (std::size_t power : {1u << 16, 1u << 17, 1u << 18, 1u << 20})
    for (std::size_t past : {1, 7, 258}) sizes.push_back(power + past);
  for (std::size_t size : sizes) {
    std::string data(size, 'a');
    for (std::size_t i = 0; i < size; i += 4099) data[i] = 'b';
    const std::string zip = makeZip({{.name = "a", .data = data}});
    ASSERT_LT(zip.size(), 2000u);
    std::string out;
    EXPECT_EQ(readEntry(zip, 0, &out), "") << size;
    EXPECT_TRUE(out == data) << size << ": " << out.size() << " bytes";
  }
}

TEST(ZipRead, OneReaderReadsEntriesInTurnEachFromItsOwnStart) {
  // The reader keeps its buffers and inflater from entry to entry: nothing of
  // one entry, not even of one that failed half-way, may reach the next.
  const std::string big = text200k();
  const std::string zip = makeZip({
      {.name = "big", .data = big},
      {.name = "stored", .data = "stored bytes", .method = 0},
      {.name = "cut", .data = big, .compressed_size = 300},
      {.name = "corrupt", .data = "x", .body = std::string("\x07", 1)},
      {.name = "small", .data = "small"},
  });
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(ReadZipDirectory(source, &entries));
  ZipEntryReader reader(source);
  struct Step {
    std::size_t entry;
    std::string data;
    std::string reason;
  } steps[] = {
      {0, big, ""},
      {1, "stored bytes", ""},
      {2, "", "unexpected EOF"},
      {4, "small", ""},
      {3, "", "flate: corrupt input before offset 1"},
      {0, big, ""},
      {4, "small", ""},
  };
  for (const Step& step : steps) {
    std::uint64_t offset = 0;
    ASSERT_FALSE(OpenZipEntry(source, entries[step.entry], &offset));
    RecordingSink sink;
    const Error err = reader.Read(entries[step.entry], offset, sink);
    EXPECT_EQ(err ? err.text : "", step.reason) << entries[step.entry].name;
    if (!step.reason.empty()) continue;
    EXPECT_TRUE(sink.text == step.data) << entries[step.entry].name;
  }
}

// The directory read entry by entry, as often as needed: each reading gives
// the same entries, and the count is checked at the end of each, after the
// entries before it.
TEST(ZipRead, ReadsTheDirectoryEntryByEntryAsOftenAsAsked) {
  const std::vector<Item> items = {
      {.name = "a", .data = "alpha"}, {.name = "b/", .data = ""}, {.name = "c", .data = "gamma"}};
  struct Case {
    const char* what;
    std::string zip;
    std::string reason;  // at the end
  } cases[] = {
      {"plain", makeZip(items), ""},
      {"zip64", makeZip(items, {.zip64_end = true}), ""},
      {"bytes in front", makeZip(items, {.prefix = "stub"}), ""},
      {"more counted than there are", makeZip(items, {.records = 4}), "zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(c.zip);
    ZipDirectoryReader directory(source);
    ZipEntry entry;
    bool end = false;
    EXPECT_EQ(directory.Next(&entry, &end).text, "zip: not a valid zip file");  // not opened
    ASSERT_FALSE(directory.Open());
    for (int reading = 0; reading < 2; ++reading) {
      for (const Item& item : items) {
        ASSERT_FALSE(directory.Next(&entry, &end));
        ASSERT_FALSE(end);
        EXPECT_EQ(entry.name, item.name);
        std::uint64_t offset = 0;
        ASSERT_FALSE(OpenZipEntry(source, entry, &offset));
        RecordingSink sink;
        EXPECT_FALSE(ReadZipEntry(source, entry, offset, sink));
        EXPECT_EQ(sink.text, item.data);
      }
      for (int again = 0; again < 2; ++again) {
        const Error err = directory.Next(&entry, &end);
        EXPECT_EQ(err ? err.text : "", c.reason);
        EXPECT_EQ(end, c.reason.empty());
      }
      directory.Rewind();
    }
  }
}

// Every entry of |zip|, read whole; the first failure's text, or "".
std::string readAll(const std::string& zip, std::vector<std::string>* data) {
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  if (Error err = ReadZipDirectory(source, &entries)) return "directory: " + err.text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    data->emplace_back();
    if (std::string err = readEntry(zip, i, &data->back()); !err.empty()) return err;
  }
  return "";
}

TEST(ZipRead, ReadsAnArchiveWithBytesInFrontThatItsOffsetsLeaveOut) {
  // As a self-extracting stub is put in front: the offsets still count from
  // the archive's own start, and the directory ends where the end records
  // begin.
  const std::string stub = "MZ" + std::string(3000, '\x90') + "PK\x01\x02 not a header";
  const std::vector<Item> items = {
      {.name = "a", .data = "alpha alpha alpha"},
      {.name = "b", .data = "beta", .method = 0, .descriptor = true},
  };
  const std::vector<Item> wide = {
      {.name = "a", .data = "alpha alpha alpha", .zip64 = true},
      {.name = "b", .data = "beta", .method = 0, .zip64 = true},
  };
  struct Case {
    std::string what;
    std::string zip;
  } cases[] = {
      {"plain", makeZip(items, {.prefix = stub})},
      {"with a comment", makeZip(items, {.comment = "a comment", .prefix = stub})},
      {"zip64 records", makeZip(items, {.zip64_end = true, .prefix = stub})},
      {"zip64 fields", makeZip(wide, {.zip64_end = true, .prefix = stub})},
      {"one byte", makeZip(items, {.prefix = "x"})},
      {"none", makeZip(items)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> data;
    EXPECT_EQ(readAll(c.zip, &data), "") << c.what;
    EXPECT_EQ(data, (std::vector<std::string>{"alpha alpha alpha", "beta"})) << c.what;
  }
  std::vector<std::string> data;
  EXPECT_EQ(readAll(makeZip({}, {.prefix = stub}), &data), "");
  EXPECT_TRUE(data.empty());
}

TEST(ZipRead, RefusesOffsetsThatNoPrefixExplains) {
  const std::vector<Item> items = {{.name = "a", .data = "alpha"}};
  const std::string valid = "directory: zip: not a valid zip file";
  const std::string open = "open: zip: not a valid zip file";
  struct Case {
    std::string what;
    std::string zip;
    std::string reason;
  } cases[] = {
      {"directory size too large", makeZip(items, {.directory_size = 1000, .prefix = "stub"}),
       valid},
      {"directory size too small", makeZip(items, {.directory_size = 10, .prefix = "stub"}), valid},
      {"directory that would start before the archive",
       makeZip(items, {.directory_offset = 1 << 20, .prefix = "stub"}), valid},
      {"zip64 directory size wrong",
       makeZip(items, {.zip64_end = true, .directory_size = 1, .prefix = "stub"}), valid},
      {"local header not where the prefix puts it",
       makeZip({{.name = "a", .data = "alpha", .header_offset = 7}}, {.prefix = "stub"}), open},
      {"directory offset one short, no prefix",
       makeZip(items, {.directory_offset = makeZip(items).find("PK\x01\x02") - 1}), open},
  };
  for (const Case& c : cases) EXPECT_EQ(readEntry(c.zip, 0), c.reason) << c.what;
}

// Other readers (unzip, bsdtar, Python's zipfile) take the last end record
// and find the directory from where it stands. Whatever an earlier record or
// the stated offset alone would lead to, a package installs what they show
// or nothing.
TEST(ZipRead, TakesTheLastEndRecordAsOtherReadersDo) {
  const std::vector<Item> items = {{.name = "a", .data = "alpha"}};
  // An end record that counts one entry where none is.
  std::string fake = "PK\x05\x06";
  Put16(&fake, 0);
  Put16(&fake, 0);
  Put16(&fake, 1);
  Put16(&fake, 1);
  Put32(&fake, 46);
  Put32(&fake, 0);
  std::string fits = fake, too_long = fake;
  Put16(&fits, 0);
  Put16(&too_long, 0xffff);
  // Two archives of one entry named alike; "shown" is what the others read
  // where both stand in one file, the second.
  const std::string hidden = makeZip({{.name = "a", .data = "hidden", .method = 0}});
  const std::string shown = makeZip({{.name = "a", .data = "shown", .method = 0}});
  const std::string same_layout = makeZip({{.name = "a", .data = "SHOWN!", .method = 0}});
  // |zip| with the comment length of its end record set to |length|.
  const auto comment_length = [](std::string zip, std::uint16_t length) {
    zip.resize(zip.size() - 2);
    Put16(&zip, length);
    return zip;
  };
  // |first| with |rest| in its comment: its end record's comment ends where
  // the file does.
  const auto holding = [&](const std::string& first, const std::string& rest) {
    return comment_length(first, static_cast<std::uint16_t>(rest.size())) + rest;
  };
  const std::string invalid = "directory: zip: not a valid zip file";
  struct Case {
    std::string what;
    std::string zip;
    std::string reason;  // empty: the entry reads
    std::string data = "";
  } cases[] = {
      {"bytes after the archive", makeZip(items) + "appended", "", "alpha"},
      {"a signature after the archive with no whole record after it", makeZip(items) + "PK\x05\x06",
       "", "alpha"},
      {"two archives joined", hidden + shown, "", "shown"},
      // The second's offsets lead to the first's directory too.
      {"two archives of one layout joined", hidden + same_layout, invalid},
      {"an archive in the comment of another", holding(hidden, shown), "", "shown"},
      {"an archive with bytes after it in the comment of another", holding(hidden, shown + "after"),
       "", "shown"},
      {"an archive whose comment runs past the end in the comment of another",
       holding(hidden, comment_length(shown, 100)), invalid},
      // The end record in the comment is the last; it leads nowhere.
      {"a record in the comment that ends with it", makeZip(items, {.comment = fits}), invalid},
      {"a record in the comment whose comment would not fit", makeZip(items, {.comment = too_long}),
       invalid},
      {"a record in the comment with more after it", makeZip(items, {.comment = fits + "more"}),
       invalid},
  };
  for (const Case& c : cases) {
    std::string data;
    EXPECT_EQ(readEntry(c.zip, 0, &data), c.reason) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
  }
}

TEST(ZipRead, ComparesTheZip64CountWhole) {
  const std::vector<Item> items = {{.name = "a", .data = "a"}, {.name = "b", .data = "b"}};
  EXPECT_EQ(readEntry(makeZip(items, {.zip64_end = true, .records = 2 + 65536}), 0),
            "directory: zip: not a valid zip file");
  EXPECT_EQ(readEntry(makeZip(items, {.zip64_end = true, .records = 2}), 0), "");
  // The 16-bit count of an archive without ZIP64 records wraps.
  std::vector<Item> many(65536 + 2);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].name = std::to_string(i);
    many[i].method = 0;
  }
  const std::string zip = makeZip(many, {.records = 2});
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  EXPECT_FALSE(ReadZipDirectory(source, &entries));
  EXPECT_EQ(entries.size(), many.size());
}

TEST(ZipRead, ChecksTheCrcOnlyWhereTheArchiveGivesOne) {
  // A zero CRC without a data descriptor is not compared; with one it is.
  EXPECT_EQ(readEntry(makeZip({{.name = "a", .data = "abc", .crc = 0}}), 0), "");
  EXPECT_EQ(readEntry(makeZip({{.name = "a", .data = "abc", .descriptor = true, .crc = 0}}), 0),
            "read: zip: checksum error");
  // Descriptors with and without their signature.
  EXPECT_EQ(readEntry(makeZip({{.name = "a", .data = "abc", .descriptor = true}}), 0), "");
  EXPECT_EQ(
      readEntry(
          makeZip(
              {{.name = "a", .data = "abc", .descriptor = true, .descriptor_signature = false}}),
          0),
      "");
}

TEST(ZipRead, PassesOnTheSinksError) {
  const std::string zip = makeZip({{.name = "a", .data = "abc"}});
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(ReadZipDirectory(source, &entries));
  std::uint64_t offset = 0;
  ASSERT_FALSE(OpenZipEntry(source, entries[0], &offset));
  RecordingSink sink;
  sink.fail = true;
  EXPECT_EQ(ReadZipEntry(source, entries[0], offset, sink).text, "disk full");
}

TEST(ZipRead, RefusesBrokenArchivesWithTheirReasons) {
  const std::string good = makeZip({{.name = "a", .data = "hello hello hello"}});
  // A deflate stream of a stored block "hello" and then a block of the
  // reserved type: bad at the 11th byte of the entry's data.
  const std::string bad_block = std::string(
      "\x00\x05\x00\xfa\xff"
      "hello"
      "\x07",
      11);
  const std::string hello = RawDeflate("hello hello hello");
  struct Case {
    std::string what;
    std::string zip;
    std::string reason;
  } cases[] = {
      {"empty input", "", "directory: zip: not a valid zip file"},
      {"not a zip", std::string(100, 'x'), "directory: zip: not a valid zip file"},
      {"no end record", makeZip({{.name = "a"}}, {.cut_end = true}),
       "directory: zip: not a valid zip file"},
      {"comment longer than what follows", good.substr(0, good.size() - 2) + "\x09\x00",
       "directory: zip: not a valid zip file"},
      {"fewer headers than counted", makeZip({{.name = "a"}}, {.records = 2}),
       "directory: zip: not a valid zip file"},
      {"directory past the end", makeZip({{.name = "a"}}, {.directory_offset = 1 << 20}),
       "directory: zip: not a valid zip file"},
      {"zip64 size without its field",
       makeZip({{.name = "a", .data = "abc", .compressed_size = 0xffffffff}}),
       "directory: zip: not a valid zip file"},
      {"method bzip2", makeZip({{.name = "a", .data = "abc", .method = 12}}),
       "open: zip: unsupported compression algorithm"},
      {"no local header there", makeZip({{.name = "a", .data = "abc", .header_offset = 5}}),
       "open: zip: not a valid zip file"},
      {"wrong crc", makeZip({{.name = "a", .data = "abc", .crc = 0x12345678}}),
       "read: zip: checksum error"},
      {"wrong crc in the descriptor",
       makeZip({{.name = "a", .data = "abc", .descriptor = true, .descriptor_crc = 1}}),
       "read: zip: checksum error"},
      {"more data than declared, deflated",
       makeZip({{.name = "a", .data = "hello hello hello", .size = 5}}),
       "read: zip: not a valid zip file"},
      {"more data than declared, stored",
       makeZip({{.name = "a", .data = "hello", .method = 0, .size = 4}}),
       "read: zip: not a valid zip file"},
      {"less data than declared, deflated",
       makeZip({{.name = "a", .data = "hello hello hello", .size = 18}}), "read: unexpected EOF"},
      {"less data than declared, stored",
       makeZip({{.name = "a", .data = "hello", .method = 0, .size = 6}}), "read: unexpected EOF"},
      {"deflate stream longer than its compressed size",
       makeZip({{.name = "a", .data = "hello hello hello", .compressed_size = hello.size() - 1}}),
       "read: unexpected EOF"},
      {"corrupt deflate data", makeZip({{.name = "a", .data = "hello", .body = bad_block}}),
       "read: flate: corrupt input before offset 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(readEntry(c.zip, 0), c.reason) << c.what;
}

TEST(ZipRead, ReportsAMissingDescriptorAsACutArchive) {
  // The directory says where the data ends; nothing follows it there.
  std::string zip = makeZip({{.name = "a",
                              .data = "abc",
                              .method = 0,
                              .descriptor = true,
                              .descriptor_signature = false}});
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  ASSERT_FALSE(ReadZipDirectory(source, &entries));
  std::uint64_t offset = 0;
  ASSERT_FALSE(OpenZipEntry(source, entries[0], &offset));
  // Only the data remains of the package past the local header.
  const std::string cut = zip.substr(0, offset + 3);
  MemorySource short_source(cut);
  RecordingSink sink;
  EXPECT_EQ(ReadZipEntry(short_source, entries[0], offset, sink).text, "unexpected EOF");
}

}  // namespace
}  // namespace archive
