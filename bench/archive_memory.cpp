// Memory and speed of the archive readers on packages of more than 1 GiB.
//
// Writes two packages to the temporary folder, each holding one highly
// compressible file of kSize bytes: a ZIP with one deflated entry (with a
// data descriptor, as streaming writers make them) and a .tar.gz. Then reads
// each through its reader into a sink that only counts, and prints the bytes,
// the time and the peak resident memory of that reading (Linux: VmHWM, reset
// before each reading; elsewhere "n/a"). The packages are deleted afterwards.
// The data is deflated here as it is written, piece by piece; the headers
// around it come from the test writers (tests/package_writer.h).
// Goal: under 32 MiB peak for each reader.

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "archive/zip.h"
#include "bench/bench_util.h"
#include "extract/files.h"
#include "host/host.h"
#include "tests/package_writer.h"
#include "tests/zip_reading.h"

namespace {

constexpr std::uint64_t kSize = 1100ull << 20;  // 1100 MiB
constexpr std::size_t kChunk = 256 * 1024;

class CountingSink : public archive::Sink {
 public:
  base::Error Write(const void*, std::size_t n) override {
    bytes += n;
    return base::Ok();
  }
  std::uint64_t bytes = 0;
};

// A 256 KiB piece of text that repeats: compresses about a thousandfold.
std::string Pattern() {
  std::string s;
  for (int i = 0; s.size() < kChunk; ++i)
    s += "veldrin payload line " + std::to_string(i % 64) + "\n";
  s.resize(kChunk);
  return s;
}

using testutil::Put32;

// Deflates |size| bytes of the pattern, after |prefix| and before |suffix|
// (uncompressed parts of the same stream), into |out|. window_bits: -15 raw,
// 31 gzip. Returns the CRC-32 of the pattern bytes and the compressed size.
base::Error Deflate(host::OutputFile& out, int window_bits, const std::string& prefix,
                    std::uint64_t size, const std::string& suffix, std::uint32_t* crc,
                    std::uint64_t* compressed) {
  const std::string pattern = Pattern();
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Error("deflateInit2 failed");
  std::vector<unsigned char> buf(kChunk);
  *crc = 0;
  *compressed = 0;
  auto feed = [&](const std::string& data, int flush) -> base::Error {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      const std::size_t n = buf.size() - z.avail_out;
      *compressed += n;
      if (base::Error err = out.Write(buf.data(), n)) return err;
    } while (z.avail_out == 0);
    return base::Ok();
  };
  base::Error err = feed(prefix, Z_NO_FLUSH);
  for (std::uint64_t left = size; !err && left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    const std::string piece = n == kChunk ? pattern : pattern.substr(0, n);
    *crc = testutil::Crc(piece, *crc);
    err = feed(piece, Z_NO_FLUSH);
    left -= n;
  }
  if (!err) err = feed(suffix, Z_FINISH);
  deflateEnd(&z);
  return err;
}

base::Error WriteZip(const std::string& path) {
  host::OutputFile out;
  if (base::Error err = out.Create(path, 0644)) return err;
  // Sizes and CRC in a descriptor after the data.
  const testutil::ZipItem item{.name = "veldrin/big.bin", .deflate = true, .flags = 0x08};
  const std::string local = testutil::ZipLocalHeader(item, {.crc = 0, .compressed = 0, .size = 0});
  if (base::Error err = out.Write(local.data(), local.size())) return err;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  if (base::Error err = Deflate(out, -15, "", kSize, "", &crc, &compressed)) return err;
  std::string tail = "PK\x07\x08";
  Put32(&tail, crc);
  Put32(&tail, compressed);
  Put32(&tail, kSize);
  const std::uint64_t dir_offset = local.size() + compressed + 16;
  const std::string dir =
      testutil::ZipCentralHeader(item, {.crc = crc, .compressed = compressed, .size = kSize}, 0);
  tail += dir;
  tail += testutil::ZipEnd(1, dir.size(), dir_offset);
  if (base::Error err = out.Write(tail.data(), tail.size())) return err;
  return out.Close();
}

