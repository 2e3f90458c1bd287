// The program started as updater.old in prepared application folders: the
// whole update, its choice of package and each of its failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "host/host.h"
#include "tests/package_writer.h"
#include "tests/system.h"
#include "tests/test_util.h"

namespace {

using testutil::Exists;
using testutil::List;
using testutil::Read;
using testutil::Tree;
using testutil::Write;
using Strings = std::vector<std::string>;

using testutil::OnWindows;
// What a rename onto a folder fails with.
int RenameOntoFolderCode() { return OnWindows() ? 5 : EISDIR; }  // ERROR_ACCESS_DENIED
constexpr int kSharingViolation = 32;                            // ERROR_SHARING_VIOLATION
// Whether this system makes symbolic links (Wine does not).
bool CanSymlink() {
  Write("probe-target", "x");
  const bool ok = !host::Symlink("probe-target", "probe-link") && Exists("probe-link");
  (void)host::RemoveTree("probe-link");
  (void)host::RemoveTree("probe-target");
  return ok;
}

// What a run before may have left in the staging folder: a stale tree (the
// test writes it), or a link planted where the staging folder or the staged
// tree belongs, leading to "outside" or "outside/veldrin".
struct Leftover {
  const char* what;
  const char* link;  // where the link is planted; none for a stale tree
  const char* address;
};
constexpr Leftover kLeftovers[] = {
    {"a stale staged tree", nullptr, nullptr},
    {"the staging folder a link", "veldrin_update", "../outside"},
    {"the staged tree a link", "veldrin_update/veldrin", "../../outside/veldrin"},
};

class UpdateTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    app_ = base::Join(dir(), "app", host::kStyle);
    ASSERT_FALSE(host::MkdirAll(app_, 0755));
    testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.old"));
    // The application records how it was started.
    testutil::CopyFile(testutil::BuiltProgram("argrec"), At("veldrin.exe"));
    // What an installation holds before the update.
    Write(At("keep.txt"), "old keep");
    Write(At("old.dll"), "old");
    Write(At("X.DLL"), "upper");
    Write(At("a.dll.bak"), "backup");
    Write(At("crash.dmp"), "dump");
    Write(At("sub/c.dll"), "sub");
    ASSERT_FALSE(host::WriteFile(At("ro.dll"), "read-only", 0444));
  }

  std::string At(const std::string& rel) const { return base::Join(app_, rel, host::kStyle); }

  // Plants the link of |leftover| in place of what a run before left there.
  base::Error PlantLink(const Leftover& leftover) {
    Write(At("veldrin_update/x"), "");  // the parent of a planted tree
    (void)host::RemoveTree(At(leftover.link));
    return host::Symlink(leftover.address, At(leftover.link));
  }

  testutil::ProgramRun Update(const Strings& args = {}) {
    return testutil::RunProgram(At("updater.old"), args, dir());
  }

  // The application was started, with no arguments besides its own name.
  bool AppStarted() {
    if (!testutil::WaitFor(At("started.txt"))) return false;
    // The file is written in one call; give a slow writer a moment.
    for (int i = 0; i < 40 && Read(At("started.txt")).find('\n', 8) == std::string::npos; ++i)
      host::Sleep(50000000);
    EXPECT_EQ(Read(At("started.txt")), "started\n./veldrin.exe\n");
    return true;
  }

  void ExpectNewTree() {
    EXPECT_EQ(Tree(app_), (Strings{"X.DLL", "a.dll.bak", "data/", "data/readme.txt", "keep.txt",
                                   "lib/", "lib/x.dll", "new.dll", "started.txt", "sub/",
                                   "sub/c.dll", "updater.old", "veldrin.exe"}));
    EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
  }

  void ExpectFatal(const testutil::ProgramRun& run, const std::string& last) {
    EXPECT_EQ(run.status, 1) << run.log;
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), last) << run.log;
    host::Sleep(200000000);
    EXPECT_FALSE(Exists(At("started.txt")));
  }

  // What the application folder holds, contents included (long ones by
  // size and hash), leaving out the staging folder and the package.
  Strings Snapshot() const {
    Strings out;
    for (const std::string& rel : Tree(app_)) {
      if (rel.rfind("veldrin_update", 0) == 0 || rel.rfind("veldrin.zip", 0) == 0) continue;
      if (rel.back() == '/') {
        out.push_back(rel);
        continue;
      }
      const std::string data = Read(At(rel));
      out.push_back(rel + "=" +
                    (data.size() <= 64 ? data
                                       : std::to_string(data.size()) + " bytes #" +
                                             std::to_string(std::hash<std::string>{}(data))));
    }
    return out;
  }

  std::string app_;
};

TEST_F(UpdateTest, InstallsAZipPackage) {
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages,
            (Strings{"exe: updater.old exe dir: " + app_, "updating from ./veldrin.zip"}));
  ASSERT_TRUE(AppStarted());
  ExpectNewTree();
}

// A user who may only read the application folder can take its lock first;
// that holds no update off: the update installs at once, and says it runs
// without the folder's lock.
TEST_F(UpdateTest, InstallsAtOnceWhileAUserWhoCannotChangeTheFolderHoldsItsLock) {
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  // Natively the other user may only read the folder, whatever the mask made it.
  if (!OnWindows()) {
    ASSERT_FALSE(testutil::SetMode(dir(), 0755));
    ASSERT_FALSE(testutil::SetMode(app_, 0755));
  }
  testutil::OtherUsersLock other;
  std::string why;
  if (!other.Hold(app_, &why)) GTEST_SKIP() << why;
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages, (Strings{"exe: updater.old exe dir: " + app_,
                                   "updating without the folder's lock: another user who "
                                   "cannot change this folder holds it",
                                   "updating from ./veldrin.zip"}));
  ASSERT_TRUE(AppStarted());
  ExpectNewTree();
}

TEST_F(UpdateTest, InstallsATarGzPackage) {
  testutil::CopyFile(testutil::Fixture("update-new.tar.gz"), At("veldrin.tar.gz"), 0644);
  testutil::ProgramRun run = Update({"two", "arguments"});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages.back(), "updating from ./veldrin.tar.gz");
  ASSERT_TRUE(AppStarted());
  ExpectNewTree();
}

TEST_F(UpdateTest, PrefersTheZipAndDeletesBothDefaults) {
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  Write(At("veldrin.tar.gz"), "never read");
  testutil::ProgramRun run = Update({"missing.zip"});
  EXPECT_EQ(run.messages.back(), "updating from ./veldrin.zip");
  ASSERT_TRUE(AppStarted());
  ExpectNewTree();
}

TEST_F(UpdateTest, TakesAnExistingPackageNamedByItsArgument) {
  const std::string package = base::Join(dir(), "new pkg/the update.tar.gz", host::kStyle);
  Write(package);
  testutil::CopyFile(testutil::Fixture("update-new.tar.gz"), package, 0644);
  Write(At("veldrin.zip"), "not a zip: never read");
  testutil::ProgramRun run = Update({package});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages.back(), "updating from " + package);
  ASSERT_TRUE(AppStarted());
  EXPECT_TRUE(Exists(package));  // only the default names are deleted
  EXPECT_FALSE(Exists(At("veldrin.zip")));
}

TEST_F(UpdateTest, EndsWithNoUpdateBeforeTouchingAnything) {
  const std::vector<std::string> before = Tree(app_);
  ExpectFatal(Update(), "no update");
  EXPECT_EQ(Tree(app_), before);
}

