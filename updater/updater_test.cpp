// The file-tree operations of the update on real temporary folders.

#include "updater/updater.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/host.h"
#include "tests/system.h"
#include "tests/test_util.h"
#include "updater/updater_testing.h"

namespace {

using testutil::Exists;
using testutil::List;
using testutil::Read;
using testutil::Write;
using Strings = std::vector<std::string>;

using testutil::OnWindows;
// System codes the tests expect, by platform.
int NotFoundCode() { return OnWindows() ? 2 : ENOENT; }          // ERROR_FILE_NOT_FOUND
int PathNotFoundCode() { return OnWindows() ? 3 : ENOTDIR; }     // ERROR_PATH_NOT_FOUND
int RenameOntoFolderCode() { return OnWindows() ? 5 : EISDIR; }  // ERROR_ACCESS_DENIED
int RenameOntoDotCode() { return OnWindows() ? 5 : EBUSY; }
constexpr int kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
std::string Sep(std::string path) {
  if (OnWindows())
    for (char& c : path)
      if (c == '/') c = '\\';
  return path;
}

constexpr std::int64_t kMs = 1000000;

// Waiting on a clock that only the pauses move: what it paused and logged.
struct Waited {
  std::int64_t now = 0;
  std::vector<std::int64_t> pauses_ms;
  Strings lines;
  std::function<void()> meanwhile;  // what happens during each pause

