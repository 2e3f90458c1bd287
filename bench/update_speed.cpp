// How fast an update goes through: unpacking a ZIP package, unpacking a
// .tar.gz package and moving the staged tree into a fresh folder.
//
// The packages are made here, in a temporary folder, by small writers over
// zlib: many files of 1-64 KiB and a few of several MiB, half of them text
// that compresses well and half random bytes that do not (stored in the ZIP,
// as real tools do when deflate gains nothing).
//
// Usage: update_speed [small files] [large files] [rounds]
// (default 3000 4 3). Prints one line per step and round, then the best.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "extract/extract.h"
#include "extract/files.h"
#include "host/host.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "update_speed";

using bench::Random;

struct File {
  std::string name;  // below the package's top folder, with '/'
  std::string data;
};

std::string Text(Random& rng, std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "update ", "library ", "folder ", "veldrin ", "package ", "stream ", "entry ",
      "the ",    "of ",      "and ",    "file ",    "data\n",   "0x1f ",  "size "};
  std::string s;
  s.reserve(size + 16);
  while (s.size() < size) s += kWords[rng.Below(std::size(kWords))];
  s.resize(size);
  return s;
}

std::vector<File> MakeTree(int small, int large) {
  Random rng(20261216);
  std::vector<File> files;
  for (int i = 0; i < small; ++i) {
    const std::size_t size = 1024 + rng.Below(63 * 1024 + 1);
    File f;
    f.name = "lib" + std::to_string(i % 40) + "/sub" + std::to_string(i % 7) + "/file" +
             std::to_string(i) + (i % 2 ? ".dat" : ".txt");
    f.data = i % 2 ? bench::RandomBytes(rng, size) : Text(rng, size);
    files.push_back(std::move(f));
  }
  for (int i = 0; i < large; ++i) {
    const std::size_t size = (4u << 20) + rng.Below(4u << 20);
    files.push_back({"big/large" + std::to_string(i) + ".bin",
                     i % 2 ? bench::RandomBytes(rng, size) : Text(rng, size)});
  }
  return files;
}

// Raw deflate (no header) or, with gzip set, one gzip member.
std::string Deflate(std::string_view data, bool gzip) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, gzip ? 15 + 16 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    bench::Die(kProgram, "deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) bench::Die(kProgram, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8 & 0xff);
}
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// A ZIP archive as made on Unix: every file under "veldrin/", deflated when
// that saves space, else stored.
std::string MakeZip(const std::vector<File>& files) {
  std::string zip, central;
  for (const File& f : files) {
    const std::string name = "veldrin/" + f.name;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size())));
    std::string packed = Deflate(f.data, false);
    const bool stored = packed.size() >= f.data.size();
    const std::string& body = stored ? f.data : packed;
    const std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
    auto common = [&](std::string& s) {
      Put16(s, 20);            // version needed
      Put16(s, 0);             // flags
      Put16(s, stored ? 0 : 8);
      Put32(s, 0);             // time and date
      Put32(s, crc);
      Put32(s, static_cast<std::uint32_t>(body.size()));
      Put32(s, static_cast<std::uint32_t>(f.data.size()));
      Put16(s, static_cast<unsigned>(name.size()));
      Put16(s, 0);             // extra
    };
    Put32(zip, 0x04034b50);
    common(zip);
    zip += name;
    zip += body;
    Put32(central, 0x02014b50);
    Put16(central, 3 << 8 | 20);  // made by Unix
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0100644u << 16);
    Put32(central, offset);
    central += name;
  }
  const std::uint32_t dir_offset = static_cast<std::uint32_t>(zip.size());
  zip += central;
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, static_cast<unsigned>(files.size() & 0xffff));
  Put16(zip, static_cast<unsigned>(files.size() & 0xffff));
  Put32(zip, static_cast<std::uint32_t>(central.size()));
  Put32(zip, dir_offset);
  Put16(zip, 0);
  return zip;
}

// |len| - 1 octal digits and a NUL.
void Octal(char* field, std::size_t len, std::uint64_t v) {
  field[len - 1] = 0;
  for (std::size_t i = len - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
}

// A ustar archive of the same tree, gzip-compressed in one member.
std::string MakeTarGz(const std::vector<File>& files) {
  std::string tar;
  for (const File& f : files) {
    const std::string name = "veldrin/" + f.name;
    if (name.size() > 100) bench::Die(kProgram, "name too long for ustar: " + name);
    char h[512] = {};
    name.copy(h, name.size());
    Octal(h + 100, 8, 0644);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, f.data.size());
    Octal(h + 136, 12, 0);
    h[156] = '0';
    std::string_view("ustar\0" "00", 8).copy(h + 257, 8);
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    Octal(h + 148, 7, sum);
    tar.append(h, sizeof h);
    tar += f.data;
    tar.append((512 - f.data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return Deflate(tar, true);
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
  const std::vector<File> files = MakeTree(small, large);
  double bytes = 0;
  for (const File& f : files) bytes += static_cast<double>(f.data.size());
  bench::Check(kProgram, host::WriteFile("package.zip", MakeZip(files), 0644));
  bench::Check(kProgram, host::WriteFile("package.tar.gz", MakeTarGz(files), 0644));
  std::uint64_t zip_size = fs::file_size(dir / "package.zip");
  std::uint64_t gz_size = fs::file_size(dir / "package.tar.gz");
  std::printf("%zu files, %.1f MB; package.zip %.1f MB, package.tar.gz %.1f MB (made in %.1f s)\n",
              files.size(), bytes / 1e6, zip_size / 1e6, gz_size / 1e6, Seconds(t0));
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
      Report("unpack zip", r, s, files.size(), bytes);
    }
    {
      host::InputFile in;
      bench::Check(kProgram, in.Open("package.tar.gz"));
      extract::FileStream stream(in);
      t0 = std::chrono::steady_clock::now();
      bench::Check(kProgram, extract::UnpackGzip(stream, gz_out));
      const double s = Seconds(t0);
      best_gz = std::min(best_gz, s);
      Report("unpack tar.gz", r, s, files.size(), bytes);
    }
    {
      t0 = std::chrono::steady_clock::now();
      bench::Check(kProgram, Mv(zip_out + "/veldrin", moved));
      const double s = Seconds(t0);
      best_mv = std::min(best_mv, s);
      Report("move", r, s, files.size(), bytes);
    }
    if (CountFiles(dir / moved) != files.size() || CountFiles(dir / gz_out) != files.size())
      bench::Die(kProgram, "a step lost files");
    bench::Check(kProgram, host::RemoveTree(zip_out));
    bench::Check(kProgram, host::RemoveTree(gz_out));
    bench::Check(kProgram, host::RemoveTree(moved));
  }
  std::printf("best: unpack zip %.0f files/s %.1f MB/s; unpack tar.gz %.0f files/s %.1f MB/s; "
              "move %.0f files/s\n",
              files.size() / best_zip, bytes / 1e6 / best_zip, files.size() / best_gz,
              bytes / 1e6 / best_gz, files.size() / best_mv);
  bench::Check(kProgram, host::Chdir(dir.parent_path().string()));
  bench::Check(kProgram, host::RemoveTree(dir.string()));
  return 0;
}
