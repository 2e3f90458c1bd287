// Unpacking packages built in the test into a real staging folder.

#include "extract/extract.h"

#include <gtest/gtest.h>

#include <functional>

#include "archive/mode.h"
#include "extract/files.h"
#include "tests/package_writer.h"
#include "tests/system.h"
#include "tests/test_util.h"

namespace extract {
namespace {

using testutil::Exists;
using testutil::List;
using testutil::MakeTar;
using testutil::MakeZip;
using testutil::Noise;
using testutil::Read;
using testutil::TarItem;
using testutil::Tree;
using testutil::ZipItem;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

const char kDest[] = "./veldrin_update";

using testutil::OnWindows;
std::string sep(std::string path) {
  if (OnWindows())
    for (char& c : path)
      if (c == '/') c = '\\';
  return path;
}
bool readOnly(const std::string& path) {
  host::FileInfo info;
  return !host::Stat(path, &info) && info.read_only;
}
// Whether this system makes symbolic links (Wine does not).
bool canSymlink() {
  testutil::Write("probe-target", "x");
  const bool ok = !host::Symlink("probe-target", "probe-link") && Exists("probe-link");
  (void)host::RemoveTree("probe-link");
  (void)host::RemoveTree("probe-target");
  return ok;
}

base::Error unpackZipBytes(const std::string& bytes) {
  archive::MemorySource source(bytes);
  return UnpackZip(source, kDest);
}
base::Error unpackGzipBytes(const std::string& bytes) {
  archive::MemoryStream stream(bytes);
  return UnpackGzip(stream, kDest, bytes.size());
}

// The disk space the file at |path| takes; UINT64_MAX when it cannot be told.
std::uint64_t DiskUse(const std::string& path) {
  host::InputFile file;
  std::uint64_t bytes = 0;
  if (file.Open(path) || file.DiskUse(&bytes)) return UINT64_MAX;
  return bytes;
}

// Notes, whenever asked, the most disk space the file at |path| has taken:
// a reservation shows there before the file's data come.
class DiskWatch {
 public:
  explicit DiskWatch(std::string path) : path_(std::move(path)) {}
  void Look() {
    if (Exists(path_)) most_ = std::max(most_, DiskUse(path_));
  }
  std::uint64_t most() const { return most_; }

 private:
  std::string path_;
  std::uint64_t most_ = 0;
};

// A package in memory that lets |watch| look at every read. The stream hands
// out little at a time (|most| bytes), so that the gzip reader reads as it
// goes.
class WatchedSource : public archive::Source {
 public:
  WatchedSource(std::string_view bytes, DiskWatch& watch) : bytes_(bytes), watch_(watch) {}
  std::uint64_t Size() const override { return bytes_.Size(); }
  base::Error ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                     std::size_t* got) const override {
    watch_.Look();
    return bytes_.ReadAt(offset, buf, n, got);
  }

 private:
  archive::MemorySource bytes_;
  DiskWatch& watch_;
};
class WatchedStream : public archive::Stream {
 public:
  WatchedStream(std::string_view bytes, DiskWatch& watch, std::size_t most = 4096)
      : bytes_(bytes), watch_(watch), most_(most) {}
  base::Error Read(void* buf, std::size_t n, std::size_t* got) override {
    watch_.Look();
    return bytes_.Read(buf, std::min(n, most_), got);
  }

