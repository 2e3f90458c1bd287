// What a package that declares far more than it holds makes the updater place
// on disk.
//
// Made here with the test writers:
// - .tar.gz packages of one sparse member (pax format 1.0, as GNU tar and
//   bsdtar write it) of 48 MiB, 32 GiB and 1 TiB, holding 8 bytes of data
//   ("head" at the start, "tail" at the end);
// - one such member of 312 MiB holding 40,000 pieces of 2 bytes, 8 KiB
//   apart, each on both sides of a 4 KiB boundary, so that each places two
//   blocks of the usual file systems;
// - ZIP packages of one entry whose ZIP64 fields declare 40 GiB (both sizes),
//   stored and deflated, holding 4 bytes of data.
// Each is read from memory and unpacked into "<folder>/veldrin_update" as
// the updater does (with the package's size). Printed for each: the
// package's bytes, the time, the outcome (the start of the error, if any),
// the size of the file at the end and the disk space it takes then, the most
// disk space it took meanwhile, and the most the file system's free space
// went down meanwhile (both looked at without pause from a second thread: a
// reservation shows there before the data come, and a file that fails is
// removed).
//
// Usage: disk_bound [folder [tar|zip]] (the second picks the packages of one
// kind). The folder (default: a new temporary folder,
// removed afterwards) can be a small file system of its own, so that a build
// that writes holes as zeros fills that and not the machine's disk:
//   mount -t tmpfs -o size=64m tmpfs /mnt/small && disk_bound /mnt/small
// Goal: every package ends in milliseconds, and none takes more than its
// data's blocks on disk (a reservation included), nor ever more than 1032
// times its size.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/stream.h"
#include "bench/bench_util.h"
#include "extract/extract.h"
#include "host/host.h"
#include "tests/package_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "disk_bound";
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = kMiB << 10;

std::string Sparse(std::uint64_t size) {
  return testutil::Gzip(testutil::MakeTar(
      testutil::SparseFile("veldrin/big", size, {{0, "head"}, {size - 4, "tail"}})));
}

std::string Straddling(std::uint64_t pieces) {
  constexpr std::uint64_t kApart = 8192;
  std::vector<testutil::Piece> list;
  for (std::uint64_t k = 1; k <= pieces; ++k) list.push_back({k * kApart - 1, "ab"});
  return testutil::Gzip(
      testutil::MakeTar(testutil::SparseFile("veldrin/big", (pieces + 1) * kApart, list)));
}

std::string Zip64(std::uint64_t declared, bool deflate) {
  return testutil::MakeZip(
      {{.name = "veldrin/big", .data = "data", .deflate = deflate, .zip64_sizes = declared}});
}

// Looks, without pause while it lives, at the disk space the file at |path|
// takes and at the free space of the file system that holds |folder|.
class Watch {
 public:
  Watch(std::string path, fs::path folder)
      : path_(std::move(path)), folder_(std::move(folder)), free_before_(Free()) {
    thread_ = std::thread([this] {
      while (!stop_) Look();
    });
  }
  ~Watch() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      Look();
    }
  }
  std::uint64_t most_used() const { return most_used_; }
  std::uint64_t most_taken() const { return free_before_ - std::min(free_before_, least_free_); }

 private:
  std::uint64_t Free() const {
    std::error_code ec;
    const fs::space_info space = fs::space(folder_, ec);
    return ec ? 0 : space.available;
  }
  void Look() {
    host::InputFile file;
    std::uint64_t use = 0;
    if (!file.Open(path_) && !file.DiskUse(&use)) most_used_ = std::max(most_used_, use);
    least_free_ = std::min(least_free_, Free());
  }

  std::string path_;
  fs::path folder_;
  std::uint64_t free_before_;
  std::uint64_t least_free_ = UINT64_MAX;
  std::uint64_t most_used_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Bytes(std::uint64_t n) {
  char text[32];
  if (n >= kGiB)
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(n) / kGiB);
  else if (n >= kMiB)
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / kMiB);
  else
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024);
  return text;
}

void Run(const char* what, const std::string& package, bool zip, const fs::path& folder) {
  const std::string staging = (folder / "veldrin_update").string();
  const std::string target = (folder / "veldrin_update" / "veldrin" / "big").string();
  (void)host::RemoveTree(staging);
  base::Error err = base::Ok();
  Watch watch(target, folder);
  const auto start = std::chrono::steady_clock::now();
  if (zip) {
    archive::MemorySource source(package);
    err = extract::UnpackZip(source, staging);
  } else {
    archive::MemoryStream stream(package);
    err = extract::UnpackGzip(stream, staging, package.size());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  watch.Stop();
  std::uint64_t size = 0, use = 0;
  host::InputFile file;
  const bool there = !file.Open(target) && !file.Size(&size) && !file.DiskUse(&use);
  // The error without the folder's path.
  std::string outcome = err ? err.text : "ok";
  if (const std::size_t at = outcome.find(target); at != std::string::npos)
    outcome.replace(at, target.size(), "big");
  std::printf("%-22s %5zu B %9.1f ms  size %-10s disk %-9s most %-9s fs %-9s %s\n", what,
              package.size(), seconds * 1000, there ? Bytes(size).c_str() : "-",
              there ? Bytes(use).c_str() : "-", Bytes(watch.most_used()).c_str(),
              Bytes(watch.most_taken()).c_str(), outcome.c_str());
  std::fflush(stdout);
  (void)file.Close();
  (void)host::RemoveTree(staging);
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  const fs::path folder = own ? bench::MakeTempDir(kProgram) : fs::path(argv[1]);
  const std::string kinds = argc > 2 ? argv[2] : "tar zip";
  std::printf("unpacking into %s\n", folder.string().c_str());
  if (kinds.find("tar") != std::string::npos) {
    Run("sparse 48 MiB .tar.gz", Sparse(48 * kMiB), false, folder);
    Run("sparse 32 GiB .tar.gz", Sparse(32 * kGiB), false, folder);
    Run("sparse 1 TiB .tar.gz", Sparse(1024 * kGiB), false, folder);
    Run("straddling .tar.gz", Straddling(40000), false, folder);
  }
  if (kinds.find("zip") != std::string::npos) {
    Run("ZIP64 stored 40 GiB", Zip64(40 * kGiB, false), true, folder);
    Run("ZIP64 deflated 40 GiB", Zip64(40 * kGiB, true), true, folder);
  }
  if (own) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return 0;
}
