// An update ended at one of its steps, as a crash or a kill ends it, then
// run again as usual: the package stays until the very end, so the second
// run installs it whole, removes the old libraries and starts the
// application, whatever the first one left. The first run is the tests'
// build of the program (updater_interrupted), which ends itself at the step
// a test names; the second is the program as shipped.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/package_writer.h"
#include "tests/system.h"
#include "tests/test_util.h"

namespace {

using testutil::Exists;
using testutil::Read;
using testutil::Write;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;  // path below a folder -> content

constexpr const char* kInterruptVariable = "UPDATER_TEST_INTERRUPT";

// Version 1: what the installation holds before the update. Its libraries
// and dump directly in the folder are the ones the update removes (ro.dll
// read-only); the rest stays unless the package replaces it.
Files OldLibraries() {
  return {{"a.dll", "old a"},
          {"b.dll", "old b"},
          {"crash.dmp", "dump"},
          {"ro.dll", "old ro"},
          {"z.dll", "old z"}};
}
constexpr int kOld = 5;  // OldLibraries().size()

Files Kept() {
  return {{"veldrin.exe", "version 1: not a program"},
          {"keep.txt", "old keep"},
          {"data/old.txt", "stays"},
          {"sub/c.dll", "not directly in the folder: stays"},
          {"a.dll.bak", "not a library: stays"}};
}

// Version 2, the package's tree below "veldrin". The move renames its files
// in byte order of their paths: the twelve data files first, veldrin.exe
// last. The data files do not compress, so that the unpacking reads the
// package in many pieces.
constexpr int kDataFiles = 12;
constexpr int kPackageFiles = kDataFiles + 4;

Files Version2() {
  std::string program;
  EXPECT_FALSE(host::ReadFile(testutil::BuiltProgram("argrec"), &program));
  Files files = {
      {"veldrin.exe", program},  // records that it was started
      {"keep.txt", "new keep"},
      {"new.dll", "new library"},
      {"lib/x.dll", "new x"},
  };
  const std::string noise = testutil::Noise(256 * 1024 + kDataFiles);
  for (int i = 0; i < kDataFiles; ++i)
    files["data/f" + std::to_string(10 + i) + ".bin"] = noise.substr(i);
  return files;
}

// The file of version 2 that the package makes read-only (on Windows the
// attribute): a run that ends before moving it leaves it so in the staging
// folder, which the next run must clear all the same.
constexpr const char* kReadOnly = "lib/x.dll";

std::string ZipPackage(const Files& tree) {
  std::vector<testutil::ZipItem> items;
  for (const auto& [path, data] : tree)
    items.push_back({.name = "veldrin/" + path,
                     .data = data,
                     .unix_mode = path == kReadOnly ? 0100444u : 0100755u});
  return testutil::MakeZip(items);
}

std::string TarGzPackage(const Files& tree) {
  std::vector<testutil::TarItem> items;
  for (const auto& [path, data] : tree)
    items.push_back(
        {.name = "veldrin/" + path, .data = data, .mode = path == kReadOnly ? 0444u : 0755u});
  return testutil::Gzip(testutil::MakeTar(items));
}

// Where the first run ends, and what it has done by then.
struct Interruption {
  const char* name;
  const char* step;  // as the update names it at its interruption point
  int at;            // the how-manieth time the update reaches it
  const char* package;
  int installed;         // files of version 2 in place
  int old_left;          // old libraries still there
  bool partly_unpacked;  // the staged tree holds some of the package, not all
  // Another package lies beside, a .tar.gz of another version that the
  // update passes over for the ZIP and deletes.
  bool other_beside = false;
};

void PrintTo(const Interruption& i, std::ostream* out) { *out << i.name; }

class InterruptedUpdateTest : public testutil::TempDirTest,
                              public ::testing::WithParamInterface<Interruption> {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    app_ = base::Join(dir(), "app", host::kStyle);
    ASSERT_FALSE(host::MkdirAll(app_, 0755));
    for (const auto& [path, data] : Kept()) Write(At(path), data);
    for (const auto& [path, data] : OldLibraries())
      ASSERT_FALSE(host::WriteFile(At(path), data, path == "ro.dll" ? 0444 : 0644));
  }

  std::string At(const std::string& rel) const { return base::Join(app_, rel, host::kStyle); }

  // Runs |program| as updater.old, as the update role runs.
  testutil::ProgramRun Update(const std::string& program) {
    testutil::CopyFile(testutil::BuiltProgram(program), At("updater.old"));
    return testutil::RunProgram(At("updater.old"), {}, dir());
  }

  // The application was started, with no arguments besides its own name.
  bool AppStarted() {
    if (!testutil::WaitFor(At("started.txt"))) return false;
    EXPECT_EQ(Read(At("started.txt")), "started\n./veldrin.exe\n");
    return true;
  }

  // What the application folder holds: its folders, and its files by size
  // and content hash.
  Strings Contents() const {
    Files files;
    for (const std::string& rel : testutil::Tree(app_))
      files[rel] = rel.back() == '/' ? "" : Read(At(rel));
    return Summary(files);
  }

