// The roles the program takes from the name it was started under, and the
// whole road of one update through both processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/host.h"
#include "tests/system.h"
#include "tests/test_util.h"

namespace {

using testutil::Exists;
using testutil::OnWindows;
using testutil::Read;
using testutil::Tree;
using testutil::Write;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

class RolesTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    app_ = base::Join(dir(), "app", host::kStyle);
    ASSERT_FALSE(host::MkdirAll(app_, 0755));
    testutil::CopyFile(testutil::BuiltProgram("argrec"), At("veldrin.exe"));
  }
  std::string At(const std::string& rel) const { return base::Join(app_, rel, host::kStyle); }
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
    Strings want = {"data/",   "data/readme.txt", "keep.txt",    "lib/",        "lib/x.dll",
                    "new.dll", "started.txt",     "updater.exe", "updater.old", "veldrin.exe"};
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
    EXPECT_EQ(run.messages,
              (Strings{"exe: " + std::string(name) + " exe dir: " + app_, "no update"}));
  }
}

TEST_F(RolesTest, RefusesAnEmptyCommandLine) {
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  testutil::ProgramRun run;
  const std::string log = base::Join(dir(), "stderr.txt", host::kStyle);
  ASSERT_FALSE(testutil::RunAndWait(At("updater.exe"), {}, dir(), log, &run.status,
                                    {.empty_command_line = true}));
  EXPECT_EQ(run.status, 1);
  const std::string text = Read(log);
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text.substr(20), "no program name on the command line\n");
  EXPECT_FALSE(Exists(At("updater.old")));
}

TEST_F(RolesTest, HandOffCopiesItsOwnFileAndEndsAtOnce) {
  // Started as updater2.exe with no updater.exe beside it: the copy is made
  // from the program's own file, started, and not waited for.
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  testutil::ProgramRun run = RunAs("updater2.exe");
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages, (Strings{"exe: updater2.exe exe dir: " + app_}));
  EXPECT_EQ(Read(At("updater.old")), Read(At("updater2.exe")));
  ASSERT_TRUE(testutil::WaitFor(At("started.txt"))) << "the copy did not update";
  EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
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
    ASSERT_FALSE(host::RemoveTree(app_));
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
  const std::string package = base::Join(
      dir(), OnWindows() ? "my update pkg\\new v2 .zip" : "my update\\ pkg/new \"v2\".zip",
      host::kStyle);
  Write(package);
  testutil::CopyFile(testutil::Fixture("update-new.zip"), package, 0644);
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  testutil::ProgramRun run = testutil::RunProgram(At("updater.exe"), {package}, dir());
  EXPECT_EQ(run.status, 0) << run.log;
  ExpectUpdatedAndStarted();
  EXPECT_TRUE(Exists(package));
}

// The invoked name is shown with its control characters escaped (POSIX only:
// Windows file names cannot hold them).
TEST_F(RolesTest, StartLineShowsTheInvokedNameEscaped) {
  if (OnWindows()) GTEST_SKIP() << "no control characters in names";
  testutil::ProgramRun run = RunAs("app\n03:05:12 exe: updater.exe\x1b[2J");
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_EQ(run.messages, (Strings{"exe: app\\n03:05:12 exe: updater.exe\\x1b[2J exe dir: " + app_,
                                   "wrong name"}));
}

// In an application folder longer than the old limit of 260 characters the
// hand-off still starts the copy and the copy the application (on Windows the
// children get the folder by its short name; Wine makes short names).
// updater.exe is started from inside the folder by a relative name: Wine
// starts a program in so long a folder no other way.
TEST_F(RolesTest, WholeUpdateInALongFolder) {
  app_ = base::Join(
      dir(),
      std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c') + " app",
      host::kStyle);
  ASSERT_GT(app_.size(), 300u);
  ASSERT_FALSE(host::MkdirAll(app_, 0755));
  testutil::CopyFile(testutil::BuiltProgram("argrec"), At("veldrin.exe"));
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  Write(At("old.dll"), "old");
  ASSERT_FALSE(host::Chdir(app_));
  testutil::ProgramRun run = testutil::RunProgram("./updater.exe", {}, dir());
  ASSERT_FALSE(host::Chdir(dir()));
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages, (Strings{"exe: updater.exe exe dir: " + app_}));
  ExpectUpdatedAndStarted();
}

