// Tests of the host layer's file-system bodies on a real temporary folder.
// Expected texts are built from SystemText of the code this platform gives,
// never hard-coded wordings (Wine's texts differ from Windows' own).
#include "host/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/system.h"
#include "tests/test_util.h"

namespace host {
using base::Base;
using base::Error;
using base::Join;

namespace {

using testutil::HeldFile;
using testutil::Hold;
using testutil::IsLink;
using testutil::Lexists;
using testutil::Noise;
using testutil::Read;
using testutil::Write;

constexpr bool kWindows = testutil::OnWindows();

// Windows system error codes, for the cases below.
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kAccessDenied = 5;
constexpr int kDirNotEmpty = 145;

// The code this platform gives: |posix| (an errno) or |windows|.
int Code(int posix, int windows) { return kWindows ? windows : posix; }

std::string Expected(const std::string& head, int code) { return head + ": " + SystemText(code); }

using HostFsTest = testutil::TempDirTest;

struct FailureCase {
  const char* name;
  std::function<Error()> run;
  std::string head;  // operation word and path(s), as the text starts
  int code;
};

TEST_F(HostFsTest, FailuresReadOpPathAndSystemText) {
  Write("file", "x");
  ASSERT_FALSE(MkdirAll("folder/inner", 0755));
  ASSERT_FALSE(MkdirAll("empty", 0755));
  const FailureCase cases[] = {
      {"stat missing",
       [] {
         FileInfo i;
         return Stat("./missing", &i);
       },
       kWindows ? "CreateFile ./missing" : "stat ./missing", Code(ENOENT, kFileNotFound)},
      {"stat below missing",
       [] {
         FileInfo i;
         return Stat("no/x", &i);
       },
       kWindows ? "CreateFile no/x" : "stat no/x", Code(ENOENT, kPathNotFound)},
      {"list missing",
       [] {
         std::vector<std::string> n;
         return ListDir("./missing", &n);
       },
       "open ./missing", Code(ENOENT, kFileNotFound)},
      {"read missing",
       [] {
         std::string d;
         return ReadFile("missing", &d);
       },
       "open missing", Code(ENOENT, kFileNotFound)},
      {"write below missing", [] { return WriteFile("no/f", "x", 0644); }, "open no/f",
       Code(ENOENT, kPathNotFound)},
      {"mkdir through a file", [] { return MkdirAll("./file/a/b", 0755); }, "mkdir ./file/a/b",
       Code(ENOTDIR, kPathNotFound)},
      {"mkdir onto a file", [] { return MkdirAll("file", 0755); }, "mkdir file",
       Code(ENOTDIR, kPathNotFound)},
      {"rename missing", [] { return Rename("missing", "./x"); }, "rename missing ./x",
       Code(ENOENT, kFileNotFound)},
      {"rename file onto folder", [] { return Rename("file", "empty"); }, "rename file empty",
       Code(EISDIR, kAccessDenied)},
      {"remove missing", [] { return Remove("./missing"); }, "remove ./missing",
       Code(ENOENT, kFileNotFound)},
      {"remove full folder", [] { return Remove("folder"); }, "remove folder",
       Code(ENOTEMPTY, kDirNotEmpty)},
      {"chdir missing", [] { return Chdir("missing"); }, "chdir missing",
       Code(ENOENT, kFileNotFound)},
      {"sync a missing folder",
       [] {
         DiskSync disk;
         return disk.Open("./missing");
       },
       "open ./missing", Code(ENOENT, kFileNotFound)},
  };
  for (const FailureCase& c : cases) {
    const Error err = c.run();
    EXPECT_EQ(err.text, Expected(c.head, c.code)) << c.name;
    EXPECT_EQ(err.code, c.code) << c.name;
  }
  EXPECT_EQ(Read("file"), "x");  // the failed rename left it alone
}

TEST_F(HostFsTest, NotFoundCoversBothKinds) {
  FileInfo info;
  EXPECT_TRUE(IsNotFound(Stat("missing", &info).code));
  EXPECT_TRUE(IsNotFound(Stat("missing/x", &info).code));
  Write("file");
  EXPECT_TRUE(IsNotFound(Stat("file/x", &info).code));
}

// What a rename or a removal meets while another process holds the file for
// a moment may pass; what it meets for a missing file or a full folder lasts.
TEST_F(HostFsTest, HeldFilesFailInAWayThatMayPass) {
  for (const char* f : {"renamed", "removed", "pending", "new"}) Write(f, "x");
  HeldFile renamed, removed;
  ASSERT_FALSE(renamed.Open("renamed", Hold::kNoDeleteSharing));
  ASSERT_FALSE(removed.Open("removed", Hold::kNoDeleteSharing));
  const Error rename_held = Rename("renamed", "moved");
  const Error remove_held = Remove("removed");
  if (kWindows) {
    EXPECT_TRUE(rename_held && IsTransient(rename_held.code)) << rename_held.text;
    EXPECT_TRUE(remove_held && IsTransient(remove_held.code)) << remove_held.text;
  } else {  // an open file is no obstacle here
    EXPECT_FALSE(rename_held) << rename_held.text;
    EXPECT_FALSE(remove_held) << remove_held.text;
  }
  // Removed while another handle (sharing deletion) keeps it open: where the
  // name stays until that handle is closed, renaming over it fails so long.
  InputFile reader;
  ASSERT_FALSE(reader.Open("pending"));
  ASSERT_FALSE(Remove("pending"));
  const Error over_pending = Rename("new", "pending");
  if (over_pending) {
    EXPECT_TRUE(IsTransient(over_pending.code)) << over_pending.text;
  }
  (void)reader.Close();

  Write("full/inside");
  for (const Error& lasting : {Remove("missing"), Rename("missing", "x"), Remove("full")})
    EXPECT_FALSE(IsTransient(lasting.code)) << lasting.text;
}

TEST(HostSystemText, HasNoLineEnd) {
  const std::string text = SystemText(Code(ENOENT, kFileNotFound));
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
}

TEST(HostSystemText, UnknownCodeOnWindowsIsNumbered) {
  if (!kWindows) GTEST_SKIP() << "strerror has its own wording here";
  // The customer bit: no system message exists for such a code.
  EXPECT_EQ(SystemText(0x2000000F), "winapi error #536870927");
}

TEST_F(HostFsTest, StatFollowsAndTellsIdentity) {
  Write("a", "12345");
  Write("b", "x");
  ASSERT_FALSE(MkdirAll("d", 0755));
  FileInfo a, a2, b, d;
  ASSERT_FALSE(Stat("a", &a));
  ASSERT_FALSE(Stat("b", &b));
  ASSERT_FALSE(Stat("d", &d));
  EXPECT_FALSE(a.is_dir);
  EXPECT_EQ(a.size, 5u);
  EXPECT_TRUE(d.is_dir);
  ASSERT_FALSE(Hardlink("a", "a2"));
  ASSERT_FALSE(Stat("a2", &a2));
  EXPECT_EQ(a2.volume, a.volume);
  EXPECT_EQ(a2.id, a.id);
  EXPECT_NE(b.id, a.id);
  EXPECT_EQ(Hardlink("a", "b").text.rfind("link a b: ", 0), 0u);
}

// Stat and Lstat tell when a file's data was last written, so that the
// newest of several files can be found: the time set is the time told, in
// nanoseconds since 1970 on both systems; Lstat tells a link's own.
TEST_F(HostFsTest, StatTellsWhenAFileWasLastWritten) {
  Write("old");
  Write("new");
  ASSERT_FALSE(testutil::SetModified("old", 1700000000));
  ASSERT_FALSE(testutil::SetModified("new", 1800000001));
  FileInfo old_info, new_info;
  ASSERT_FALSE(Stat("old", &old_info));
  ASSERT_FALSE(Lstat("new", &new_info));
  EXPECT_EQ(old_info.modified, std::int64_t{1700000000} * 1000000000);
  EXPECT_EQ(new_info.modified, std::int64_t{1800000001} * 1000000000);
  if (Symlink("old", "link")) return;  // Wine makes no symbolic links
  ASSERT_FALSE(testutil::SetModified("link", 1750000000));
  FileInfo link, followed;
  ASSERT_FALSE(Lstat("link", &link));
  ASSERT_FALSE(Stat("link", &followed));
  EXPECT_EQ(link.modified, std::int64_t{1750000000} * 1000000000);
  EXPECT_EQ(followed.modified, old_info.modified);
}

TEST_F(HostFsTest, ListDirGivesEveryNameButDots) {
  Write("d/.hidden");
  Write("d/b");
  ASSERT_FALSE(MkdirAll("d/sub", 0755));
  EXPECT_EQ(testutil::List("d"), (std::vector<std::string>{".hidden", "b", "sub"}));
  ASSERT_FALSE(MkdirAll("empty", 0755));
  std::vector<std::string> names{"stale"};
  ASSERT_FALSE(ListDir("empty", &names));
  EXPECT_TRUE(names.empty());
}

// The kinds the listing gives let a walk skip examining files and links;
// a wrong one would send it into a link or past a folder.
TEST_F(HostFsTest, ListDirTellsFilesFoldersAndLinks) {
  Write("d/file");
  ASSERT_FALSE(MkdirAll("d/folder", 0755));
  std::vector<std::pair<std::string, EntryKind>> want = {{"file", EntryKind::kFile},
                                                         {"folder", EntryKind::kFolder}};
  // Wine makes no symbolic links; where they can be made, both kinds of
  // link are links, whatever they lead to.
  if (!Symlink("folder", "d/to-folder")) {
    ASSERT_FALSE(Symlink("file", "d/to-file"));
    want.push_back({"to-file", EntryKind::kLink});
    want.push_back({"to-folder", EntryKind::kLink});
  }
  std::vector<DirEntry> entries;
  ASSERT_FALSE(ListDir("d", &entries));
  std::vector<std::pair<std::string, EntryKind>> have;
  for (const DirEntry& e : entries) have.push_back({e.name, e.kind});
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
}

TEST_F(HostFsTest, MkdirAllMakesParentsAndAcceptsExisting) {
  ASSERT_FALSE(MkdirAll("a/b/c", 0755));
  EXPECT_TRUE(testutil::IsDir("a/b/c"));
  EXPECT_FALSE(MkdirAll("a/b/c", 0755));
  EXPECT_FALSE(MkdirAll("a/b/", 0755));
  EXPECT_FALSE(MkdirAll(dir(), 0755));
}

TEST_F(HostFsTest, WriteFileModeAndTruncation) {
  ASSERT_FALSE(WriteFile("ro", "data", 0444));
  ASSERT_FALSE(WriteFile("rw", "data", 0644));
  FileInfo ro, rw;
  ASSERT_FALSE(Stat("ro", &ro));
  ASSERT_FALSE(Stat("rw", &rw));
  EXPECT_TRUE(ro.read_only);
  EXPECT_FALSE(rw.read_only);
  EXPECT_EQ(Read("ro"), "data");  // the new read-only file got its bytes

  // An existing file is cut to zero and keeps what it was: the mode of the
  // call does not make it read-only.
  ASSERT_FALSE(WriteFile("rw", "", 0444));
  ASSERT_FALSE(Stat("rw", &rw));
  EXPECT_FALSE(rw.read_only);
  EXPECT_EQ(rw.size, 0u);
  ASSERT_FALSE(WriteFile("rw", "ab", 0644));
  EXPECT_EQ(Read("rw"), "ab");
}

TEST_F(HostFsTest, RenameReplacesAFile) {
  Write("from", "new");
  Write("to", "old");
  ASSERT_FALSE(Rename("from", "to"));
  EXPECT_FALSE(Lexists("from"));
  EXPECT_EQ(Read("to"), "new");
}

TEST_F(HostFsTest, RemoveTakesReadOnlyFilesAndEmptyFolders) {
  ASSERT_FALSE(WriteFile("ro", "x", 0444));
  ASSERT_FALSE(Remove("ro"));
  EXPECT_FALSE(Lexists("ro"));
  ASSERT_FALSE(MkdirAll("empty", 0755));
  ASSERT_FALSE(Remove("empty"));
  EXPECT_FALSE(Lexists("empty"));
}

TEST_F(HostFsTest, RemoveTreeTakesTheTreeAndMissingIsFine) {
  Write("t/a/b/c.txt", "x");
  Write("t/.h");
  ASSERT_FALSE(WriteFile("t/a/ro", "x", 0444));
  ASSERT_FALSE(MkdirAll("t/e/f", 0755));
  ASSERT_FALSE(RemoveTree("t"));
  EXPECT_FALSE(Lexists("t"));
  EXPECT_FALSE(RemoveTree("t"));
  EXPECT_FALSE(RemoveTree("missing/below"));
}

// Links out of a tree are removed themselves; what they point at stays.
TEST_F(HostFsTest, RemoveTreeNeverFollowsLinks) {
  Write("outside/keep", "kept");
  Write("outside/file", "kept");
  Write("tree/x");
  const std::string outside = Join(dir(), "outside", kStyle);
  const Error err = Symlink(outside, "tree/out");
  if (err && kWindows) {
    // Wine makes no symbolic links (and says so only through the check
    // after the call); Windows without the privilege or developer mode
    // refuses them. Either way the failure must be reported, not hidden.
    EXPECT_EQ(err.text.rfind("symlink tree/out: ", 0), 0u) << err.text;
    EXPECT_NE(err.code, 0);
    EXPECT_FALSE(Lexists("tree/out"));
    GTEST_SKIP() << "symbolic links cannot be made here: " << err.text;
  }
  ASSERT_FALSE(err) << err.text;
  ASSERT_FALSE(Symlink("../outside/file", "tree/file-link")) << "relative";
  ASSERT_FALSE(Symlink("../outside", "folder-link"));
  EXPECT_TRUE(IsLink("tree/out"));
  EXPECT_FALSE(IsLink("tree/x"));
  EXPECT_EQ(Read("tree/file-link"), "kept");
  FileInfo info;
  ASSERT_FALSE(Stat("tree/out", &info));
  EXPECT_TRUE(info.is_dir);  // Stat follows the link

  ASSERT_FALSE(RemoveTree("tree"));
  EXPECT_FALSE(Lexists("tree"));
  ASSERT_FALSE(RemoveTree("folder-link"));
  EXPECT_FALSE(Lexists("folder-link"));
  EXPECT_EQ(Read("outside/keep"), "kept");
  EXPECT_EQ(Read("outside/file"), "kept");

  // A link whose target is gone still exists as itself.
  ASSERT_FALSE(Symlink("gone", "dangling"));
  EXPECT_TRUE(Lexists("dangling"));
  FileInfo gone;
  EXPECT_TRUE(Stat("dangling", &gone));
  ASSERT_FALSE(Remove("dangling"));
  EXPECT_FALSE(Lexists("dangling"));
}

// What cannot be removed stays, and the first failure names it; the rest of
// the tree goes all the same.
TEST_F(HostFsTest, RemoveTreeGoesOnPastAFailureAndNamesIt) {
  Write("t/a/stuck", "x");
  Write("t/b/x", "x");
  Write("t/c", "x");
  HeldFile held;  // Windows: no deletion while it is held
  if (kWindows) {
    ASSERT_FALSE(held.Open("t/a/stuck", Hold::kNoDeleteSharing));
  } else if (const Error err = testutil::SetFlags("t/a/stuck", true, false)) {
    GTEST_SKIP() << "no immutable files here: " << err.text;
  }
  const Error err = RemoveTree("t");
  if (!kWindows) {
    ASSERT_FALSE(testutil::SetFlags("t/a/stuck", false, false));
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text, Expected("remove " + Join("t/a", "stuck", kStyle), err.code));
  if (kWindows) {
    EXPECT_TRUE(IsTransient(err.code)) << err.text;
  } else {
    EXPECT_EQ(err.code, EPERM);
  }
  EXPECT_TRUE(Lexists("t/a/stuck"));
  EXPECT_FALSE(Lexists("t/b"));
  EXPECT_FALSE(Lexists("t/c"));
}

TEST_F(HostFsTest, InputFileReadsAtOffsetsAndInSequence) {
  Write("f", "0123456789");
  InputFile in;
  ASSERT_FALSE(in.Open("f"));
  std::uint64_t size = 0;
  ASSERT_FALSE(in.Size(&size));
  EXPECT_EQ(size, 10u);
  struct Case {
    std::uint64_t offset;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {0, 4, "0123"}, {8, 4, "89"}, {10, 4, ""},
      {20, 1, ""},    {3, 0, ""},   {(std::uint64_t{1} << 32) + 1, 2, ""},
  };
  for (const Case& c : cases) {
    std::string buf(c.n, '?');
    std::size_t got = 99;
    ASSERT_FALSE(in.ReadAt(c.offset, buf.data(), c.n, &got)) << c.offset;
    EXPECT_EQ(buf.substr(0, got), c.want) << c.offset;
  }
  // Reads in sequence are not moved by reads at offsets.
  char buf[4];
  std::size_t got = 0;
  ASSERT_FALSE(in.Read(buf, 3, &got));
  EXPECT_EQ(std::string(buf, got), "012");
  ASSERT_FALSE(in.ReadAt(7, buf, 2, &got));
  ASSERT_FALSE(in.Read(buf, 3, &got));
  EXPECT_EQ(std::string(buf, got), "345");
  ASSERT_FALSE(in.Read(buf, 4, &got));
  ASSERT_FALSE(in.Read(buf, 4, &got));
  EXPECT_EQ(got, 0u);

  InputFile moved = std::move(in);
  EXPECT_FALSE(in.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.IsOpen());
}

TEST_F(HostFsTest, OutputFileWritesInPieces) {
  OutputFile out;
  ASSERT_FALSE(out.Create("o", 0644));
  ASSERT_FALSE(out.Write("ab", 2));
  ASSERT_FALSE(out.Write("cd", 2));
  ASSERT_FALSE(out.Close());
  EXPECT_EQ(Read("o"), "abcd");
}

// Append serves files in folders that other users may share (the log in
// /tmp): it writes only to a plain file of this user with one name, never
// through a link, judged by the file it opened. AppendNew writes only to a
// file it makes. Whatever they refuse stays as it was.
TEST_F(HostFsTest, AppendTakesOnlyAPlainFileOfThisUserWithOneName) {
  struct Case {
    const char* what;
    // Puts it under the name |log|; false where this system cannot (Wine
    // makes no symbolic links and runs every program as one user).
    std::function<bool(const std::string& log)> put;
    bool by_append, by_append_new;  // whether each writes to it
  };
  const int other = testutil::OrdinaryUser();  // as root natively
  const Case cases[] = {
      {"nothing", [](const std::string&) { return true; }, true, true},
      {"a file of this user's",
       [](const std::string& log) {
         Write(log, "old\n");
         return true;
       },
       true, false},
      {"a folder", [](const std::string& log) { return !MkdirAll(log, 0755); }, false, false},
      {"a second name of a file", [](const std::string& log) { return !Hardlink("victim", log); },
       false, false},
      {"a link to a file", [](const std::string& log) { return !Symlink("victim", log); }, false,
       false},
      {"a link leading nowhere", [](const std::string& log) { return !Symlink("nowhere", log); },
       false, false},
      {"another user's file",
       [&](const std::string& log) {
         Write(log, "theirs\n");
         return other >= 0 && !testutil::GiveTree(log, other);
       },
       false, false},
  };
  Write("victim", "kept");
  int n = 0;
  for (const Case& c : cases) {
    for (const bool append_new : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (append_new ? ", AppendNew" : ", Append"));
      const std::string log = "log" + std::to_string(n++);
      if (!c.put(log)) continue;
      const bool file = testutil::Lexists(log) && !testutil::IsDir(log);
      const std::string before = file ? Read(log) : "";
      OutputFile out;
      const Error err = append_new ? out.AppendNew(log) : out.Append(log);
      if (append_new ? c.by_append_new : c.by_append) {
        ASSERT_FALSE(err) << err.text;
        ASSERT_FALSE(out.Write("line\n", 5));
        ASSERT_FALSE(out.Close());
        EXPECT_EQ(Read(log), before + "line\n");
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text.rfind("open " + log + ": ", 0), 0u) << err.text;
      EXPECT_FALSE(out.IsOpen());
      if (file) {
        EXPECT_EQ(Read(log), before);
      }
      EXPECT_EQ(Read("victim"), "kept");
      EXPECT_FALSE(testutil::Lexists("nowhere"));
    }
  }
}

// Flushed files and folders stay as they were written, and a folder made,
// written into and flushed is on the disk by the system's own account.
TEST_F(HostFsTest, FlushAndCommitKeepWhatWasWritten) {
  DiskSync disk;
  ASSERT_FALSE(disk.Open("."));
  ASSERT_FALSE(MkdirAll("made/below", 0755));
  OutputFile out;
  ASSERT_FALSE(out.Create("made/below/o", 0644));
  ASSERT_FALSE(out.Write("abc", 3));
  ASSERT_FALSE(out.Flush());
  ASSERT_FALSE(out.Write("d", 1));  // a flush leaves the file open for more
  ASSERT_FALSE(out.Flush());
  ASSERT_FALSE(out.Close());
  ASSERT_FALSE(Rename("made/below/o", "made/o"));
  Error err = disk.Commit({".", "made", "made/below"});
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(Read("made/o"), "abcd");
}

// A reservation is a hint: the file holds what was written, whatever was
// reserved, and an impossible reservation changes nothing.
TEST_F(HostFsTest, ReserveLeavesTheFileAsWritten) {
  const std::uint64_t sizes[] = {0, 3, 1 << 20, std::uint64_t{1} << 62, UINT64_MAX};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    OutputFile out;
    ASSERT_FALSE(out.Create("o", 0644));
    out.Reserve(size);
    ASSERT_FALSE(out.Write("abc", 3));
    std::uint64_t have = 0;
    ASSERT_FALSE(out.Size(&have));
    EXPECT_EQ(have, 3u);
    ASSERT_FALSE(out.Close());
    EXPECT_EQ(Read("o"), "abc");
  }
}

