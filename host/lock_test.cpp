// The folder lock between processes, with the program locker
// (tests/locker.cpp) as the other holder (also run as another user) and
// waiter (tests/waiter.cpp) as a program started meanwhile.
#include <cctype>
#include <memory>
#include <ostream>
#include <string>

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
      FolderLock probe;
      bool taken = false;
      for (int i = 0; i < 400 && !probe.TryLock(app_, &taken) && !taken; ++i) Sleep(50'000'000);
    }
    Sleep(300'000'000);  // and let them end
    testutil::TempDirTest::TearDown();
  }

  // Starts locker, which takes the lock of |folder| and holds it until
  // "release.txt" appears in this folder, and waits until it holds it.
  void StartHolder(const std::string& folder) {
    ASSERT_FALSE(Start(testutil::BuiltProgram("locker"), {folder}));
    holder_started_ = true;
    ASSERT_TRUE(testutil::WaitFor("locked.txt")) << "locker did not take the lock";
  }

  // Whether a new lock object of this process takes the lock of |path| now.
  static bool Takes(const std::string& path) {
    FolderLock lock;
    bool taken = false;
    const Error err = lock.TryLock(path, &taken);
    EXPECT_FALSE(err) << err.text;
    return taken;
  }

  std::string app_;
  bool holder_started_ = false;
};

// While another process holds the lock of a folder, no name of that folder
// takes it; the lock of another folder is free. Once the holder ends (without
// releasing it: the system does, as for a holder that dies), it is taken.
TEST_F(FolderLockTest, IsTakenOnlyWhenTheHolderHasEnded) {
  ASSERT_FALSE(MkdirAll("other", 0755));
  StartHolder(app_);
  if (HasFatalFailure()) return;
  std::string upper = app_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& name : {app_, std::string("app"), Join(dir(), "other/../app", kStyle),
                                  testutil::OnWindows() ? upper : app_}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Takes(name));
  }
  EXPECT_TRUE(Takes("other"));

  testutil::Write("release.txt");
  FolderLock lock;
  bool taken = false;
  for (int i = 0; i < 400 && !taken; ++i) {
    const Error err = lock.TryLock(app_, &taken);
    ASSERT_FALSE(err) << err.text;
    if (!taken) Sleep(50'000'000);
  }
  EXPECT_TRUE(taken);
  // Taken once, it stays taken.
  ASSERT_FALSE(lock.TryLock(app_, &taken));
  EXPECT_TRUE(taken);
}

// A program started while this process holds the lock does not hold it too:
// once this process lets it go, another takes it while the program runs on.
TEST_F(FolderLockTest, IsNotHeldByAProgramStartedMeanwhile) {
  auto lock = std::make_unique<FolderLock>();
  bool taken = false;
  ASSERT_FALSE(lock->TryLock(app_, &taken));
  ASSERT_TRUE(taken);
  ASSERT_FALSE(Start(testutil::BuiltProgram("waiter"), {}));
  ASSERT_TRUE(testutil::WaitFor("running.txt"));
  lock.reset();
  StartHolder(app_);
  EXPECT_TRUE(testutil::Exists("running.txt")) << "the program ended too early to tell";
}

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
    return true;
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
                             "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;S-1-5-21-1-2-3-1001)"}),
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