// A stale updater.old does not block the update: the copy is made anew,
// startable, whatever the old file's mode (on Windows a read-only copy keeps
// its content, as a read-only file there does).
TEST_F(RolesTest, HandOffReplacesAStaleCopy) {
  struct Case {
    const char* what;
    unsigned mode;
  };
  const Case cases[] = {{"without execute bits", 0644}, {"read-only", 0444}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mode == 0444 && OnWindows()) continue;
    ASSERT_FALSE(host::RemoveTree(app_));
    ASSERT_FALSE(host::MkdirAll(app_, 0755));
    testutil::CopyFile(testutil::BuiltProgram("argrec"), At("veldrin.exe"));
    testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
    testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
    ASSERT_FALSE(host::WriteFile(At("updater.old"), "stale", c.mode));
    testutil::ProgramRun run = RunAs("updater.exe");
    EXPECT_EQ(run.status, 0) << run.log;
    ExpectUpdatedAndStarted();
    EXPECT_EQ(Read(At("updater.old")), Read(At("updater.exe")));
  }
}

// Started through a link in another folder, the program works in the
// folder of the file it runs from: it finds the package there and leaves
// the link's folder alone.
TEST_F(RolesTest, StartedThroughALinkWorksInTheFolderOfItsFile) {
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  const std::string other = base::Join(dir(), "other", host::kStyle);
  const std::string link = base::Join(other, "updater.exe", host::kStyle);
  ASSERT_FALSE(host::MkdirAll(other, 0755));
  if (host::Symlink(At("updater.exe"), link) && !testutil::UnixSymlink(At("updater.exe"), link))
    GTEST_SKIP() << "no links here";
  testutil::ProgramRun run = testutil::RunProgram(link, {}, dir());
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.messages, (Strings{"exe: updater.exe exe dir: " + app_}));
  ExpectUpdatedAndStarted();
  EXPECT_EQ(testutil::List(other), (Strings{"updater.exe"}));
}

// Both processes append every log line to "veldrin-updater.log" in the
// user's temporary folder, so that the copy's lines, whose standard error is
// the null device, can be found.
class LogFileTest : public RolesTest {
 protected:
  void SetUp() override {
    RolesTest::SetUp();
    temp_ = base::Join(dir(), "temp", host::kStyle);
    ASSERT_FALSE(host::MkdirAll(temp_, 0755));
    scoped_ = std::make_unique<testutil::ScopedTempFolder>(temp_);
    log_ = base::Join(temp_, "veldrin-updater.log", host::kStyle);
  }
  void TearDown() override {
    scoped_.reset();
    RolesTest::TearDown();
  }
  // The log file's lines without their time prefix.
  Strings Lines(const std::string& path) {
    Strings lines;
    const std::string text = Read(path);
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at).substr(std::min<std::size_t>(20, end - at)));
    }
    return lines;
  }
  std::string temp_, log_;
  std::unique_ptr<testutil::ScopedTempFolder> scoped_;
};

TEST_F(LogFileTest, HoldsTheLinesOfBothProcessesAndTheFatalOne) {
  Write(log_, "2026/01/01 00:00:00 an earlier line\n");
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  testutil::ProgramRun run = RunAs("updater.exe");
  EXPECT_EQ(run.status, 0) << run.log;
  ExpectUpdatedAndStarted();
  // Standard error is as it was; the file has the same line and the copy's.
  EXPECT_EQ(run.messages, (Strings{"exe: updater.exe exe dir: " + app_}));
  EXPECT_EQ(Read(log_).substr(36, run.log.size()), run.log);
  EXPECT_EQ(Lines(log_),
            (Strings{"an earlier line", "exe: updater.exe exe dir: " + app_,
                     "exe: updater.old exe dir: " + app_, "updating from ./veldrin.zip"}));

  // A failed update shows nowhere else.
  ASSERT_FALSE(host::Remove(At("started.txt")));
  Write(At("veldrin.zip"), "not a zip");
  run = RunAs("updater.exe");
  EXPECT_EQ(run.status, 0) << run.log;
  const std::string fatal = "Read the zip file: zip: not a valid zip file";
  for (int i = 0; i < 200 && Lines(log_).back() != fatal; ++i) host::Sleep(50000000);
  const Strings lines = Lines(log_);
  EXPECT_EQ(Strings(lines.begin() + 4, lines.end()),
            (Strings{"exe: updater.exe exe dir: " + app_, "exe: updater.old exe dir: " + app_,
                     "updating from ./veldrin.zip", fatal}));
  EXPECT_FALSE(Exists(At("started.txt")));
}