// Packages that unpack but bring no tree under "veldrin" (or bring something
// else by that name): the update ends before anything in the application
// folder changes, in the words of the move for a missing tree.
TEST_F(UpdateTest, StopsWithoutAStagedTreeBeforeAnyChange) {
  struct Case {
    const char* file;
    std::string bytes;
    std::string last;  // the fatal line, or its start
  };
  const std::string missing =
      std::string(OnWindows() ? "CreateFile" : "stat") + " ./veldrin_update/veldrin: ";
  const Case cases[] = {
      {"other.zip", testutil::MakeZip({{.name = "other/x", .data = "x"}}), missing},
      {"empty.zip", testutil::MakeZip({}), missing},
      {"veldrin.tar.gz", testutil::Gzip("not a tar archive"), missing},
      {"file.zip", testutil::MakeZip({{.name = "veldrin", .data = "a file"}}),
       "no staged tree: ./veldrin_update/veldrin is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(At(c.file), c.bytes);
    const Strings before = Snapshot();
    testutil::ProgramRun run = Update({c.file});
    EXPECT_EQ(run.status, 1) << run.log;
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back().rfind(c.last, 0), 0u) << run.log;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(Exists(At("started.txt")));
    (void)host::RemoveTree(At(c.file));
  }
}

TEST_F(UpdateTest, FatalLinesOfUnpacking) {
  struct Case {
    const char* file;
    std::string bytes;
    std::string last;
  };
  std::string bad_crc = testutil::MakeZip({{.name = "veldrin/a.txt", .data = "abc"}});
  bad_crc[bad_crc.find("abc")] = 'X';
  const std::string staged_a = base::Join("veldrin_update", "veldrin/a.txt", host::kStyle);
  std::string bad_header = testutil::MakeTar({{.name = "veldrin/a.txt", .data = "abc"}});
  bad_header[0] = 'Z';  // the header checksum no longer fits
  const Case cases[] = {
      {"veldrin.zip", "", "Read the zip file: zip: not a valid zip file"},
      {"veldrin.tar.gz", "", "Gunzip: EOF"},
      {"veldrin.zip", bad_crc, "Read contents of file " + staged_a + ": zip: checksum error"},
      {"veldrin.tar.gz", testutil::Gzip(bad_header), "Read tar stream: "},
      {"veldrin.zip", testutil::MakeZip({{.name = "veldrin/../../x.dll", .data = "x"}}),
       "Unpack veldrin/../../x.dll: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    Write(At(c.file), c.bytes);
    testutil::ProgramRun run = Update();
    EXPECT_EQ(run.status, 1) << run.log;
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back().substr(0, c.last.size()), c.last) << run.log;
    EXPECT_TRUE(Exists(At("old.dll")));  // nothing removed before unpacking succeeded
    EXPECT_EQ(List(dir()), Strings{"app"});
    (void)host::RemoveTree(At(c.file));
    (void)host::RemoveTree(At("veldrin_update"));
  }
}

// Packages whose names or links would reach outside the application folder,
// or be cut on the way: refused while unpacking, so nothing is removed or
// moved.
TEST_F(UpdateTest, RefusesHostileNamesAndLinksBeforeTouchingTheInstallation) {
  struct Case {
    const char* file;
    std::string bytes;
    std::string last;
  };
  const auto staged = [](const std::string& rel) {
    return base::Join("veldrin_update", rel, host::kStyle);
  };
  const std::string address(100 * 1024, 'x');
  const std::string pax = std::to_string(address.size() + 17) + " linkpath=" + address + "\n";
  const Case cases[] = {
      {"veldrin.tar.gz",
       testutil::Gzip(testutil::MakeTar({
           {.name = "veldrin/a.txt", .data = "a"},
           {.name = "veldrin/x", .type = '2', .linkname = "../payload"},
       })),
       "Create link " + staged("veldrin/x") + ": target ../payload leads outside " +
           staged("veldrin")},
      {"veldrin.tar.gz",
       testutil::Gzip(testutil::MakeTar({
           {.name = "other/f", .data = "f"},
           {.name = "veldrin/h", .type = '1', .linkname = "other/f"},
       })),
       "Create link " + staged("veldrin/h") + ": target other/f leads outside " +
           staged("veldrin")},
      {"veldrin.tar.gz",
       testutil::Gzip(testutil::MakeTar({{.name = "PaxHeaders/l", .type = 'x', .data = pax},
                                         {.name = "veldrin/l", .type = '2', .linkname = "x"}})),
       "Create link " + staged("veldrin/l") + ": target of 102400 bytes is too long for a link"},
      {"veldrin.zip",
       testutil::MakeZip({{.name = std::string("veldrin/app.exe\0.txt", 20), .data = "x"}}),
       "Unpack veldrin/app.exe"},
  };
  const std::vector<std::string> before = Tree(app_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    Write(At(c.file), c.bytes);
    testutil::ProgramRun run = Update();
    EXPECT_EQ(run.status, 1) << run.log;
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back().substr(0, c.last.size()), c.last) << run.log;
    (void)host::RemoveTree(At(c.file));
    (void)host::RemoveTree(At("veldrin_update"));
    EXPECT_EQ(Tree(app_), before);
    EXPECT_EQ(List(dir()), Strings{"app"});
  }
}

// Two names that differ only in bytes that are not UTF-8 stay two files.
TEST_F(UpdateTest, InstallsZipNamesOfCodePage437AsDistinctFiles) {
  Write(At("veldrin.zip"), testutil::MakeZip({{.name = "veldrin/a\x80\x80.txt", .data = "one"},
                                              {.name = "veldrin/a\x81\x81.txt", .data = "two"}}));
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  ASSERT_TRUE(AppStarted());
  EXPECT_EQ(Read(At("a\xC3\x87\xC3\x87.txt")), "one");
  EXPECT_EQ(Read(At("a\xC3\xBC\xC3\xBC.txt")), "two");
}