 private:
  archive::MemoryStream bytes_;
  DiskWatch& watch_;
  std::size_t most_;
};

class UnpackTest : public testutil::TempDirTest {};

TEST_F(UnpackTest, ZipGivesFoldersFilesAndLaterEntriesWin) {
  const std::string zip = MakeZip({
      {.name = "veldrin/a.txt", .data = "first"},
      {.name = "veldrin\\lib\\x.dll", .data = "x", .deflate = true},
      {.name = "veldrin\\stored\\", .unix_mode = 0100644, .made_by = 0},
      {.name = "veldrin/empty/", .unix_mode = 040755},
      {.name = "", .data = "skipped"},
      {.name = "veldrin/a.txt", .data = "second", .deflate = true},
  });
  base::Error err = unpackZipBytes(zip);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(Tree("veldrin_update"),
            (Strings{"veldrin/", "veldrin/a.txt", "veldrin/empty/", "veldrin/lib/",
                     "veldrin/lib/x.dll", "veldrin/stored/"}));
  EXPECT_EQ(Read("veldrin_update/veldrin/a.txt"), "second");
}

TEST_F(UnpackTest, OnlyOwnerWriteDecidesReadOnly) {
  const std::string zip = MakeZip({
      {.name = "veldrin/ro", .data = "r", .unix_mode = 0100444},
      {.name = "veldrin/rw", .data = "w", .unix_mode = 0104755},
      {.name = "veldrin/dos-ro", .data = "d", .made_by = 0, .dos_attributes = 0x01},
      {.name = "veldrin/dos-rw", .data = "d", .made_by = 11, .dos_attributes = 0x20},
      {.name = "veldrin/other", .data = "o", .made_by = 10},
  });
  ASSERT_FALSE(unpackZipBytes(zip));
  // On POSIX a file always gets owner read and write.
  const bool windows = OnWindows();
  EXPECT_EQ(readOnly("veldrin_update/veldrin/ro"), windows);
  EXPECT_FALSE(readOnly("veldrin_update/veldrin/rw"));
  EXPECT_EQ(readOnly("veldrin_update/veldrin/dos-ro"), windows);
  EXPECT_FALSE(readOnly("veldrin_update/veldrin/dos-rw"));
  EXPECT_EQ(readOnly("veldrin_update/veldrin/other"), windows);  // made elsewhere: mode 0
}

TEST_F(UnpackTest, ZipErrorsCarryTheStepAndTheTarget) {
  base::Error empty = unpackZipBytes("");
  EXPECT_EQ(empty.text, "Read the zip file: zip: not a valid zip file");
  EXPECT_FALSE(Exists("veldrin_update"));
  // The directory is read whole before anything is made from it.
  std::string miscounted =
      MakeZip({{.name = "veldrin/", .unix_mode = 040755}, {.name = "veldrin/a", .data = "a"}});
  miscounted[miscounted.size() - 12] = 3;  // the end record's count of entries
  EXPECT_EQ(unpackZipBytes(miscounted).text, "Read the zip file: zip: not a valid zip file");
  EXPECT_FALSE(Exists("veldrin_update"));

  std::string bad_method = MakeZip({{.name = "veldrin/a", .data = "abc"}});
  bad_method[8] = 12;                                   // local header method
  bad_method[bad_method.find("PK\x01\x02") + 10] = 12;  // directory method
  EXPECT_EQ(unpackZipBytes(bad_method).text, "Open file " + sep("veldrin_update/veldrin/a") +
                                                 ": zip: unsupported compression algorithm");

  std::string bad_crc = MakeZip({{.name = "veldrin/a", .data = "abc"}});
  bad_crc[bad_crc.find("abc")] = 'X';
  EXPECT_EQ(unpackZipBytes(bad_crc).text,
            "Read contents of file " + sep("veldrin_update/veldrin/a") + ": zip: checksum error");

  testutil::Write("veldrin_update/veldrin/file", "in the way");
  EXPECT_EQ(unpackZipBytes(MakeZip({{.name = "veldrin/file/", .unix_mode = 040755}}))
                .text.rfind("Create directory " + sep("veldrin_update/veldrin/file") + ": ", 0),
            0u);
  EXPECT_EQ(unpackZipBytes(MakeZip({{.name = "veldrin/file/x", .data = "x"}}))
                .text.rfind("Create file " + sep("veldrin_update/veldrin/file/x") + ": ", 0),
            0u);
}

TEST_F(UnpackTest, ZipStopsAtAnEntryOutsideAndWritesNothingAfterIt) {
  const std::string zip = MakeZip({
      {.name = "veldrin/before", .data = "b"},
      {.name = "veldrin/../../x.dll", .data = "x"},
      {.name = "veldrin/after/", .unix_mode = 040755},
      {.name = "veldrin/after.txt", .data = "a"},
  });
  base::Error err = unpackZipBytes(zip);
  EXPECT_EQ(err.text.rfind("Unpack veldrin/../../x.dll: ", 0), 0u) << err.text;
  EXPECT_EQ(List("."), Strings{"veldrin_update"});
  EXPECT_EQ(Tree("veldrin_update"), (Strings{"veldrin/", "veldrin/before"}));
}

// Hostile names, each in a package of its own: refused, nothing outside.
TEST_F(UnpackTest, RefusesNamesOutsideTheStagingFolder) {
  Strings names = {"../x", "veldrin/../../x", "..\\x", "veldrin\\..\\..\\x",
                   "../veldrin_update_x/y"};
  if (OnWindows())
    names.insert(names.end(), {"C:x", "veldrin/.../x", "veldrin/nul.txt", "veldrin/COM1.txt",
                               "veldrin/a.txt:ads", "veldrin/trailing.", "veldrin/blank ",
                               "veldrin/Con", "veldrin/a|b"});
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    (void)host::RemoveTree("veldrin_update");
    EXPECT_TRUE(unpackZipBytes(MakeZip({{.name = name, .data = "x"}})));
    // A tar name keeps its backslashes: only Windows reads them as separators.
    if (OnWindows() || name.find('\\') == std::string::npos) {
      EXPECT_TRUE(unpackGzipBytes(testutil::Gzip(MakeTar({{.name = name, .data = "x"}}))));
    }
    EXPECT_TRUE(List(".") == Strings{} || List(".") == Strings{"veldrin_update"}) << List(".")[0];
  }
}

TEST_F(UnpackTest, NamesTheJoinKeepsInsideLandThere) {
  const std::string tar = testutil::Gzip(MakeTar({
      {.name = "/veldrin/abs", .data = "a"},
      {.name = "veldrin/./x/../dot", .data = "d"},
  }));
  ASSERT_FALSE(unpackGzipBytes(tar));
  EXPECT_EQ(Tree("veldrin_update"), (Strings{"veldrin/", "veldrin/abs", "veldrin/dot"}));
}

TEST_F(UnpackTest, TarGivesFoldersFilesAndHardLinks) {
  const std::string tar = testutil::Gzip(MakeTar({
      {.name = "veldrin/", .type = '5', .mode = 0755},
      {.name = "veldrin/bin/app.exe", .data = "app", .mode = 0755},
      {.name = "veldrin/ro.txt", .data = "ro", .mode = 0444},
      {.name = "veldrin/dev", .type = '3'},
      {.name = "veldrin/fifo", .type = '6'},
      {.name = "veldrin/hard", .type = '1', .linkname = "veldrin/bin/app.exe"},
      {.name = "veldrin/bin/app.exe", .data = "app2", .mode = 0755},
  }));
  base::Error err = unpackGzipBytes(tar);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(Tree("veldrin_update"), (Strings{"veldrin/", "veldrin/bin/", "veldrin/bin/app.exe",
                                             "veldrin/hard", "veldrin/ro.txt"}));
  EXPECT_EQ(Read("veldrin_update/veldrin/hard"), "app2");
  EXPECT_EQ(readOnly("veldrin_update/veldrin/ro.txt"),
            OnWindows());  // POSIX: always owner write
}

TEST_F(UnpackTest, TarGivesAContiguousFileAsAFile) {
  ASSERT_FALSE(unpackGzipBytes(testutil::Gzip(MakeTar({
      {.name = "veldrin/c.bin", .type = '7', .data = "contiguous"},
  }))));
  EXPECT_EQ(Read("veldrin_update/veldrin/c.bin"), "contiguous");
}

TEST_F(UnpackTest, GzipOfSomethingElseIsOneFile) {
  ASSERT_FALSE(unpackGzipBytes(testutil::Gzip("just text")));
  EXPECT_EQ(Read("veldrin_update"), "just text");
}

