// The roles the program takes from the name it was started under, and the
// whole road of one update through both processes.

#include <gtest/gtest.h>

#include <algorithm>

#include "host/host.h"
#include "host/testing.h"
#include "tests/test_util.h"

namespace {

using testutil::Exists;
using testutil::Read;
using testutil::Tree;
using testutil::Write;
using Strings = std::vector<std::string>;

class RolesTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    app_ = host::Join(dir(), "app", host::kStyle);
    ASSERT_FALSE(host::MkdirAll(app_, 0755));
    testutil::CopyFile(testutil::BuiltProgram("argrec"), At("veldrin.exe"));
  }
  std::string At(const std::string& rel) const { return host::Join(app_, rel, host::kStyle); }
  // Installs the program under |name| and runs it from the test's folder.
  testutil::ProgramRun RunAs(const std::string& name, const Strings& args = {}) {
    testutil::CopyFile(testutil::BuiltProgram("updater"), At(name));
    return testutil::RunProgram(At(name), args, dir());
  }
  // Waits for the application's start after a hand-off: the copy has then
  // finished its update.
  void ExpectUpdatedAndStarted(const std::string& invoked = "updater.exe") {
    ASSERT_TRUE(testutil::WaitFor(At("started.txt"))) << "the application was not started";
    for (int i = 0; i < 40 && Read(At("started.txt")) != "started\n./veldrin.exe\n"; ++i)
      host::Sleep(50000000);
    EXPECT_EQ(Read(At("started.txt")), "started\n./veldrin.exe\n");
    // The copy removes the staging folder before it starts the application.
    Strings want = {"data/",       "data/readme.txt", "keep.txt",    "lib/",
                    "lib/x.dll",   "new.dll",         "started.txt", "updater.exe",
                    "updater.old", "veldrin.exe"};
    // Where letter case makes names differ, the invoked name is a file of its own.
    const Strings names = testutil::List(app_);
    if (std::find(names.begin(), names.end(), invoked) != names.end() &&
        std::find(want.begin(), want.end(), invoked) == want.end())
      want.push_back(invoked);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Tree(app_), want);
  }
  std::string app_;
};

TEST_F(RolesTest, RefusesNamesOfOtherRoles) {
  struct Case {
    const char* name;
    const char* fatal;
  };
  const Case cases[] = {
      {"launcher.exe", "launcher is not for your platform: windows"},
      {"Launcher64.exe", "launcher is not for your platform: windows"},
      {"upd.exe", "wrong name"},
      {"app.exe", "wrong name"},
      {"update.exe", "wrong name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ProgramRun run = RunAs(c.name);
    EXPECT_EQ(run.status, 1) << run.log;
    EXPECT_EQ(run.messages,
              (Strings{"exe: " + std::string(c.name) + " exe dir: " + app_, c.fatal}));
  }
  EXPECT_FALSE(Exists(At("updater.old")));
}

TEST_F(RolesTest, UpdateRoleByPrefixInAnyLetterCase) {
  // With no package the update ends at once with "no update".
  for (const char* name : {"updater.old", "UPDATER.OLD", "updater.old.exe", "updater.oldx"}) {
    SCOPED_TRACE(name);
    testutil::ProgramRun run = RunAs(name, {"ignored"});
    EXPECT_EQ(run.status, 1) << run.log;
    EXPECT_EQ(run.messages, (Strings{"exe: " + std::string(name) + " exe dir: " + app_,
                                     "no update"}));
  }
}

TEST_F(RolesTest, RefusesAnEmptyCommandLine) {
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  testutil::ProgramRun run;
  const std::string log = host::Join(dir(), "stderr.txt", host::kStyle);
  ASSERT_FALSE(host::RunAndWait(At("updater.exe"), {}, dir(), log, &run.status, true));
  EXPECT_EQ(run.status, 1);
  const std::string text = Read(log);
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text.substr(20), "no program name on the command line\n");
  EXPECT_FALSE(Exists(At("updater.old")));
}

TEST_F(RolesTest, HandOffCopiesTheInstalledNameAndEndsAtOnce) {
  // Started as updater2.exe with no updater.exe beside it: the copy is made
  // from "./updater.exe" all the same, so it is empty and does not start.
  testutil::ProgramRun run = RunAs("updater2.exe");
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages, (Strings{"exe: updater2.exe exe dir: " + app_}));
  EXPECT_EQ(Read(At("updater.old")), "");
}

// The whole road: updater.exe, started by full path from another folder,
// hands over to updater.old, which updates and starts the application.
TEST_F(RolesTest, WholeUpdateThroughBothProcesses) {
  struct Case {
    const char* name;  // invoked name of the first process
    const char* fixture;
    const char* package;
  };
  const Case cases[] = {
      {"updater.exe", "update-new.zip", "veldrin.zip"},
      {"Updater.EXE", "update-new.tar.gz", "veldrin.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(host::RemoveAll(app_));
    ASSERT_FALSE(host::MkdirAll(app_, 0755));
    testutil::CopyFile(testutil::BuiltProgram("argrec"), At("veldrin.exe"));
    testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
    testutil::CopyFile(testutil::Fixture(c.fixture), At(c.package), 0644);
    Write(At("old.dll"), "old");
    testutil::ProgramRun run = RunAs(c.name);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(run.messages, (Strings{"exe: " + std::string(c.name) + " exe dir: " + app_}));
    ExpectUpdatedAndStarted(c.name);
    EXPECT_EQ(Read(At("updater.old")), Read(At("updater.exe")));
  }
}

TEST_F(RolesTest, HandOffPassesThePackageArgumentOn) {
  // A package path with blanks (and, where names may hold them, quotes and
  // backslashes) arrives unchanged, or the copy would not find it.
  const std::string package = host::Join(
      dir(),
      host::kStyle == host::PathStyle::kWindows ? "my update pkg\\new v2 .zip"
                                                : "my update\\ pkg/new \"v2\".zip",
      host::kStyle);
  Write(package);
  testutil::CopyFile(testutil::Fixture("update-new.zip"), package, 0644);
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  testutil::ProgramRun run = testutil::RunProgram(At("updater.exe"), {package}, dir());
  EXPECT_EQ(run.status, 0) << run.log;
  ExpectUpdatedAndStarted();
  EXPECT_TRUE(Exists(package));
}

}  // namespace
