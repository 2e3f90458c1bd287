#include "tests/test_util.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace testutil {
namespace fs = std::filesystem;

void TempDirTest::SetUp() {
  static std::atomic<int> counter{0};
  const fs::path base = fs::temp_directory_path();
  std::string exe;
  ASSERT_FALSE(host::ExecutablePath(&exe));
  for (int i = 0;; ++i) {
    fs::path p = base / ("updater-test-" + std::to_string(counter++) + "-" +
                         std::to_string(i) + "-" +
                         std::to_string(std::hash<std::string>{}(exe) % 100000));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      dir_ = p.string();
      break;
    }
    ASSERT_LT(i, 1000) << "cannot make a temporary folder in " << base;
  }
  old_cwd_ = fs::current_path().string();
  ASSERT_FALSE(host::Chdir(dir_));
}

void TearDown_(const std::string& old_cwd, const std::string& dir) {
  (void)host::Chdir(old_cwd);
  (void)host::RemoveAll(dir);
}

void TempDirTest::TearDown() { TearDown_(old_cwd_, dir_); }

void Write(const std::string& path, const std::string& text) {
  const std::string dir = host::Dir(path, host::kStyle);
  if (dir != ".") ASSERT_FALSE(host::MkdirAll(dir, 0755)) << dir;
  host::Error err = host::WriteFile(path, text, 0644);
  ASSERT_FALSE(err) << err.text;
}

std::string Read(const std::string& path) {
  std::string data;
  if (host::ReadFile(path, &data)) return "<missing>";
  return data;
}

bool Exists(const std::string& path) { return host::Lexists(path); }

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

static void Walk(const std::string& root, const std::string& rel,
                 std::vector<std::string>* out) {
  const std::string here = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : List(here)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string p = here + "/" + name;
    if (IsDir(p) && !host::IsLink(p)) {
      out->push_back(r + "/");
      Walk(root, r, out);
    } else {
      out->push_back(r);
    }
  }
}

std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  Walk(root, "", &out);
  return out;
}

std::string ExeSuffix() { return host::kStyle == host::PathStyle::kWindows ? ".exe" : ""; }

std::string BuiltProgram(const std::string& name) {
  std::string exe;
  EXPECT_FALSE(host::ExecutablePath(&exe));
  return host::Join(host::Dir(exe, host::kStyle), name + ExeSuffix(), host::kStyle);
}

std::string Fixture(const std::string& name) {
  std::string exe;
  EXPECT_FALSE(host::ExecutablePath(&exe));
  // build/<target>/updater_tests -> build/fixtures/<name>
  const std::string build = host::Dir(host::Dir(exe, host::kStyle), host::kStyle);
  const std::string path =
      host::Join(host::Join(build, "fixtures", host::kStyle), name, host::kStyle);
  EXPECT_TRUE(host::Lexists(path)) << "missing fixture " << path
                                   << " (tests/fixtures/*.sh make it)";
  return path;
}

}  // namespace testutil