TEST_F(UnpackTest, GzipErrorsCarryTheirStep) {
  EXPECT_EQ(unpackGzipBytes("").text, "Gunzip: EOF");
  EXPECT_EQ(unpackGzipBytes("not gzip at all").text, "Gunzip: gzip: invalid header");
  EXPECT_FALSE(Exists("veldrin_update"));
  std::string tar = MakeTar({{.name = "veldrin/a", .data = std::string(3000, 'a')}});
  std::string cut = testutil::Gzip(tar.substr(0, 1500));
  EXPECT_EQ(unpackGzipBytes(cut).text,
            "Read contents of file " + sep("veldrin_update/veldrin/a") + ": unexpected EOF");
}

// The file whose data fails goes (with whatever space was reserved for
// it); the files before it stay.
TEST_F(UnpackTest, AFileThatCannotBeFilledIsNotLeft) {
  const std::string big(100000, 'b');
  std::string zip = MakeZip({{.name = "veldrin/ok", .data = "fine"},
                             {.name = "veldrin/bad", .data = big, .deflate = true}});
  zip[zip.find("PK\x01\x02") - 40] ^= 0x55;  // in the deflated data of "bad"
  EXPECT_EQ(unpackZipBytes(zip).text.rfind(
                "Read contents of file " + sep("veldrin_update/veldrin/bad") + ": ", 0),
            0u);
  EXPECT_EQ(Read("veldrin_update/veldrin/ok"), "fine");
  EXPECT_FALSE(Exists("veldrin_update/veldrin/bad"));
  ASSERT_FALSE(host::RemoveTree("veldrin_update"));

  const std::string tar =
      MakeTar({{.name = "veldrin/ok", .data = "fine"}, {.name = "veldrin/bad", .data = big}});
  const std::string cut_gz = testutil::Gzip(tar.substr(0, 3000));
  archive::MemoryStream cut(cut_gz);
  EXPECT_EQ(UnpackGzip(cut, kDest, 1 << 20).text,
            "Read contents of file " + sep("veldrin_update/veldrin/bad") + ": unexpected EOF");
  EXPECT_EQ(Read("veldrin_update/veldrin/ok"), "fine");
  EXPECT_FALSE(Exists("veldrin_update/veldrin/bad"));
}

// A sparse member takes on disk about what it stores, not its size (it took
// its size: the holes were written as zeros).
TEST_F(UnpackTest, AFileWithHolesTakesTheDiskSpaceOfItsData) {
  constexpr std::uint64_t kSize = 48 << 20;
  struct Case {
    const char* what;
    std::vector<testutil::Piece> pieces;
  } cases[] = {
      {"data at both ends and between", {{0, "head"}, {20 << 20, "middle"}, {kSize - 4, "tail"}}},
      {"a hole at each end", {{30 << 20, "middle"}}},
      {"nothing but a hole", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package =
        testutil::Gzip(MakeTar(testutil::SparseFile("veldrin/data.bin", kSize, c.pieces)));
    base::Error err = unpackGzipBytes(package);
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(Tree("veldrin_update"), (Strings{"veldrin/", "veldrin/data.bin"}));
    std::string expected(kSize, '\0');
    for (const testutil::Piece& p : c.pieces) expected.replace(p.offset, p.text.size(), p.text);
    const std::string got = Read("veldrin_update/veldrin/data.bin");
    EXPECT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == expected);  // compared without printing 48 MiB
    EXPECT_LT(DiskUse("veldrin_update/veldrin/data.bin"), 1u << 20);
    ASSERT_FALSE(host::RemoveTree("veldrin_update"));
  }
}

// Two bytes of data at the end of one block and the start of the next place
// both blocks: a package of many such pieces between holes takes on disk no
// more than its size bounds, and is refused when it would (it took 2072
// times its size, charged 2 bytes a piece).
TEST_F(UnpackTest, DataBetweenHolesTakeNoMoreDiskThanThePackageBounds) {
  constexpr std::uint64_t kPieces = 20000, kApart = 8192;
  std::vector<testutil::Piece> pieces;
  for (std::uint64_t k = 1; k <= kPieces; ++k) pieces.push_back({k * kApart - 1, "ab"});
  const std::string package = testutil::Gzip(
      MakeTar(testutil::SparseFile("veldrin/data.bin", (kPieces + 1) * kApart, pieces)));
  const std::uint64_t bound = 1032 * package.size();
  const std::string file = sep("veldrin_update/veldrin/data.bin");
  DiskWatch watch(file);
  WatchedStream stream(package, watch, 64);  // a look every few pieces
  base::Error err = UnpackGzip(stream, kDest, package.size());
  watch.Look();
  EXPECT_LE(watch.most(), bound);
  if (err) {
    EXPECT_EQ(err.text, "Create file " + file +
                            ": would take more disk space than 1032 times the package's size (" +
                            std::to_string(bound) + " bytes)");
    EXPECT_FALSE(Exists(file));
  }
}

// A file of 1 TiB with a few bytes of data, in a file system of 16 MiB: it
// fits, at once (zeros were written until the file system was full).
TEST_F(UnpackTest, AFileOf1TiBWithHolesFitsASmallFileSystem) {
  ASSERT_FALSE(host::MkdirAll("small", 0755));
  if (base::Error err = testutil::MountSmallFileSystem("small", 16 << 20))
    GTEST_SKIP() << "no small file system to try it in: " << err.text;
  struct Unmount {
    ~Unmount() {
      (void)host::RemoveTree("small/veldrin_update");
      base::Error err = testutil::Unmount("small");
      EXPECT_FALSE(err) << err.text;
    }
  } unmount;
  constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
  const std::string package = testutil::Gzip(
      MakeTar(testutil::SparseFile("veldrin/big", kTiB, {{0, "head"}, {kTiB - 4, "tail"}})));
  archive::MemoryStream stream(package);
  base::Error err = UnpackGzip(stream, "small/veldrin_update", package.size());
  ASSERT_FALSE(err) << err.text;
  host::InputFile file;
  ASSERT_FALSE(file.Open("small/veldrin_update/veldrin/big"));
  std::uint64_t size = 0, use = 0;
  ASSERT_FALSE(file.Size(&size));
  ASSERT_FALSE(file.DiskUse(&use));
  EXPECT_EQ(size, kTiB);
  EXPECT_LT(use, 1u << 20);
  for (const auto& [offset, text] : {std::pair<std::uint64_t, std::string>{0, "head"},
                                     {kTiB / 2, std::string(4, '\0')},
                                     {kTiB - 4, "tail"}}) {
    char buf[4];
    std::size_t got = 0;
    ASSERT_FALSE(file.ReadAt(offset, buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), text) << offset;
  }
}

