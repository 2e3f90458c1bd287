// Packages made by real tools (tests/fixtures/archive.sh) read through the
// readers and compared with the tree that script packs.
#include <gtest/gtest.h>

#include <map>

#include "archive/gzip.h"
#include "archive/mode.h"
#include "archive/tar.h"
#include "archive/zip.h"
#include "host/host.h"
#include "tests/test_util.h"
#include "tests/zip_reading.h"

namespace archive {
namespace {

using testutil::ReadZipDirectory;
using testutil::ReadZipEntry;

// Equality covers the kind, the permissions and the whole data, so comparing two trees checks
// names, types, modes and contents at once.
struct Item {
  char kind;  // 'd' folder, 'f' file, 'l' symbolic link (data: its target)
  std::uint32_t perm;
  std::string data;
  bool operator==(const Item&) const = default;
};
using Tree = std::map<std::string, Item>;  // names without a final '/'

// Prints the size in place of the data, to keep failure messages short; two items that differ only
// in bytes of equal length therefore print alike. The switch back to decimal is needed because the
// size would otherwise come out in octal.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << i.kind << " " << std::oct << i.perm << std::dec << " " << i.data.size() << " bytes";
}

// The numbers 1 to n, one a line: seq(20000) is 108894 bytes, far more than the small read buffers
// used below.
std::string seq(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// 68 characters. With the file below it the path has 153, too long for a 100-byte name field, but
// ustar can split it at a slash into a prefix of 68 and a name of 84.
const std::string kDeep = "veldrin/" + std::string(60, 'd');
// The last part alone has 154 characters, so no split at a slash makes it fit a 100-byte name
// field.
const std::string kLong = "veldrin/long/" + std::string(150, 'n') + ".txt";

// The tree of archive.sh; |all| with the names no ustar header holds.
Tree expectedTree(bool all, bool deep = true) {
  Tree t = {
      {"veldrin", {'d', 0755, ""}},
      {"veldrin/empty", {'d', 0755, ""}},
      {"veldrin/lib", {'d', 0755, ""}},
      {"veldrin/lib/numbers.txt", {'f', 0644, seq(20000)}},
      {"veldrin/hello.txt", {'f', 0644, "hello, world\n"}},
      {"veldrin/run.sh", {'f', 0755, "#!/bin/sh\necho run\n"}},
      {"veldrin/link", {'l', 0777, "hello.txt"}},
  };
  // Left out for the old layout, which has no prefix field to hold the front of a long path.
  if (deep) {
    t[kDeep] = {'d', 0755, ""};
    t[kDeep + "/" + std::string(80, 'f') + ".txt"] = {'f', 0644, "deep\n"};
  }
  if (all) {
    t["veldrin/long"] = {'d', 0755, ""};
    t[kLong] = {'f', 0644, "long\n"};
    // A target of 120 characters, over the 100 bytes of a tar header's link field.
    t["veldrin/longlink"] = {'l', 0777, std::string(120, 't')};
  }
  return t;
}

// A failed read is recorded but does not stop the test; the caller goes on with whatever was
// loaded.
std::string load(const std::string& name) {
  std::string data;
  EXPECT_FALSE(host::ReadFile(testutil::Fixture(name), &data));
  return data;
}

// Folder names may be stored with a final slash: "veldrin/" becomes "veldrin", the form the
// expected trees use. Only one slash is removed.
std::string trim(std::string name) {
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// Every entry of a ZIP package; |flags| gets the OR of their flags.
Tree readZip(const std::string& zip, std::uint16_t* flags = nullptr,
             std::uint32_t* methods = nullptr) {
  Tree tree;
  MemorySource source(zip);
  std::vector<ZipEntry> entries;
  Error err = ReadZipDirectory(source, &entries);
  EXPECT_FALSE(err) << err.text;
  for (const ZipEntry& e : entries) {
    if (flags) *flags |= e.flags;
    // One bit for each method number: stored (0) gives 1 and deflate (8) gives 256, so a package
    // using both ends at 257.
    if (methods) *methods |= 1u << e.method;
    // The mask drops the file type bits, which the kind already tells: 0100644 becomes 0644.
    Item item{IsDirMode(e.mode) ? 'd' : IsSymlinkMode(e.mode) ? 'l' : 'f', e.mode & 07777, ""};
    std::uint64_t offset = 0;
    err = OpenZipEntry(source, e, &offset);
    EXPECT_FALSE(err) << e.name << ": " << err.text;
    // For a symbolic link the entry's data is its target, so links need no case of their own here.
    StringSink sink(&item.data);
    err = ReadZipEntry(source, e, offset, sink);
    EXPECT_FALSE(err) << e.name << ": " << err.text;
    tree[trim(e.name)] = item;
  }
  return tree;
}

// Every entry of a gzip-compressed tar package.
Tree readTarGz(const std::string& tgz) {
  Tree tree;
  MemoryStream in(tgz);
  GzipReader gz(in);
  Error err = gz.Open();
  EXPECT_FALSE(err) << err.text;
  TarReader tar(gz);
  for (;;) {
    TarHeader h;
    bool end = false;
    err = tar.Next(&h, &end);
    EXPECT_FALSE(err) << err.text;
    // Leaving on an error too keeps a broken archive from looping on the same failure.
    if (err || end) break;
    Item item{h.type == '5' ? 'd' : h.type == '2' ? 'l' : 'f', h.mode, ""};
    // Unlike ZIP, tar keeps a link's target in the header, not in the entry's data.
    if (h.type == '2') {
      item.data = h.linkname;
    } else {
      StringSink sink(&item.data);
      err = tar.ReadData(sink);
      EXPECT_FALSE(err) << h.name << ": " << err.text;
    }
    tree[trim(h.name)] = item;
  }
  return tree;
}

TEST(RealPackages, ZipFromInfoZipAndBsdtar) {
  struct Case {
    std::string name;
    std::uint16_t flag;     // a flag some entry must have
    std::uint32_t methods;  // the methods used, as bits
    bool links = true;      // zip cannot write links to a pipe
  } cases[] = {
      {"archive-infozip.zip", 0, 1u << 0 | 1u << 8},
      {"archive-infozip-pipe.zip", 0x08, 1u << 0 | 1u << 8, false},  // data descriptors
      {"archive-bsdtar.zip", 0x08, 1u << 0 | 1u << 8},
      {"archive-bsdtar-store.zip", 0x08, 1u << 0},
      {"archive-bsdtar-zip64.zip", 0x08, 1u << 0 | 1u << 8},
      {"archive-infozip-prefixed.zip", 0, 1u << 0 | 1u << 8},
      {"archive-bsdtar-zip64-prefixed.zip", 0x08, 1u << 0 | 1u << 8},
      {"archive-infozip-adjusted.zip", 0, 1u << 0 | 1u << 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree expected = expectedTree(true);
    // Takes out both links, the short one and the one with the long target.
    if (!c.links) std::erase_if(expected, [](const auto& e) { return e.second.kind == 'l'; });
    std::uint16_t flags = 0;
    std::uint32_t methods = 0;
    EXPECT_EQ(readZip(load(c.name), &flags, &methods), expected);
    // A case with flag 0 passes whatever the flags are; the methods below must match exactly, so a
    // store-only package may hold no deflated entry.
    EXPECT_EQ(flags & c.flag, c.flag);
    EXPECT_EQ(methods, c.methods);
  }
}

TEST(RealPackages, ZipOfStandardInput) {
  const Tree tree = readZip(load("archive-infozip-stdin.zip"));
  // Must hold before begin() is dereferenced.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->first, "-");
  EXPECT_EQ(tree.begin()->second.data, seq(20000));
}

TEST(RealPackages, TarFromGnuTarAndBsdtarInEveryLayout) {
  struct Case {
    std::string name;
    Tree tree;
    bool magic;  // an old archive has no ustar magic to be known by
  } cases[] = {
      {"archive-gnu.tar.gz", expectedTree(true), true},
      {"archive-posix.tar.gz", expectedTree(true), true},
      {"archive-v7.tar.gz", expectedTree(false, false), false},
      {"archive-bsdtar-ustar.tar.gz", expectedTree(false), true},
      {"archive-bsdtar-pax.tar.gz", expectedTree(true), true},
      {"archive-pigz.tar.gz", expectedTree(true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tgz = load(c.name);
    EXPECT_EQ(readTarGz(tgz), c.tree);
    // Whether the head of the stream is taken for a tar archive.
    MemoryStream in(tgz);
    // A fresh reader, since the first one has used up its stream.
    GzipReader gz(in);
    ASSERT_FALSE(gz.Open());
    char head[512];
    std::size_t got = 0;
    // One call is enough for the whole head: the reader fills the buffer while data lasts.
    ASSERT_FALSE(gz.Read(head, sizeof head, &got));
    EXPECT_EQ(LooksLikeTar(std::string_view(head, got)), c.magic);
  }
}

// The tree of sparse.sh: files with holes.
Tree sparseTree() {
  // Overwrites as many bytes as the text has, so the file keeps its size.
  const auto at = [](std::string* file, std::size_t offset, std::string_view text) {
    file->replace(offset, text.size(), text);
  };
  std::string data(2097152, '\0'), many(4194304, '\0');
  at(&data, 0, "head");
  at(&data, 1000000, "middle");
  for (int i = 0; i < 64; ++i) at(&many, i * 65536 + 100, "piece " + std::to_string(i));
  // Ends one byte before the end of the file, which leaves a final zero after the last piece.
  at(&many, 4194299, "last");
  return {
      {"veldrin", {'d', 0755, ""}},
      {"veldrin/data.bin", {'f', 0644, data}},
      {"veldrin/many.bin", {'f', 0644, many}},
      {"veldrin/hole.bin", {'f', 0644, std::string(1048576, '\0')}},
      {"veldrin/plain.txt", {'f', 0644, "plain\n"}},
  };
}

TEST(RealPackages, SparseFilesFromGnuTarInEveryFormatAndBsdtar) {
  const Tree expected = sparseTree();
  for (const char* name : {"sparse-gnu.tar.gz", "sparse-pax-0.0.tar.gz", "sparse-pax-0.1.tar.gz",
                           "sparse-pax-1.0.tar.gz", "sparse-bsdtar.tar.gz"}) {
    SCOPED_TRACE(name);
    const std::string tgz = load(name);
    const Tree tree = readTarGz(tgz);
    // Equal sizes, with every expected path found below, mean that the tree has no extra entries.
    EXPECT_EQ(tree.size(), expected.size());
    for (const auto& [path, item] : expected) {
      const auto it = tree.find(path);
      ASSERT_NE(it, tree.end()) << path;
      // Compared without printing megabytes of zeros.
      EXPECT_TRUE(it->second == item) << path << ": " << it->second;
    }
    // The archive stores the holes as holes, not as zeros.
    MemoryStream in(tgz);
    GzipReader gz(in);
    ASSERT_FALSE(gz.Open());
    std::size_t tar_size = 0;
    char buf[65536];
    // Starts at 1 only to enter the loop; the last read adds 0.
    for (std::size_t got = 1; got > 0; tar_size += got)
      ASSERT_FALSE(gz.Read(buf, sizeof buf, &got));
    // The files unpack to about 7 MiB, so a tar stream under 1 MiB cannot hold their zeros.
    EXPECT_LT(tar_size, 1u << 20);
  }
}

TEST(RealPackages, GzipStreams) {
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"archive-pigz.gz", seq(20000)},
      {"archive-two-members.gz", "hello, world\n" + seq(20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = load(c.name);
    MemoryStream in(data);
    GzipReader gz(in);
    ASSERT_FALSE(gz.Open());
    std::string out;
    char buf[4096];
    // Reading on until nothing comes also has every member's trailer checked.
    for (std::size_t got = 1; got > 0;) {
      Error err = gz.Read(buf, sizeof buf, &got);
      ASSERT_FALSE(err) << err.text;
      out.append(buf, got);
    }
    EXPECT_EQ(out, c.data);
    EXPECT_FALSE(LooksLikeTar(out.substr(0, 512)));
  }
}

}  // namespace
}  // namespace archive
