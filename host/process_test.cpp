// Starting programs, checked with the recording program argrec
// (tests/argrec.cpp) copied into each test's folder under other names.
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/system.h"
#include "tests/test_util.h"

namespace host {
using base::Error;

namespace {

using testutil::ConsoleState;
using testutil::RunAndWait;
using testutil::ScopedEnv;

// Arguments that quoting gets wrong easily.
const std::vector<std::string> kAwkward = {
    "plain", "two words", "",          "quote\"inside",       "\"", "trailing\\",
    "a b\\", "a\\\\\"b",  "tab\there", "\\\\server\\share\\", "  ", "\xC3\xA9t\xC3\xA9",
};

std::string Recorded(const std::string& arg0, const std::vector<std::string>& args) {
  std::string text = "started\n" + arg0 + "\n";
  for (const std::string& a : args) text += a + "\n";
  return text;
}

class ProcessTest : public testutil::TempDirTest {
 protected:
  // Copies argrec to |path|, executable.
  static void Install(const std::string& path) {
    std::string data;
    ASSERT_FALSE(ReadFile(testutil::BuiltProgram("argrec"), &data));
    ASSERT_FALSE(WriteFile(path, data, 0755));
  }

  // started.txt in |dir| once the started program has written it (it is
  // renamed into place whole), or "<not started>" after about ten seconds.
  static std::string WaitStarted(const std::string& dir = ".") {
    const std::string path = dir + "/started.txt";
    return WaitFor(path) ? testutil::Read(path) : "<not started>";
  }

  // Removes everything in the working folder. A started program may still be
  // ending, its file in use, for a moment after it wrote started.txt.
  static void ClearFolder() {
    for (const std::string& f : testutil::List(".")) {
      Error err = RemoveTree(f);
      for (int i = 0; i < 200 && err; ++i) {
        Sleep(50'000'000);
        err = RemoveTree(f);
      }
      ASSERT_FALSE(err) << err.text;
    }
  }

