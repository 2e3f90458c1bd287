/*
 * Gives each test a new working folder, and helpers that work on files by paths relative to it.
 * Because those paths follow the process's one working folder, whatever uses them has to finish
 * before TearDown leaves it. Programs are started through RunAndWait, and RunProgram turns what
 * they wrote to standard error into separate messages. Void helpers use ASSERT, which ends only
 * the helper itself. Those returning a value use EXPECT, since a fatal assertion compiles only in
 * a void function.
 */
#include "tests/test_util.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "tests/system.h"

namespace testutil {
namespace fs = std::filesystem;

void TempDirTest::SetUp() {
  static std::atomic<int> counter{0};
  const fs::path base = fs::temp_directory_path();
  std::string exe;
  ASSERT_FALSE(host::ExecutablePath(&exe));
  for (int i = 0;; ++i) {
    fs::path p = base / ("updater-test-" + std::to_string(counter++) + "-" + std::to_string(i) +
                         "-" + std::to_string(std::hash<std::string>{}(exe) % 100000));
    std::error_code ec;
    // False without an error means the folder already exists, so a leftover is never reused: after
    // "updater-test-0-0-..." comes "updater-test-1-1-...". Real errors are retried the same way
    // until the limit below.
    if (fs::create_directory(p, ec)) {
      dir_ = p.string();
      break;
    }
    ASSERT_LT(i, 1000) << "cannot make a temporary folder in " << base;
  }
  old_cwd_ = fs::current_path().string();
  ASSERT_FALSE(host::Chdir(dir_));
}

// Leaves the folder before removing it, because Windows does not delete a folder that is a
// process's working folder.
void TearDown_(const std::string& old_cwd, const std::string& dir) {
  (void)host::Chdir(old_cwd);
  (void)host::RemoveTree(dir);
}

void TempDirTest::TearDown() { TearDown_(old_cwd_, dir_); }

void Write(const std::string& path, const std::string& text) {
  const std::string dir = base::Dir(path, host::kStyle);
  if (dir != ".") {
    ASSERT_FALSE(host::MkdirAll(dir, 0755)) << dir;
  }
  base::Error err = host::WriteFile(path, text, 0644);
  ASSERT_FALSE(err) << err.text;
}

std::string Read(const std::string& path) {
  std::string data;
  if (host::ReadFile(path, &data)) return "<missing>";
  return data;
}

std::string Noise(std::size_t n) {
  std::string out(n, '\0');
  // The start value must not be zero: shifts and xors would keep it zero for good. As it is fixed,
  // a shorter result is the beginning of a longer one.
  std::uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

bool Exists(const std::string& path) { return Lexists(path); }

bool IsDir(const std::string& path) {
  host::FileInfo info;
  return !host::Stat(path, &info) && info.is_dir;
}

std::vector<std::string> List(const std::string& path) {
  std::vector<std::string> names;
  if (host::ListDir(path, &names)) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// Goes depth first, sorting within each folder: a folder "a" holding "x", beside a file "a.txt",
// gives "a/", "a/x", "a.txt". A link to a folder is listed without a slash and not entered, so
// links cannot cause a loop or lead outside |root|.
static void Walk(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  const std::string here = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : List(here)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = here + "/" + name;
    if (IsDir(p) && !IsLink(p)) {
      out->push_back(r + "/");
      Walk(root, r, out);
    } else {
      out->push_back(r);
    }
  }
}

std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  // Only the one directly in |root| is dropped; "sub/env.txt" stays.
  Walk(root, "", &out);
  // What the recording helper program writes beside "started.txt".
  out.erase(std::remove(out.begin(), out.end(), "env.txt"), out.end());
  return out;
}

std::string ExeSuffix() { return OnWindows() ? ".exe" : ""; }

std::string BuiltProgram(const std::string& name) {
  std::string exe;
  EXPECT_FALSE(host::ExecutablePath(&exe));
  return base::Join(base::Dir(exe, host::kStyle), name + ExeSuffix(), host::kStyle);
}

std::string Fixture(const std::string& name) {
  std::string exe;
  EXPECT_FALSE(host::ExecutablePath(&exe));
  // build/<target>/updater_tests -> build/fixtures/<name>
  const std::string build = base::Dir(base::Dir(exe, host::kStyle), host::kStyle);
  const std::string path =
      base::Join(base::Join(build, "fixtures", host::kStyle), name, host::kStyle);
  EXPECT_TRUE(Lexists(path)) << "missing fixture " << path << " (tests/fixtures/*.sh make it)";
  return path;
}

void CopyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::string data;
  ASSERT_FALSE(host::ReadFile(from, &data)) << from;
  ASSERT_FALSE(host::WriteFile(to, data, mode)) << to;
}

