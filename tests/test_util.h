// Helpers shared by the tests: a scoped temporary folder that is also the
// working folder, small file helpers and the paths of the programs under test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "tests/system.h"

namespace testutil {

// Each test runs in a new empty temporary folder, which is its working
// folder; the folder is removed afterwards, even when an assertion failed.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The temporary folder's absolute path.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_cwd_;
};

// Writes |text| to |path|, creating parent folders. Fails the test on error.
void Write(const std::string& path, const std::string& text = "");
// The whole content of |path|, or "<missing>" when it cannot be read.
std::string Read(const std::string& path);

// |n| bytes that do not compress, the same on every run.
std::string Noise(std::size_t n);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// Names in folder |path|, sorted; empty when it cannot be listed.
std::vector<std::string> List(const std::string& path);
// Every file below |root| as "rel/path" (with '/'), sorted; folders end in '/'.
std::vector<std::string> Tree(const std::string& root);

// True in the Windows build (updater.exe and its tests, run under Wine).
constexpr bool OnWindows() { return host::kStyle == base::PathStyle::kWindows; }

// The absolute path of a program built beside the test binary: "updater" gives
// .../updater.exe on Windows and .../updater on POSIX.
std::string BuiltProgram(const std::string& name);
// The executable suffix of this platform: ".exe" or "".
std::string ExeSuffix();

// The folder of fixtures made by real tools before the tests run
// (tests/fixtures/*.sh write them to build/fixtures): the absolute path of
// |name| in it. The test fails when the file is missing.
std::string Fixture(const std::string& name);

// Copies the file |from| to |to| with |mode| (executable where that counts).
void CopyFile(const std::string& from, const std::string& to, unsigned mode = 0755);

// Waits up to |seconds| for |path| to exist; true when it does.
bool WaitFor(const std::string& path, double seconds = 20);

// Sets (or, with null, removes) an environment variable for the life of the
// object, then puts the old value back. Programs started meanwhile inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Makes |dir| the user's temporary folder for the life of the object: TMPDIR
// (POSIX) and TMP and TEMP (which GetTempPathW reads on Windows).
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const std::string& dir)
      : tmpdir_("TMPDIR", dir.c_str()), tmp_("TMP", dir.c_str()), temp_("TEMP", dir.c_str()) {}

 private:
  ScopedEnv tmpdir_, tmp_, temp_;
};

// One run of a program, waited for: its exit status and what it logged.
struct ProgramRun {
  int status = -1;
  std::string log;                    // standard error as written
  std::vector<std::string> messages;  // each log line without its time prefix
};
// Runs |program| with |args| in the working folder |dir|, set up as
// |options| says. Safe to call from several threads at once.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const RunOptions& options = {});

// A security descriptor for LockMutex: owned by a user whom no process here
// runs as, and open to everyone.
inline constexpr char kOtherUsersMutex[] = "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)";

// The lock of a folder (host::FolderLock) held by a process of another user
// while the object lives, where this system lets a test play one. POSIX, as
// root: the program locker run as OrdinaryUser() from a working folder of
// that user's own, "other-user" in the working folder; what that user may
// do to the folder is the folder's mode. Windows: a LockMutex with the
// security descriptor |sddl| (Wine runs every program as one user: the
// owner the descriptor names stands for the other user).
class OtherUsersLock {
 public:
  OtherUsersLock() = default;
  ~OtherUsersLock();
  OtherUsersLock(const OtherUsersLock&) = delete;
  OtherUsersLock& operator=(const OtherUsersLock&) = delete;

  // Takes the lock of |folder|, an absolute path the other user can reach,
  // and returns true once it is held; false, with the reason in *why, where
  // this system cannot play another user. A failure fails the test.
  bool Hold(const std::string& folder, std::string* why,
            const std::string& sddl = kOtherUsersMutex);

 private:
  std::thread runner_;  // runs locker (POSIX)
  LockMutex mutex_;     // Windows
};

}  // namespace testutil