// Before a line would take the file past 1 MiB, the file becomes ".1"
// (replacing the one before) and a new one begins.
TEST_F(LogFileTest, StartsANewFileAtOneMiBAndKeepsOnePrevious) {
  const std::uint64_t limit = 1024 * 1024;
  const std::string first = "2026/01/01 00:00:00 exe: app.exe exe dir: " + app_ + "\n";
  const std::string old(limit - first.size() - 1, 'x');
  Write(log_, old + "\n");  // the first line fits exactly, the second does not
  Write(log_ + ".1", "the oldest lines\n");
  testutil::ProgramRun run = RunAs("app.exe");
  EXPECT_EQ(run.status, 1) << run.log;
  ASSERT_EQ(run.messages.size(), 2u) << run.log;
  const std::string kept = Read(log_ + ".1");
  EXPECT_EQ(kept.size(), limit);
  EXPECT_EQ(kept.substr(0, old.size() + 1), old + "\n");
  EXPECT_EQ(kept.substr(old.size() + 1 + 20), first.substr(20));
  EXPECT_EQ(Lines(log_), (Strings{"wrong name"}));
  EXPECT_EQ(testutil::List(temp_), (Strings{"veldrin-updater.log", "veldrin-updater.log.1"}));
}

// Where the file cannot become ".1" (a folder stands there), it starts anew
// instead of growing past 1 MiB.
TEST_F(LogFileTest, StartsAnewWhereThePreviousFileCannotBeKept) {
  const std::uint64_t limit = 1024 * 1024;
  Write(log_, std::string(limit - 10, 'x') + "\n");
  Write(log_ + ".1/inside", "kept");
  testutil::ProgramRun run = RunAs("app.exe");
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_EQ(Lines(log_), (Strings{"exe: app.exe exe dir: " + app_, "wrong name"}));
  EXPECT_EQ(Read(log_ + ".1/inside"), "kept");
}

// Where other users may make files in the temporary folder (as in /tmp), the
// log file's name holds the user's id: another user's files under the plain
// name or under this user's ".1" neither silence the log nor let it grow.
TEST_F(LogFileTest, InASharedFolderHasANameOfTheUsersOwn) {
  if (OnWindows()) GTEST_SKIP() << "the temporary folder is the user's own";
  const int user = testutil::OrdinaryUser();
  if (user < 0) GTEST_SKIP() << "two users are needed: run as root";
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("app.exe"));
  ASSERT_FALSE(testutil::GiveTree(dir(), user));
  // The folder is root's, open to all and sticky; root's files are there.
  ASSERT_FALSE(testutil::GiveTree(temp_, 0));
  ASSERT_FALSE(testutil::SetMode(temp_, 01777));
  const std::string own =
      base::Join(temp_, "veldrin-updater-" + std::to_string(user) + ".log", host::kStyle);
  Write(log_, "root's lines\n");
  Write(own + ".1", "root's old lines\n");
  const auto run = [&] {
    return testutil::RunProgram(At("app.exe"), {}, dir(), {.as_user = user});
  };
  EXPECT_EQ(run().status, 1);
  EXPECT_EQ(Lines(own), (Strings{"exe: app.exe exe dir: " + app_, "wrong name"}));
  // At the bound, with root's ".1" in the way, the file starts anew.
  ASSERT_FALSE(host::WriteFile(own, std::string(1024 * 1024 - 10, 'x') + "\n", 0600));
  ASSERT_FALSE(testutil::GiveTree(own, user));
  EXPECT_EQ(run().status, 1);
  EXPECT_EQ(Lines(own), (Strings{"exe: app.exe exe dir: " + app_, "wrong name"}));
  EXPECT_EQ(Read(log_), "root's lines\n");
  EXPECT_EQ(Read(own + ".1"), "root's old lines\n");
}

