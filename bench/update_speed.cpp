// How fast an update goes through: unpacking a ZIP package, unpacking a
// .tar.gz package and moving the staged tree into a fresh folder.
//
// The packages are made here, in a temporary folder, by the test writers
// (tests/package_writer.h) at zlib's default level: many files of 1-64 KiB
// and a few of several MiB, half of them text that compresses well and half
// random bytes that do not (stored in the ZIP, as real tools do when deflate
// gains nothing).
//
// Usage: update_speed [small files] [large files] [rounds]
// (default 3000 4 3). Prints one line per step and round, then the best.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "extract/extract.h"
#include "extract/files.h"
#include "host/host.h"
#include "tests/package_writer.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "update_speed";
constexpr int kLevel = 6;  // zlib's default, as zip and gzip use it

using bench::Random;

std::string Text(Random& rng, std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "update ", "library ", "folder ", "veldrin ", "package ", "stream ", "entry ",
      "the ",    "of ",      "and ",    "file ",    "data\n",   "0x1f ",   "size "};
  std::string s;
  s.reserve(size + 16);
  while (s.size() < size) s += kWords[rng.Below(std::size(kWords))];
  s.resize(size);
  return s;
}

// The tree as the items of the ZIP package: every file under "veldrin/",
// deflated when that saves space, else stored.
std::vector<testutil::ZipItem> MakeTree(int small, int large) {
  Random rng(20261216);
  std::vector<testutil::ZipItem> files;
  auto add = [&](std::string name, std::string data) {
    files.push_back({.name = "veldrin/" + std::move(name),
                     .data = std::move(data),
                     .deflate = true,
                     .level = kLevel,
                     .store_unless_smaller = true});
  };
  for (int i = 0; i < small; ++i) {
    const std::size_t size = 1024 + rng.Below(63 * 1024 + 1);
    add("lib" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) + "/file" +
            std::to_string(i) + (i % 2 ? ".dat" : ".txt"),
        i % 2 ? bench::RandomBytes(rng, size) : Text(rng, size));
  }
  for (int i = 0; i < large; ++i) {
    const std::size_t size = (4u << 20) + rng.Below(4u << 20);
    add("big/large" + std::to_string(i) + ".bin",
        i % 2 ? bench::RandomBytes(rng, size) : Text(rng, size));
  }
  return files;
}

// A ustar archive of the same tree, gzip-compressed in one member; the data
// move from |files| into it.
std::string MakeTarGz(std::vector<testutil::ZipItem> files) {
  std::vector<testutil::TarItem> items;
  for (testutil::ZipItem& f : files) {
    if (f.name.size() > 100) bench::Die(kProgram, "name too long for ustar: " + f.name);
    items.push_back({.name = std::move(f.name), .data = std::move(f.data)});
  }
  files.clear();
  return testutil::Gzip(testutil::MakeTar(items), kLevel);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Report(const char* step, int round, double seconds, std::size_t files, double bytes) {
  std::printf("%-14s round %d: %7.3f s  %9.0f files/s  %8.1f MB/s\n", step, round, seconds,
              files / seconds, bytes / 1e6 / seconds);
  std::fflush(stdout);
}

std::size_t CountFiles(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  const fs::path dir = bench::MakeTempDir(kProgram);
  bench::Check(kProgram, host::Chdir(dir.string()));

  auto t0 = std::chrono::steady_clock::now();
  std::vector<testutil::ZipItem> files = MakeTree(small, large);
  const std::size_t count = files.size();
  double bytes = 0;
  for (const testutil::ZipItem& f : files) bytes += static_cast<double>(f.data.size());
  bench::Check(kProgram, host::WriteFile("package.zip", testutil::MakeZip(files), 0644));
  bench::Check(kProgram, host::WriteFile("package.tar.gz", MakeTarGz(std::move(files)), 0644));
  std::uint64_t zip_size = fs::file_size(dir / "package.zip");
  std::uint64_t gz_size = fs::file_size(dir / "package.tar.gz");
  std::printf("%zu files, %.1f MB; package.zip %.1f MB, package.tar.gz %.1f MB (made in %.1f s)\n",
              count, bytes / 1e6, zip_size / 1e6, gz_size / 1e6, Seconds(t0));
  std::printf("in %s\n", dir.string().c_str());

  double best_zip = 1e99, best_gz = 1e99, best_mv = 1e99;
  for (int r = 1; r <= rounds; ++r) {
    const std::string zip_out = "zip_out" + std::to_string(r);
    const std::string gz_out = "gz_out" + std::to_string(r);
    const std::string moved = "moved" + std::to_string(r);
    {
      host::InputFile in;
      bench::Check(kProgram, in.Open("package.zip"));
      std::uint64_t size = 0;
      bench::Check(kProgram, in.Size(&size));
      extract::FileSource source(in, size);
      t0 = std::chrono::steady_clock::now();
      bench::Check(kProgram, extract::UnpackZip(source, zip_out));
      const double s = Seconds(t0);
      best_zip = std::min(best_zip, s);
      Report("unpack zip", r, s, count, bytes);
    }
    {
      host::InputFile in;
      bench::Check(kProgram, in.Open("package.tar.gz"));
      extract::FileStream stream(in);
      t0 = std::chrono::steady_clock::now();
      bench::Check(kProgram, extract::UnpackGzip(stream, gz_out));
      const double s = Seconds(t0);
      best_gz = std::min(best_gz, s);
      Report("unpack tar.gz", r, s, count, bytes);
    }
    {
      t0 = std::chrono::steady_clock::now();
      bench::Check(kProgram, Mv(zip_out + "/veldrin", moved));
      const double s = Seconds(t0);
      best_mv = std::min(best_mv, s);
      Report("move", r, s, count, bytes);
    }
    if (CountFiles(dir / moved) != count || CountFiles(dir / gz_out) != count)
      bench::Die(kProgram, "a step lost files");
    bench::Check(kProgram, host::RemoveTree(zip_out));
    bench::Check(kProgram, host::RemoveTree(gz_out));
    bench::Check(kProgram, host::RemoveTree(moved));
  }
  std::printf(
      "best: unpack zip %.0f files/s %.1f MB/s; unpack tar.gz %.0f files/s %.1f MB/s; "
      "move %.0f files/s\n",
      count / best_zip, bytes / 1e6 / best_zip, count / best_gz, bytes / 1e6 / best_gz,
      count / best_mv);
  bench::Check(kProgram, host::Chdir(dir.parent_path().string()));
  bench::Check(kProgram, host::RemoveTree(dir.string()));
  return 0;
}