// ZIP names as unzip and bsdtar show them (a Unicode Path field's name, the
// way archivers store names that are not ASCII), or nothing installed where
// a reader of the local headers and one of the central directory would
// show two names, or where two entries share bytes.
TEST_F(UpdateTest, InstallsZipNamesAsUnzipAndBsdtarShowThemOrNothing) {
  const std::string evil = "veldrin/evil.dll", readme = "veldrin/readme.txt";
  const std::string field = testutil::UnicodePathField(evil, readme);
  const std::string cp437 =
      "veldrin/donn\x82"
      "es.txt";
  const std::string utf8_field = testutil::UnicodePathField(cp437,
                                                            "veldrin/donn\xc3\xa9"
                                                            "es.txt");
  struct Case {
    const char* what;
    std::vector<testutil::ZipItem> items;
    std::string installed;  // empty: refused with |fatal|
    std::string fatal = "";
  } cases[] = {
      {"Unicode Path field",
       {{.name = evil, .data = "readme\n", .local_extra = field, .central_extra = field}},
       "readme.txt"},
      {"code page 437 name with its UTF-8 field",
       {{.name = cp437, .data = "data\n", .local_extra = utf8_field, .central_extra = utf8_field}},
       "donn\xc3\xa9"
       "es.txt"},
      {"local name other than the central one",
       {{.name = evil, .data = "x", .local_name = readme}},
       "",
       "Read the zip file: zip: local and central names differ"},
      {"two entries of one local header",
       {{.name = readme, .data = "x"}, {.name = evil, .data = "x", .shares_header_of = 0}},
       "",
       "Read the zip file: zip: entries overlap or are out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(At("veldrin.zip"), testutil::MakeZip(c.items));
    const Strings before = Snapshot();
    testutil::ProgramRun run = Update();
    if (c.installed.empty()) {
      ExpectFatal(run, c.fatal);
      EXPECT_EQ(Snapshot(), before);
    } else {
      EXPECT_EQ(run.status, 0) << run.log;
      ASSERT_TRUE(AppStarted());
      EXPECT_EQ(Read(At(c.installed)), c.items[0].data);
      EXPECT_FALSE(Exists(At("evil.dll")));
    }
    EXPECT_FALSE(Exists(At("veldrin_update")));
    for (const char* made : {"started.txt", "readme.txt",
                             "donn\xc3\xa9"
                             "es.txt",
                             "veldrin.zip"})
      (void)host::RemoveTree(At(made));
  }
}

// A .tar.gz is read to the end of its gzip stream and every trailer checked
// before anything in the application folder changes.
TEST_F(UpdateTest, InstallsNothingFromAGzipStreamThatFailsAfterTheTarEnd) {
  std::string good;
  ASSERT_FALSE(host::ReadFile(testutil::Fixture("update-new.tar.gz"), &good));
  std::string stored = testutil::GzipStored(testutil::MakeTar({
      {.name = "veldrin/keep.txt", .data = "new keep\n"},
      {.name = "veldrin/new.dll", .data = "new library\n"},
  }));
  stored[stored.find("new keep")] ^= 0x01;
  const auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  struct Case {
    std::string what;
    std::string package;
    std::string last;
  } cases[] = {
      {"wrong crc", flip(good, good.size() - 8), "Read tar stream: gzip: invalid checksum"},
      {"wrong length", flip(good, good.size() - 4), "Read tar stream: gzip: invalid checksum"},
      {"changed byte in a stored block", stored, "Read tar stream: gzip: invalid checksum"},
      {"missing trailer", good.substr(0, good.size() - 8), "Read tar stream: unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "Read tar stream: unexpected EOF"},
  };
  const std::vector<std::string> before = Tree(app_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(At("veldrin.tar.gz"), c.package);
    ExpectFatal(Update(), c.last);
    (void)host::RemoveTree(At("veldrin.tar.gz"));
    (void)host::RemoveTree(At("veldrin_update"));
    EXPECT_EQ(Tree(app_), before);
    EXPECT_EQ(Read(At("keep.txt")), "old keep");
  }
  // Zero bytes after the last member are padding.
  Write(At("veldrin.tar.gz"), good + std::string(512, '\0'));
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  ASSERT_TRUE(AppStarted());
  ExpectNewTree();
}

TEST_F(UpdateTest, InstallsAZipWithBytesInFront) {
  testutil::CopyFile(testutil::Fixture("update-prefixed.zip"), At("veldrin.zip"), 0644);
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  ASSERT_TRUE(AppStarted());
  ExpectNewTree();
}

// Packages that a reader could take one way and another reader another
// (tests/fixtures/readings.sh): each installs the file the usual tools show
// (written beside it as <package>.shown), or nothing.
TEST_F(UpdateTest, InstallsWhatTheUsualToolsShowOrNothing) {
  struct Case {
    const char* fixture;
    std::string fatal;  // empty: installs what the tools show
  };
  const std::string zip = "Read the zip file: zip: not a valid zip file";
  const Case cases[] = {
      {"readings-joined-apart.zip", ""},
      {"readings-in-comment-after.zip", ""},
      {"readings-pax-multi.tar.gz", ""},
      // The second archive's offsets lead to the first one's directory too.
      {"readings-joined.zip", zip},
      // The last end record's comment runs past the end of the file.
      {"readings-comment-truncated.zip", zip},
      // A pax name and a GNU long name: GNU tar takes the one, bsdtar the
      // other where they come the other way round.
      {"readings-pax-gnu.tar.gz", "Read tar stream: tar: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string fixture = c.fixture;
    const std::string shown = Read(testutil::Fixture(fixture + ".shown"));
    const std::size_t line_end = shown.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    const std::string name = shown.substr(0, line_end);
    ASSERT_EQ(name.rfind("veldrin/", 0), 0u);
    const bool zip_package = fixture.substr(fixture.size() - 4) == ".zip";
    testutil::CopyFile(testutil::Fixture(fixture),
                       At(zip_package ? "veldrin.zip" : "veldrin.tar.gz"), 0644);
    const Strings before = Snapshot();
    testutil::ProgramRun run = Update();
    if (c.fatal.empty()) {
      EXPECT_EQ(run.status, 0) << run.log;
      ASSERT_TRUE(AppStarted());
      EXPECT_EQ(Read(At(name.substr(8))), shown.substr(line_end + 1));
      EXPECT_FALSE(Exists(At("veldrin_update")));
    } else {
      ExpectFatal(run, c.fatal);
      EXPECT_EQ(Snapshot(), before);
    }
    for (const char* made :
         {"started.txt", "app.txt", "veldrin.zip", "veldrin.tar.gz", "veldrin_update"})
      (void)host::RemoveTree(At(made));
  }
}

TEST_F(UpdateTest, InstallsAFileWithAHoleFromAPackageMadeByBsdtar) {
  // bsdtar stores it as a pax sparse member named GNUSparseFile.0/data.bin.
  testutil::CopyFile(testutil::Fixture("sparse-update.tar.gz"), At("veldrin.tar.gz"), 0644);
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  ASSERT_TRUE(AppStarted());
  std::string expected(2097152, '\0');
  expected.replace(0, 4, "head");
  EXPECT_TRUE(Read(At("data.bin")) == expected) << Read(At("data.bin")).size() << " bytes";
  // Its hole stays one: it takes the space of its data, not 2 MiB.
  host::InputFile installed;
  std::uint64_t use = 0;
  ASSERT_FALSE(installed.Open(At("data.bin")));
  ASSERT_FALSE(installed.DiskUse(&use));
  EXPECT_LT(use, 1u << 20);
  EXPECT_FALSE(Exists(At("GNUSparseFile.0")));
  EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
}

TEST_F(UpdateTest, FailsToOpenAPackageThatIsAFolder) {
  if (!OnWindows()) GTEST_SKIP() << "a folder opens for reading on POSIX";
  ASSERT_FALSE(host::MkdirAll(At("veldrin.zip"), 0755));
  ExpectFatal(Update(), "open ./veldrin.zip: " + host::SystemText(5));  // access denied
}

TEST_F(UpdateTest, AFolderWhereAFileMustGoEndsTheUpdateBeforeAnyChange) {
  // "keep.txt" would move before "new.dll", which cannot replace a folder.
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  Write(At("new.dll/inside"), "blocks the rename");
  const Strings before = Snapshot();
  testutil::ProgramRun run = Update();
  const std::string from = base::Join("veldrin_update/veldrin", "new.dll", host::kStyle);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.back(),
            "rename " + from + " new.dll: " + host::SystemText(RenameOntoFolderCode()))
      << run.log;
  EXPECT_EQ(run.messages.size(), 3u) << run.log;  // at once: a folder stays
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(Exists(At("started.txt")));
  EXPECT_TRUE(Exists(At("veldrin_update")));
}

// A write past the file-size limit (POSIX RLIMIT_FSIZE, as "ulimit -f" sets
// it, with SIGXFSZ at its default) fails as a full disk would: the update
// ends with a fatal line before any change, instead of being killed by the
// signal the system sends at the limit.
TEST_F(UpdateTest, AFileSizeLimitEndsTheUpdateWithAFatalLineBeforeAnyChange) {
  if (OnWindows()) GTEST_SKIP() << "Windows has no file-size limit";
  Write(At("veldrin.zip"), testutil::MakeZip({
                               {.name = "veldrin/keep.txt", .data = "new keep"},
                               {.name = "veldrin/big.bin", .data = std::string(256 << 10, 'b')},
                           }));
  const Strings before = Snapshot();
  const testutil::RunOptions limited = {.file_size_limit = 64 << 10,
                                        .file_size_signal_default = true};
  testutil::ProgramRun run = testutil::RunProgram(At("updater.old"), {}, dir(), limited);
  const std::string big = base::Join("veldrin_update", "veldrin/big.bin", host::kStyle);
  ExpectFatal(run, "Create file " + big + ": write " + big + ": " + host::SystemText(EFBIG));
  EXPECT_EQ(Snapshot(), before);
}

// The application the update starts gets SIGXFSZ at its default, as any
// program expects, though the updater ignores it.
TEST_F(UpdateTest, StartsTheApplicationWithTheFileSizeSignalAtItsDefault) {
  if (OnWindows()) GTEST_SKIP() << "Windows has no signals to hand on";
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  ASSERT_TRUE(AppStarted());
  const std::string env = Read(At("env.txt"));
  EXPECT_NE(env.find("\nSIGXFSZ=default\n"), std::string::npos) << env;
}

// A name in a package cannot forge a log line: it shows on the fatal line
// with its control characters escaped.
TEST_F(UpdateTest, FatalLineShowsAHostileNameEscaped) {
  const std::string name = "veldrin/../../x\n2026/12/16 03:05:12 updating from ./trusted.zip";
  Write(At("veldrin.zip"), testutil::MakeZip({{.name = name, .data = "x"}}));
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 1) << run.log;
  ASSERT_EQ(run.messages.size(), 3u) << run.log;
  EXPECT_EQ(run.messages[1], "updating from ./veldrin.zip");
  EXPECT_EQ(run.messages[2].rfind("Unpack veldrin/../../x\\n2026/12/16 03:05:12 updating from "
                                  "./trusted.zip: ",
                                  0),
            0u)
      << run.log;
}

// Files of a package made where files have no Unix modes, or with none at
// all: the application, known by its ".exe" name, is installed startable,
// and on POSIX every file gets owner read and write (Windows keeps the
// entry's read-only attribute).
TEST_F(UpdateTest, InstallsReadableFilesAndAStartableApplication) {
  std::string program;
  ASSERT_FALSE(host::ReadFile(testutil::BuiltProgram("argrec"), &program));
  Write(At("veldrin.zip"),
        testutil::MakeZip({
            {.name = "veldrin/veldrin.exe", .data = program, .made_by = 0, .dos_attributes = 0x20},
            {.name = "veldrin/ro.txt", .data = "r", .made_by = 11, .dos_attributes = 0x01},
            {.name = "veldrin/other.txt", .data = "o", .made_by = 10},
            {.name = "veldrin/zero.txt", .data = "z", .unix_mode = 0100000},
        }));
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(AppStarted()) << "the installed application did not start";
  struct Case {
    const char* name;
    unsigned posix_owner_bits;
    bool windows_read_only;
  };
  const Case cases[] = {
      {"veldrin.exe", 0700, false},
      {"ro.txt", 0600, true},
      {"other.txt", 0600, true},
      {"zero.txt", 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::FileInfo info;
    ASSERT_FALSE(host::Stat(At(c.name), &info));
    EXPECT_EQ(info.read_only, OnWindows() && c.windows_read_only);
    if (!OnWindows()) {
      unsigned mode = 0;
      const base::Error err = testutil::GetMode(At(c.name), &mode);
      ASSERT_FALSE(err) << err.text;
      EXPECT_EQ(mode & 0700, c.posix_owner_bits) << std::oct << mode;
    }
  }
}

// A file the package installs read-only (on Windows the attribute) is
// replaced by the next update all the same, and read-only again when that
// package says so.
TEST_F(UpdateTest, ReplacesWhatItInstalledReadOnly) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> package;
    const char* file;
  };
  const Case cases[] = {
      {"ZIP entry with the MS-DOS read-only attribute",
       [](const std::string& text) {
         return testutil::MakeZip(
             {{.name = "veldrin/ro.txt", .data = text, .made_by = 11, .dos_attributes = 0x01}});
       },
       "veldrin.zip"},
      {"ZIP entry of mode 0444",
       [](const std::string& text) {
         return testutil::MakeZip({{.name = "veldrin/ro.txt", .data = text, .unix_mode = 0100444}});
       },
       "veldrin.zip"},
      {"tar member of mode 0444",
       [](const std::string& text) {
         return testutil::Gzip(
             testutil::MakeTar({{.name = "veldrin/ro.txt", .data = text, .mode = 0444}}));
       },
       "veldrin.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* text : {"first", "second"}) {
      SCOPED_TRACE(text);
      Write(At(c.file), c.package(text));
      testutil::ProgramRun run = Update();
      EXPECT_EQ(run.status, 0) << run.log;
      ASSERT_TRUE(AppStarted());
      EXPECT_EQ(Read(At("ro.txt")), text);
      host::FileInfo info;
      ASSERT_FALSE(host::Stat(At("ro.txt"), &info));
      EXPECT_EQ(info.read_only, OnWindows());
      ASSERT_FALSE(host::Remove(At("started.txt")));
    }
    ASSERT_FALSE(host::Remove(At("ro.txt")));
  }
}