  // True once |path| exists; false after about ten seconds.
  static bool WaitFor(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
      if (testutil::Exists(path)) return true;
      Sleep(50'000'000);
    }
    return false;
  }
};

struct StartCase {
  const char* name;
  std::vector<std::string> argrec_as;  // copies of argrec made first
  std::vector<std::string> junk;       // other files, not programs
  std::vector<std::string> folders;
  std::string program;  // what Start is given
};

TEST_F(ProcessTest, StartRunsTheProgramWithItsArgumentsUnchanged) {
  const StartCase cases[] = {
      // Any extension runs: this is how the copy "updater.old" starts.
      {"no-exe-extension", {"prog.old"}, {}, {}, "./prog.old"},
      {"pathext", {"prog.exe"}, {}, {}, "prog"},
      {"exact-name-first", {"prog"}, {"prog.exe", "prog.com"}, {}, "prog"},
      {"folder-is-not-a-file", {"prog.exe"}, {}, {"prog"}, "./prog"},
      {"in-a-subfolder", {"sub/prog.old"}, {}, {"sub"}, "sub/prog.old"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : c.folders) ASSERT_FALSE(MkdirAll(f, 0755));
    for (const std::string& f : c.argrec_as) Install(f);
    for (const std::string& f : c.junk) testutil::Write(f, "not a program");

    Error err = Start(c.program, kAwkward);
    ASSERT_FALSE(err) << err.text;
    // The program runs in this working folder and is named as given.
    EXPECT_EQ(WaitStarted(), Recorded(c.program, kAwkward));

    ClearFolder();
  }
}

// A PATHEXT longer than a first guess at its size is read whole: the
// extension that finds the program comes last.
TEST_F(ProcessTest, StartTriesEveryExtensionOfALongPathext) {
  std::string pathext;
  for (int i = 0; i < 100; ++i) pathext += ".x" + std::to_string(i) + ";";
  pathext += ".exe";
  ASSERT_GT(pathext.size(), 300u);
  ScopedEnv long_pathext("PATHEXT", pathext.c_str());
  Install("prog.exe");
  ASSERT_FALSE(Start("prog", {}));
  EXPECT_EQ(WaitStarted(), "started\nprog\n");
}

TEST_F(ProcessTest, StartWithoutArguments) {
  Install("prog.old");
  ASSERT_FALSE(Start("./prog.old", {}));
  EXPECT_EQ(WaitStarted(), "started\n./prog.old\n");
}

TEST_F(ProcessTest, StartOfAMissingProgramFails) {
  ASSERT_FALSE(MkdirAll("folder", 0755));
  for (const std::string program : {"./missing", "missing.old", "folder"}) {
    Error err = Start(program, {"x"});
    ASSERT_TRUE(err) << program;
    EXPECT_TRUE(IsNotFound(err.code)) << err.text;
    EXPECT_EQ(err.text, "start " + program + ": " + SystemText(err.code));
  }
}

TEST_F(ProcessTest, StartOfAFileThatIsNoProgramFails) {
  testutil::Write("junk.old", "not a program\n");
  Error err = Start("./junk.old", {});
  ASSERT_TRUE(err);
  const std::string word = testutil::OnWindows() ? "CreateProcess" : "exec";
  EXPECT_EQ(err.text, word + " ./junk.old: " + SystemText(err.code));
}

// The started program writes to standard output and error; none of it may
// reach this process's streams.
TEST_F(ProcessTest, StartedProgramWritesToTheNullDevice) {
  Install("prog.old");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Error err = Start("./prog.old", {});
  const std::string started = WaitStarted();
  Sleep(100'000'000);  // the stream lines come first; allow for late flushing
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(started, "started\n./prog.old\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(errors, "");
}

// The copy that performs the update runs without a console window of its
// own, which a person could close before the move is done; by default a
// program shares this process's console. (Windows only: POSIX programs are
// started without a terminal either way.)
TEST_F(ProcessTest, StartGivesTheConsoleAsked) {
  if (!testutil::OnWindows()) GTEST_SKIP() << "no consoles here";
  struct Case {
    ConsoleWindow console;
    std::string state;
  };
  const Case cases[] = {
      {ConsoleWindow::kNone, "console no window"},
      {ConsoleWindow::kShared, ConsoleState()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Install("prog.old");
    ASSERT_FALSE(Start("./prog.old", {}, c.console));
    ASSERT_EQ(WaitStarted(), "started\n./prog.old\n");
    const std::string env = testutil::Read("env.txt");
    EXPECT_NE(env.find("\nCONSOLE=" + c.state + "\n"), std::string::npos) << env;
    ClearFolder();
  }
}

TEST_F(ProcessTest, StartPassesTheEnvironmentOn) {
  Install("prog.old");
  ScopedEnv probe("ARGREC_PROBE", "probe value");
  // On Windows some programs cannot run without SYSTEMROOT, so a child gets
  // one even when this process lacks it.
  ScopedEnv no_root("SYSTEMROOT", nullptr);
  ASSERT_FALSE(Start("./prog.old", {}));
  ASSERT_EQ(WaitStarted(), "started\n./prog.old\n");
  const std::string env = testutil::Read("env.txt");
  EXPECT_NE(env.find("\nARGREC_PROBE=probe value\n"), std::string::npos) << env;
  if (testutil::OnWindows()) {
    EXPECT_EQ(env.find("SYSTEMROOT=<unset>"), std::string::npos) << env;
    EXPECT_NE(env.find("SYSTEMROOT="), std::string::npos) << env;
  }
}

// A handle or descriptor this process made inheritable must not reach the
// started program: it would keep files of the application folder open (and,
// on Windows, locked) for as long as the program runs.
TEST_F(ProcessTest, StartedProgramInheritsNoOtherHandle) {
  Install("prog.old");
  ScopedEnv linger("ARGREC_LINGER", "1500");
  testutil::InheritableHandle held;
  const Error opened = held.Open("held.txt");
  ASSERT_FALSE(opened) << opened.text;
  const Error err = Start("./prog.old", {});
  const std::string started = WaitStarted();
  const Error released = held.Release();
  EXPECT_FALSE(released) << released.text;
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(started, "started\n./prog.old\n");
  // Let it end before the folder is removed.
  EXPECT_TRUE(WaitFor("done.txt"));
  Sleep(200'000'000);
}

TEST_F(ProcessTest, RunAndWaitRunsInAFolderAndAppendsStandardError) {
  Install("prog.old");
  ASSERT_FALSE(MkdirAll("sub", 0755));
  testutil::Write("err.log", "before\n");
  ScopedEnv status("ARGREC_STATUS", "3");
  int code = -1;
  // The program is found from this working folder, then runs in "sub".
  Error err = RunAndWait("./prog.old", kAwkward, "sub", "err.log", &code);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(code, 3);
  EXPECT_EQ(testutil::Read("sub/started.txt"), Recorded("./prog.old", kAwkward));
  EXPECT_EQ(testutil::Read("err.log"), "before\nargrec: standard error\n");
  EXPECT_FALSE(testutil::Exists("started.txt"));
}

TEST_F(ProcessTest, RunAndWaitWithDefaults) {
  Install("prog.exe");
  int code = -1;
  Error err = RunAndWait("prog", {}, "", "", &code);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testutil::Read("started.txt"), "started\nprog\n");
}

TEST_F(ProcessTest, RunAndWaitOfAMissingProgramFails) {
  int code = -1;
  Error err = RunAndWait("./missing", {}, "", "", &code);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text, "start ./missing: " + SystemText(err.code));
  EXPECT_EQ(code, -1);
}

}  // namespace
}  // namespace host