  // Patience on this clock with |total_ms| in all, |per_file_ms| for one
  // file, and the system's own codes that may pass.
  Patience Make(std::int64_t total_ms, std::int64_t per_file_ms) {
    Patience p;
    p.left_ns = total_ms * kMs;
    p.per_file_ns = per_file_ms * kMs;
    p.transient = host::IsTransient;
    p.now = [this] { return now; };
    p.sleep = [this](std::int64_t ns) {
      now += ns;
      pauses_ms.push_back(ns / kMs);
      if (meanwhile) meanwhile();
    };
    p.log = [this](const std::string& line) { lines.push_back(line); };
    return p;
  }
};

using Pauses = std::vector<std::int64_t>;

class RetryTest : public testutil::TempDirTest {};

// The policy alone, on tries that fail as told: a made-up code stands for
// one that may pass, so that every build runs the same cases.
TEST_F(RetryTest, TriesAgainOnlyWhatMayPassAndOnlyForItsTime) {
  constexpr int kHeld = 1001, kOther = 1002;
  ASSERT_FALSE(host::MkdirAll("folder", 0755));
  struct Case {
    const char* what;
    std::vector<int> codes;  // what each try gives (0: success); the last repeats
    std::int64_t total_ms, per_file_ms;
    const char* target;
    int tries;
    Pauses pauses_ms;
    Strings lines;
    std::int64_t left_ms;
  };
  const Case cases[] = {
      {"succeeds at once", {0}, 30000, 30000, "f", 1, {}, {}, 30000},
      {"held for a moment",
       {kHeld, kHeld, 0},
       30000,
       30000,
       "f",
       3,
       {50, 100},
       {"retrying for up to 30 s: try 1"},
       29850},
      {"fails otherwise", {kOther}, 30000, 30000, "f", 1, {}, {}, 30000},
      {"held, then fails otherwise",
       {kHeld, kOther},
       30000,
       30000,
       "f",
       2,
       {50},
       {"retrying for up to 30 s: try 1"},
       29950},
      {"held past the file's time",
       {kHeld},
       10000,
       3000,
       "f",
       8,
       {50, 100, 200, 400, 800, 1000, 450},
       {"retrying for up to 3 s: try 1"},
       7000},
      {"held past the step's time",
       {kHeld},
       1000,
       3000,
       "f",
       6,
       {50, 100, 200, 400, 250},
       {"retrying for up to 1 s: try 1"},
       0},
      {"no time left", {kHeld}, 0, 3000, "f", 1, {}, {}, 0},
      {"a folder in the way", {kHeld}, 30000, 30000, "folder", 1, {}, {}, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Waited waited;
    Patience patience = waited.Make(c.total_ms, c.per_file_ms);
    patience.transient = [](int code) { return code == kHeld; };
    int tries = 0;
    const base::Error err = RetryWhileHeld(
        [&]() -> base::Error {
          const int code = c.codes[std::min<std::size_t>(tries, c.codes.size() - 1)];
          ++tries;
          if (code == 0) return base::Ok();
          return base::Error("try " + std::to_string(tries), code);
        },
        c.target, &patience);
    EXPECT_EQ(tries, c.tries);
    const int last = c.codes[std::min<std::size_t>(tries - 1, c.codes.size() - 1)];
    EXPECT_EQ(static_cast<bool>(err), last != 0);
    if (err) {  // the last try's failure, as it was
      EXPECT_EQ(err.text, "try " + std::to_string(tries));
      EXPECT_EQ(err.code, last);
    }
    EXPECT_EQ(waited.pauses_ms, c.pauses_ms);
    EXPECT_EQ(waited.lines, c.lines);
    EXPECT_EQ(patience.left_ns, c.left_ms * kMs);
  }
}

class RemoveAllTest : public testutil::TempDirTest {};

TEST_F(RemoveAllTest, DeletesMatchingEntriesOfOneFolderOnly) {
  for (const char* f : {"a.dll", "X.DLL", "a.dll.bak", ".dll", "x.y.dll", "sub/b.dll", "keep.txt",
                        "crash.dmp", "full.dll/inside"})
    Write(f, "x");
  ASSERT_FALSE(host::MkdirAll("empty.dll", 0755));
  ASSERT_FALSE(host::WriteFile("ro.dll", "x", 0444));

  RemoveAll("./*.dll");
  EXPECT_EQ(List("."), (Strings{"X.DLL", "a.dll.bak", "crash.dmp", "full.dll", "keep.txt", "sub"}));
  EXPECT_EQ(List("sub"), Strings{"b.dll"});

  RemoveAll("./*.dmp");
  EXPECT_FALSE(Exists("crash.dmp"));
}

TEST_F(RemoveAllTest, TakesTheFolderPartOfThePattern) {
  Write("sub/a.dll", "x");
  Write("sub/b.txt", "x");
  Write("a.dll", "x");
  RemoveAll("sub/*.dll");
  EXPECT_EQ(List("sub"), Strings{"b.txt"});
  EXPECT_TRUE(Exists("a.dll"));
  RemoveAll("*.dll");  // no folder part: the working folder
  EXPECT_FALSE(Exists("a.dll"));
}

TEST_F(RemoveAllTest, IgnoresMissingFoldersAndMalformedPatterns) {
  Write("a.dll", "x");
  Write("[.dll", "x");
  RemoveAll("./missing/*.dll");
  RemoveAll("./[.dll");
  RemoveAll("./*.[dll");
  EXPECT_EQ(List("."), (Strings{"[.dll", "a.dll"}));
}

// A file another process holds without delete sharing, as a virus scanner
// does: Windows refuses its removal until it lets go, and the removal waits
// for each such file its share of the step's time. POSIX removes it at once.
TEST_F(RemoveAllTest, WaitsForHeldFilesEachItsShareOfTheTime) {
  for (const char* f : {"a.dll", "b.dll", "c.dll"}) Write(f, "x");
  testutil::HeldFile a, b;
  ASSERT_FALSE(a.Open("a.dll", testutil::Hold::kNoDeleteSharing));
  ASSERT_FALSE(b.Open("b.dll", testutil::Hold::kNoDeleteSharing));
  Waited waited;
  Patience patience = waited.Make(5000, 3000);
  RemoveAll("./*.dll", &patience);
  if (!OnWindows()) {
    EXPECT_EQ(List("."), Strings{});
    EXPECT_EQ(waited.pauses_ms, Pauses{});
    EXPECT_EQ(waited.lines, Strings{});
    return;
  }
  // a.dll takes what one file may, b.dll what is left; c.dll is not held.
  EXPECT_EQ(List("."), (Strings{"a.dll", "b.dll"}));
  EXPECT_EQ(waited.pauses_ms,
            (Pauses{50, 100, 200, 400, 800, 1000, 450, 50, 100, 200, 400, 800, 450}));
  EXPECT_EQ(
      waited.lines,
      (Strings{"retrying for up to 3 s: remove a.dll: " + host::SystemText(kSharingViolation),
               "retrying for up to 2 s: remove b.dll: " + host::SystemText(kSharingViolation)}));
  EXPECT_EQ(patience.left_ns, 0);
}

class MvTest : public testutil::TempDirTest {};

TEST_F(MvTest, MovesEveryFileBelowAFolder) {
  Write("src/a.txt", "a");
  Write("src/sub/deep/b.txt", "b");
  ASSERT_FALSE(host::MkdirAll("src/empty", 0755));
  Write("dst/a.txt", "old");
  base::Error err = Mv("src", "dst");
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(Read("dst/a.txt"), "a");
  EXPECT_EQ(Read("dst/sub/deep/b.txt"), "b");
  EXPECT_FALSE(Exists("dst/empty"));  // an empty folder has no counterpart
  EXPECT_EQ(testutil::Tree("src"), (Strings{"empty/", "sub/", "sub/deep/"}));
}

TEST_F(MvTest, MovesASingleFileCreatingParents) {
  Write("f", "new");
  ASSERT_FALSE(Mv("f", "x/y/z"));
  EXPECT_EQ(Read("x/y/z"), "new");
  EXPECT_FALSE(Exists("f"));
}

TEST_F(MvTest, VisitsEntriesInByteOrderAndKeepsWhatMovedBeforeAFailure) {
  // Byte order puts upper case first: Z, a, b. The destination "a" is a
  // folder, so the walk stops there.
  Write("src/b", "b");
  Write("src/a", "a");
  Write("src/Z", "Z");
  ASSERT_FALSE(host::MkdirAll("dst/a", 0755));
  base::Error err = Mv("src", "dst");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text,
            "rename " + Sep("src/a") + " " + Sep("dst/a") + ": " + host::SystemText(err.code));
  EXPECT_EQ(err.code, RenameOntoFolderCode());
  EXPECT_EQ(Read("dst/Z"), "Z");
  EXPECT_EQ(List("src"), (Strings{"a", "b"}));
}

TEST_F(MvTest, FailsWithTheTextOfTheStepThatFailed) {
  Write("a", "a");
  Write("file", "x");
  Write("src/f", "f");

  base::Error missing = Mv("missing", "x");
  EXPECT_EQ(missing.code, NotFoundCode());
  EXPECT_EQ(missing.text, std::string(OnWindows() ? "CreateFile" : "stat") +
                              " missing: " + host::SystemText(NotFoundCode()));

  base::Error onto_dir = Mv("a", "./");
  EXPECT_EQ(onto_dir.code, RenameOntoDotCode());
  EXPECT_EQ(onto_dir.text, "rename a ./: " + host::SystemText(RenameOntoDotCode()));
  EXPECT_TRUE(Exists("a"));

  base::Error blocked = Mv("src", "file");
  EXPECT_EQ(blocked.text, "mkdir file: " + host::SystemText(PathNotFoundCode()));
  EXPECT_TRUE(Exists("src/f"));
}

// A link is renamed itself wherever it points, so that the order of names
// never decides whether it still resolves when its turn comes, and a link
// never leads the move out of the tree or round in it.
TEST_F(MvTest, MovesLinksAsLinks) {
  Write("outside/secret.txt", "secret");
  Write("src/hl", "hl");
  Write("src/d/f", "f");
  struct Case {
    const char* link;
    const char* address;
  };
  const Case links[] = {
      {"src/sl", "hl"},           // after its target in byte order
      {"src/a-first", "hl"},      // before it
      {"src/ld", "d"},            // a folder of the tree
      {"src/d/up", ".."},         // back up into the tree
      {"src/out", "../outside"},  // a folder outside the tree
      {"src/dangling", "missing"},
  };
  for (const Case& c : links)
    if (base::Error err = host::Symlink(c.address, c.link))
      GTEST_SKIP() << "no symbolic links here: " << err.text;

  base::Error err = Mv("src", "dst");
  ASSERT_FALSE(err) << err.text;
  for (const Case& c : links) {
    const std::string moved = "dst" + std::string(c.link).substr(3);
    host::FileInfo info;
    ASSERT_FALSE(host::Lstat(moved, &info)) << moved;
    EXPECT_TRUE(info.is_link) << moved;
  }
  EXPECT_EQ(Read("dst/sl"), "hl");
  EXPECT_EQ(Read("dst/a-first"), "hl");
  EXPECT_EQ(Read("dst/ld/f"), "f");
  EXPECT_EQ(Read("dst/out/secret.txt"), "secret");
  EXPECT_EQ(List("outside"), Strings{"secret.txt"});
  EXPECT_EQ(testutil::Tree("src"), Strings{"d/"});
}

// A file another process holds without delete sharing, as a virus scanner
// does right after it is written: Windows refuses its rename until it lets
// go. The move waits for it and goes on; POSIX renames it at once.
TEST_F(MvTest, WaitsForAFileHeldForAMoment) {
  Write("src/a", "a");
  Write("src/b", "b");
  Write("src/c", "c");
  auto held = std::make_unique<testutil::HeldFile>();
  ASSERT_FALSE(held->Open("src/b", testutil::Hold::kNoDeleteSharing));
  Waited waited;
  waited.meanwhile = [&] {
    if (waited.pauses_ms.size() == 3) held.reset();
  };
  Patience patience = waited.Make(30000, 30000);
  base::Error err = Mv("src", "dst", &patience);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(testutil::Tree("dst"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Read("dst/b"), "b");
  if (!OnWindows()) {
    EXPECT_EQ(waited.pauses_ms, Pauses{});
    EXPECT_EQ(waited.lines, Strings{});
    return;
  }
  EXPECT_EQ(waited.pauses_ms, (Pauses{50, 100, 200}));
  EXPECT_EQ(waited.lines, Strings{"retrying for up to 30 s: rename " + Sep("src/b") + " " +
                                  Sep("dst/b") + ": " + host::SystemText(kSharingViolation)});
}

// Held past the time the move has, the file ends the move with the rename's
// own failure; what moved before it stays moved, and once the time is spent
// a held file fails at once.
TEST_F(MvTest, GivesUpOnAFileHeldPastItsTime) {
  Write("src/a", "a");
  Write("src/b", "b");
  Write("src/c", "c");
  Write("more/d", "d");
  testutil::HeldFile b, d;
  ASSERT_FALSE(b.Open("src/b", testutil::Hold::kNoDeleteSharing));
  ASSERT_FALSE(d.Open("more/d", testutil::Hold::kNoDeleteSharing));
  Waited waited;
  Patience patience = waited.Make(2000, 30000);
  base::Error err = Mv("src", "dst", &patience);
  base::Error spent = Mv("more", "dst", &patience);
  if (!OnWindows()) {
    EXPECT_FALSE(err) << err.text;
    EXPECT_FALSE(spent) << spent.text;
    EXPECT_EQ(waited.pauses_ms, Pauses{});
    return;
  }
  EXPECT_EQ(err.text, "rename " + Sep("src/b") + " " + Sep("dst/b") + ": " +
                          host::SystemText(kSharingViolation));
  EXPECT_EQ(err.code, kSharingViolation);
  EXPECT_EQ(spent.text, "rename " + Sep("more/d") + " " + Sep("dst/d") + ": " +
                            host::SystemText(kSharingViolation));
  EXPECT_EQ(waited.pauses_ms, (Pauses{50, 100, 200, 400, 800, 450}));
  EXPECT_EQ(waited.lines.size(), 1u);
  EXPECT_EQ(patience.left_ns, 0);
  EXPECT_EQ(testutil::Tree("dst"), Strings{"a"});
  EXPECT_EQ(List("src"), (Strings{"b", "c"}));
}

// An update waits for another one of the same folder, as long as it is told,
// and says so once; a lock the system cannot give does not stop it. The
// other update is the program locker (tests/locker.cpp).
class LockFolderTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    const std::string temp = base::Join(dir(), "temp", host::kStyle);
    ASSERT_FALSE(host::MkdirAll(temp, 0755));
    temp_ = std::make_unique<testutil::ScopedTempFolder>(temp);
    log_ = base::Join(temp, "veldrin-updater.log", host::kStyle);
  }
  void TearDown() override {
    Write("release.txt");
    host::Sleep(300000000);  // a holder still running ends
    temp_.reset();
    testutil::TempDirTest::TearDown();
  }
  // The lines logged so far, without their time.
  Strings Logged() const {
    Strings lines;
    const std::string text = Exists(log_) ? Read(log_) : "";
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at).substr(20));
    }
    return lines;
  }
  std::unique_ptr<testutil::ScopedTempFolder> temp_;
  std::string log_;
};

