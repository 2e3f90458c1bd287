// What links cost: unpacking packages of many symbolic links, and packages
// whose one link has a very long address.
//
// Made here with the test writers, in a temporary folder that is removed
// afterwards:
// - a .tar.gz and a ZIP package of N links (default 40,000), spread over
//   folders of 1000 links each (the folders come first in the package),
//   every one pointing at a name beside it;
// - a .tar.gz package whose one link has an address of K KiB (default 1024)
//   in a pax record, and a ZIP package whose one link holds the same address
//   as its content; the address is "x/" repeated, so it has many elements;
// - a .tar.gz package of 256 links with that address each;
// - a .tar.gz package of M links (default 200,000) with addresses of B bytes
//   (default 4,000) each, "x/" repeated.
// Each is written to a file and unpacked from there into "./veldrin_update"
// as the updater does; prints the time, the first part of the error (where
// there is one), the peak resident memory of the unpacking and the resident
// memory it started from (Linux: VmHWM, reset before each, and VmRSS; else
// "n/a"; memory an earlier unpacking freed may stay with the allocator and
// count there). First of all it times the link rules alone on the N links,
// since making them is mostly the system's work.
//
// Usage: links [links] [address KiB] [long links] [long address bytes]
// Goals: the rules on 40,000 links in well under a second; a long address
// refused in milliseconds; at most 64 MiB peak for any package.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "extract/extract.h"
#include "extract/files.h"
#include "extract/names.h"
#include "host/host.h"
#include "tests/package_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "links";

std::string LinkPath(int i) {
  return "veldrin/d" + std::to_string(i / 1000) + "/l" + std::to_string(i);
}

std::string ManyLinksTarGz(int n) {
  std::vector<testutil::TarItem> items;
  for (int i = 0; i < n; i += 1000)
    items.push_back({.name = "veldrin/d" + std::to_string(i / 1000) + "/", .type = '5'});
  for (int i = 0; i < n; ++i)
    items.push_back({.name = LinkPath(i), .type = '2', .linkname = "f" + std::to_string(i)});
  return testutil::Gzip(testutil::MakeTar(items));
}

std::string ManyLinksZip(int n) {
  std::vector<testutil::ZipItem> items;
  for (int i = 0; i < n; i += 1000)
    items.push_back({.name = "veldrin/d" + std::to_string(i / 1000) + "/", .unix_mode = 040755});
  for (int i = 0; i < n; ++i)
    items.push_back({.name = LinkPath(i), .data = "f" + std::to_string(i), .unix_mode = 0120777});
  return testutil::MakeZip(items);
}

// An address of |size| bytes.
std::string Address(std::size_t size) {
  std::string address;
  address.reserve(size);
  while (address.size() < size) address += "x/";
  address.resize(size);
  return address;
}

// An address of |kib| KiB less a little, so that its pax record stays within
// the 1 MiB the tar reader takes.
std::string LongAddress(std::size_t kib) { return Address(kib * 1024 - 32); }

// |n| links, each with |address| in a pax record. One gzip member for every
// |per_member| links, which read as one stream, so that the whole tar is
// never in memory here.
std::string LongLinksTarGz(const std::string& address, int n, int per_member = 1) {
  std::string gz;
  for (int i = 0; i < n; i += per_member) {
    std::string tar;
    for (int k = i; k < n && k < i + per_member; ++k) {
      tar += testutil::MakeTar({
          {.name = "PaxHeaders/l", .type = 'x', .data = testutil::PaxRecord("linkpath", address)},
          {.name = "veldrin/l" + std::to_string(k), .type = '2', .linkname = "x"},
      });
      tar.resize(tar.size() - 1024);  // the end blocks come once, at the end
    }
    gz += testutil::Gzip(tar);
  }
  return gz + testutil::Gzip(std::string(1024, '\0'));
}

std::string LongLinkZip(const std::string& address) {
  return testutil::MakeZip(
      {{.name = "veldrin/l", .data = address, .unix_mode = 0120777, .deflate = true}});
}

// The rules alone, on the links an unpacking of |n| links keeps.
void RunCheck(int n) {
  std::vector<extract::Link> links;
  for (int i = 0; i < n; ++i)
    links.push_back(
        {base::Join("veldrin_update", LinkPath(i), host::kStyle), "f" + std::to_string(i)});
  const auto start = std::chrono::steady_clock::now();
  base::Error err = extract::CheckSymlinks("veldrin_update", links);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-36s %9d links  %9.3f ms%s\n", "check alone", n, seconds * 1000,
              err ? "  (refused)" : "");
}

// Writes |package| to a file, lets it go and unpacks the file.
void Run(const char* what, std::string package, bool zip) {
  (void)host::RemoveTree("veldrin_update");
  const std::string path = zip ? "package.zip" : "package.tar.gz";
  bench::Check(kProgram, host::WriteFile(path, package, 0644));
  const std::uint64_t size = package.size();
  std::string().swap(package);
  const bench::Unpacked u = bench::UnpackMeasured(kProgram, path, zip, size);
  std::printf("%-36s %9llu bytes  %9.3f ms  ", what, static_cast<unsigned long long>(size),
              u.seconds * 1000);
  bench::PrintPeak(u.start_kib);
  if (u.err) std::printf("  (%.100s)", u.err.text.c_str());
  std::printf("\n");
  std::fflush(stdout);
  (void)host::Remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::atoi(argv[1]) : 40000;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1024;
  const int long_links = argc > 3 ? std::atoi(argv[3]) : 200000;
  const std::size_t long_bytes = argc > 4 ? static_cast<std::size_t>(std::atoll(argv[4])) : 4000;

  const fs::path dir = bench::MakeTempDir(kProgram);
  bench::Check(kProgram, host::Chdir(dir.string()));

  RunCheck(links);
  const std::string many = std::to_string(links) + " links";
  Run((many + " .tar.gz").c_str(), ManyLinksTarGz(links), false);
  Run((many + " .zip").c_str(), ManyLinksZip(links), true);
  const std::string address = LongAddress(kib);
  const std::string one = "address of " + std::to_string(kib) + " KiB";
  Run((one + " .tar.gz").c_str(), LongLinksTarGz(address, 1), false);
  Run((one + " .zip").c_str(), LongLinkZip(address), true);
  Run(("256 links, " + one).c_str(), LongLinksTarGz(address, 256), false);
  Run((std::to_string(long_links) + " links, address of " + std::to_string(long_bytes) +
       " bytes .tar.gz")
          .c_str(),
      LongLinksTarGz(Address(long_bytes), long_links, 1000), false);

  bench::Check(kProgram, host::Chdir(dir.parent_path().string()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