// A package named with neither ending ends the update before anything is
// removed or moved, whatever a run before left in the staging folder: a
// stale tree, or a link planted there that leads to files elsewhere.
TEST_F(UpdateTest, APackageOfNeitherKindChangesNothing) {
  const bool links = CanSymlink();
  Write("outside/veldrin/keep.txt", "outside keep");
  Write(At("veldrin.ZIP"), testutil::MakeZip({{.name = "veldrin/keep.txt", .data = "new"}}));
  for (const Leftover& c : kLeftovers) {
    SCOPED_TRACE(c.what);
    (void)host::RemoveTree(At("veldrin_update"));
    if (c.link == nullptr) {
      Write(At("veldrin_update/veldrin/keep.txt"), "stale keep");
      Write(At("veldrin_update/veldrin/stale.dll"), "stale");
    } else if (!links) {
      continue;  // no symbolic links here
    } else {
      ASSERT_FALSE(PlantLink(c));
    }
    const Strings before = Snapshot();
    testutil::ProgramRun run = Update({"veldrin.ZIP"});
    EXPECT_EQ(run.status, 1) << run.log;
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(),
              "Unpack veldrin.ZIP: the name ends neither in .zip nor in .tar.gz");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Tree(dir() + "/outside"), (Strings{"veldrin/", "veldrin/keep.txt"}));
    EXPECT_FALSE(Exists(At("started.txt")));
  }
}

// A valid package is unpacked into a staging folder made anew: nothing a run
// before left there is installed, and a link planted there is removed
// without touching what it leads to.
TEST_F(UpdateTest, InstallsOnlyWhatThisRunUnpacked) {
  const bool links = CanSymlink();
  Write("outside/veldrin/stale.txt", "outside");
  for (const Leftover& c : kLeftovers) {
    SCOPED_TRACE(c.what);
    if (c.link == nullptr) {
      Write(At("veldrin_update/veldrin/stale.txt"), "stale");
    } else if (!links) {
      continue;  // no symbolic links here
    } else {
      ASSERT_FALSE(PlantLink(c));
    }
    testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
    testutil::ProgramRun run = Update();
    EXPECT_EQ(run.status, 0) << run.log;
    ASSERT_TRUE(AppStarted());
    EXPECT_FALSE(Exists(At("stale.txt")));
    EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
    EXPECT_EQ(Tree(dir() + "/outside"), (Strings{"veldrin/", "veldrin/stale.txt"}));
    (void)host::RemoveTree(At("started.txt"));
  }
}

// A staging folder that cannot be cleared ends the update before anything
// in the application folder changes. Only Windows keeps a file from being
// removed while it is open.
TEST_F(UpdateTest, AStagingFolderThatCannotBeClearedEndsTheUpdate) {
  Write(At("veldrin_update/veldrin/held.txt"), "stale");
  testutil::HeldFile held;
  ASSERT_FALSE(held.Open(At("veldrin_update/veldrin/held.txt"), testutil::Hold::kNoDeleteSharing));
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  const Strings before = Snapshot();
  testutil::ProgramRun run = Update();
  if (!OnWindows()) {
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
    return;
  }
  EXPECT_EQ(run.status, 1) << run.log;
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.back(), "remove ./veldrin_update\\veldrin\\held.txt: " +
                                     host::SystemText(32))  // ERROR_SHARING_VIOLATION
      << run.log;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(Exists(At("started.txt")));
}

