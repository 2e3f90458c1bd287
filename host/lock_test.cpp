// The folder lock and this user's lock of a folder between processes, with
// the program locker (tests/locker.cpp) as the other holder (also run as
// another user) and waiter (tests/waiter.cpp) as a program started
// meanwhile.
#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "tests/test_util.h"

namespace host {
using base::Error;
using base::Join;

namespace {

class FolderLockTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    app_ = Join(dir(), "app", kStyle);
    ASSERT_FALSE(MkdirAll(app_, 0755));
  }
  void TearDown() override {
    // Whatever still runs from this folder ends.
    testutil::Write("release.txt");
    testutil::Write("stop.txt");
    for (int i = 0; i < 400 && testutil::Exists("running.txt"); ++i) Sleep(50'000'000);
    if (holder_started_) {
      for (int i = 0; i < 400 && !Takes(app_, holder_users_); ++i) Sleep(50'000'000);
    }
    Sleep(300'000'000);  // and let them end
    testutil::TempDirTest::TearDown();
  }

  // Starts locker, which takes the lock of |folder| (where |users| this
  // user's lock of it) and holds it until "release.txt" appears in this
  // folder, and waits until it holds it.
  void StartHolder(const std::string& folder, bool users = false) {
    ASSERT_FALSE(
        Start(testutil::BuiltProgram("locker"),
              users ? std::vector<std::string>{folder, "user"} : std::vector<std::string>{folder}));
    holder_started_ = true;
    holder_users_ = users;
    ASSERT_TRUE(testutil::WaitFor("locked.txt")) << "locker did not take the lock";
  }

  // Whether a new lock object of this process takes the lock of |path| (where
  // |users| this user's lock of it) now.
  static bool Takes(const std::string& path, bool users = false) {
    FolderLock lock;
    UserLock mine;
    bool taken = false;
    const Error err = users ? mine.TryLock(path, &taken) : lock.TryLock(path, &taken);
    EXPECT_FALSE(err) << err.text;
    return taken;
  }

  std::string app_;
  bool holder_started_ = false;
  bool holder_users_ = false;
};

// The same behaviour of both locks: the folder's (false) and this user's
// (true).
class EitherLockTest : public FolderLockTest, public ::testing::WithParamInterface<bool> {};

// While another process holds the lock of a folder, no name of that folder
// takes it; the lock of another folder is free. Once the holder ends (without
// releasing it: the system does, as for a holder that dies), it is taken.
TEST_P(EitherLockTest, IsTakenOnlyWhenTheHolderHasEnded) {
  const bool users = GetParam();
  ASSERT_FALSE(MkdirAll("other", 0755));
  StartHolder(app_, users);
  if (HasFatalFailure()) return;
  std::string upper = app_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& name : {app_, std::string("app"), Join(dir(), "other/../app", kStyle),
                                  testutil::OnWindows() ? upper : app_}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Takes(name, users));
  }
  EXPECT_TRUE(Takes("other", users));

  testutil::Write("release.txt");
  FolderLock lock;
  UserLock mine;
  bool taken = false;
  for (int i = 0; i < 400 && !taken; ++i) {
    const Error err = users ? mine.TryLock(app_, &taken) : lock.TryLock(app_, &taken);
    ASSERT_FALSE(err) << err.text;
    if (!taken) Sleep(50'000'000);
  }
  EXPECT_TRUE(taken);
  // Taken once, it stays taken.
  ASSERT_FALSE(users ? mine.TryLock(app_, &taken) : lock.TryLock(app_, &taken));
  EXPECT_TRUE(taken);
}