// A file is reserved on disk ahead of its data only as far as the package's
// bytes after that point could fill it, whatever its entry declares (it was
// as much as the entry declared, or the whole package could fill).
TEST_F(UnpackTest, ReservesNoMoreThanWhatIsLeftOfThePackageCouldFill) {
  constexpr std::uint64_t kDeclared = 64 << 20;
  const std::string big = sep("veldrin_update/veldrin/big");
  {
    // Stored, with ZIP64 sizes of 64 MiB and 256 KiB of data: refused
    // before anything is written, as the data it declares would run into
    // the central directory.
    const std::string zip =
        MakeZip({{.name = "veldrin/big", .data = Noise(256 << 10), .zip64_sizes = kDeclared}});
    DiskWatch watch(big);
    WatchedSource source(zip, watch);
    EXPECT_EQ(UnpackZip(source, kDest).text,
              "Read the zip file: zip: entry runs into the central directory");
    EXPECT_LT(watch.most(), 8u << 20);
    ASSERT_FALSE(host::RemoveTree("veldrin_update"));
  }
  {
    // Stored, 256 KiB of data that the directory says are 64 MiB.
    std::string zip = MakeZip({{.name = "veldrin/big", .data = Noise(256 << 10)}});
    const std::size_t central = zip.size() - 22 - 46 - std::string("veldrin/big").size();
    std::string size;
    testutil::Put32(&size, kDeclared);
    zip.replace(central + 24, 4, size);
    DiskWatch watch(big);
    WatchedSource source(zip, watch);
    EXPECT_EQ(UnpackZip(source, kDest).text, "Read contents of file " + big + ": unexpected EOF");
    EXPECT_LT(watch.most(), 8u << 20);
    ASSERT_FALSE(host::RemoveTree("veldrin_update"));
  }
  {
    // A tar member of 64 MiB cut after 64 KiB, which compress to little,
    // behind 1 MiB that does not compress.
    std::string tar = MakeTar({{.name = "veldrin/noise", .data = Noise(1 << 20)},
                               {.name = "veldrin/big", .data = std::string(64 << 10, 'x')}});
    const std::size_t header = 512 + (1 << 20);
    char size[12];
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(kDeclared));
    tar.replace(header + 124, 11, size);
    tar.replace(header + 148, 8, 8, ' ');
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[header + i]);
    char sum_text[8];
    std::snprintf(sum_text, sizeof sum_text, "%06o", sum);
    tar.replace(header + 148, 7, sum_text, 7);
    const std::string package = testutil::Gzip(tar.substr(0, header + 512 + (64 << 10)));
    DiskWatch watch(big);
    WatchedStream stream(package, watch);
    EXPECT_EQ(UnpackGzip(stream, kDest, package.size()).text,
              "Read contents of file " + big + ": unexpected EOF");
    EXPECT_EQ(Read("veldrin_update/veldrin/noise"), Noise(1 << 20));
    EXPECT_LT(watch.most(), 8u << 20);
  }
}

// Entries that share one entry's data write nothing (three copies of 1 MiB
// of zeros from a package of about 1 KiB wrote 3 MiB; then, bounded by what
// the package's bytes could unpack to, the first copy): the package is
// refused before anything is written.
TEST_F(UnpackTest, EntriesThatShareDataWriteNothing) {
  const std::string one =
      MakeZip({{.name = "veldrin/a", .data = std::string(1 << 20, '\0'), .deflate = true}});
  const std::size_t central = one.find("PK\x01\x02");
  const std::size_t end = one.size() - 22;
  std::string zip = one.substr(0, central);
  for (char name : {'a', 'b', 'c'}) {
    std::string record = one.substr(central, end - central);
    record.back() = name;  // the name ends the record
    zip += record;
  }
  testutil::Put32(&zip, 0x06054b50);
  testutil::Put32(&zip, 0);  // disks
  testutil::Put16(&zip, 3);
  testutil::Put16(&zip, 3);
  testutil::Put32(&zip, 3 * (end - central));
  testutil::Put32(&zip, central);
  testutil::Put16(&zip, 0);  // comment
  EXPECT_EQ(unpackZipBytes(zip).text,
            "Read the zip file: zip: entries overlap or are out of order");
  EXPECT_EQ(List("."), Strings{});
}