bool WaitFor(const std::string& path, double seconds) {
  // Looks every 50 ms, 20 times a second: the default 20 seconds make 400 looks, and one more
  // follows the last sleep.
  for (int i = 0; i < seconds * 20; ++i) {
    if (Lexists(path)) return true;
    host::Sleep(50000000);
  }
  return Lexists(path);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before SetEnv, which may invalidate the pointer from getenv. had_ tells a variable that
  // was unset from one that was empty.
  if (had_) old_ = old;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, had_ ? old_.c_str() : nullptr); }

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, const RunOptions& options) {
  ProgramRun run;
  static std::atomic<int> counter{0};
  std::string exe;
  EXPECT_FALSE(host::ExecutablePath(&exe));
  // The counter gives simultaneous calls in this process different logs.
  const std::string log = fs::temp_directory_path().string() + "/updater-test-stderr-" +
                          std::to_string(std::hash<std::string>{}(dir) % 100000) + "-" +
                          std::to_string(counter++);
  (void)host::RemoveTree(log);
  base::Error err = RunAndWait(program, args, dir, log, &run.status, options);
  EXPECT_FALSE(err) << err.text;
  run.log = Read(log);
  if (run.log == "<missing>") run.log.clear();
  (void)host::RemoveTree(log);
  std::size_t start = 0;
  while (start < run.log.size()) {
    std::size_t end = run.log.find('\n', start);
    if (end == std::string::npos) end = run.log.size();
    // The prefix has 20 characters, with the first '/' at index 4 and the first ':' at 13, so the
    // message starts at 20.
    const std::string line = run.log.substr(start, end - start);
    // "YYYY/MM/DD hh:mm:ss " comes first on every line.
    EXPECT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '/') << line;
    EXPECT_EQ(line[13], ':') << line;
    run.messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return run;
}

namespace {
// The working folder of locker run as another user, in the test's own.
constexpr char kOtherUsersFolder[] = "other-user";
}  // namespace

// The thread must be joined, even after Hold gave up waiting, since destroying a joinable
// std::thread ends the process. On Windows it never starts, and mutex_ lets go by itself.
OtherUsersLock::~OtherUsersLock() {
  if (!runner_.joinable()) return;
  Write(base::Join(kOtherUsersFolder, "release.txt", host::kStyle));
  runner_.join();
}

bool OtherUsersLock::Hold(const std::string& folder, std::string* why, const std::string& sddl) {
  if (OnWindows()) {
    const base::Error err = mutex_.Hold(folder, sddl);
    if (err.code == 1307) {  // ERROR_INVALID_OWNER
      *why = "this system lets no test make a mutex that another user owns";
      return false;
    }
    EXPECT_FALSE(err) << err.text;
    return !err;
  }
  const int user = OrdinaryUser();
  if (user < 0) {
    *why = "two users are needed: run as root";
    return false;
  }
  // A copy of its own, which that user may run wherever the build is.
  const std::string locker = base::Join(kOtherUsersFolder, "locker", host::kStyle);
  EXPECT_FALSE(host::MkdirAll(kOtherUsersFolder, 0755));
  CopyFile(BuiltProgram("locker"), locker);
  // Comes after the copy, so that locker itself is handed over too.
  const base::Error err = GiveTree(kOtherUsersFolder, user);
  EXPECT_FALSE(err) << err.text;
  // RunProgram returns only when locker ends, hence the thread. It captures copies because it
  // outlives this call.
  runner_ = std::thread([locker, folder, user] {
    const ProgramRun run = RunProgram(locker, {folder}, kOtherUsersFolder, {.as_user = user});
    EXPECT_EQ(run.status, 0) << "locker, as user " << user << ", could not take the lock";
  });
  if (WaitFor(base::Join(kOtherUsersFolder, "locked.txt", host::kStyle))) return true;
  ADD_FAILURE() << "locker did not take the lock of " << folder;
  return false;
}

}  // namespace testutil