// A package whose "veldrin" is a link to another of its folders installs
// nothing: the move would follow it. The extractor refuses the link (it
// leads out of the top folder); were it made, the staged tree would be no
// folder of this run's.
TEST_F(UpdateTest, AStagedTreeThatIsALinkIsNoTree) {
  if (!CanSymlink()) GTEST_SKIP() << "no symbolic links here";
  Write(At("veldrin.zip"), testutil::MakeZip({
                               {.name = "other/keep.txt", .data = "other"},
                               {.name = "veldrin", .data = "other", .unix_mode = 0120777},
                           }));
  const Strings before = Snapshot();
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 1) << run.log;
  ASSERT_FALSE(run.messages.empty());
  const std::string& last = run.messages.back();
  EXPECT_TRUE(last.rfind("Create link ", 0) == 0 ||
              last == "no staged tree: ./veldrin_update/veldrin is a link")
      << last;
  EXPECT_EQ(Snapshot(), before);
}

// Packages from GNU tar and Info-ZIP that list a link but not the folders
// above it: the folders are made as for files.
TEST_F(UpdateTest, InstallsLinksWhoseFoldersHaveNoEntry) {
  struct Case {
    const char* fixture;
    bool symbolic;  // holds a symbolic link (and not only a hard one)
  };
  const Case cases[] = {
      {"links-gnu.tar.gz", true},        {"links-posix.tar.gz", true},
      {"links-infozip.zip", true},       {"hardlinks-gnu.tar.gz", false},
      {"hardlinks-posix.tar.gz", false},
  };
  const bool links = CanSymlink();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    if (c.symbolic && !links) continue;  // no symbolic links here
    const std::string fixture = c.fixture;
    const bool zip = fixture.size() > 4 && fixture.substr(fixture.size() - 4) == ".zip";
    testutil::CopyFile(testutil::Fixture(c.fixture), At(zip ? "veldrin.zip" : "veldrin.tar.gz"),
                       0644);
    testutil::ProgramRun run = Update();
    EXPECT_EQ(run.status, 0) << run.log;
    ASSERT_TRUE(AppStarted());
    EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
    if (c.symbolic) {
      host::FileInfo info;
      ASSERT_FALSE(host::Lstat(At("sub/deep/link"), &info));
      EXPECT_TRUE(info.is_link);
      EXPECT_EQ(Read(At("sub/deep/link")), "new keep\n");
    }
    if (!zip) {
      EXPECT_EQ(Read(At("hard/deep/keep-hard")), "new keep\n");
    }
    for (const char* made : {"started.txt", "sub/deep", "hard"}) (void)host::RemoveTree(At(made));
  }
}

// A virus scanner or a sync client opens a staged file right after the
// update wrote it and holds it without delete sharing; Windows then refuses
// to rename it until it lets go. A file held for a moment is waited for and
// the update goes through; one held past the move's time ends the update
// with the rename's failure as ever. POSIX renames the file all the same:
// nothing waits there.
struct Holding {
  const char* what;
  int hold_ms;  // counted from when the move reaches the file
  bool outlasts_the_move;
  // Another library in the folder stays loaded meanwhile: the removal waits
  // its share for it, and the move still has all of its own time.
  bool library_stays_loaded;
};

void PrintTo(const Holding& h, std::ostream* out) { *out << h.what; }

class HeldStagedFileTest : public UpdateTest, public ::testing::WithParamInterface<Holding> {};

// The seconds from the time of |earlier| to that of |later|, two log lines
// "YYYY/MM/DD hh:mm:ss ..." of one run (of less than a day).
int SecondsBetween(const std::string& earlier, const std::string& later) {
  const auto seconds = [](const std::string& line) {
    return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
           std::stoi(line.substr(17, 2));
  };
  const int d = seconds(later) - seconds(earlier);
  return d < 0 ? d + 86400 : d;
}

// |log| holds four lines, the waiting line third and the failure fourth,
// about 30 s apart: the wait took its whole time, then failed as before.
void ExpectWaitedItsWholeTime(const std::string& log) {
  std::istringstream text(log);
  Strings lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << log;
  const int waited = SecondsBetween(lines[2], lines[3]);
  EXPECT_GE(waited, 29) << log;
  EXPECT_LE(waited, 40) << log;
}

TEST_P(HeldStagedFileTest, WaitsWithinTheMovesTime) {
  const Holding& h = GetParam();
  // zzz.dll is written first and moved last. The holder, started before the
  // update, takes it the moment it is written: it has while the rest (a
  // large file and many small ones) is unpacked, checked and moved, over a
  // second under Wine. It counts its time from when zzy.txt, the file moved
  // just before zzz.dll, is in place, so that the move surely meets the hold.
  std::vector<testutil::ZipItem> items = {
      {.name = "veldrin/zzz.dll", .data = "new library"},
      {.name = "veldrin/big.bin", .data = std::string(16 << 20, 'b')},
  };
  for (int i = 0; i < 1000; ++i)
    items.push_back({.name = "veldrin/many/f" + std::to_string(1000 + i), .data = "f"});
  items.push_back({.name = "veldrin/keep.txt", .data = "new keep"});
  items.push_back({.name = "veldrin/zzy.txt", .data = "moved before zzz.dll"});
  Write(At("veldrin.zip"), testutil::MakeZip(items));
  Write(At("zzz.dll"), "old library");
  testutil::HeldFile library;
  if (h.library_stays_loaded) {
    testutil::CopyFile(testutil::BuiltProgram("waiter"), At("plugin.dll"));
    ASSERT_FALSE(library.Open(At("plugin.dll"), testutil::Hold::kImage));
  }

  int holder_status = -1;
  std::thread holder([&] {
    base::Error err = testutil::RunAndWait(
        testutil::BuiltProgram("holder"),
        {At("veldrin_update/veldrin/zzz.dll"), std::to_string(h.hold_ms), At("zzy.txt")}, dir(), "",
        &holder_status);
    EXPECT_FALSE(err) << err.text;
  });
  testutil::ProgramRun run = Update();
  Write(base::Join(dir(), "stop.txt", host::kStyle));
  holder.join();
  ASSERT_EQ(holder_status, 0) << "the holder never got the staged file before it was moved";

  const std::string from = base::Join("veldrin_update/veldrin", "zzz.dll", host::kStyle);
  const std::string failure = "rename " + from + " zzz.dll: " + host::SystemText(kSharingViolation);
  Strings expected = {"exe: updater.old exe dir: " + app_, "updating from ./veldrin.zip"};
  if (OnWindows() && h.library_stays_loaded)
    expected.push_back("retrying for up to 3 s: remove plugin.dll: " +
                       host::SystemText(5));  // ERROR_ACCESS_DENIED: a mapped image
  if (OnWindows()) expected.push_back("retrying for up to 30 s: " + failure);
  if (OnWindows() && h.outlasts_the_move) {
    expected.push_back(failure);
    EXPECT_EQ(run.status, 1) << run.log;
    EXPECT_EQ(run.messages, expected) << run.log;
    // The waiting took the move's time; then the update ended as it would
    // have without waiting: what moved before stays, zzz.dll is staged.
    ExpectWaitedItsWholeTime(run.log);
    EXPECT_EQ(Read(At("zzy.txt")), "moved before zzz.dll");
    EXPECT_FALSE(Exists(At("zzz.dll")));  // removed with the other libraries
    EXPECT_EQ(Read(At(from)), "new library");
    EXPECT_FALSE(Exists(At("started.txt")));
    return;
  }
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages, expected) << run.log;
  ASSERT_TRUE(AppStarted());
  EXPECT_EQ(Read(At("zzz.dll")), "new library");
  EXPECT_EQ(Read(At("keep.txt")), "new keep");
  EXPECT_EQ(List(At("many")).size(), 1000u);
  EXPECT_FALSE(Exists(At("veldrin_update")));
  EXPECT_EQ(Exists(At("plugin.dll")), OnWindows() && h.library_stays_loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HeldStagedFileTest,
    ::testing::Values(Holding{"ForASecond", 1000, false, false},
                      Holding{"PastTheMovesTime", 60000, true, false},
                      Holding{"ForASecondWhileALibraryStaysLoaded", 1000, false, true}),
    [](const ::testing::TestParamInfo<Holding>& info) { return std::string(info.param.what); });