TEST_F(UnpackTest, ReadsTheGzipStreamToItsEndBeforeTheLinksAndSuccess) {
  // As GNU tar writes it: the end blocks, then zeros up to a 10 KiB record.
  std::string tar = MakeTar({
      {.name = "veldrin/a.txt", .data = "alpha"},
      {.name = "veldrin/hard", .type = '1', .linkname = "veldrin/a.txt"},
  });
  tar.resize(10240, '\0');
  const std::string gz = testutil::Gzip(tar);
  const std::string stored = testutil::GzipStored(tar);
  const std::string more = testutil::Gzip("more");
  const auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  const std::string checksum = "Read tar stream: gzip: invalid checksum";
  const std::string eof = "Read tar stream: unexpected EOF";
  struct Case {
    std::string what;
    std::string package;
    std::string error;
  } cases[] = {
      {"whole", gz, ""},
      {"zero padding after it", gz + std::string(3000, '\0'), ""},
      {"wrong crc", flip(gz, gz.size() - 8), checksum},
      {"wrong length", flip(gz, gz.size() - 4), checksum},
      {"changed byte in a stored block", flip(stored, stored.find("alpha")), checksum},
      {"changed byte in the end blocks", flip(stored, stored.size() - 100), checksum},
      {"missing trailer", gz.substr(0, gz.size() - 8), eof},
      {"cut in the trailer", gz.substr(0, gz.size() - 3), eof},
      {"cut in the end blocks", stored.substr(0, stored.size() - 2000), eof},
      {"a bad member after it", gz + flip(more, more.size() - 8), checksum},
      {"other bytes after it", gz + "junk", "Read tar stream: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unpackGzipBytes(c.package).text, c.error) << c.what;
    // The links come only after the whole stream was read and checked.
    EXPECT_EQ(Exists("veldrin_update/veldrin/hard"), c.error.empty()) << c.what;
    ASSERT_FALSE(host::RemoveTree("veldrin_update"));
  }
}

TEST_F(UnpackTest, ZipOffsetsPastTheEndGiveTheSameAnswerFromAFileAsFromMemory) {
  struct Case {
    const char* what;
    std::uint64_t offset;
  } cases[] = {{"2^63", 1ull << 63}, {"2^64 - 1", ~0ull}, {"1 MiB", 1u << 20}};
  const std::string expected = "Read the zip file: zip: not a valid zip file";
  for (const Case& c : cases) {
    const std::string zip = MakeZip({{.name = "veldrin/a", .data = "a", .zip64_offset = c.offset}});
    EXPECT_EQ(unpackZipBytes(zip).text, expected) << c.what;
    testutil::Write("package.zip", zip);
    host::InputFile file;
    ASSERT_FALSE(file.Open("package.zip"));
    std::uint64_t size = 0;
    ASSERT_FALSE(file.Size(&size));
    FileSource source(file, size);
    EXPECT_EQ(UnpackZip(source, kDest).text, expected) << c.what;
  }
}

struct LinkCase {
  const char* what;
  std::vector<TarItem> items;
};

TEST_F(UnpackTest, RefusesLinksThatLeadOut) {
  const LinkCase cases[] = {
      {"absolute", {{.name = "veldrin/l", .type = '2', .linkname = "/etc"}}},
      {"climbs out", {{.name = "veldrin/l", .type = '2', .linkname = "../../x"}}},
      {"ancestor", {{.name = "veldrin/a/l", .type = '2', .linkname = ".."}}},
      {"chain",
       {{.name = "veldrin/l1", .type = '2', .linkname = "l2"},
        {.name = "veldrin/l2", .type = '2', .linkname = "a"}}},
      {"through a link",
       {{.name = "veldrin/l1", .type = '2', .linkname = "l2/x"},
        {.name = "veldrin/l2", .type = '2', .linkname = "a"}}},
      {"hard link out", {{.name = "veldrin/h", .type = '1', .linkname = "../x"}}},
      // Inside the staging folder, but outside the tree that is installed.
      {"out of the installed tree", {{.name = "veldrin/x", .type = '2', .linkname = "../x"}}},
      {"out of the tree and back",
       {{.name = "veldrin/a/l", .type = '2', .linkname = "../../veldrin/a/f"}}},
      {"the installed tree itself", {{.name = "veldrin", .type = '2', .linkname = "other"}}},
      {"hard link out of the installed tree",
       {{.name = "other/f", .data = "f"},
        {.name = "veldrin/h", .type = '1', .linkname = "other/f"}}},
  };
  testutil::Write("x", "outside");
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    (void)host::RemoveTree("veldrin_update");
    std::vector<TarItem> items = {{.name = "veldrin/a/f", .data = "f"}};
    items.insert(items.end(), c.items.begin(), c.items.end());
    base::Error err = unpackGzipBytes(testutil::Gzip(MakeTar(items)));
    EXPECT_EQ(err.text.rfind("Create link " + sep("veldrin_update/veldrin"), 0), 0u) << err.text;
    EXPECT_EQ(List("."), (Strings{"veldrin_update", "x"}));
    EXPECT_FALSE(testutil::Lexists("veldrin_update/veldrin/x"));
    EXPECT_FALSE(testutil::Lexists("veldrin_update/veldrin/h"));
    EXPECT_EQ(Read("x"), "outside");
  }
}

// A package of nothing but a link named "." (or "a/..") would make the
// staging folder itself a link to the application folder.
TEST_F(UnpackTest, RefusesALinkThatWouldBeTheStagingFolder) {
  const std::string expected = "Create link veldrin_update: target . leads outside veldrin_update";
  base::Error err = unpackGzipBytes(
      testutil::Gzip(MakeTar({{.name = "veldrin/..", .type = '2', .linkname = "."}})));
  EXPECT_EQ(err.text, expected);
  EXPECT_FALSE(Exists("veldrin_update"));
  err = unpackZipBytes(MakeZip({{.name = ".", .data = ".", .unix_mode = 0120777}}));
  EXPECT_EQ(err.text, expected);
  EXPECT_FALSE(Exists("veldrin_update"));
}

TEST_F(UnpackTest, MakesSymbolicLinksOrSaysItCannot) {
  const bool can = canSymlink();
  const std::string zip = MakeZip({
      {.name = "veldrin/lib/a.so", .data = "a"},
      {.name = "veldrin/lib/l.so", .data = "a.so", .unix_mode = 0120777},
  });
  base::Error err = unpackZipBytes(zip);
  if (can) {
    ASSERT_FALSE(err) << err.text;
    EXPECT_TRUE(testutil::IsLink("veldrin_update/veldrin/lib/l.so"));
    EXPECT_EQ(Read("veldrin_update/veldrin/lib/l.so"), "a");
  } else {
    // Wine makes no symbolic links but reports success; the update must not.
    EXPECT_EQ(err.text.rfind("Create link " + sep("veldrin_update/veldrin/lib/l.so") + ": ", 0), 0u)
        << err.text;
  }
}