// Either lock held by another update holds this one off: the folder's,
// which another user's update may hold, or this user's.
TEST_F(LockFolderTest, WaitsForAnotherUpdateAsLongAsItIsTold) {
  for (const bool users : {false, true}) {
    SCOPED_TRACE(users ? "this user's lock held" : "the folder's lock held");
    (void)host::RemoveTree("locked.txt");
    (void)host::RemoveTree("release.txt");
    (void)host::RemoveTree(log_);
    // locker holds the lock of its working folder, this one.
    const Strings args = users ? Strings{".", "user"} : Strings{};
    ASSERT_FALSE(host::Start(testutil::BuiltProgram("locker"), args));
    ASSERT_TRUE(testutil::WaitFor("locked.txt"));
    UpdateLocks locks;
    base::Error err = LockFolder(&locks, ".", 1000000000, 100000000);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text, "another update of this folder was still running after 1 s");
    EXPECT_EQ(Logged(), Strings{"another update of this folder is running; waiting up to 1 s "
                                "for it to end"});

    Write("release.txt");
    err = LockFolder(&locks, ".", 20000000000, 100000000);
    EXPECT_FALSE(err) << err.text;
    bool taken = false;
    ASSERT_FALSE(locks.user.TryLock(".", &taken));
    EXPECT_TRUE(taken);
    ASSERT_FALSE(locks.folder.TryLock(".", &taken));
    EXPECT_TRUE(taken);
  }
}

