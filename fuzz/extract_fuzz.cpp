// Fuzzes the extractor against the file system: a package is unpacked into
// "./veldrin_update" as the updater does, then the whole temporary tree
// around it is walked to prove that nothing landed outside the staging folder
// and that no link made there leads out of it.
//
// The input is a ZIP package, a gzip stream (it starts with the gzip magic),
// or a bare tar archive ("ustar" at offset 257), which is gzip-compressed
// here first (at zlib's fastest level) so that the fuzzer mutates the tar
// headers themselves. It is written to a file and read from there, as the
// updater reads a package.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "archive/stream.h"
#include "extract/extract.h"
#include "extract/files.h"
#include "host/host.h"
#include "tests/package_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStaging = "./veldrin_update";

// The temporary folder around the working folder, so that an entry that
// climbs out of the working folder is still seen.
fs::path g_outer;
fs::path g_work;
fs::path g_package;  // the input as a file, beside the working folder

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "extract_fuzz: %s\n", what.c_str());
  std::abort();
}

bool Inside(const fs::path& path, const fs::path& root) {
  const std::string p = path.lexically_normal().string();
  const std::string r = root.lexically_normal().string();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// Whether the link at |path| holds a name longer than any this file system
// allows: the system fails every lookup through it, so it leads nowhere.
bool LeadsNowhere(const fs::path& path) {
  std::error_code ec;
  const fs::path address = fs::read_symlink(path, ec);
  if (ec) return false;
  const long longest = ::pathconf(path.parent_path().c_str(), _PC_NAME_MAX);
  if (longest <= 0) return false;
  for (const fs::path& part : address)
    if (part.native().size() > static_cast<std::size_t>(longest)) return true;
  return false;
}

// Walks the outer folder: only the working folder and the staging folder's
// tree may be there; every link below the staging folder must resolve inside
// it; every file's hard links must all be inside it.
void Check() {
  const fs::path staging = g_work / "veldrin_update";
  std::error_code ec;
  std::map<ino_t, std::pair<nlink_t, nlink_t>> links;  // inode: seen, nlink
  for (auto it = fs::recursive_directory_iterator(g_outer, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (p == g_work || p == g_package) continue;
    if (!Inside(p, staging)) Fail("written outside the staging folder: " + p.string());
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) Fail("lstat " + p.string());
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::weakly_canonical(p, ec);
      if (ec && LeadsNowhere(p)) {
        ec.clear();
        continue;
      }
      if (ec) Fail("cannot resolve link " + p.string());
      // The staging folder as it should be, a real folder: were it a link
      // itself, resolving it would hide where it leads.
      if (!Inside(target, fs::canonical(g_work) / "veldrin_update"))
        Fail("link leads outside: " + p.string() + " -> " + target.string());
    } else if (S_ISREG(st.st_mode)) {
      auto& [seen, total] = links[st.st_ino];
      ++seen;
      total = st.st_nlink;
    }
  }
  if (ec) Fail("walk: " + ec.message());
  for (const auto& [ino, count] : links) {
    if (count.first != count.second) Fail("a file has a hard link outside the staging folder");
  }
}

void Clean() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(g_work, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A sparse member may declare far more data than the input holds. Its
  // holes are left as holes, but where $TMPDIR keeps none they would be
  // zeros up to the package's bound: files stop at 16 MiB, as on a full disk.
  // The write past the limit then fails with EFBIG; the signal that comes
  // with it is ignored, on the first input, since libFuzzer sets its own
  // handler for it after this function.
  const rlimit file_size{16u << 20, 16u << 20};
  if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) Fail("setrlimit");
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/extract_fuzz.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  g_outer = fs::path(pattern);
  g_work = g_outer / "work";
  g_package = g_outer / "package";
  fs::create_directory(g_work);
  if (::chdir(g_work.c_str()) != 0) Fail("chdir");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_outer, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool file_limit_is_an_error = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  if (!file_limit_is_an_error) Fail("signal");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool tar = bytes.size() >= 262 && bytes.substr(257, 5) == "ustar";
  if (host::WriteFile(g_package, tar ? testutil::Gzip(bytes, 1) : std::string(bytes), 0644))
    Fail("write " + g_package.string());
  host::InputFile file;
  if (file.Open(g_package)) Fail("open " + g_package.string());
  std::uint64_t package_size = 0;
  if (file.Size(&package_size)) Fail("size " + g_package.string());
  if (tar || bytes.substr(0, 2) == "\x1f\x8b") {
    extract::FileStream in(file);
    (void)extract::UnpackGzip(in, kStaging, package_size);
  } else {
    const extract::FileSource in(file, package_size);
    (void)extract::UnpackZip(in, kStaging);
  }
  Check();
  Clean();
  return 0;
}
