// Peak memory of unpacking packages of very many entries, as the updater
// unpacks them: from a file, into "./veldrin_update" of a temporary folder
// that is removed afterwards.
//
// The packages, written here piece by piece (never whole in memory):
// - a ZIP of N one-byte files (default 1,000,000), 1000 to a folder, with the
//   ZIP64 end records that real tools write past 65,535 entries;
// - a ZIP of N empty folders, 1000 to a folder;
// - a .tar.gz of the same N folders.
// For each it prints the package's size, the time, the peak resident memory
// of the unpacking and the resident memory it started from (Linux: VmHWM,
// reset before each, and VmRSS; else "n/a"), and the first part of the error
// where there is one. Memory that one unpacking freed may stay with the
// allocator and count in the next one's start: name one package (files,
// folders or tar) to unpack only that one in a process of its own.
//
// Usage: many_entries [entries] [files|folders|tar]
// Goal: at most 64 MiB peak for each, whatever the number of entries.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "extract/extract.h"
#include "extract/files.h"
#include "host/host.h"
#include "tests/package_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "many_entries";
constexpr std::size_t kFlush = 1 << 20;

// Appends to a file through a buffer of about kFlush bytes.
class Writer {
 public:
  explicit Writer(const std::string& path) { bench::Check(kProgram, out_.Create(path, 0644)); }
  std::string& buf() { return buf_; }
  void Flush() {
    bench::Check(kProgram, out_.Write(buf_.data(), buf_.size()));
    written_ += buf_.size();
    buf_.clear();
  }
  void MaybeFlush() {
    if (buf_.size() >= kFlush) Flush();
  }
  // Bytes written so far, the buffer included.
  std::uint64_t Offset() const { return written_ + buf_.size(); }
  void Close() {
    Flush();
    bench::Check(kProgram, out_.Close());
  }

 private:
  host::OutputFile out_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

std::string EntryName(int i, bool folder) {
  return "veldrin/d" + std::to_string(i / 1000) + (folder ? "/e" : "/f") + std::to_string(i) +
         (folder ? "/" : ".txt");
}

// A ZIP as made on Unix of |n| entries: one-byte files, or empty folders,
// all stored. The directory is written in a second pass over the same names,
// the offsets computed again.
void WriteZip(const std::string& path, int n, bool folders) {
  Writer w(path);
  auto item = [&](int i) {
    return testutil::ZipItem{.name = EntryName(i, folders),
                             .data = folders ? std::string() : std::string(1, 'a' + i % 26),
                             .unix_mode = folders ? 040755u : 0100644u};
  };
  auto sizes = [](const testutil::ZipItem& e) {
    return testutil::ZipSizes{testutil::Crc(e.data), e.data.size(), e.data.size()};
  };
  for (int i = 0; i < n; ++i) {
    const testutil::ZipItem e = item(i);
    w.buf() += testutil::ZipLocalHeader(e, sizes(e));
    w.buf() += e.data;
    w.MaybeFlush();
  }
  const std::uint64_t dir_offset = w.Offset();
  std::uint64_t offset = 0;
  for (int i = 0; i < n; ++i) {
    const testutil::ZipItem e = item(i);
    w.buf() += testutil::ZipCentralHeader(e, sizes(e), offset);
    offset += testutil::ZipLocalHeader(e, sizes(e)).size() + e.data.size();
    w.MaybeFlush();
  }
  w.buf() += testutil::ZipEnd(n, w.Offset() - dir_offset, dir_offset, true);
  w.Close();
}

// A .tar.gz of |n| empty folders, one gzip member for every 1000 (read as
// one stream).
void WriteFoldersTarGz(const std::string& path, int n) {
  Writer w(path);
  for (int i = 0; i < n; i += 1000) {
    std::vector<testutil::TarItem> items;
    for (int k = i; k < n && k < i + 1000; ++k)
      items.push_back({.name = EntryName(k, true), .type = '5', .mode = 0755});
    std::string tar = testutil::MakeTar(items);
    tar.resize(tar.size() - 1024);  // the end blocks come once, at the end
    w.buf() += testutil::Gzip(tar);
    w.MaybeFlush();
  }
  w.buf() += testutil::Gzip(std::string(1024, '\0'));
  w.Close();
}

void Run(const char* what, const std::string& path, bool zip) {
  (void)host::RemoveTree("veldrin_update");
  host::FileInfo info;
  bench::Check(kProgram, host::Stat(path, &info));
  const bench::Unpacked u = bench::UnpackMeasured(kProgram, path, zip, info.size);
  std::printf("%-28s %11llu bytes  %8.1f s  ", what, static_cast<unsigned long long>(info.size),
              u.seconds);
  bench::PrintPeak(u.start_kib);
  if (u.err) std::printf("  (%.100s)", u.err.text.c_str());
  std::printf("\n");
  std::fflush(stdout);
  (void)host::Remove(path);
  (void)host::RemoveTree("veldrin_update");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;

  const fs::path dir = bench::MakeTempDir(kProgram);
  bench::Check(kProgram, host::Chdir(dir.string()));

  const std::string only = argc > 2 ? argv[2] : "";
  const std::string count = std::to_string(n);
  if (only.empty() || only == "files") {
    WriteZip("files.zip", n, false);
    Run((count + " files .zip").c_str(), "files.zip", true);
  }
  if (only.empty() || only == "folders") {
    WriteZip("folders.zip", n, true);
    Run((count + " folders .zip").c_str(), "folders.zip", true);
  }
  if (only.empty() || only == "tar") {
    WriteFoldersTarGz("folders.tar.gz", n);
    Run((count + " folders .tar.gz").c_str(), "folders.tar.gz", false);
  }

  bench::Check(kProgram, host::Chdir(dir.parent_path().string()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