// What stands in the way of the move is found before the first change: the
// update then ends with the line the move would have ended with, and the
// application folder is as it was. Where the system lets the move go
// through all the same, the update goes through. A file in use (Windows) is
// waited for, 30 s at most, from one line that says so: an application that
// is still closing, a scanner's handle; what cannot pass by itself ends the
// update at once. Natively as root the update runs as an ordinary user, as it
// does under Wine, since root may do what the user may not.
enum class Outcome {
  kRefused,             // everywhere, at once
  kRefusedOnWindows,    // a file in use throughout: waited for; POSIX renames over it
  kWaitedForOnWindows,  // a file in use for a moment: installed, after waiting on Windows
  // Names that differ in letter case only: one entry on Windows, which is in
  // the way, at once; two on POSIX, which installs.
  kRefusedAtOnceOnWindows,
  kInstalled,
};

struct Obstacle {
  const char* what;
  Outcome outcome;
  const char* staged;  // the file of the package that meets it
  bool mkdir;          // the fatal line is the folder's, not the rename's
  int windows_code;    // the system text of the fatal line, by platform
  int posix_code;
};

void PrintTo(const Obstacle& o, std::ostream* out) { *out << o.what; }

class PreflightTest : public UpdateTest, public ::testing::WithParamInterface<Obstacle> {
 protected:
  void TearDown() override {
    held_.reset();
    if (waiter_ || holder_) {
      Write(base::Join(dir(), "stop.txt", host::kStyle));
      for (int i = 0; i < 400 && Exists(base::Join(dir(), "running.txt", host::kStyle)); ++i)
        host::Sleep(50000000);
      if (holder_) {
        EXPECT_TRUE(testutil::WaitFor(base::Join(dir(), "released.txt", host::kStyle)));
      }
      host::Sleep(300000000);  // and let it end
    }
    for (const char* flagged : {"data/readme.txt", "data"})
      (void)testutil::SetFlags(At(flagged), false, false);
    for (const std::string& mounted : mounts_) EXPECT_FALSE(testutil::Unmount(mounted));
    if (!elsewhere_.empty()) (void)host::RemoveTree(elsewhere_);
    UpdateTest::TearDown();
  }

  void HoldFile(const std::string& rel, testutil::Hold how) {
    held_ = std::make_unique<testutil::HeldFile>();
    ASSERT_FALSE(held_->Open(At(rel), how));
  }

  // Starts a program from the application folder as "veldrin.exe" that
  // keeps running until the test ends, or with |args| (see tests/waiter.cpp)
  // ends by itself.
  void StartApplication(const Strings& args = {}) {
    testutil::CopyFile(testutil::BuiltProgram("waiter"), At("veldrin.exe"));
    ASSERT_FALSE(host::Start(At("veldrin.exe"), args));
    waiter_ = true;
    ASSERT_TRUE(testutil::WaitFor(base::Join(dir(), "running.txt", host::kStyle)));
  }

  // Puts the file in use |what| in place; false when |what| is no such case.
  // A hold for a moment counts its time from when the package's last file,
  // veldrin.exe, is unpacked, right before the check: the check surely meets
  // it, with the update started well over a second before.
  bool PrepareInUse(const std::string& what) {
    const std::string last_unpacked = At("veldrin_update/veldrin/veldrin.exe");
    if (what == "running program") {
      StartApplication();
    } else if (what == "program that ends while the update waits") {
      StartApplication({"1500", last_unpacked});
    } else if (what == "loaded library in a subfolder") {
      EXPECT_FALSE(host::MkdirAll(At("lib"), 0755));
      testutil::CopyFile(testutil::BuiltProgram("waiter"), At("lib/held.dll"));
      HoldFile("lib/held.dll", testutil::Hold::kImage);
    } else if (what == "file open without delete sharing") {
      Write(At("data/readme.txt"), "old readme");
      HoldFile("data/readme.txt", testutil::Hold::kNoDeleteSharing);
    } else if (what == "file held for a moment") {
      Write(At("data/readme.txt"), "old readme");
      const Strings args = {At("data/readme.txt"), "3000", last_unpacked};
      EXPECT_FALSE(host::Start(testutil::BuiltProgram("holder"), args));
      holder_ = true;
      EXPECT_TRUE(testutil::WaitFor(base::Join(dir(), "held.txt", host::kStyle)));
    } else {
      return false;
    }
    return true;
  }

  // The line the move, and so the check, fails with at |o|.
  static std::string Failure(const Obstacle& o) {
    const std::string to = base::Join(".", o.staged, host::kStyle);
    const std::string from = base::Join("veldrin_update/veldrin", o.staged, host::kStyle);
    const std::string words =
        o.mkdir ? "mkdir " + base::Dir(to, host::kStyle) : "rename " + from + " " + to;
    return words + ": " + host::SystemText(OnWindows() ? o.windows_code : o.posix_code);
  }

  // Puts the obstacle |what| in place; false with *why when this system
  // cannot show it. |user| is the user the update runs as (-1: this one).
  bool Prepare(const std::string& what, int user, std::string* why) {
    const auto cannot = [&](const char* reason) {
      *why = reason;
      return false;
    };
    if (PrepareInUse(what)) {
      return true;
    } else if (what == "read-only file") {
      EXPECT_FALSE(host::MkdirAll(At("data"), 0755));
      EXPECT_FALSE(host::WriteFile(At("data/readme.txt"), "old readme", 0444));
    } else if (what == "file where a folder must go") {
      Write(At("lib"), "a file");
    } else if (what == "link leading nowhere where a folder must go") {
      if (!CanSymlink()) return cannot("no symbolic links here");
      EXPECT_FALSE(host::Symlink("nowhere", At("lib")));
    } else if (what == "link leading nowhere deeper down") {
      if (!CanSymlink()) return cannot("no symbolic links here");
      EXPECT_FALSE(host::MkdirAll(At("lib"), 0755));
      EXPECT_FALSE(host::Symlink("nowhere", At("lib/deep")));
    } else if (what == "folder on another volume") {
      // A link to a folder on the memory file system, where there is one.
      if (OnWindows() || !CanSymlink()) return cannot("no link to another volume here");
      elsewhere_ = "/dev/shm/" + base::Base(dir(), host::kStyle);
      std::uint64_t here = 0, there = 0;
      if (host::MkdirAll(elsewhere_, 0755) || host::RenameDomain(dir(), &here) ||
          host::RenameDomain(elsewhere_, &there) || here == there)
        return cannot("no other file system at /dev/shm");
      if (user >= 0) {
        EXPECT_FALSE(testutil::GiveTree(elsewhere_, user));
      }
      EXPECT_FALSE(host::Symlink(elsewhere_, At("lib")));
    } else if (what == "immutable file" || what == "append-only folder") {
      Write(At("data/readme.txt"), "old readme");
      if (testutil::SetFlags(At("data"), false, false)) return cannot("no file flags here");
    } else if (what == "folder closed to the user") {
      if (OnWindows()) return cannot("Wine does not check a folder's rights when it is opened");
      Write(At("data/readme.txt"), "old readme");
      EXPECT_FALSE(testutil::SetMode(At("data"), 0555));
    } else if (what == "another user's file in a sticky folder") {
      if (user < 0) return cannot("needs root to give a file to another user");
      Write(At("data/readme.txt"), "old readme");
    } else if (PrepareMount(what, why)) {
      return why->empty();
    } else {
      PrepareOtherCase(what);
    }  // "read-only library removed first": ro.dll is read-only already
    return true;
  }