// Links outside the top folder are discarded with the staging folder; they
// only have to stay inside it.
TEST_F(UnpackTest, LinksBesideTheInstalledTreeStayInTheStagingFolder) {
  if (!canSymlink()) GTEST_SKIP() << "this system makes no symbolic links";
  base::Error err = unpackGzipBytes(testutil::Gzip(MakeTar({
      {.name = "veldrin/a", .data = "a"},
      {.name = "other/f", .data = "f"},
      {.name = "other/l", .type = '2', .linkname = "../veldrin/a"},
      {.name = "veldrin/h", .type = '1', .linkname = "veldrin/a"},
      {.name = "other/h", .type = '1', .linkname = "veldrin/a"},
  })));
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(Read("veldrin_update/other/l"), "a");
  EXPECT_EQ(Read("veldrin_update/veldrin/h"), "a");
  EXPECT_EQ(Read("veldrin_update/other/h"), "a");
}

// An address no link can hold is refused as soon as it is read, whatever
// carries it, before any link is kept.
TEST_F(UnpackTest, RefusesAnAddressTooLongForALinkWhenRead) {
  const std::string address(100 * 1024, 'x');  // more than either system takes
  const std::string pax = std::to_string(address.size() + 17) + " linkpath=" + address + "\n";
  ASSERT_EQ(pax.size(), address.size() + 17);  // a record's length counts itself
  struct Case {
    const char* what;
    std::string package;
    bool zip;
  };
  const Case cases[] = {
      {"pax",
       testutil::Gzip(MakeTar({{.name = "PaxHeaders/l", .type = 'x', .data = pax},
                               {.name = "veldrin/l", .type = '2', .linkname = "x"}})),
       false},
      {"pax hard link",
       testutil::Gzip(MakeTar({{.name = "PaxHeaders/l", .type = 'x', .data = pax},
                               {.name = "veldrin/l", .type = '1', .linkname = "x"}})),
       false},
      {"GNU long link",
       testutil::Gzip(MakeTar({{.name = "././@LongLink", .type = 'K', .data = address + '\0'},
                               {.name = "veldrin/l", .type = '2', .linkname = "x"}})),
       false},
      {"zip",
       MakeZip({{.name = "veldrin/l", .data = address, .unix_mode = 0120777, .deflate = true}}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)host::RemoveTree("veldrin_update");
    base::Error err = c.zip ? unpackZipBytes(c.package) : unpackGzipBytes(c.package);
    EXPECT_EQ(err.text, "Create link " + sep("veldrin_update/veldrin/l") +
                            ": target of 102400 bytes is too long for a link");
    EXPECT_FALSE(testutil::Lexists("veldrin_update/veldrin/l"));
  }
}

// The links are kept until the end of unpacking, within a budget of memory:
// their paths and addresses, and for symbolic links each level of their
// paths that the check adds to its tree. Past it the package is refused at
// once, before any link is made.
TEST_F(UnpackTest, RefusesLinksPastTheirMemoryBudget) {
  // 9000 addresses of 4000 bytes: 36 MB of addresses alone.
  const std::string address = "veldrin/" + std::string(3992, 'a');
  // 500 paths of 1000 levels each, below a folder of their own: half a
  // million folders of the check's tree.
  auto deep = [](int i) {
    std::string path = "veldrin/" + std::to_string(i);
    for (int k = 0; k < 1000; ++k) path += "/a";
    return path + "/l";
  };
  auto tar_gz = [](int n, const std::function<std::vector<TarItem>(int)>& link) {
    // One gzip member for every 500 links, which read as one stream; the
    // end blocks come once, at the end.
    auto member = [](const std::vector<TarItem>& items) {
      const std::string tar = MakeTar(items);
      return testutil::Gzip(std::string_view(tar).substr(0, tar.size() - 1024));
    };
    std::string gz =
        member({{.name = "veldrin/", .type = '5'}, {.name = "veldrin/f", .data = "f"}});
    for (int i = 0; i < n; i += 500) {
      std::vector<TarItem> items;
      for (int k = i; k < n && k < i + 500; ++k)
        for (TarItem& item : link(k)) items.push_back(std::move(item));
      gz += member(items);
    }
    return gz + testutil::Gzip(std::string(1024, '\0'));
  };
  // 9000 links of |type| named |name| and a number, each to the long address.
  auto long_addresses = [&](const std::string& name, char type) {
    return tar_gz(9000, [&](int i) {
      return std::vector<TarItem>{
          {.name = "././@LongLink", .type = 'K', .data = address + '\0'},
          {.name = name + std::to_string(i), .type = type, .linkname = "x"}};
    });
  };
  std::vector<ZipItem> deep_zip = {{.name = "veldrin/", .unix_mode = 040755},
                                   {.name = "veldrin/f", .data = "f"}};
  for (int i = 0; i < 500; ++i)
    deep_zip.push_back({.name = deep(i), .data = "f", .unix_mode = 0120777});
  struct Case {
    const char* what;
    std::string package;
    bool zip;
  };
  const Case cases[] = {
      {"long addresses", long_addresses("veldrin/l", '2'), false},
      {"hard links", long_addresses("veldrin/h", '1'), false},
      {"deep paths",
       tar_gz(500,
              [&](int i) {
                return std::vector<TarItem>{
                    {.name = "././@LongLink", .type = 'L', .data = deep(i) + '\0'},
                    {.name = "x", .type = '2', .linkname = "f"}};
              }),
       false},
      {"deep paths, zip", MakeZip(deep_zip), true},
  };
  const std::string refused = ": the package's links take more than 32 MiB";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)host::RemoveTree("veldrin_update");
    base::Error err = c.zip ? unpackZipBytes(c.package) : unpackGzipBytes(c.package);
    EXPECT_EQ(err.text.rfind("Create link " + sep("veldrin_update/veldrin/"), 0), 0u)
        << err.text.substr(0, 200);
    ASSERT_GE(err.text.size(), refused.size());
    EXPECT_EQ(err.text.substr(err.text.size() - refused.size()), refused);
    EXPECT_EQ(Tree("veldrin_update"), (Strings{"veldrin/", "veldrin/f"}));
  }
}