// Where the log file's name is taken (another user's file, a folder, a
// link), the process's lines still reach a file of this user's: one it
// makes new beside it, with a random part in its name, and keeps to. The
// processes that follow, both of an update among them, write to that file
// too rather than each to a new one.
TEST_F(LogFileTest, WhereItsNameIsTakenGoesToAFileMadeNew) {
  struct Case {
    const char* what;
    bool as_other_user;  // the folder is shared and the name another user's
    std::function<bool(const std::string& name)> take;  // false: not possible here
  };
  const bool posix = !OnWindows();
  const int user = posix ? testutil::OrdinaryUser() : -1;
  const Case cases[] = {
      {"a folder", false, [&](const std::string& name) { return !host::MkdirAll(name, 0755); }},
      {"another user's file", true,
       [&](const std::string& name) { return !host::WriteFile(name, "root's lines\n", 0644); }},
      {"another user's link", true,
       [&](const std::string& name) { return !host::Symlink("elsewhere", name); }},
  };
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("app.exe"));
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_other_user && user < 0) continue;  // needs root and POSIX
    ASSERT_FALSE(host::RemoveTree(temp_));
    ASSERT_FALSE(host::MkdirAll(temp_, 0755));
    std::string stem = "veldrin-updater";
    testutil::RunOptions options;
    if (c.as_other_user) {
      // The folder is root's, open to all and sticky, as /tmp is.
      ASSERT_FALSE(testutil::GiveTree(dir(), user));
      ASSERT_FALSE(testutil::GiveTree(temp_, 0));
      ASSERT_FALSE(testutil::SetMode(temp_, 01777));
      stem += "-" + std::to_string(user);
      options.as_user = user;
    }
    const std::string name = base::Join(temp_, stem + ".log", host::kStyle);
    if (!c.take(name)) continue;
    const Strings before = testutil::List(temp_);
    EXPECT_EQ(testutil::RunProgram(At("app.exe"), {}, dir(), options).status, 1);
    // One file more, named after the usual one, holding both lines.
    Strings made;
    for (const std::string& f : testutil::List(temp_))
      if (std::find(before.begin(), before.end(), f) == before.end()) made.push_back(f);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].size(), stem.size() + 1 + 8 + 4) << made[0];
    EXPECT_EQ(made[0].rfind(stem + "-", 0), 0u) << made[0];
    const std::string file = base::Join(temp_, made[0], host::kStyle);
    EXPECT_EQ(Lines(file), (Strings{"exe: app.exe exe dir: " + app_, "wrong name"}));

    // An update with no package: the hand-off, then its copy.
    EXPECT_EQ(testutil::RunProgram(At("updater.exe"), {}, dir(), options).status, 0);
    for (int i = 0; i < 200 && Lines(file).back() != "no update"; ++i) host::Sleep(50000000);
    EXPECT_EQ(Lines(file), (Strings{"exe: app.exe exe dir: " + app_, "wrong name",
                                    "exe: updater.exe exe dir: " + app_,
                                    "exe: updater.old exe dir: " + app_, "no update"}));
    // No log file more (the update's lock may add a folder of its own).
    for (const std::string& f : testutil::List(temp_)) {
      const bool log = f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0;
      if (log && std::find(before.begin(), before.end(), f) == before.end()) {
        EXPECT_EQ(f, made[0]);
      }
    }
    ASSERT_FALSE(host::Remove(At("updater.old")));
  }
}

