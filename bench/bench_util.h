// What the benchmark programs share: ending on an error, a fresh temporary
// folder, pseudo-random bytes that are the same on every run, and the peak
// resident memory.
//
// Header-only: every bench/*.cpp is a program of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/error.h"
#include "extract/extract.h"
#include "extract/files.h"
#include "host/host.h"

namespace bench {

// Prints "<program>: <what>" to stderr and ends the program with status 1.
[[noreturn]] inline void Die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// Dies with the error's text when |err| is a failure.
inline void Check(const char* program, const base::Error& err) {
  if (err) Die(program, err.text);
}

// Makes a new folder "<program>-<number>" in the system's temporary folder:
// never one that is there already (another run's), whose files the caller
// would then remove.
inline std::filesystem::path MakeTempDir(const char* program) {
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  std::uint64_t n =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt, ++n) {
    const std::filesystem::path dir = parent / (std::string(program) + "-" + std::to_string(n));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  Die(program, "cannot make a folder in " + parent.string());
}

// xorshift64*: the same bytes on every platform and run. The packages that
// scripts/bench keeps between runs are made from these sequences, so they
// must not change.
class Random {
 public:
  explicit Random(std::uint64_t seed) : x_(seed | 1) {}
  std::uint64_t Next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 0x2545F4914F6CDD1DULL;
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Below(hi - lo + 1); }

 private:
  std::uint64_t x_;
};

// |size| bytes straight from |rng|, eight to a draw (low byte first): they
// do not compress.
inline std::string RandomBytes(Random& rng, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng.Next();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Resets the peak resident size where the system allows it (Linux; not
// under Wine, where /proc/self is the Wine server).
inline void ResetPeak() {
  if (host::kStyle == base::PathStyle::kWindows) return;
  std::ofstream clear("/proc/self/clear_refs");
  if (clear) clear << "5";
}

// A size in KiB from /proc/self/status ("VmHWM:", "VmRSS:"), or -1 when
// unknown. Never on Windows: under Wine that file is the Wine server's.
inline long StatusKib(const std::string& field) {
  if (host::kStyle == base::PathStyle::kWindows) return -1;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The peak resident size in KiB since the last reset, or -1 when unknown.
inline long PeakKib() { return StatusKib("VmHWM:"); }

// The resident size in KiB now, or -1 when unknown. Right after ResetPeak it
// is what the peak starts from: memory that earlier work freed may still be
// held by the allocator and count there.
inline long ResidentKib() { return StatusKib("VmRSS:"); }

// What unpacking a package file took: its result, its time and the resident
// size it started from (PrintPeak).
struct Unpacked {
  base::Error err = base::Ok();
  double seconds = 0;
  long start_kib = -1;
};

// Unpacks the package file |path| (a ZIP, or a .tar.gz of |size| bytes) into
// ./veldrin_update, timing it and its peak memory from the open file on.
inline Unpacked UnpackMeasured(const char* program, const std::string& path, bool zip,
                               std::uint64_t size) {
  host::InputFile file;
  Check(program, file.Open(path));
  ResetPeak();
  Unpacked u;
  u.start_kib = ResidentKib();
  const auto start = std::chrono::steady_clock::now();
  if (zip) {
    std::uint64_t packed = 0;
    Check(program, file.Size(&packed));
    extract::FileSource source(file, packed);
    u.err = extract::UnpackZip(source, "./veldrin_update");
  } else {
    extract::FileStream stream(file);
    u.err = extract::UnpackGzip(stream, "./veldrin_update", size);
  }
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return u;
}

// Prints "peak <MiB> MiB (<MiB> at start)", or "peak n/a".
inline void PrintPeak(long start_kib) {
  const long peak = PeakKib();
  if (peak < 0 || start_kib < 0)
    std::printf("peak n/a");
  else
    std::printf("peak %.1f MiB (%.1f at start)", peak / 1024.0, start_kib / 1024.0);
}

}  // namespace bench