// A name is never cut at a NUL byte, and distinct names never fall together.
TEST_F(UnpackTest, NamesAreNeverCutOrCollapsed) {
  const std::string cut = MakeZip({{.name = "veldrin/app.exe\0.txt"s, .data = "x"}});
  EXPECT_EQ(unpackZipBytes(cut).text,
            "Unpack veldrin/app.exe\0.txt: not a plain file name on this system"s);
  EXPECT_EQ(List("."), Strings{});
  // In a tar archive only a pax record could hold one: a bad header.
  const std::string pax = "29 path=veldrin/app.exe\0.txt\n"s;
  ASSERT_EQ(pax.size(), 29u);
  const std::string cut_tar = testutil::Gzip(MakeTar({
      {.name = "PaxHeaders/a", .type = 'x', .data = pax},
      {.name = "veldrin/a", .data = "x"},
  }));
  EXPECT_EQ(unpackGzipBytes(cut_tar).text, "Read tar stream: tar: invalid header");
  EXPECT_EQ(List("."), Strings{});

  // Without the UTF-8 flag, names that are not UTF-8 are code page 437.
  ASSERT_FALSE(unpackZipBytes(MakeZip({{.name = "veldrin/a\x80\x80.txt", .data = "one"},
                                       {.name = "veldrin/a\x81\x81.txt", .data = "two"}})));
  EXPECT_EQ(Tree("veldrin_update"), (Strings{"veldrin/", "veldrin/a\xC3\x87\xC3\x87.txt",
                                             "veldrin/a\xC3\xBC\xC3\xBC.txt"}));
  EXPECT_EQ(Read("veldrin_update/veldrin/a\xC3\x87\xC3\x87.txt"), "one");
  EXPECT_EQ(Read("veldrin_update/veldrin/a\xC3\xBC\xC3\xBC.txt"), "two");

  // Said to be UTF-8, or in a tar archive: Windows refuses them, POSIX takes
  // the bytes.
  const std::string flagged = MakeZip({
      {.name = "veldrin/a\x80\x80.txt", .data = "one", .flags = 0x0800},
      {.name = "veldrin/a\x81\x81.txt", .data = "two", .flags = 0x0800},
  });
  const std::string tar = testutil::Gzip(MakeTar({
      {.name = "veldrin/a\x80\x80.txt", .data = "one"},
      {.name = "veldrin/a\x81\x81.txt", .data = "two"},
  }));
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar");
    (void)host::RemoveTree("veldrin_update");
    base::Error err = zip ? unpackZipBytes(flagged) : unpackGzipBytes(tar);
    if (OnWindows()) {
      EXPECT_EQ(err.text, "Unpack veldrin/a\x80\x80.txt: not a plain file name on this system");
      EXPECT_EQ(Tree("veldrin_update"), Strings{});
    } else {
      ASSERT_FALSE(err) << err.text;
      EXPECT_EQ(Read("veldrin_update/veldrin/a\x80\x80.txt"), "one");
      EXPECT_EQ(Read("veldrin_update/veldrin/a\x81\x81.txt"), "two");
    }
  }
}