  // Mounts a file or a folder of the test, outside the installation, on one
  // of it, as a container mounts a configuration file; false when |what| is
  // no such case, with *why set when this system cannot show it.
  bool PrepareMount(const std::string& what, std::string* why) {
    const std::string outside = base::Join(dir(), "mounted", host::kStyle);
    std::string at;
    if (what == "file mounted over a file of the installation") {
      Write(At("data/readme.txt"), "old readme");
      Write(outside, "mounted settings");
      at = "data/readme.txt";
    } else if (what == "library mounted where a folder must go") {
      Write(outside, "mounted library");
      at = "old.dll";
    } else if (what == "folder mounted from the same file system") {
      // No rename leaves a mount, even for another mount of its own disk.
      EXPECT_FALSE(host::MkdirAll(outside, 0755));
      EXPECT_FALSE(host::MkdirAll(At("lib"), 0755));
      at = "lib";
    } else if (what == "empty folder mounted where a library goes") {
      EXPECT_FALSE(host::MkdirAll(outside, 0755));
      EXPECT_FALSE(host::Remove(At("ro.dll")));
      EXPECT_FALSE(host::MkdirAll(At("ro.dll"), 0755));
      at = "ro.dll";
    } else {
      return false;
    }
    if (testutil::BindMount(outside, At(at))) {
      *why = "no mounts here";
    } else {
      mounts_.push_back(At(at));
    }
    return true;
  }

  // Puts in the installation an entry whose name differs from the
  // package's only in letter case.
  void PrepareOtherCase(const std::string& what) {
    if (what == "library of another case where a folder must go") {
      EXPECT_FALSE(host::Remove(At("old.dll")));
      Write(At("OLD.DLL"), "old upper");
    } else if (what == "empty folder of another case where a library goes") {
      EXPECT_FALSE(host::Remove(At("ro.dll")));
      EXPECT_FALSE(host::MkdirAll(At("RO.DLL"), 0755));
    } else if (what == "library removed first where a folder of another case goes") {
      Write(At("plug.dll"), "old plug");
    } else if (what == "empty folder removed first where a library of another case goes") {
      EXPECT_FALSE(host::MkdirAll(At("new.dll"), 0755));
    }
  }

  // What must be set after the tree was given to the update's user.
  void Finish(const std::string& what) {
    if (what == "immutable file") {
      EXPECT_FALSE(testutil::SetFlags(At("data/readme.txt"), true, false));
    } else if (what == "append-only folder") {
      EXPECT_FALSE(testutil::SetFlags(At("data"), false, true));
    } else if (what == "another user's file in a sticky folder") {
      EXPECT_FALSE(testutil::GiveTree(At("data"), 0));
      EXPECT_FALSE(testutil::GiveTree(At("data/readme.txt"), 65533));
      EXPECT_FALSE(testutil::SetMode(At("data"), 01777));
    }
  }

 private:
  std::unique_ptr<testutil::HeldFile> held_;
  bool waiter_ = false;
  bool holder_ = false;              // tests/holder.cpp runs
  std::string elsewhere_;            // a folder of the test outside its own
  std::vector<std::string> mounts_;  // where something is mounted in the installation
};

TEST_P(PreflightTest, FindsWhatTheMoveCouldNotReplaceBeforeAnyChange) {
  const Obstacle& o = GetParam();
  // "data/readme.txt" and "keep.txt" move first: without the check they
  // would be installed before the failure. The new application records that
  // it was started.
  std::string program;
  ASSERT_FALSE(host::ReadFile(testutil::BuiltProgram("argrec"), &program));
  const std::vector<testutil::ZipItem> items = {
      {.name = "veldrin/data/readme.txt", .data = "new readme"},
      {.name = "veldrin/keep.txt", .data = "new keep"},
      {.name = "veldrin/lib/deep/new.dll", .data = "new deep"},
      {.name = "veldrin/lib/held.dll", .data = "new lib"},
      {.name = "veldrin/NEW.DLL", .data = "new upper"},
      {.name = "veldrin/old.dll/inner.txt", .data = "new inner"},
      {.name = "veldrin/PLUG.DLL/inner.txt", .data = "new plug"},
      {.name = "veldrin/ro.dll", .data = "new ro"},
      {.name = "veldrin/veldrin.exe", .data = program, .unix_mode = 0100755},
  };
  Write(At("veldrin.zip"), testutil::MakeZip(items));
  const int user = testutil::OrdinaryUser();
  std::string why;
  if (!Prepare(o.what, user, &why)) GTEST_SKIP() << why;
  if (HasFatalFailure()) return;
  if (user >= 0) {
    ASSERT_FALSE(testutil::GiveTree(dir(), user));
  }
  Finish(o.what);
  if (HasFailure()) return;

  const bool refused = o.outcome == Outcome::kRefused ||
                       (o.outcome == Outcome::kRefusedOnWindows && OnWindows()) ||
                       (o.outcome == Outcome::kRefusedAtOnceOnWindows && OnWindows());
  const bool waits = OnWindows() && (o.outcome == Outcome::kRefusedOnWindows ||
                                     o.outcome == Outcome::kWaitedForOnWindows);
  const Strings before = Snapshot();
  testutil::ProgramRun run = testutil::RunProgram(At("updater.old"), {}, dir(), {.as_user = user});
  Strings expected = {"exe: updater.old exe dir: " + app_, "updating from ./veldrin.zip"};
  if (waits) expected.push_back("waiting up to 30 s: " + Failure(o));
  if (refused) expected.push_back(Failure(o));
  EXPECT_EQ(run.messages, expected) << run.log;
  if (!refused) {
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(Read(At("keep.txt")), "new keep");
    for (const testutil::ZipItem& item : items) {
      if (item.name == "veldrin/" + std::string(o.staged)) {
        EXPECT_TRUE(Read(At(o.staged)) == item.data) << o.staged;
      }
    }
    ASSERT_TRUE(AppStarted());
    return;
  }
  EXPECT_EQ(run.status, 1) << run.log;
  if (waits) ExpectWaitedItsWholeTime(run.log);  // the check's whole time, then the failure
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(Exists(At("started.txt")));
}