// A program started while this process holds the lock does not hold it too:
// once this process lets it go, another takes it while the program runs on.
TEST_P(EitherLockTest, IsNotHeldByAProgramStartedMeanwhile) {
  const bool users = GetParam();
  auto lock = std::make_unique<FolderLock>();
  auto mine = std::make_unique<UserLock>();
  bool taken = false;
  ASSERT_FALSE(users ? mine->TryLock(app_, &taken) : lock->TryLock(app_, &taken));
  ASSERT_TRUE(taken);
  ASSERT_FALSE(Start(testutil::BuiltProgram("waiter"), {}));
  ASSERT_TRUE(testutil::WaitFor("running.txt"));
  lock.reset();
  mine.reset();
  StartHolder(app_, users);
  EXPECT_TRUE(testutil::Exists("running.txt")) << "the program ended too early to tell";
}

INSTANTIATE_TEST_SUITE_P(Locks, EitherLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThisUsersLock" : "TheFoldersLock";
                         });

// Who holds a folder's lock decides whether it holds off an update: a
// holder that is no update that may change the folder is foreign. Natively
// the holder is another user (as root: nobody, running locker), and the
// folder's owner, group and mode decide; on Windows the holder is a mutex of
// the lock's name, and its owner and access list decide.
constexpr int kTheHolder = -1;  // the holder's user id, or its group's
struct Holder {
  const char* what;
  bool foreign;
  // POSIX: the folder's mode, owner and group; mode 0 where POSIX has no
  // such holder.
  unsigned mode;
  int owner, group;
  // Windows: the holder's mutex (testutil::LockMutex); null where Windows
  // has no such holder.
  const char* sddl;
  // POSIX: entries added to the folder's access list (setfacl -m), with
  // "{holder}" for the holder's user id.
  const char* acl = nullptr;
};

void PrintTo(const Holder& h, std::ostream* out) { *out << h.what; }

class ForeignHolderTest : public FolderLockTest, public ::testing::WithParamInterface<Holder> {
 protected:
  // Gives the folder the owner, group and mode of the case; false, with the
  // reason in *why, where this system cannot show the case.
  bool Prepare(const Holder& h, std::string* why) {
    if (testutil::OnWindows()) {
      *why = "a folder's mode and owner decide on POSIX only";
      return h.sddl != nullptr;
    }
    *why = "a mutex's owner decides on Windows only";
    if (h.mode == 0) return false;
    *why = "no /proc/locks here: every holder counts as another update";
    if (!testutil::Exists("/proc/locks")) return false;
    *why = "two users are needed: run as root";
    const int user = testutil::OrdinaryUser();
    if (user < 0) return false;
    const int owner = h.owner == kTheHolder ? user : h.owner;
    EXPECT_FALSE(testutil::GiveTree(app_, owner, h.group == kTheHolder ? user : h.group));
    EXPECT_FALSE(testutil::SetMode(app_, h.mode));
    EXPECT_FALSE(testutil::SetMode(dir(), 0755));  // whatever the mask made it
    if (h.acl == nullptr) return true;
    std::string entries = h.acl;
    for (std::size_t at; (at = entries.find("{holder}")) != std::string::npos;)
      entries.replace(at, 8, std::to_string(user));
    *why = "this file system keeps no access lists";
    return testutil::RunProgram("/usr/bin/setfacl", {"-m", entries, app_}, dir()).status == 0;
  }
};