// Names as unzip and bsdtar show them, or refused. unzip follows the central
// directory and takes its Unicode Path field (of version 1, not empty, the
// CRC-32 its name's); bsdtar follows the local headers and takes theirs
// (whatever its version, as soon as the CRC-32 matches). Where the two could
// show different names, or entries share bytes, the package is refused
// before anything is written. Beside each case: what `unzip -l`, `bsdtar
// -tf` and Python 3.11's zipfile (which knows no Unicode Path field; it
// compares the names when an entry is read) showed for these bytes.
TEST_F(UnpackTest, ZipNamesReadAsUnzipAndBsdtarShowThemOrRefused) {
  const std::string evil = "veldrin/evil.dll", readme = "veldrin/readme.txt";
  const std::string field = testutil::UnicodePathField(evil, readme);
  const std::string cp437 =
                        "veldrin/donn\x82"
                        "es.txt",
                    ansi =
                        "veldrin/donn\xe9"
                        "es.txt";
  const std::string donnees =
      "veldrin/donn\xc3\xa9"
      "es.txt";  // UTF-8
  // The local header of an item "veldrin/b.txt" holding "x", alone: the
  // data of "veldrin/a.txt" holds it whole after 3 bytes.
  const std::string b = MakeZip({{.name = "veldrin/b.txt", .data = "x"}});
  const std::string b_local = b.substr(0, b.find("PK\x01\x02"));
  const std::uint64_t in_a = 30 + std::string("veldrin/a.txt").size() + 3;
  const std::string names = "Read the zip file: zip: local and central names differ";
  const std::string overlap = "Read the zip file: zip: entries overlap or are out of order";
  struct Case {
    std::string what;
    std::vector<ZipItem> items;
    Strings installed;  // below veldrin/; empty: refused with |error|
    std::string error = "";
  } cases[] = {
      // unzip: readme.txt; bsdtar: readme.txt; Python: evil.dll.
      {"Unicode Path field in both headers",
       {{.name = evil, .data = "x", .local_extra = field, .central_extra = field}},
       {"readme.txt"}},
      // unzip: données.txt; bsdtar: données.txt; Python: données.txt (code
      // page 437 too).
      {"code page 437 name with its UTF-8 field",
       {{.name = cp437,
         .data = "x",
         .local_extra = testutil::UnicodePathField(cp437, donnees),
         .central_extra = testutil::UnicodePathField(cp437, donnees)}},
       {"donn\xc3\xa9"
        "es.txt"}},
      // unzip: données.txt; bsdtar: données.txt; Python: donnΘes.txt.
      {"Windows code page name with its UTF-8 field",
       {{.name = ansi,
         .data = "x",
         .local_extra = testutil::UnicodePathField(ansi, donnees),
         .central_extra = testutil::UnicodePathField(ansi, donnees)}},
       {"donn\xc3\xa9"
        "es.txt"}},
      // unzip: evil.dll ("Unicode Path checksum invalid"); bsdtar: evil.dll;
      // Python: evil.dll.
      {"field of another name (CRC-32)",
       {{.name = evil,
         .data = "x",
         .local_extra = testutil::UnicodePathField(evil, readme, 1, 7),
         .central_extra = testutil::UnicodePathField(evil, readme, 1, 7)}},
       {"evil.dll"}},
      // unzip: evil.dll ("Unicode Path version > 1"); bsdtar: readme.txt;
      // Python: evil.dll.
      {"field of version 2",
       {{.name = evil,
         .data = "x",
         .local_extra = testutil::UnicodePathField(evil, readme, 2),
         .central_extra = testutil::UnicodePathField(evil, readme, 2)}},
       {},
       names},
      // unzip: readme.txt ("mismatching local filename"); bsdtar: evil.dll;
      // Python: evil.dll.
      {"field in the central header only",
       {{.name = evil, .data = "x", .central_extra = field}},
       {},
       names},
      // unzip: evil.dll; bsdtar: readme.txt; Python: evil.dll.
      {"field in the local header only",
       {{.name = evil, .data = "x", .local_extra = field}},
       {},
       names},
      // unzip: readme.txt; bsdtar: other.txt; Python: evil.dll.
      {"fields of two names",
       {{.name = evil,
         .data = "x",
         .local_extra = testutil::UnicodePathField(evil, "veldrin/other.txt"),
         .central_extra = field}},
       {},
       names},
      // unzip: other.txt (the last); bsdtar: readme.txt (the first);
      // Python: evil.dll.
      {"two fields in each header",
       {{.name = evil,
         .data = "x",
         .local_extra = field + testutil::UnicodePathField(evil, "veldrin/other.txt"),
         .central_extra = field + testutil::UnicodePathField(evil, "veldrin/other.txt")}},
       {},
       "Read the zip file: zip: more than one Unicode Path field"},
      // unzip: evil.dll; bsdtar: skips it ("empty or unreadable filename");
      // Python: evil.dll.
      {"field of an empty name",
       {{.name = evil,
         .data = "x",
         .local_extra = testutil::UnicodePathField(evil, ""),
         .central_extra = testutil::UnicodePathField(evil, "")}},
       {},
       names},
      // unzip: evil.dll ("mismatching local filename"); bsdtar: readme.txt;
      // Python: refuses to read it ("File name in directory ... differ").
      {"local name other than the central one",
       {{.name = evil, .data = "x", .local_name = readme}},
       {},
       names},
      // unzip: lists both, extracts readme.txt, then "overlapped
      // components"; bsdtar: readme.txt; Python: reads readme.txt, refuses
      // evil.dll (names differ).
      {"two entries of one local header",
       {{.name = readme, .data = "x"}, {.name = evil, .data = "x", .shares_header_of = 0}},
       {},
       overlap},
      // unzip: lists both, extracts one, then "overlapped components";
      // bsdtar: readme.txt once; Python: reads both.
      {"two entries of one name and one local header",
       {{.name = readme, .data = "x"}, {.name = readme, .data = "x", .shares_header_of = 0}},
       {},
       overlap},
      // unzip: lists a.txt and b.txt, extracts a.txt, then "overlapped
      // components"; bsdtar: a.txt and b.txt; Python: reads both.
      {"a local header inside another entry's data",
       {{.name = "veldrin/a.txt", .data = "pad" + b_local},
        {.name = "veldrin/b.txt", .data = "x", .zip64_offset = in_a}},
       {},
       overlap},
      // unzip: lists a.txt and b.txt, extracts a.txt, then "overlapped
      // components"; bsdtar: a.txt and b.txt; Python: reads both.
      {"data descriptor in the next local header",
       {{.name = "veldrin/a.txt", .data = "a", .flags = 0x08},
        {.name = "veldrin/b.txt", .data = "b"}},
       {},
       overlap},
      // unzip, bsdtar and Python all read both: refused all the same, as
      // no archiver writes it.
      {"entries apart but out of order",
       {{.name = "veldrin/b.txt", .data = "x", .zip64_offset = 44, .local_name = "veldrin/a.txt"},
        {.name = "veldrin/a.txt", .data = "x", .zip64_offset = 0, .local_name = "veldrin/b.txt"}},
       {},
       overlap},
      // unzip: a.txt ("abc"); bsdtar: a.txt, then "Inconsistent
      // uncompressed size"; Python: refuses to read it ("Bad CRC-32").
      {"data that runs into the directory",
       {{.name = "veldrin/a.txt", .data = "abc", .zip64_sizes = 100}},
       {},
       "Read the zip file: zip: entry runs into the central directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)host::RemoveTree("veldrin_update");
    const std::string zip = MakeZip(c.items);
    const base::Error err = unpackZipBytes(zip);
    if (c.installed.empty()) {
      EXPECT_EQ(err.text, c.error);
      EXPECT_EQ(List("."), Strings{});  // nothing written, not even a folder
      continue;
    }
    ASSERT_FALSE(err) << err.text;
    Strings tree = {"veldrin/"};
    for (const std::string& name : c.installed) tree.push_back("veldrin/" + name);
    EXPECT_EQ(Tree("veldrin_update"), tree);
  }
}

// Link addresses follow the same rules as names; a link's content is not a
// name, so no code page applies to it.
TEST_F(UnpackTest, LinkAddressesAreNeverCut) {
  base::Error err = unpackZipBytes(MakeZip({
      {.name = "veldrin/chain", .data = "a", .unix_mode = 0120777},
      {.name = "veldrin/l", .data = "chain\0x"s, .unix_mode = 0120777},
  }));
  EXPECT_EQ(err.text, "Create link " + sep("veldrin_update/veldrin/l") +
                          ": target chain\0x is not a plain file name on this system"s);
  EXPECT_FALSE(testutil::Lexists("veldrin_update/veldrin/chain"));

  (void)host::RemoveTree("veldrin_update");
  err = unpackZipBytes(MakeZip({{.name = "veldrin/", .unix_mode = 040755},
                                {.name = "veldrin/l", .data = "a\x80", .unix_mode = 0120777}}));
  if (OnWindows()) {
    EXPECT_EQ(err.text,
              "Create link veldrin_update\\veldrin\\l: target a\x80 is not a plain "
              "file name on this system");
  } else if (canSymlink()) {
    ASSERT_FALSE(err) << err.text;
    EXPECT_TRUE(testutil::IsLink("veldrin_update/veldrin/l"));
  }
}

}  // namespace
}  // namespace extract