  // |files| as Contents shows them, with the folders they lie in.
  static Strings Summary(const Files& files) {
    std::set<std::string> out;
    for (const auto& [path, data] : files) {
      for (std::size_t cut = path.find('/'); cut != std::string::npos;
           cut = path.find('/', cut + 1))
        out.insert(path.substr(0, cut + 1));
      if (path.back() == '/') continue;
      out.insert(path + " " + std::to_string(data.size()) + " bytes #" +
                 std::to_string(std::hash<std::string>{}(data)));
    }
    return Strings(out.begin(), out.end());
  }

  // How many of |files| the application folder holds as they are there.
  int Holds(const Files& files) const {
    int n = 0;
    for (const auto& [path, data] : files) n += Read(At(path)) == data;
    return n;
  }

  // Runs the tests' build of the program, which ends itself where |c| says.
  void Interrupt(const Interruption& c) {
    const std::string where = std::string(c.step) + ":" + std::to_string(c.at);
    testutil::ScopedEnv interrupt(kInterruptVariable, where.c_str());
    const testutil::ProgramRun run = Update("updater_interrupted");
    ASSERT_EQ(run.status, testutil::kEndedAtOnceStatus) << run.log;
  }

  // How many files the staged tree holds.
  int StagedFiles() const {
    int n = 0;
    for (const std::string& rel : testutil::Tree(At("veldrin_update/veldrin")))
      n += rel.back() != '/';
    return n;
  }

  std::string app_;
};

TEST_P(InterruptedUpdateTest, TheNextRunFinishesTheUpdate) {
  const Interruption& c = GetParam();
  const Files version2 = Version2();
  const std::string package = c.package;
  Write(At(package), package == "veldrin.zip" ? ZipPackage(version2) : TarGzPackage(version2));
  if (c.other_beside) Write(At("veldrin.tar.gz"), TarGzPackage({{"keep.txt", "other keep"}}));

  ASSERT_NO_FATAL_FAILURE(Interrupt(c));
  // What the first run left shows that it ended where it was told to, with
  // the package it installs still there.
  EXPECT_FALSE(Exists(At("started.txt")));
  EXPECT_TRUE(Exists(At(package)));
  EXPECT_EQ(Holds(version2), c.installed);
  EXPECT_EQ(Holds(OldLibraries()), c.old_left);
  if (c.partly_unpacked) {
    EXPECT_GT(StagedFiles(), 0);
    EXPECT_LT(StagedFiles(), kPackageFiles);
  }

  // Nothing the first run left makes the second wait or fail.
  const testutil::ProgramRun run = Update("updater");
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages,
            (Strings{"exe: updater.old exe dir: " + app_, "updating from ./" + package}));
  ASSERT_TRUE(AppStarted()) << "the application was not started";
  Files expected = Kept();
  for (const auto& [path, data] : version2) expected[path] = data;
  expected["updater.old"] = Read(testutil::BuiltProgram("updater"));
  expected["started.txt"] = "started\n./veldrin.exe\n";
  EXPECT_EQ(Contents(), Summary(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InterruptedUpdateTest,
    ::testing::Values(
        // The 36th and 24th read of the package fall about half way through
        // the unpacking, within a file (a ZIP's first walk reads every
        // local header).
        Interruption{"UnpackingAZip", "unpack", 36, "veldrin.zip", 0, kOld, true},
        Interruption{"UnpackingATarGz", "unpack", 24, "veldrin.tar.gz", 0, kOld, true},
        Interruption{"RemovingTheOldLibraries", "remove", 3, "veldrin.zip", 0, 3, false},
        Interruption{"AtTheFirstRename", "rename", 1, "veldrin.zip", 0, 0, false},
        Interruption{"AtAMiddleRename", "rename", kPackageFiles / 2, "veldrin.zip",
                     kPackageFiles / 2 - 1, 0, false},
        Interruption{"AtTheLastRename", "rename", kPackageFiles, "veldrin.zip", kPackageFiles - 1,
                     0, false},
        Interruption{"CleaningUp", "cleanup", 1, "veldrin.zip", kPackageFiles, 0, false},
        Interruption{"DeletingThePackage", "package", 1, "veldrin.zip", kPackageFiles, 0, false},
        Interruption{"DeletingTheSecondPackage", "package", 2, "veldrin.zip", kPackageFiles, 0,
                     false, true}),
    [](const ::testing::TestParamInfo<Interruption>& info) {
      return std::string(info.param.name);
    });

// Only the tests' build of the program can be told to end itself: the
// shipped one holds no trace of the variable that tells it.
TEST(InterruptionPointsTest, TheShippedProgramHasNone) {
  std::string shipped, interrupted;
  ASSERT_FALSE(host::ReadFile(testutil::BuiltProgram("updater"), &shipped));
  ASSERT_FALSE(host::ReadFile(testutil::BuiltProgram("updater_interrupted"), &interrupted));
  EXPECT_EQ(shipped.find(kInterruptVariable), std::string::npos);
  EXPECT_NE(interrupted.find(kInterruptVariable), std::string::npos);
}

}  // namespace