TEST_F(LockFolderTest, GoesOnWithoutLocksTheSystemCannotGive) {
  UpdateLocks locks;
  base::Error err = LockFolder(&locks, "missing", 1000000000, 100000000);
  EXPECT_FALSE(err) << err.text;
  const std::string missing = "open missing: " + host::SystemText(NotFoundCode());
  EXPECT_EQ(Logged(), (Strings{"updating without this user's lock: " + missing,
                               "updating without the folder's lock: " + missing}));
}

// Whoever may read the folder can take its lock; a holder that may not
// change the folder (testutil::OtherUsersLock plays one) holds nothing off:
// the update goes on at once, with this user's lock alone, and the log says
// why.
TEST_F(LockFolderTest, GoesOnAtOnceWhileAUserWhoCannotChangeTheFolderHoldsIt) {
  // Natively the other user may only read the folder, whatever the mask made it.
  if (!OnWindows()) {
    ASSERT_FALSE(testutil::SetMode(dir(), 0755));
  }
  testutil::OtherUsersLock other;
  std::string why;
  if (!other.Hold(dir(), &why)) GTEST_SKIP() << why;
  UpdateLocks locks;
  const base::Error err = LockFolder(&locks, ".", 1000000000, 100000000);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(Logged(), Strings{"updating without the folder's lock: another user who cannot change "
                              "this folder holds it"});
  bool taken = false;
  ASSERT_FALSE(locks.user.TryLock(".", &taken));
  EXPECT_TRUE(taken);
}

TEST(Exist, TellsWhetherAPathCanBeExamined) {
  std::string exe;
  ASSERT_FALSE(host::ExecutablePath(&exe));
  EXPECT_TRUE(Exist(exe));
  EXPECT_TRUE(Exist(base::Dir(exe, host::kStyle)));
  EXPECT_FALSE(Exist(exe + ".missing"));
  EXPECT_FALSE(Exist(""));
}

}  // namespace