// A hole reads as zeros, makes the file as long as it says even at its end,
// and (on the file systems the tests run on) takes no disk space.
TEST_F(HostFsTest, SkipLeavesAHoleThatTakesNoDiskSpace) {
  constexpr std::uint64_t kHole = 8 << 20;
  struct Case {
    const char* what;
    std::vector<std::string> before_after;  // written around the hole
  } cases[] = {
      {"between data", {"ab", "cd"}},
      {"at the start", {"", "cd"}},
      {"at the end", {"ab", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& before = c.before_after[0];
    const std::string& after = c.before_after[1];
    OutputFile out;
    ASSERT_FALSE(out.Create("o", 0644));
    ASSERT_FALSE(out.Write(before.data(), before.size()));
    ASSERT_FALSE(out.Skip(kHole));
    ASSERT_FALSE(out.Write(after.data(), after.size()));
    std::uint64_t use = 0;
    ASSERT_FALSE(out.DiskUse(&use));
    EXPECT_LT(use, 1u << 20);
    ASSERT_FALSE(out.Close());
    EXPECT_TRUE(Read("o") == before + std::string(kHole, '\0') + after);

    InputFile in;
    ASSERT_FALSE(in.Open("o"));
    ASSERT_FALSE(in.DiskUse(&use));
    EXPECT_LT(use, 1u << 20);
  }
}

TEST_F(HostFsTest, DiskUseCountsWhatWasWritten) {
  OutputFile out;
  ASSERT_FALSE(out.Create("o", 0644));
  const std::string data = Noise(4 << 20);  // no file system compresses it
  ASSERT_FALSE(out.Write(data.data(), data.size()));
  ASSERT_FALSE(out.Close());
  InputFile in;
  ASSERT_FALSE(in.Open("o"));
  std::uint64_t use = 0;
  ASSERT_FALSE(in.DiskUse(&use));
  EXPECT_GE(use, data.size());
  EXPECT_LT(use, data.size() + (1u << 20));
}

// Data placed apart take whole blocks: two bytes on both sides of a block
// boundary, past a hole, take two of them or more.
TEST_F(HostFsTest, DataTakeWholeBlocksOfTheBlockSize) {
  OutputFile out;
  ASSERT_FALSE(out.Create("o", 0644));
  std::uint64_t block = 0;
  ASSERT_FALSE(out.BlockSize(&block));
  EXPECT_GE(block, 512u);
  EXPECT_EQ(block & (block - 1), 0u) << block;  // a power of two
  ASSERT_FALSE(out.Skip(1024 * block - 1));
  ASSERT_FALSE(out.Write("ab", 2));
  std::uint64_t use = 0;
  ASSERT_FALSE(out.DiskUse(&use));
  EXPECT_GE(use, 2 * block);
  EXPECT_EQ(use % block, 0u) << use;
}

// The checks foretell the operation they stand for: where MkdirAll or a
// rename would fail, the check fails with the same code, and where it would
// succeed, the check passes; the check itself changes nothing.
TEST_F(HostFsTest, ChecksForetellMkdirAllAndRename) {
  Write("file", "x");
  Write("dir/inside", "x");
  std::vector<std::string> folders = {"dir", "missing/deeper", "file", "file/below/deeper",
                                      "dir/inside/below"};
  // A link that leads nowhere is no folder, and no folder can be made there.
  if (!Symlink("nowhere", "dangling") && Lexists("dangling")) {
    folders.push_back("dangling");
    folders.push_back("dangling/deeper");
  }
  for (const std::string& path : folders) {
    SCOPED_TRACE(path);
    const bool existed = Lexists(path);
    const Error check = CheckFolder(path);
    EXPECT_EQ(Lexists(path), existed);  // nothing made
    const Error made = MkdirAll(path, 0755);
    EXPECT_EQ(static_cast<bool>(check), static_cast<bool>(made)) << check.text;
    if (check) {
      EXPECT_EQ(check.code, made.code);
      EXPECT_EQ(check.text, made.text);
    }
  }
  (void)RemoveTree("missing");

  // Over a missing path, a file (plain or read-only) and a folder (plain or
  // not empty).
  ASSERT_FALSE(MkdirAll("empty", 0755));
  ASSERT_FALSE(WriteFile("read-only", "x", 0444));
  const char* const targets[] = {"absent", "file", "read-only", "empty", "dir"};
  for (const char* path : targets) {
    SCOPED_TRACE(path);
    const Error check = CheckReplace(path);
    Write("new", "new");
    const Error renamed = Rename("new", path);
    EXPECT_EQ(static_cast<bool>(check), static_cast<bool>(renamed)) << check.text;
    if (check) {
      EXPECT_EQ(check.code, renamed.code);
    }
    (void)RemoveTree("new");
  }
}

// What is mounted on a file or folder of its own (a bind mount, as a
// container mounts a configuration file in) is told apart from its folder,
// even where it is of the same file system; the file then cannot be renamed
// over or removed, and CheckReplace says so with the rename's code. What
// lies inside a mount, a link (not followed) and plain entries are no mount
// points.
TEST_F(HostFsTest, IsMountPointTellsWhatIsMountedInPlace) {
  Write("settings", "mounted");
  Write("source/inside", "x");
  Write("file", "x");
  Write("plain", "x");
  ASSERT_FALSE(MkdirAll("dir", 0755));
  if (testutil::BindMount("settings", "file")) GTEST_SKIP() << "no mounts here";
  struct Unmounted {
    std::vector<std::string> paths = {"file"};
    ~Unmounted() {
      for (const std::string& path : paths) EXPECT_FALSE(testutil::Unmount(path));
    }
  } mounts;
  ASSERT_FALSE(testutil::BindMount("source", "dir"));
  mounts.paths.push_back("dir");
  const bool link = !Symlink("file", "link") && Lexists("link");
  const struct {
    const char* path;
    bool mounted;
  } cases[] = {{"file", true}, {"dir", true},      {"dir/inside", false}, {"plain", false},
               {".", false},   {"missing", false}, {"link", false}};
  for (const auto& c : cases) {
    if (std::string(c.path) == "link" && !link) continue;
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsMountPoint(c.path), c.mounted);
  }
  EXPECT_EQ(Read("file"), "mounted");
  const Error check = CheckReplace("file");
  Write("new", "new");
  const Error renamed = Rename("new", "file");
  ASSERT_TRUE(check);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(check.code, renamed.code);
  EXPECT_EQ(check.text, Expected("replace file", renamed.code));
  EXPECT_TRUE(Remove("file"));
  EXPECT_EQ(Read("file"), "mounted");
}

TEST(HostProcess, ExecutablePathNamesThisProgram) {
  std::string path;
  ASSERT_FALSE(ExecutablePath(&path));
  FileInfo info;
  EXPECT_FALSE(Stat(path, &info)) << path;
  EXPECT_EQ(Base(path, kStyle), "updater_tests" + testutil::ExeSuffix());
}

}  // namespace
}  // namespace host