base::Error WriteTarGz(const std::string& path) {
  host::OutputFile out;
  if (base::Error err = out.Create(path, 0644)) return err;
  const std::string header = testutil::TarHeader({.name = "veldrin/big.bin"}, kSize);
  const std::string padding_and_end((512 - kSize % 512) % 512 + 1024, '\0');
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  if (base::Error err = Deflate(out, 31, header, kSize, padding_and_end, &crc, &compressed))
    return err;
  return out.Close();
}

void Report(const char* what, std::uint64_t bytes, double seconds) {
  const long peak = bench::PeakKib();
  std::printf("%-7s %llu bytes in %.2f s (%.0f MiB/s), peak resident ", what,
              static_cast<unsigned long long>(bytes), seconds, bytes / seconds / (1 << 20));
  if (peak < 0)
    std::printf("n/a\n");
  else
    std::printf("%.1f MiB\n", peak / 1024.0);
}

base::Error ReadZip(const std::string& path, std::uint64_t* bytes) {
  host::InputFile file;
  if (base::Error err = file.Open(path)) return err;
  std::uint64_t size = 0;
  if (base::Error err = file.Size(&size)) return err;
  extract::FileSource source(file, size);
  std::vector<archive::ZipEntry> entries;
  if (base::Error err = testutil::ReadZipDirectory(source, &entries)) return err;
  CountingSink sink;
  for (const archive::ZipEntry& e : entries) {
    std::uint64_t offset = 0;
    if (base::Error err = archive::OpenZipEntry(source, e, &offset)) return err;
    if (base::Error err = testutil::ReadZipEntry(source, e, offset, sink)) return err;
  }
  *bytes = sink.bytes;
  return base::Ok();
}

base::Error ReadTarGz(const std::string& path, std::uint64_t* bytes) {
  host::InputFile file;
  if (base::Error err = file.Open(path)) return err;
  extract::FileStream stream(file);
  archive::GzipReader gz(stream);
  if (base::Error err = gz.Open()) return err;
  archive::TarReader tar(gz);
  CountingSink sink;
  for (;;) {
    archive::TarHeader h;
    bool end = false;
    if (base::Error err = tar.Next(&h, &end)) return err;
    if (end) break;
    if (base::Error err = tar.ReadData(sink)) return err;
  }
  *bytes = sink.bytes;
  return base::Ok();
}

using ReadFn = base::Error (*)(const std::string&, std::uint64_t*);

bool Run(const char* what, const std::string& path, base::Error (*write)(const std::string&),
         ReadFn read) {
  if (base::Error err = write(path)) {
    std::printf("%s: cannot write %s: %s\n", what, path.c_str(), err.text.c_str());
    (void)host::Remove(path);  // a package of up to a few hundred MiB, cut short
    return false;
  }
  host::FileInfo info;
  if (!host::Stat(path, &info))
    std::printf("%-7s package %s: %llu bytes\n", what, path.c_str(),
                static_cast<unsigned long long>(info.size));
  bench::ResetPeak();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  base::Error err = read(path, &bytes);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)host::Remove(path);
  if (err || bytes != kSize) {
    std::printf("%s: read %llu bytes: %s\n", what, static_cast<unsigned long long>(bytes),
                err.text.c_str());
    return false;
  }
  Report(what, bytes, seconds);
  return true;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string tag =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const bool zip_ok =
      Run("zip", base::Join(dir, "archive-bench-" + tag + ".zip", host::kStyle), WriteZip, ReadZip);
  const bool tgz_ok =
      Run("tar.gz", base::Join(dir, "archive-bench-" + tag + ".tar.gz", host::kStyle), WriteTarGz,
          ReadTarGz);
  return zip_ok && tgz_ok ? 0 : 1;
}