// A log file that cannot be written changes nothing else.
TEST_F(LogFileTest, AFailureToWriteItIsIgnored) {
  struct Case {
    const char* what;
    std::function<bool()> prepare;  // false: not possible on this system
  };
  testutil::CopyFile(testutil::BuiltProgram("updater"), At("app.exe"));
  const std::string victim = base::Join(dir(), "victim", host::kStyle);
  const Case cases[] = {
      {"missing folder", [&] { return !host::RemoveTree(temp_); }},
      {"a folder in its place", [&] { return !host::MkdirAll(log_, 0755); }},
      // In a shared folder such as /tmp a link there may be someone else's;
      // the user's own temporary folder on Windows is not such a place.
      {"a link to another file", [&] { return !OnWindows() && !host::Symlink(victim, log_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(host::RemoveTree(temp_));
    ASSERT_FALSE(host::MkdirAll(temp_, 0755));
    Write(victim, "untouched");
    if (!c.prepare()) continue;
    // Standard error goes to a file of its own here: the usual helper keeps
    // it in the temporary folder.
    const std::string err = base::Join(dir(), "stderr.txt", host::kStyle);
    (void)host::RemoveTree(err);
    int status = -1;
    ASSERT_FALSE(testutil::RunAndWait(At("app.exe"), {}, dir(), err, &status));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Lines(err), (Strings{"exe: app.exe exe dir: " + app_, "wrong name"}));
    EXPECT_EQ(Read(victim), "untouched");
  }
}

// The hand-off starts nothing but a fresh copy of its own file, in the
// application folder; whatever keeps it from that ends it with a fatal line.
// The copy's lines are in the log file.
class HandOffTest : public LogFileTest {
 protected:
  void TearDown() override {
    StopWaiter();
    LogFileTest::TearDown();
  }
  // Ends the program waiter, if one runs from this test's folder.
  void StopWaiter() {
    held_.reset();
    const std::string running = base::Join(dir(), "running.txt", host::kStyle);
    if (!Exists(running)) return;
    Write(base::Join(dir(), "stop.txt", host::kStyle));
    WaitUntil([&] { return !Exists(running); });
    host::Sleep(300000000);  // and let it end
    (void)host::Remove(base::Join(dir(), "stop.txt", host::kStyle));
  }
  // Waits up to twenty seconds for |done|; its last answer.
  static bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) host::Sleep(50000000);
    return done();
  }

  // How a case is run: the program's file in the application folder, what
  // is started (empty: that file) and from which folder (empty: the test's).
  struct Run {
    std::string name = "updater.exe";
    std::string program;
    std::string folder;
    testutil::RunOptions options;
  };
  // A case of the table: how it is set up and how it ends.
  struct Case {
    const char* what;
    // Sets the case up in a new application folder that holds veldrin.exe
    // and a package; false when this system cannot show it.
    std::function<bool(Run*)> prepare;
    // The hand-off's fatal line: its start, and the code of the system text
    // it ends in. Empty: the hand-off succeeds and the copy updates.
    std::string fatal = "";
    int code = 0;
    bool copied = false;  // the copy was made before the failure
    // The line the copy ends with when it cannot start the application.
    std::string start_error = "";
  };
  // A case's run, and what was there before it that a failed hand-off must
  // leave as it was.
  struct Result {
    std::string old_copy;  // updater.old
    Strings elsewhere;     // the files in Elsewhere()
    testutil::ProgramRun run;
  };

  // A folder outside the application folder, which a case may start from.
  std::string Elsewhere() const { return base::Join(dir(), "elsewhere", host::kStyle); }
  // The application folder and Elsewhere() made anew and empty, the log
  // file gone.
  void EmptyFolders() {
    // What ran in the case before may take a moment to end.
    ASSERT_TRUE(WaitUntil([&] { return !host::RemoveTree(app_); }));
    ASSERT_FALSE(host::RemoveTree(Elsewhere()));
    ASSERT_FALSE(host::MkdirAll(app_, 0755));
    ASSERT_FALSE(host::MkdirAll(Elsewhere(), 0755));
    ASSERT_FALSE(host::RemoveTree(log_));
  }
  // Lays out the application and its package, then the case's own setting,
  // and installs the program where the case left none; false when this
  // system cannot show the case.
  bool LayOut(const Case& c, Run* run) {
    testutil::CopyFile(testutil::BuiltProgram("argrec"), At("veldrin.exe"));
    testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
    if (!c.prepare(run)) return false;
    if (run->program.empty()) {
      run->program = At(run->name);
      testutil::CopyFile(testutil::BuiltProgram("updater"), run->program);
    }
    return true;
  }
  // Runs the program as the case says, noting first what was there.
  Result RunHandOff(const Case& c, const Run& run) {
    Result result{Read(At("updater.old")), Tree(Elsewhere()), {}};
    result.run =
        testutil::RunProgram(run.program, {}, run.folder.empty() ? dir() : run.folder, run.options);
    // Nothing else runs after a fatal line: the stale copy would record
    // its start, a copy of the program would log its first line.
    if (!c.fatal.empty()) host::Sleep(500000000);
    return result;
  }
  // Ends what the case left running and gives the application folder its
  // write permission back, so that the next case can remove it.
  void EndCase() {
    StopWaiter();
    std::error_code ignored;
    fs::permissions(app_, fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The first line the program logs, started as |run| says.
  std::string StartLine(const Run& run) const {
    return "exe: " + base::Base(run.program, host::kStyle) + " exe dir: " + app_;
  }
  // The hand-off ended with the case's fatal line, in the log file too, and
  // nothing else ran: no update, updater.old as it was unless the copy was
  // made before the failure, Elsewhere() as it was.
  void ExpectFatal(const Case& c, const Run& run, const Result& result) {
    const testutil::ProgramRun& r = result.run;
    EXPECT_EQ(r.status, 1) << r.log;
    EXPECT_EQ(r.messages.size(), 2u) << r.log;
    if (r.messages.size() != 2) return;
    EXPECT_EQ(r.messages[0], StartLine(run));
    const std::string& fatal = r.messages[1];
    ExpectFatalLine(c, fatal);
    EXPECT_EQ(Lines(log_), (Strings{StartLine(run), fatal}));
    EXPECT_FALSE(Exists(At("started.txt")));
    EXPECT_FALSE(Exists(At("keep.txt")));
    if (!c.copied) {
      EXPECT_EQ(Read(At("updater.old")), result.old_copy);
    }
    EXPECT_EQ(Tree(Elsewhere()), result.elsewhere);
  }
  // |fatal| begins as the case says and ends in the system's text for its code.
  static void ExpectFatalLine(const Case& c, const std::string& fatal) {
    const std::string text = ": " + host::SystemText(c.code);
    EXPECT_EQ(fatal.rfind(c.fatal, 0), 0u) << fatal;
    EXPECT_TRUE(fatal.size() > text.size() &&
                fatal.compare(fatal.size() - text.size(), text.size(), text) == 0)
        << fatal;
  }
  // The hand-off ended well and its copy, a fresh one of the program,
  // updated and started the application or logged why it could not.
  void ExpectUpdated(const Case& c, const Run& run, const Result& result) {
    const testutil::ProgramRun& r = result.run;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.messages, Strings{StartLine(run)});
    Strings lines = {StartLine(run), "exe: updater.old exe dir: " + app_,
                     "updating from ./veldrin.zip"};
    if (c.start_error.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return Read(At("started.txt")) == "started\n./veldrin.exe\n"; }))
          << Read(At("started.txt"));
    } else {
      lines.push_back(c.start_error);
      EXPECT_TRUE(WaitUntil([&] { return Lines(log_) == lines; }));
      EXPECT_FALSE(Exists(At("started.txt")));
    }
    EXPECT_EQ(Lines(log_), lines);
    EXPECT_EQ(Read(At("updater.old")), Read(run.program));
    EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
  }

  std::unique_ptr<testutil::HeldFile> held_;
};

