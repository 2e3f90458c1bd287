// The folder lock between processes, with the program locker
// (tests/locker.cpp) as the other holder and waiter (tests/waiter.cpp) as a
// program started meanwhile.
#include <cctype>
#include <memory>
#include <string>

#include "host/host.h"
#include "tests/test_util.h"

namespace host {
using base::Error;
using base::PathStyle;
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
                                  kStyle == PathStyle::kWindows ? upper : app_}) {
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
