// The program started as updater.old in prepared application folders: the
// whole update, its choice of package and each of its failures.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "host/host.h"
#include "tests/package_writer.h"
#include "tests/test_util.h"

namespace {

using testutil::Exists;
using testutil::List;
using testutil::Read;
using testutil::Tree;
using testutil::Write;
using Strings = std::vector<std::string>;

bool OnWindows() { return host::kStyle == host::PathStyle::kWindows; }

class UpdateTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    app_ = host::Join(dir(), "app", host::kStyle);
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

  std::string At(const std::string& rel) const { return host::Join(app_, rel, host::kStyle); }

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
  const std::string package = host::Join(dir(), "new pkg/the update.tar.gz", host::kStyle);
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

// Packages that unpack but bring no tree under "veldrin": the update stops
// at the move, after the old libraries and dumps are gone.
TEST_F(UpdateTest, StopsAtTheMoveWithoutAStagedTree) {
  struct Case {
    const char* file;
    std::string bytes;
  };
  const Case cases[] = {
      {"veldrin.ZIP", testutil::MakeZip({{.name = "veldrin/x", .data = "x"}})},
      {"other.zip", testutil::MakeZip({{.name = "other/x", .data = "x"}})},
      {"veldrin.tar.gz", testutil::Gzip("not a tar archive")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(At(c.file), c.bytes);
    testutil::ProgramRun run = Update({c.file});
    EXPECT_EQ(run.status, 1) << run.log;
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back().rfind(std::string(OnWindows() ? "CreateFile" : "stat") +
                                            " ./veldrin_update/veldrin: ",
                                        0),
              0u)
        << run.log;
    EXPECT_FALSE(Exists(At("old.dll")));
    EXPECT_FALSE(Exists(At("started.txt")));
    (void)host::RemoveAll(At(c.file));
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
  const std::string staged_a = host::Join("veldrin_update", "veldrin/a.txt", host::kStyle);
  std::string bad_header = testutil::MakeTar({{.name = "veldrin/a.txt", .data = "abc"}});
  bad_header[0] = 'Z';  // the header checksum no longer fits
  const Case cases[] = {
      {"veldrin.zip", "", "Read the zip file: zip: not a valid zip file"},
      {"veldrin.tar.gz", "", "Gunzip: EOF"},
      {"veldrin.zip", bad_crc, "Read contents of file " + staged_a + ": zip: checksum error"},
      {"veldrin.tar.gz", testutil::Gzip(bad_header),
       "Read tar stream: "},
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
    (void)host::RemoveAll(At(c.file));
    (void)host::RemoveAll(At("veldrin_update"));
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
    return host::Join("veldrin_update", rel, host::kStyle);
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
    (void)host::RemoveAll(At(c.file));
    (void)host::RemoveAll(At("veldrin_update"));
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
    (void)host::RemoveAll(At("veldrin.tar.gz"));
    (void)host::RemoveAll(At("veldrin_update"));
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

TEST_F(UpdateTest, InstallsAFileWithAHoleFromAPackageMadeByBsdtar) {
  // bsdtar stores it as a pax sparse member named GNUSparseFile.0/data.bin.
  testutil::CopyFile(testutil::Fixture("sparse-update.tar.gz"), At("veldrin.tar.gz"), 0644);
  testutil::ProgramRun run = Update();
  EXPECT_EQ(run.status, 0) << run.log;
  ASSERT_TRUE(AppStarted());
  std::string expected(2097152, '\0');
  expected.replace(0, 4, "head");
  EXPECT_TRUE(Read(At("data.bin")) == expected) << Read(At("data.bin")).size() << " bytes";
  EXPECT_FALSE(Exists(At("GNUSparseFile.0")));
  EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
}

TEST_F(UpdateTest, FailsToOpenAPackageThatIsAFolder) {
  if (!OnWindows()) GTEST_SKIP() << "a folder opens for reading on POSIX";
  ASSERT_FALSE(host::MkdirAll(At("veldrin.zip"), 0755));
  ExpectFatal(Update(), "open ./veldrin.zip: " + host::SystemText(5));  // access denied
}

TEST_F(UpdateTest, AFailedRenameEndsTheUpdateAndKeepsWhatMoved) {
  // "keep.txt" moves before "new.dll", which cannot replace a folder.
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  Write(At("new.dll/inside"), "blocks the rename");
  testutil::ProgramRun run = Update();
  const std::string from = host::Join("veldrin_update/veldrin", "new.dll", host::kStyle);
  ASSERT_FALSE(run.messages.empty());
  EXPECT_EQ(run.messages.back().rfind("rename " + from + " new.dll: ", 0), 0u) << run.log;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
  EXPECT_FALSE(Exists(At("started.txt")));
  EXPECT_TRUE(Exists(At("veldrin_update")));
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
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(At(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, c.posix_owner_bits) << std::oct << st.st_mode;
#endif
  }
}

}  // namespace