// Codes: 32 ERROR_SHARING_VIOLATION, 5 ERROR_ACCESS_DENIED, 3 ERROR_PATH_NOT_FOUND,
// 17 ERROR_NOT_SAME_DEVICE; 0 where the platform cannot show the case or
// installs.
INSTANTIATE_TEST_SUITE_P(
    Obstacles, PreflightTest,
    ::testing::Values(
        Obstacle{"running program", Outcome::kRefusedOnWindows, "veldrin.exe", false, 32, 0},
        Obstacle{"program that ends while the update waits", Outcome::kWaitedForOnWindows,
                 "veldrin.exe", false, 32, 0},
        Obstacle{"loaded library in a subfolder", Outcome::kRefusedOnWindows, "lib/held.dll", false,
                 32, 0},
        Obstacle{"file open without delete sharing", Outcome::kRefusedOnWindows, "data/readme.txt",
                 false, 32, 0},
        Obstacle{"file held for a moment", Outcome::kWaitedForOnWindows, "data/readme.txt", false,
                 32, 0},
        Obstacle{"read-only file", Outcome::kInstalled, "data/readme.txt", false, 0, 0},
        Obstacle{"read-only library removed first", Outcome::kInstalled, "ro.dll", false, 0, 0},
        Obstacle{"library removed first where a folder must go", Outcome::kInstalled,
                 "old.dll/inner.txt", false, 0, 0},
        Obstacle{"file where a folder must go", Outcome::kRefused, "lib/deep/new.dll", true, 3,
                 ENOTDIR},
        Obstacle{"link leading nowhere where a folder must go", Outcome::kRefused,
                 "lib/deep/new.dll", true, 3, ENOTDIR},
        Obstacle{"link leading nowhere deeper down", Outcome::kRefused, "lib/deep/new.dll", true, 3,
                 ENOTDIR},
        Obstacle{"folder on another volume", Outcome::kRefused, "lib/deep/new.dll", false, 17,
                 EXDEV},
        Obstacle{"immutable file", Outcome::kRefused, "data/readme.txt", false, 0, EPERM},
        Obstacle{"append-only folder", Outcome::kRefused, "data/readme.txt", false, 0, EPERM},
        Obstacle{"folder closed to the user", Outcome::kRefused, "data/readme.txt", false, 5,
                 EACCES},
        Obstacle{"another user's file in a sticky folder", Outcome::kRefused, "data/readme.txt",
                 false, 0, EPERM},
        Obstacle{"file mounted over a file of the installation", Outcome::kRefused,
                 "data/readme.txt", false, 0, EBUSY},
        Obstacle{"library mounted where a folder must go", Outcome::kRefused, "old.dll/inner.txt",
                 true, 0, ENOTDIR},
        Obstacle{"empty folder mounted where a library goes", Outcome::kRefused, "ro.dll", false, 0,
                 EISDIR},
        Obstacle{"folder mounted from the same file system", Outcome::kRefused, "lib/deep/new.dll",
                 false, 17, EXDEV},
        Obstacle{"library of another case where a folder must go", Outcome::kRefusedAtOnceOnWindows,
                 "old.dll/inner.txt", true, 3, 0},
        Obstacle{"empty folder of another case where a library goes",
                 Outcome::kRefusedAtOnceOnWindows, "ro.dll", false, 5, 0},
        Obstacle{"library removed first where a folder of another case goes", Outcome::kInstalled,
                 "PLUG.DLL/inner.txt", false, 0, 0},
        Obstacle{"empty folder removed first where a library of another case goes",
                 Outcome::kInstalled, "NEW.DLL", false, 0, 0}),
    [](const ::testing::TestParamInfo<Obstacle>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// Two updates of one folder run one after the other (an application that
// starts the updater twice): each would otherwise clear and fill the staging
// folder under the other. The first to get the lock installs the package; the
// other then finds none. Which one is first, the system decides. A holder of
// the folder's lock that cannot change the folder (another user who may
// only read it) holds neither off, nor lets them run at once.
enum class Third {
  kNone,
  kUpdate,   // a third update holds the lock until both wait
  kForeign,  // a user who cannot change the folder holds its lock throughout
};
struct Together {
  const char* what;
  Third third;
  int gap_ms;  // between the starts of the two updates
};

void PrintTo(const Together& t, std::ostream* out) { *out << t.what; }

class TwoUpdatesTest : public UpdateTest, public ::testing::WithParamInterface<Together> {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    const std::string temp = base::Join(dir(), "temp", host::kStyle);
    ASSERT_FALSE(host::MkdirAll(temp, 0755));
    temp_ = std::make_unique<testutil::ScopedTempFolder>(temp);
    log_ = base::Join(temp, "veldrin-updater.log", host::kStyle);
  }
  void TearDown() override {
    Write(base::Join(dir(), "release.txt", host::kStyle));
    other_.reset();
    host::Sleep(300000000);  // a holder still running ends
    temp_.reset();
    UpdateTest::TearDown();
  }
  // How many lines of the log file, shared by both updates, hold |text|.
  int Count(const std::string& text) const {
    const std::string log = Read(log_);
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Has the third of |t| hold the lock; false, with the reason in *why,
  // where this system cannot show it.
  bool HoldLock(const Together& t, std::string* why) {
    if (t.third == Third::kUpdate) {
      EXPECT_FALSE(host::Start(testutil::BuiltProgram("locker"), {app_}));
      EXPECT_TRUE(testutil::WaitFor(base::Join(dir(), "locked.txt", host::kStyle)));
    } else if (t.third == Third::kForeign) {
      // Natively the other user may only read the folder, whatever the mask made it.
      if (!OnWindows()) {
        EXPECT_FALSE(testutil::SetMode(dir(), 0755));
        EXPECT_FALSE(testutil::SetMode(app_, 0755));
      }
      if (!other_.emplace().Hold(app_, why)) return false;
    }
    return true;
  }
  std::unique_ptr<testutil::ScopedTempFolder> temp_;
  std::optional<testutil::OtherUsersLock> other_;
  std::string log_;
};

TEST_P(TwoUpdatesTest, RunOneAfterTheOther) {
  const Together& t = GetParam();
  // The tree of update-new.zip, with enough files for two updates started
  // half a second apart to meet: those of "veldrin/many" take a while to
  // move, and those of "other" to unpack (and are discarded).
  std::vector<testutil::ZipItem> items = {
      {.name = "veldrin/new.dll", .data = "new library\n"},
      {.name = "veldrin/keep.txt", .data = "new keep\n"},
      {.name = "veldrin/data/readme.txt", .data = "read me\n"},
      {.name = "veldrin/lib/x.dll", .data = "lib x\n"},
  };
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    items.push_back({.name = "veldrin/many/f" + n, .data = n + std::string(512, 'y')});
    items.push_back({.name = "other/f" + n, .data = std::string(1024, 'x')});
  }
  Write(At("veldrin.zip"), testutil::MakeZip(items));
  const std::string waiting =
      "another update of this folder is running; waiting up to 600 s for it to end";
  std::string why;
  if (!HoldLock(t, &why)) GTEST_SKIP() << why;
  if (HasFailure()) return;
  testutil::ProgramRun runs[2];
  std::thread first([&] { runs[0] = Update(); });
  host::Sleep(t.gap_ms * 1000000LL);
  std::thread second([&] { runs[1] = Update(); });
  if (t.third == Third::kUpdate) {
    for (int i = 0; i < 400 && Count(waiting) < 2; ++i) host::Sleep(50000000);
    EXPECT_EQ(Count(waiting), 2) << Read(log_);
    Write(base::Join(dir(), "release.txt", host::kStyle));
  }
  first.join();
  second.join();

  const int installer = runs[0].status == 0 ? 0 : 1;
  const testutil::ProgramRun& installed = runs[installer];
  const testutil::ProgramRun& other = runs[1 - installer];
  EXPECT_EQ(installed.status, 0) << installed.log;
  ASSERT_FALSE(installed.messages.empty());
  EXPECT_EQ(installed.messages.back(), "updating from ./veldrin.zip") << installed.log;
  EXPECT_EQ(other.status, 1) << other.log;
  ASSERT_FALSE(other.messages.empty());
  EXPECT_EQ(other.messages.back(), "no update") << other.log;
  if (t.third == Third::kUpdate) {
    EXPECT_EQ(installed.messages.size(), 3u) << installed.log;
    EXPECT_EQ(other.messages.size(), 3u) << other.log;
  }
  // The installation is whole, and the locks left nothing behind.
  ASSERT_TRUE(AppStarted());
  Strings expected = {"X.DLL", "a.dll.bak", "data/",       "data/readme.txt", "keep.txt",
                      "lib/",  "lib/x.dll", "many/",       "new.dll",         "started.txt",
                      "sub/",  "sub/c.dll", "updater.old", "veldrin.exe"};
  for (const testutil::ZipItem& item : items) {
    if (item.name.rfind("veldrin/many/", 0) == 0) expected.push_back(item.name.substr(8));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Tree(app_), expected);
  int wrong = 0;
  for (const testutil::ZipItem& item : items) {
    if (item.name.rfind("veldrin/", 0) == 0 && Read(At(item.name.substr(8))) != item.data) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "files not as the package holds them";
}

INSTANTIATE_TEST_SUITE_P(
    Updates, TwoUpdatesTest,
    ::testing::Values(
        Together{"a quarter second apart", Third::kNone, 250},
        Together{"while a third holds the lock", Third::kUpdate, 250},
        Together{"at once while a user who cannot change the folder holds its lock",
                 Third::kForeign, 0},
        Together{
            "a tenth of a second apart while a user who cannot change the folder holds its lock",
            Third::kForeign, 100},
        Together{"a quarter second apart while a user who cannot change the folder holds its lock",
                 Third::kForeign, 250},
        Together{"half a second apart while a user who cannot change the folder holds its lock",
                 Third::kForeign, 500}),
    [](const ::testing::TestParamInfo<Together>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

}  // namespace