TEST_F(HandOffTest, StartsOnlyAFreshCopyOfItself) {
  const bool windows = OnWindows();
  const std::string elsewhere = Elsewhere();
  const auto stale = [&] {
    testutil::CopyFile(testutil::BuiltProgram("argrec"), At("updater.old"));
  };
  const Case cases[] = {
      // The installed updater.exe would record how it was started.
      {.what = "started under another name",
       .prepare =
           [&](Run* run) {
             run->name = "updater-2.1";
             testutil::CopyFile(testutil::BuiltProgram("argrec"), At("updater.exe"));
             return true;
           }},
      {.what = "a stale copy",
       .prepare =
           [&](Run*) {
             stale();
             return true;
           }},
      // Windows cannot replace the file of a running program; the copy that
      // runs is not this program.
      {.what = "a stale copy that runs",
       .prepare =
           [&](Run*) {
             testutil::CopyFile(testutil::BuiltProgram("waiter"), At("updater.old"));
             return !host::Start(At("updater.old"), {}) &&
                    testutil::WaitFor(base::Join(dir(), "running.txt", host::kStyle));
           },
       .fatal = windows ? "open ./updater.old: " : "",
       .code = 32},  // ERROR_SHARING_VIOLATION
      {.what = "a folder where the copy goes",
       .prepare = [&](Run*) { return !host::MkdirAll(At("updater.old/inside"), 0755); },
       .fatal = windows ? "open ./updater.old: " : "rename ./updater.old.",
       .code = windows ? 5 : EISDIR},  // ERROR_ACCESS_DENIED
      {.what = "a file-size limit",
       .prepare =
           [&](Run* run) {
             stale();
             run->options.file_size_limit = 64 * 1024;
             return !windows;
           },
       .fatal = "write ./updater.old.",
       .code = EFBIG},
      {.what = "a file-size limit with its signal at the default",
       .prepare =
           [&](Run* run) {
             stale();
             run->options.file_size_limit = 64 * 1024;
             run->options.file_size_signal_default = true;
             return !windows;
           },
       .fatal = "write ./updater.old.",
       .code = EFBIG},
      {.what = "an application folder that cannot be written",
       .prepare =
           [&](Run* run) {
             if (windows) return false;
             run->program = At(run->name);
             testutil::CopyFile(testutil::BuiltProgram("updater"), run->program);
             fs::permissions(
                 app_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                 fs::perm_options::remove);
             // Where permissions do not bind (root), it cannot be shown.
             const bool bound = static_cast<bool>(host::WriteFile(At("probe"), "", 0644));
             return bound;
           },
       .fatal = "open ./updater.old.",
       .code = EACCES},
      // Windows starts no program from a file open for writing; POSIX none
      // without execute permission, which a mask can take from the copy.
      {.what = "a copy that cannot be started",
       .prepare =
           [&](Run* run) {
             stale();
             run->options.umask = 0111;
             if (!windows) return true;
             held_ = std::make_unique<testutil::HeldFile>();
             return !held_->Open(At("updater.old"), testutil::Hold::kWriting);
           },
       .fatal = windows ? "CreateProcess ./updater.old: " : "exec ./updater.old: ",
       .code = windows ? 32 : EACCES,
       .copied = true},
      // Started through a link to its open file once its folder is removed
      // (where /proc shows such a file), from a folder with a program and a
      // package of its own.
      {.what = "an application folder that is gone",
       .prepare =
           [&](Run* run) {
             testutil::CopyFile(testutil::BuiltProgram("updater"), At("updater.exe"));
             held_ = std::make_unique<testutil::HeldFile>();
             if (held_->Open(At("updater.exe"), testutil::Hold::kNoDeleteSharing) ||
                 held_->Path().empty() || !Exists(held_->Path()))
               return false;
             Write(base::Join(elsewhere, "veldrin.zip", host::kStyle), "a package");
             testutil::CopyFile(testutil::BuiltProgram("updater"),
                                base::Join(elsewhere, "updater.exe", host::kStyle));
             run->program = base::Join(dir(), "link/updater.exe", host::kStyle);
             run->folder = elsewhere;
             return !host::MkdirAll(base::Join(dir(), "link", host::kStyle), 0755) &&
                    !host::Symlink(held_->Path(), run->program) && !host::RemoveTree(app_);
           },
       .fatal = "chdir " + app_ + ": ",
       .code = ENOENT},
      {.what = "no application to start",
       .prepare = [&](Run*) { return !host::Remove(At("veldrin.exe")); },
       .start_error = "start ./veldrin.exe: " + host::SystemText(windows ? 2 : ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(EmptyFolders());
    Run run;
    const bool shown = LayOut(c, &run);
    const Result result = shown ? RunHandOff(c, run) : Result{};
    EndCase();
    if (!shown) continue;
    if (!c.fatal.empty())
      ExpectFatal(c, run, result);
    else
      ExpectUpdated(c, run, result);
  }
}

// An application that starts the updater twice: the second hand-off meets the
// first one's copy running, which Windows cannot replace but which holds the
// same bytes, and starts it again; that update waits for the first one and
// then finds no package.
TEST_F(HandOffTest, TwiceInARowUpdatesOnce) {
  testutil::CopyFile(testutil::Fixture("update-new.zip"), At("veldrin.zip"), 0644);
  const testutil::ProgramRun first = RunAs("updater.exe");
  const testutil::ProgramRun second = testutil::RunProgram(At("updater.exe"), {}, dir());
  EXPECT_EQ(first.status, 0) << first.log;
  EXPECT_EQ(second.status, 0) << second.log;
  const auto count = [&](const std::string& line) {
    const Strings lines = Lines(log_);
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_TRUE(WaitUntil([&] { return count("no update") == 1 && Exists(At("started.txt")); }))
      << Read(log_);
  EXPECT_EQ(count("updating from ./veldrin.zip"), 1) << Read(log_);
  EXPECT_EQ(count("exe: updater.old exe dir: " + app_), 2) << Read(log_);
  EXPECT_TRUE(WaitUntil([&] { return Read(At("started.txt")) == "started\n./veldrin.exe\n"; }));
  EXPECT_EQ(Read(At("keep.txt")), "new keep\n");
}

}  // namespace