TEST_P(ForeignHolderTest, TellsAHolderThatMayNotChangeTheFolderApart) {
  const Holder& h = GetParam();
  std::string why;
  if (!Prepare(h, &why)) GTEST_SKIP() << why;
  if (HasFailure()) return;
  // "{user}" stands for this process's user.
  std::string sddl = h.sddl ? h.sddl : "";
  if (const std::size_t at = sddl.find("{user}"); at != std::string::npos)
    sddl.replace(at, 6, testutil::UserSid());
  testutil::OtherUsersLock other;
  if (!other.Hold(app_, &why, sddl)) GTEST_SKIP() << why;
  FolderLock lock;
  bool taken = true, foreign = !h.foreign;
  const Error err = lock.TryLock(app_, &taken, &foreign);
  ASSERT_FALSE(err) << err.text;
  EXPECT_FALSE(taken);
  EXPECT_EQ(foreign, h.foreign);
  // Asked again, it tells the same.
  ASSERT_FALSE(lock.TryLock(app_, &taken, &foreign));
  EXPECT_FALSE(taken);
  EXPECT_EQ(foreign, h.foreign);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ForeignHolderTest,
    ::testing::Values(Holder{"another user who may only read the folder", true, 0755, 0, 0,
                             testutil::kOtherUsersMutex},
                      Holder{"the folder's owner", false, 0755, kTheHolder, kTheHolder, nullptr},
                      Holder{"the folder's owner whose bits forbid what its group's allow", true,
                             0575, kTheHolder, kTheHolder, nullptr},
                      Holder{"a member of the folder's group which may write it", false, 0775, 0,
                             kTheHolder, nullptr},
                      Holder{"another user where everyone may write the folder", false, 0757, 0, 0,
                             nullptr},
                      Holder{"another user where everyone may write the folder but not enter it",
                             true, 0756, 0, 0, nullptr},
                      Holder{"this user by a mutex that names its owner", false, 0, 0, 0,
                             "O:{user}D:(A;;GA;;;WD)"},
                      Holder{"Administrators", false, 0, 0, 0, "O:BAD:(A;;GA;;;WD)"},
                      Holder{"SYSTEM", false, 0, 0, 0, "O:SYD:(A;;GA;;;WD)"},
                      Holder{"another user whose mutex this user may not open", true, 0, 0, 0,
                             "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;S-1-5-21-1-2-3-1001)"},
                      Holder{"a member of the folder's group whom its access list keeps out", true,
                             0775, 0, kTheHolder, nullptr, "u:{holder}:r-x"},
                      Holder{"another user whom only the folder's access list lets write", false,
                             0755, 0, 0, nullptr, "u:{holder}:rwx"},
                      Holder{"another user whom the access list lets write but its mask does not",
                             true, 0755, 0, 0, nullptr, "u:{holder}:rwx,m::r-x"}),
    [](const ::testing::TestParamInfo<Holder>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// A holder that handed the lock to a child of its own is no update, whoever's
// it was: an update lets no program it starts hold its lock. The system
// names as the holder the process that took the lock, which has ended, or
// lives on without it (as a process given that pid anew would).
TEST_F(FolderLockTest, IsForeignWhereItsHolderHandedItOn) {
  if (testutil::OnWindows()) GTEST_SKIP() << "a mutex is held by a thread, never handed on";
  if (!testutil::Exists("/proc/locks"))
    GTEST_SKIP() << "no /proc/locks here: every holder counts as another update";
  for (const bool taker_ends : {true, false}) {
    SCOPED_TRACE(taker_ends ? "the taker ended" : "the taker lives on");
    const std::string release = Join(dir(), taker_ends ? "release-1" : "release-2", kStyle);
    const Error err = testutil::PassOnLock(app_, release, taker_ends);
    ASSERT_FALSE(err) << err.text;
    FolderLock lock;
    bool taken = true, foreign = false;
    ASSERT_FALSE(lock.TryLock(app_, &taken, &foreign));
    EXPECT_FALSE(taken);
    EXPECT_TRUE(foreign);
    // Asked without telling holders apart, another process holds it.
    FolderLock plain;
    ASSERT_FALSE(plain.TryLock(app_, &taken));
    EXPECT_FALSE(taken);
    testutil::Write(release);
    for (int i = 0; i < 400 && !Takes(app_); ++i) Sleep(50'000'000);
  }
}

// A holder that took the lock and then ran a set-user-id program of root
// with it (passwd, su or chfn waiting for input) runs on for the user who
// started it, its real user id: that user may not change the folder, so
// the holder is foreign, though root could.
TEST_F(FolderLockTest, IsForeignWhereASetUserIdProgramOfAnotherUserHoldsIt) {
  if (testutil::OnWindows()) GTEST_SKIP() << "set-user-id programs are POSIX's";
  if (!testutil::Exists("/proc/locks"))
    GTEST_SKIP() << "no /proc/locks here: every holder counts as another update";
  const int user = testutil::OrdinaryUser();
  if (user < 0) GTEST_SKIP() << "two users are needed: run as root";
  ASSERT_FALSE(testutil::SetMode(dir(), 0755));
  ASSERT_FALSE(testutil::SetMode(app_, 0755));
  // The program waits in this folder, which only root may write.
  const std::string waiter = Join(dir(), "waiter", kStyle);
  testutil::CopyFile(testutil::BuiltProgram("waiter"), waiter);
  ASSERT_FALSE(testutil::SetMode(waiter, 04755));
  std::thread holder([&] {
    // The process that takes the lock becomes the program, the descriptor kept.
    const char* take =
        "use Fcntl qw(:flock F_SETFD); open(my $f, '<', $ARGV[0]) or exit 2;"
        "flock($f, LOCK_EX | LOCK_NB) or exit 3; fcntl($f, F_SETFD, 0); exec $ARGV[1]";
    (void)testutil::RunProgram("/usr/bin/perl", {"-e", take, app_, waiter}, dir(),
                               {.as_user = user});
  });
  if (!testutil::WaitFor("running.txt", 5)) {
    testutil::Write("stop.txt");
    holder.join();
    GTEST_SKIP() << "set-user-id programs do not run as their owner here";
  }
  FolderLock lock;
  bool taken = true, foreign = false;
  const Error err = lock.TryLock(app_, &taken, &foreign);
  testutil::Write("stop.txt");
  holder.join();
  ASSERT_FALSE(err) << err.text;
  EXPECT_FALSE(taken);
  EXPECT_TRUE(foreign);
}

// This user's lock lies where no other user may put anything: the runtime
// folder where it is this user's alone, else a folder of its own in the
// temporary folder. A place that another user could have prepared is
// refused, never trusted; one of this user's that others may change is not
// used, or closed again.
struct Place {
  const char* what;
  // Prepares |tmp|, the temporary folder, and |run|, the runtime folder
  // (not made: none), for the user |other|.
  std::function<void(const std::string& tmp, const std::string& run, int other)> prepare;
  const char* error;  // the start of the refusal, "{locks}" for the folder of locks; null: taken
  bool in_run;        // taken: the lock lies in the runtime folder
};

TEST_F(FolderLockTest, ThisUsersLockLiesWhereNoOtherUserMayPutAnything) {
  if (testutil::OnWindows()) GTEST_SKIP() << "a folder of locks is POSIX's";
  const int other = testutil::OrdinaryUser();
  if (other < 0) GTEST_SKIP() << "two users are needed: run as root";
  const auto mkdir = [](const std::string& path, unsigned mode, int owner) {
    ASSERT_FALSE(MkdirAll(path, 0700));
    ASSERT_FALSE(testutil::SetMode(path, mode));
    if (owner >= 0) {
      ASSERT_FALSE(testutil::GiveTree(path, owner));
    }
  };
  const std::string locks = "veldrin-updater-0.locks";  // root's: the tests run as root here
  const Place places[] = {
      {"the folder of locks another user's",
       [&](const std::string& tmp, const std::string&, int o) {
         mkdir(tmp + "/" + locks, 0700, o);
       },
       "lock {locks}: another user's folder", false},
      {"a link in place of the folder of locks",
       [&](const std::string& tmp, const std::string&, int) {
         mkdir(tmp + "/elsewhere", 0700, -1);
         ASSERT_FALSE(Symlink("elsewhere", tmp + "/" + locks));
       },
       "open {locks}: ", false},
      {"the folder of locks open to others",
       [&](const std::string& tmp, const std::string&, int) { mkdir(tmp + "/" + locks, 0777, -1); },
       nullptr, false},
      {"a runtime folder of another user",
       [&](const std::string&, const std::string& run, int o) { mkdir(run, 0700, o); }, nullptr,
       false},
      {"a runtime folder that others may write",
       [&](const std::string&, const std::string& run, int) { mkdir(run, 0777, -1); }, nullptr,
       false},
      {"a runtime folder of this user's alone",
       [&](const std::string&, const std::string& run, int) { mkdir(run, 0700, -1); }, nullptr,
       true},
  };
  int n = 0;
  for (const Place& p : places) {
    SCOPED_TRACE(p.what);
    const std::string tmp = Join(dir(), "tmp" + std::to_string(n), kStyle);
    const std::string run = Join(dir(), "run" + std::to_string(n++), kStyle);
    ASSERT_FALSE(MkdirAll(tmp, 0755));
    const testutil::ScopedTempFolder temp(tmp);
    const testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
    p.prepare(tmp, run, other);
    if (HasFatalFailure()) return;
    UserLock lock;
    bool taken = false;
    const Error err = lock.TryLock(app_, &taken);
    if (p.error) {
      std::string expected = p.error;
      expected.replace(expected.find("{locks}"), 7, tmp + "/" + locks);
      EXPECT_EQ(err.text.substr(0, expected.size()), expected);
      EXPECT_FALSE(taken);
      continue;
    }
    ASSERT_FALSE(err) << err.text;
    EXPECT_TRUE(taken);
    const std::string folder = p.in_run ? run : tmp + "/" + locks;
    std::vector<std::string> names;
    ASSERT_FALSE(ListDir(folder, &names));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("veldrin-updater-", 0), 0u) << names[0];
    unsigned mode = 0;
    ASSERT_FALSE(testutil::GetMode(folder, &mode));
    if (!p.in_run) {
      EXPECT_EQ(mode, 0700u);
    }
  }
}

// Another user who made a file in this user's folder of locks while it was
// open to others, or a mutex of this user's lock's name in the session
// (Windows), holds nothing: the lock is refused, not shared with that user.
TEST_F(FolderLockTest, ThisUsersLockRefusesAPlaceAnotherUserMade) {
  testutil::LockMutex mutex;
  if (testutil::OnWindows()) {
    const Error held = mutex.Hold(app_, testutil::kOtherUsersMutex, true);
    if (held.code == 1307)
      GTEST_SKIP() << "this system lets no test make a mutex that another user owns";
    ASSERT_FALSE(held) << held.text;
    UserLock lock;
    bool taken = true;
    const Error err = lock.TryLock(app_, &taken);
    EXPECT_EQ(err.text, "CreateMutex " + app_ + ": another user's mutex");
    EXPECT_FALSE(taken);
    return;
  }
  const int other = testutil::OrdinaryUser();
  if (other < 0) GTEST_SKIP() << "two users are needed: run as root";
  const std::string tmp = Join(dir(), "tmp", kStyle);
  ASSERT_FALSE(MkdirAll(tmp, 0755));
  const testutil::ScopedTempFolder temp(tmp);
  const testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  // The lock's file, made by a first lock, then given to the other user.
  {
    UserLock first;
    bool taken = false;
    ASSERT_FALSE(first.TryLock(app_, &taken));
    ASSERT_TRUE(taken);
  }
  const std::string locks = tmp + "/veldrin-updater-0.locks";  // root's
  std::vector<std::string> names;
  ASSERT_FALSE(ListDir(locks, &names));
  ASSERT_EQ(names.size(), 1u);
  ASSERT_FALSE(testutil::GiveTree(locks + "/" + names[0], other));
  UserLock lock;
  bool taken = true;
  const Error err = lock.TryLock(app_, &taken);
  EXPECT_EQ(err.text, "lock " + names[0] + ": another user's file");
  EXPECT_FALSE(taken);
}

TEST_F(FolderLockTest, FailsForAFolderThatIsNotThere) {
  FolderLock lock;
  bool taken = true;
  const Error err = lock.TryLock("missing", &taken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text, "open missing: " + SystemText(err.code));
  EXPECT_TRUE(IsNotFound(err.code));
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace host
